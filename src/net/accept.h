// The server side of TLS: a context from a certificate and key, and the
// handshake on an accepted connection.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"

namespace net {

// A server TLS context with the certificate chain and private key given as
// PEM text: TLS 1.2 at least, no client certificates.
base::Result<std::shared_ptr<asio::ssl::context>> NewServerTLSContext(std::string_view certChainPEM,
                                                                      std::string_view keyPEM);

// Performs the server side of the TLS handshake on an accepted socket within
// timeout (zero: no bound). The socket is closed on failure.
asio::awaitable<base::Result<std::unique_ptr<Conn>>> AcceptTLS(
    Tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, base::Duration timeout);

}  // namespace net
