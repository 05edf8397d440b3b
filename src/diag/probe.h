// A TCP reachability probe: connect, close, report.
#pragma once

#include <chrono>

#include <string_view>

#include "base/error.h"

namespace diag {

// Opens a TCP connection to address ("host:port", "[v6]:port"; the port may be
// a service name) and closes it at once without sending anything. timeout
// bounds the whole probe, name resolution included (<= 0: no limit). Blocks
// the caller. The error is net::DialTCP's and names the address and the
// cause, as in "dial tcp 127.0.0.1:1: connect: Connection refused",
// "dial tcp 192.0.2.1:22: i/o timeout" (base::IsTimeout) or
// "dial tcp: lookup nosuch.example: Host not found (authoritative)".
base::Error ProbeTCP(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace diag
