// The TCP/TLS connection, its deadlines, and the server side of TLS.
#include "net/conn.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/conn_tls.h"

namespace net {

namespace {

constexpr auto kAsValue = asio::experimental::as_tuple(asio::use_awaitable);

// A completion token for an operation that sig can cancel, completing with a
// tuple of its results.
auto bound(asio::cancellation_signal& sig) {
  return asio::experimental::as_tuple(asio::bind_cancellation_slot(sig.slot(), asio::use_awaitable));
}

bool passed(base::Deadline d) { return d != base::kNoDeadline && base::Clock::now() >= d; }

// Passes the awaiting coroutine's cancellation on to sig while an operation
// bound to sig is pending, so the operation stays cancellable from outside as
// well as by its deadline.
class ForwardCancel {
 public:
  ForwardCancel(asio::cancellation_slot outer, asio::cancellation_signal& sig) : outer_(outer) {
    if (outer_.is_connected()) {
      outer_.assign([&sig](asio::cancellation_type t) { sig.emit(t); });
    }
  }
  ~ForwardCancel() {
    if (outer_.is_connected()) {
      outer_.clear();
    }
  }
  ForwardCancel(const ForwardCancel&) = delete;
  ForwardCancel& operator=(const ForwardCancel&) = delete;

 private:
  asio::cancellation_slot outer_;
};

}  // namespace

Conn::Conn(Tcp::socket socket)
    : tcp_(std::move(socket)), read_(tcp_->get_executor()), write_(tcp_->get_executor()) {
  std::error_code ignored;
  tcp_->set_option(Tcp::no_delay(true), ignored);
}

Conn::Conn(std::unique_ptr<TLSStream> stream, std::shared_ptr<asio::ssl::context> ctx)
    : tls_(std::move(stream)),
      ctx_(std::move(ctx)),
      read_(tls_->get_executor()),
      write_(tls_->get_executor()) {
  std::error_code ignored;
  tls_->next_layer().set_option(Tcp::no_delay(true), ignored);
}

std::unique_ptr<Conn> Conn::FromTCP(Tcp::socket socket) {
  return std::unique_ptr<Conn>(new Conn(std::move(socket)));
}

std::unique_ptr<Conn> Conn::FromTLS(std::unique_ptr<TLSStream> stream,
                                    std::shared_ptr<asio::ssl::context> ctx) {
  return std::unique_ptr<Conn>(new Conn(std::move(stream), std::move(ctx)));
}

Conn::~Conn() { Close(); }

void Conn::armDeadline(Dir d) {
  Side& s = side(d);
  if (s.deadline == base::kNoDeadline) {
    s.timer.cancel();
    return;
  }
  s.timer.expires_at(s.deadline);
  s.timer.async_wait([this, d, alive = std::weak_ptr<bool>(alive_)](std::error_code ec) {
    if (ec || alive.expired()) {
      return;
    }
    // A handler queued before the deadline moved may still arrive: recheck.
    Side& s = side(d);
    if (!s.pending || s.timedOut || !passed(s.deadline)) {
      return;
    }
    s.timedOut = true;
    s.cancel.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<base::Result<std::size_t>> Conn::ReadSome(std::span<std::byte> buf) {
  if (closed_) {
    co_return std::unexpected(base::ErrClosed);
  }
  if (passed(read_.deadline)) {
    co_return std::unexpected(base::ErrIOTimeout);
  }
  if (buf.empty()) {
    co_return 0;
  }
  read_.pending = true;
  read_.timedOut = false;
  armDeadline(Dir::Read);
  std::error_code ec;
  std::size_t n = 0;
  {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    ForwardCancel forward(cs.slot(), read_.cancel);
    const auto buffer = asio::buffer(buf.data(), buf.size());
    if (tls_) {
      auto r = co_await tls_->async_read_some(buffer, bound(read_.cancel));
      std::tie(ec, n) = r;
    } else {
      auto r = co_await tcp_->async_read_some(buffer, bound(read_.cancel));
      std::tie(ec, n) = r;
    }
  }
  read_.pending = false;
  read_.timer.cancel();
  if (n > 0) {
    co_return n;
  }
  if (closed_) {
    co_return std::unexpected(base::ErrClosed);
  }
  if (read_.timedOut) {
    co_return std::unexpected(base::ErrIOTimeout);
  }
  if (!ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    co_return std::unexpected(base::ErrEOF);
  }
  if (ec == asio::error::operation_aborted) {
    co_return std::unexpected(base::ErrCanceled);
  }
  co_return std::unexpected(base::FromErrorCode(ec));
}

asio::awaitable<void> Conn::WaitReadable() {
  if (tls_ || closed_ || passed(read_.deadline)) {
    co_return;
  }
  read_.pending = true;
  read_.timedOut = false;
  armDeadline(Dir::Read);
  {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    ForwardCancel forward(cs.slot(), read_.cancel);
    auto r = co_await tcp_->async_wait(Tcp::socket::wait_read, bound(read_.cancel));
    (void)r;
  }
  read_.pending = false;
  read_.timer.cancel();
}

asio::awaitable<base::Error> Conn::Write(std::span<const std::byte> data) {
  if (closed_ || writeShut_) {
    co_return base::ErrClosed;
  }
  if (writeBroken_ || passed(write_.deadline)) {
    co_return base::ErrIOTimeout;
  }
  if (data.empty()) {
    co_return base::Error{};
  }
  write_.pending = true;
  write_.timedOut = false;
  armDeadline(Dir::Write);
  std::error_code ec;
  {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    ForwardCancel forward(cs.slot(), write_.cancel);
    const auto buffer = asio::buffer(data.data(), data.size());
    if (tls_) {
      auto r = co_await asio::async_write(*tls_, buffer, bound(write_.cancel));
      ec = std::get<0>(r);
    } else {
      auto r = co_await asio::async_write(*tcp_, buffer, bound(write_.cancel));
      ec = std::get<0>(r);
    }
  }
  write_.pending = false;
  write_.timer.cancel();
  if (!ec) {
    co_return base::Error{};
  }
  if (tls_) {
    // Part of a record may have gone out; nothing sensible can follow it.
    writeBroken_ = true;
  }
  if (closed_) {
    co_return base::ErrClosed;
  }
  if (write_.timedOut) {
    co_return base::ErrIOTimeout;
  }
  if (ec == asio::error::operation_aborted) {
    co_return base::ErrCanceled;
  }
  co_return base::FromErrorCode(ec);
}

base::Error Conn::Close() {
  if (closed_) {
    return {};
  }
  closed_ = true;
  read_.timer.cancel();
  write_.timer.cancel();
  // Operations parked inside the TLS layer (one direction waiting for the
  // other) are not on the socket, so cancel them directly as well.
  read_.cancel.emit(asio::cancellation_type::terminal);
  write_.cancel.emit(asio::cancellation_type::terminal);
  std::error_code ignored;
  lowest().close(ignored);
  return {};
}

base::Error Conn::Abort() {
  if (closed_) {
    return {};
  }
  std::error_code ignored;
  lowest().set_option(asio::socket_base::linger(true, 0), ignored);
  return Close();
}

base::Error Conn::CloseWrite() {
  if (tls_) {
    return Close();
  }
  if (closed_) {
    return base::ErrClosed;
  }
  writeShut_ = true;
  std::error_code ec;
  tcp_->shutdown(Tcp::socket::shutdown_send, ec);
  return base::FromErrorCode(ec);
}

base::Error Conn::SetReadDeadline(base::Deadline d) {
  if (closed_) {
    return base::ErrClosed;
  }
  read_.deadline = d;
  if (read_.pending) {
    armDeadline(Dir::Read);
  }
  return {};
}

base::Error Conn::SetWriteDeadline(base::Deadline d) {
  if (closed_) {
    return base::ErrClosed;
  }
  write_.deadline = d;
  if (write_.pending) {
    armDeadline(Dir::Write);
  }
  return {};
}

std::string Conn::TLSVersion() const {
  if (!tls_) {
    return "";
  }
  return SSL_get_version(const_cast<TLSStream&>(*tls_).native_handle());
}

std::string Conn::LocalAddr() const {
  std::error_code ec;
  auto ep = lowest().local_endpoint(ec);
  return ec ? "" : EndpointText(ep);
}

std::string Conn::RemoteAddr() const {
  std::error_code ec;
  auto ep = lowest().remote_endpoint(ec);
  return ec ? "" : EndpointText(ep);
}

std::string EndpointText(const Tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

base::Result<std::shared_ptr<asio::ssl::context>> NewServerTLSContext(std::string_view certChainPEM,
                                                                      std::string_view keyPEM) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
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
    ERR_clear_error();
    return std::unexpected(base::New("tls: private key does not match the certificate"));
  }
  return ctx;
}

asio::awaitable<base::Result<std::unique_ptr<Conn>>> AcceptTLS(
    Tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, base::Duration timeout) {
  auto stream = std::make_unique<TLSStream>(std::move(socket), *ctx);
  std::error_code ec;
  bool timedOut = false;
  {
    detail::SetupDeadline deadline(stream->next_layer(), timeout);
    auto r = co_await stream->async_handshake(asio::ssl::stream_base::server, kAsValue);
    ec = std::get<0>(r);
    timedOut = deadline.Fired();
  }
  if (ec) {
    auto err = timedOut ? base::Wrap(base::ErrIOTimeout, "tls: handshake")
                        : detail::TLSHandshakeError(ec, stream->native_handle());
    std::error_code ignored;
    stream->next_layer().close(ignored);
    co_return std::unexpected(err);
  }
  co_return Conn::FromTLS(std::move(stream), std::move(ctx));
}

namespace detail {

SetupDeadline::SetupDeadline(asio::ip::tcp::socket& socket, base::Duration timeout,
                             asio::ip::tcp::resolver* resolver)
    : state_(std::make_shared<State>(State{&socket, resolver})) {
  if (timeout == base::Duration::zero()) {
    return;
  }
  // A negative timeout has passed already: the timer fires at once.
  timer_ = std::make_unique<asio::steady_timer>(socket.get_executor(),
                                                std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  timer_->async_wait([state = state_](std::error_code ec) {
    if (ec || !state->armed) {
      return;
    }
    state->fired = true;
    if (state->resolver != nullptr) {
      state->resolver->cancel();
    }
    std::error_code ignored;
    state->socket->close(ignored);
  });
}

SetupDeadline::~SetupDeadline() {
  state_->armed = false;
  if (timer_) {
    timer_->cancel();
  }
}

base::Error TLSHandshakeError(const std::error_code& ec, SSL* ssl) {
  if (ssl != nullptr && (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      return base::Errorf("tls: failed to verify certificate: {}",
                          X509_verify_cert_error_string(verdict));
    }
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return base::New("tls: handshake: connection closed by peer");
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return base::Errorf("tls: handshake: {}", reason != nullptr ? reason : ec.message());
  }
  return base::Wrap(base::FromErrorCode(ec), "tls: handshake");
}

}  // namespace detail

}  // namespace net
