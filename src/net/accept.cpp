// Serving TLS: the server context and the accepting handshake.
#include "net/accept.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/setup_deadline.h"
#include "net/tls_session.h"

namespace net {

// Covers the server's path from listening socket to encrypted connection: ListenTCP opens the
// acceptor, NewServerTLSContext turns PEM text into a context, and AcceptTLS uses such a context
// to take an accepted socket through the handshake. Failures come back as values, in a Result or
// in ec. The context is held by shared pointer, so one can serve many connections.
base::Result<std::shared_ptr<asio::ssl::context>> NewServerTLSContext(std::string_view certChainPEM,
                                                                      std::string_view keyPEM) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  TuneTLSContext(ctx->native_handle());
  std::error_code ec;
  ctx->use_certificate_chain(asio::buffer(certChainPEM.data(), certChainPEM.size()), ec);
  if (ec) {
    return std::unexpected(base::Errorf("tls: load certificate: {}", ec.message()));
  }
  ctx->use_private_key(asio::buffer(keyPEM.data(), keyPEM.size()), asio::ssl::context::pem, ec);
  if (ec) {
    return std::unexpected(base::Errorf("tls: load private key: {}", ec.message()));
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    // OpenSSL queues errors per thread; one left here could be blamed on a later, unrelated call.
    ERR_clear_error();
    return std::unexpected(base::New("tls: private key does not match the certificate"));
  }
  return ctx;
}

asio::awaitable<base::Result<std::unique_ptr<Conn>>> AcceptTLS(Tcp::socket socket,
                                                               std::shared_ptr<asio::ssl::context> ctx,
                                                               base::Duration timeout) {
  auto made = Conn::NewTLS(std::move(socket), std::move(ctx), true);
  if (!made) {
    co_return std::unexpected(made.error());
  }
  std::unique_ptr<Conn> conn = std::move(*made);
  base::Error err;
  bool timedOut = false;
  {
    detail::SetupDeadline deadline(conn->Socket(), timeout);
    err = co_await conn->Handshake();
    // Taken while deadline still exists, because the handshake's own error does not say that time
    // ran out.
    timedOut = deadline.Fired();
  }
  if (err) {
    base::Ignore(conn->Close());
    co_return std::unexpected(timedOut ? base::Wrap(base::ErrIOTimeout, "tls: handshake") : err);
  }
  co_return std::move(conn);
}

Tcp::acceptor ListenTCP(const asio::any_io_executor& ex, const Tcp::endpoint& ep, std::error_code& ec) {
  Tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol(), ec);
  if (!ec) {
    // Has to come before bind to have an effect on it.
    acceptor.set_option(Tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(ep, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    // A separate code keeps close from overwriting the failure the caller is to see in ec.
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return acceptor;
}

}  // namespace net
