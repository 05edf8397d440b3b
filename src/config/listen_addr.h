// The address a local listener binds to, written "host:port", ":port" or
// "port" (both meaning 127.0.0.1), as the metrics_addr key takes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

struct ListenAddr {
  std::string host;  // an IP address, without brackets
  std::uint16_t port = 0;
  bool operator==(const ListenAddr&) const = default;
};

// The host when only a port is given: a listener is never exposed beyond
// this machine unless the address says so.
inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";

// Parses text. The host is an IPv4 address, an IPv6 address in brackets, or
// "localhost" (taken as 127.0.0.1); no name is looked up. The port is a
// decimal number from 1 to 65535. Fails with the reason alone ("port \"x\" is
// not a number from 1 to 65535", ...); callers say which setting it was.
base::Result<ListenAddr> ParseListenAddr(std::string_view text);

}  // namespace config
