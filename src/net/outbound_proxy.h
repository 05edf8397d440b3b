// The step through an outbound proxy: on a TCP connection to the proxy, ask
// it for a tunnel to the real destination (HTTP CONNECT, or SOCKS5 with an
// optional user name and password), after which the connection carries the
// destination's bytes unchanged.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/proxy_url.h"
#include "base/stream.h"

namespace net {

// The name errors of this proxy's step begin with: "proxy connect" for an
// HTTP proxy, "socks5" for a SOCKS one.
std::string_view ProxyHop(const base::ProxyURL& proxy);

// Asks the proxy, already connected on socket, for a tunnel to host:port.
// An HTTP proxy gets "CONNECT host:port" (the name goes to the proxy) and
// any 2xx answer opens the tunnel. socks5h sends the name to the proxy;
// socks5 looks it up here first (within until) and sends the first address.
// Nothing past the proxy's answer is read, so the destination's first bytes
// stay in the socket.
//
// Errors begin with the hop: "proxy connect: 407 Proxy Authentication
// Required", "socks5: authentication failed", "socks5: connect host:port:
// connection refused"; the credentials never appear. Of an HTTP proxy's
// answer an error shows the status code and at most 40 bytes of its reason,
// escaped, and no reason at all when it repeats any part of the credentials
// ("proxy connect: 400 (not shown: it repeats our credentials)"). base::ErrCanceled when
// the awaiting coroutine is cancelled. The caller bounds the step: closing
// the socket ends it at once; stop (null: none) ends socks5's lookup.
asio::awaitable<base::Error> ConnectThroughProxy(asio::ip::tcp::socket& socket, const base::ProxyURL& proxy,
                                                 std::string host, std::string port, base::Deadline until,
                                                 base::ContextPtr stop = nullptr);

}  // namespace net
