// The server side: listening sockets, a TLS context from a certificate and
// key, and the handshake on an accepted connection.
#pragma once

#include <memory>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"

namespace net {

// Opens a socket listening on ep, with address reuse so that connections of an
// earlier listener lingering in TIME_WAIT do not keep it off its port. On
// failure ec is set and the acceptor is closed.
Tcp::acceptor ListenTCP(const asio::any_io_executor& ex, const Tcp::endpoint& ep, std::error_code& ec);

// A server TLS context with the certificate chain and private key given as
// PEM text: TLS 1.2 at least, no client certificates.
base::Result<std::shared_ptr<asio::ssl::context>> NewServerTLSContext(std::string_view certChainPEM,
                                                                      std::string_view keyPEM);

// Performs the server side of the TLS handshake on an accepted socket within
// timeout (zero: no bound). The socket is closed on failure.
asio::awaitable<base::Result<std::unique_ptr<Conn>>> AcceptTLS(Tcp::socket socket,
                                                               std::shared_ptr<asio::ssl::context> ctx,
                                                               base::Duration timeout);

}  // namespace net
