// Name lookups that can be given up on. getaddrinfo has no time-out and no
// way to stop it, and a lookup stuck on an unreachable DNS server would hold
// whoever waits for it; so a lookup runs on a thread of its own, and the
// waiter can stop waiting at a deadline or on cancellation.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/stream.h"

namespace net {

// The addresses of host and port for a TCP connection, IPv4 and IPv6, in the
// order the system prefers. A numeric address and port are converted on the
// spot; anything else is looked up on a detached thread. Fails with
// "lookup HOST: REASON" (the reasons as asio's resolver words them, "Host
// not found (authoritative)" and so on); with base::ErrIOTimeout once until
// has passed (kNoDeadline: no bound); with base::ErrCanceled when the
// awaiting operation is cancelled (as `||` does to the loser). A lookup given
// up on finishes on its thread and is then dropped without touching the
// caller or its executor.
asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> Resolve(std::string host, std::string port,
                                                                             base::Deadline until);

}  // namespace net
