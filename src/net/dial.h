// Dialing the tunnel server (or anything else): TCP, or TCP plus a TLS client
// handshake, bounded by one time-out; and "host:port" address text.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/host_port.h"
#include "base/proxy_url.h"
#include "base/time.h"
#include "net/conn.h"

namespace net {

// A name may resolve to several addresses, tried in turn. Under a deadline
// each attempt gets an equal share of the time left, but at least
// kMinAttempt (or all that is left), so that one silent address cannot use
// up the time of those after it. AttemptDeadline is the end of the next
// attempt when `remaining` addresses, that one included, are left to try
// before `until` (kNoDeadline: no bound).
inline constexpr base::Duration kMinAttempt = std::chrono::seconds(2);
base::Deadline AttemptDeadline(base::Deadline now, base::Deadline until, std::size_t remaining);

// Resolves addr ("host:port", every address it resolves to tried in order,
// see AttemptDeadline) and connects, within timeout (zero: no bound). Errors
// read "dial tcp ...", the first address's failure when all of them fail: "dial
// tcp ADDR: connect: Connection refused", "dial tcp: lookup HOST: Host not
// found (authoritative)", "dial tcp: address ADDR: missing port in address";
// a time-out is "dial tcp ADDR: i/o timeout" (IsTimeout). Safe to cancel.
//
// With a proxy, connects to the proxy instead and asks it for a tunnel to
// addr (see ConnectThroughProxy), all within the same timeout. Failures of
// that part begin with the hop: "proxy connect: dial tcp ...", "proxy
// connect: 407 Proxy Authentication Required", "socks5: i/o timeout".
//
// stop (null: none) ends the dial at once with base::ErrCanceled when it
// ends: the socket is closed, whichever step it is in (connect, the proxy's
// step, for TLS the handshake), and a name lookup is given up. This is how
// a dial without a timeout is still ended by a stop request.
asio::awaitable<base::Result<std::unique_ptr<Conn>>> DialTCP(std::string addr, base::Duration timeout,
                                                             std::optional<base::ProxyURL> proxy = std::nullopt,
                                                             base::ContextPtr stop = nullptr);

// DialTCP, then a TLS client handshake: TLS 1.2 at least, the system's trusted
// roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply).
// serverName is sent as SNI (not when it is an IP address) and checked against
// the certificate (an IP address against its IP entries); when empty, the
// address text before its last colon (all of it when it has none) is used.
// insecure accepts any certificate: neither chain nor name is checked. The
// timeout bounds both steps together, counted from the start. Handshake
// failures read "tls: ..."; nothing stays open after a failure. Through a
// proxy (as for DialTCP) TLS runs end to end with the server: the proxy sees
// only ciphertext, and the name checks are the same. stop as for DialTCP.
//
// The options are plain parameters on purpose: GCC 12 mishandles an
// aggregate-initialised temporary ({.x = ...}) inside a co_await expression.
asio::awaitable<base::Result<std::unique_ptr<Conn>>> DialTLS(std::string addr, std::string serverName, bool insecure,
                                                             base::Duration timeout,
                                                             std::optional<base::ProxyURL> proxy = std::nullopt,
                                                             base::ContextPtr stop = nullptr);

}  // namespace net
