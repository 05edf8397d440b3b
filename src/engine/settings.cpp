// The tunables a configuration sets.
#include "engine/settings.h"

#include "mux/frame.h"

namespace engine {

// The configuration's floor for stream_window is the protocol's initial window
// (the configuration layer sits below the multiplexer and cannot name it).
static_assert(config::kMinStreamWindow == mux::kInitialWindow);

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
