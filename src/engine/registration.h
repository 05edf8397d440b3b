// Registering the configured tunnels on the control stream, one request and
// reply at a time, with one retry under an alternate the server suggests.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/logger.h"
#include "base/stream.h"
#include "base/time.h"
#include "config/client_config.h"
#include "engine/run_status.h"

namespace engine {

// "client: tunnel rejected", wrapped as "client: tunnel rejected: <id>: <reason>".
extern const base::Error ErrTunnelRejected;

// The server asked the client to wait `after` before reconnecting. Its text is
// inner's text and it wraps inner, so Is(err, ErrTunnelRejected) sees through
// it; the supervisor finds it with base::As<retryLaterError>.
struct retryLaterError : base::ErrorNode {
  base::Duration after{};
};
base::Error RetryLater(base::Duration after, base::Error inner);

// Registers cfg's tunnels in order; the first failure ends it. Each reply is
// awaited at most timeout (zero: unbounded). An http tunnel without a
// public host gets this machine's (DerivePublicHost). Logs each
// registration and records it in status.
asio::awaitable<base::Error> RegisterTunnels(base::ByteStream& control, const config::ClientConfig& cfg,
                                             base::Duration timeout, base::Logger& log, RunStatus& status);

// The default public host of an http tunnel: this machine's halfmac label
// under apex.
base::Result<std::string> DerivePublicHost(const std::string& apex, const std::string& id);

}  // namespace engine
