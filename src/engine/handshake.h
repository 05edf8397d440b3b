// The authenticated connection to the tunnel server: the dial (TCP or TLS,
// through a proxy when one applies), then hello, challenge, response (the
// nonce's HMAC) and result.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/proxy_url.h"
#include "base/stream.h"
#include "config/client_config.h"

namespace engine {

// The server refused the credentials: "client: auth rejected by server",
// always wrapped with the server's reason. Final: reconnecting will not help.
extern const base::Error ErrAuthRejected;

// The TLS server name for cfg: TLSServerName when set, else the host part of
// ServerAddr (brackets of an IPv6 address removed), else empty.
std::string TLSServerName(const config::ClientConfig& cfg);

// Dials cfg's ServerAddr (TLS unless TLSDisable; TCP connect and TLS
// handshake together within timeout, through proxy when given) and runs the
// handshake within a second timeout (zero: neither is bounded). Returns the
// authenticated connection with no deadline set; the caller owns it. On
// failure nothing stays open and the error reads "client: dial: ...",
// "client: read challenge: ..." and so on, or wraps ErrAuthRejected. Logs
// nothing. The attempt is not interrupted by stop, with one exception: an
// unbounded attempt ends when stop ends, with stop's error, whether it is
// dialing (the name lookup, the TCP connect, the proxy's step, the TLS
// handshake) or in the handshake.
asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> Connect(const config::ClientConfig& cfg,
                                                                         base::Duration timeout,
                                                                         const std::optional<base::ProxyURL>& proxy,
                                                                         base::ContextPtr stop = nullptr);

// The four frames of the handshake on a freshly dialled connection: hello,
// challenge, response (HMAC of the nonce keyed with Token, else with
// SharedSecret), result. Deadlines are the caller's business.
asio::awaitable<base::Error> Handshake(base::ByteStream& conn, const config::ClientConfig& cfg);

}  // namespace engine
