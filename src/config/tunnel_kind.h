// What a tunnel's kind and proxy_protocol texts mean, decoded in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace config {

enum class TunnelKind : std::uint8_t { Unknown, HTTP, TCP };
// "http" or "tcp", compared exactly; Unknown for anything else.
TunnelKind ParseTunnelKind(std::string_view s);

// The PROXY protocol header a tunnel's local service gets, if any.
enum class ProxyVersion : std::uint8_t { Off, V1, V2 };
// "v1", "v2", or "" (off); nullopt for anything else.
std::optional<ProxyVersion> ParseProxyVersion(std::string_view s);

}  // namespace config
