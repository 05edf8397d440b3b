// The tunables a configuration sets.
#include "engine/settings.h"

namespace engine {

Settings SettingsFrom(const config::ClientConfig& cfg, Settings base) {
  base.handshakeTimeout = cfg.HandshakeTimeout;
  base.minBackoff = cfg.MinBackoff;
  base.maxBackoff = cfg.MaxBackoff;
  if (cfg.StreamWindow != 0) {
    base.mux.streamWindow = static_cast<std::uint32_t>(cfg.StreamWindow);
  }
  if (cfg.StreamWindowAuto) {
    base.mux.autoWindow = true;
    base.mux.streamWindowMax =
        static_cast<std::uint32_t>(cfg.StreamWindowMax != 0 ? cfg.StreamWindowMax : config::kDefaultStreamWindowMax);
  }
  return base;
}

}  // namespace engine
