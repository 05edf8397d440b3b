// Decoding a tunnel's kind and PROXY version.
#include "config/tunnel_kind.h"

namespace config {

// Maps configuration words to enum values by exact match; an unrecognised kind becomes a value of
// its own, while an unrecognised PROXY version becomes nullopt, distinct from Off.
TunnelKind ParseTunnelKind(std::string_view s) {
  if (s == "http") {
    return TunnelKind::HTTP;
  }
  if (s == "tcp") {
    return TunnelKind::TCP;
  }
  return TunnelKind::Unknown;
}

std::optional<ProxyVersion> ParseProxyVersion(std::string_view s) {
  if (s.empty()) {
    return ProxyVersion::Off;
  }
  if (s == "v1") {
    return ProxyVersion::V1;
  }
  if (s == "v2") {
    return ProxyVersion::V2;
  }
  return std::nullopt;
}

}  // namespace config
