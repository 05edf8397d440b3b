// Dialing over TCP and TLS, and address text.
#include "net/dial.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/as_value.h"
#include "base/host_port.h"
#include "base/text.h"
#include "net/outbound_proxy.h"
#include "net/resolve.h"
#include "net/setup_deadline.h"
#include "net/tls_session.h"

namespace net {

namespace {

using namespace asio::experimental::awaitable_operators;
using base::kAsValue;

// One connection attempt to ep on a fresh socket, given up at `end`
// (kNoDeadline: no bound of its own) with asio::error::timed_out.
asio::awaitable<std::error_code> connectOnce(Tcp::socket& socket, const Tcp::endpoint& ep, base::Deadline end) {
  std::error_code ec;
  socket.close(ec);
  socket.open(ep.protocol(), ec);
  if (ec) {
    co_return ec;
  }
  if (end == base::kNoDeadline) {
    auto [cec] = co_await socket.async_connect(ep, kAsValue);
    co_return cec;
  }
  asio::steady_timer timer(socket.get_executor(), end);
  auto winner = co_await (socket.async_connect(ep, kAsValue) || timer.async_wait(kAsValue));
  if (winner.index() == 0) {
    co_return std::get<0>(std::get<0>(winner));
  }
  const auto [tec] = std::get<1>(winner);
  co_return tec ? tec : std::error_code(asio::error::timed_out);
}

// While alive, closes the socket of a dial once stop (null: never) ends, so
// that whatever step is pending fails at once, as SetupDeadline does at its
// time-out. The socket must stay where it is while this is alive.
class StopCloses {
 public:
  StopCloses(Tcp::socket& socket, const base::ContextPtr& stop) : socket_(&socket) {
    if (stop) {
      onStop_ = stop->OnDone([this] {
        fired_ = true;
        std::error_code ignored;
        socket_->close(ignored);
      });
    }
  }
  StopCloses(const StopCloses&) = delete;
  StopCloses& operator=(const StopCloses&) = delete;

  bool Fired() const { return fired_; }
  // From now on a stop closes `socket` instead (the one watched was moved there).
  void Retarget(Tcp::socket& socket) { socket_ = &socket; }

 private:
  Tcp::socket* socket_;
  bool fired_ = false;
  base::Context::Registration onStop_;
};

bool stopped(const base::ContextPtr& stop) { return stop && stop->IsDone(); }

// Connects socket to addr, trying every address the name resolves to in
// order. The deadline closes the socket when it passes, and the name lookup
// gives up at the same time (until; kNoDeadline: no bound); both give up
// once stop ends too. The first failure is the one reported.
asio::awaitable<base::Error> connectSocket(Tcp::socket& socket, const std::string& addr,
                                           const detail::SetupDeadline& deadline, base::Deadline until,
                                           const base::ContextPtr& stop) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) {
    co_return base::Wrap(hp.error(), "dial tcp");
  }
  const auto& [host, port] = *hp;
  auto endpoints = co_await Resolve(host, port, until, stop);
  if (deadline.Fired() || (!endpoints && endpoints.error() == base::ErrIOTimeout)) {
    co_return base::Wrap(base::ErrIOTimeout, fmt::format("dial tcp {}", addr));
  }
  if (!endpoints) {
    if (endpoints.error() == base::ErrCanceled) {
      co_return base::ErrCanceled;
    }
    co_return base::Wrap(endpoints.error(), "dial tcp");
  }
  base::Error first = base::Errorf("dial tcp: lookup {}: no suitable address", host);
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    // A stop closed the socket already: a fresh one would not be watched.
    if (stopped(stop)) {
      co_return base::ErrCanceled;
    }
    const auto end = AttemptDeadline(base::Clock::now(), until, endpoints->size() - i);
    const auto ec = co_await connectOnce(socket, (*endpoints)[i], end);
    if (!ec && !deadline.Fired()) {
      // No Nagle here: the Conn made of this socket turns it off.
      co_return base::Error{};
    }
    base::Error err;
    if (deadline.Fired() || ec == asio::error::timed_out) {
      err = base::Wrap(base::ErrIOTimeout, fmt::format("dial tcp {}", addr));
    } else if (ec == asio::error::operation_aborted) {
      co_return base::ErrCanceled;
    } else {
      err = base::Errorf("dial tcp {}: connect: {}", addr, ec.message());
    }
    if (i == 0) {
      first = err;
    }
    if (deadline.Fired()) {
      break;
    }
  }
  co_return first;
}

// Connects socket to addr: directly, or to the proxy and through it, all
// under the same deadline. Errors of the proxy's part begin with its hop
// ("proxy connect: ...", "socks5: ...").
asio::awaitable<base::Error> connectVia(Tcp::socket& socket, const std::string& addr,
                                        const std::optional<base::ProxyURL>& proxy,
                                        const detail::SetupDeadline& deadline, base::Deadline until,
                                        const base::ContextPtr& stop) {
  if (!proxy) {
    co_return co_await connectSocket(socket, addr, deadline, until, stop);
  }
  auto hp = base::SplitHostPort(addr);
  if (!hp) {
    co_return base::Wrap(hp.error(), "dial tcp");
  }
  const auto hop = ProxyHop(*proxy);
  if (auto err = co_await connectSocket(socket, proxy->Address(), deadline, until, stop)) {
    co_return err == base::ErrCanceled ? err : base::Wrap(err, hop);
  }
  auto err = co_await ConnectThroughProxy(socket, *proxy, hp->first, hp->second, until, stop);
  if (err && (deadline.Fired() || base::Is(err, base::ErrIOTimeout))) {
    co_return base::Wrap(base::ErrIOTimeout, hop);
  }
  co_return err;
}

bool isIPAddress(const std::string& name) {
  std::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// Sets up the session's name checks and SNI. Fails only for a name that
// cannot be checked.
base::Error configureClient(SSL* ssl, const std::string& name, bool insecure) {
  const bool ip = isIPAddress(name);
  // SNI carries host names only, never IP literals.
  if (!name.empty() && !ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return base::Errorf("tls: invalid server name {}", base::Quote(name));
  }
  if (insecure) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  if (name.empty()) {
    return base::New("tls: no server name to verify the certificate against");
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return base::Errorf("tls: invalid server address {}", base::Quote(name));
    }
    return {};
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return base::Errorf("tls: invalid server name {}", base::Quote(name));
  }
  return {};
}

std::shared_ptr<asio::ssl::context> clientContext(bool insecure) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  TuneTLSContext(ctx->native_handle());
  if (!insecure) {
    // Reads SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store.
    SSL_CTX_set_default_verify_paths(ctx->native_handle());
  }
  return ctx;
}

}  // namespace

base::Deadline AttemptDeadline(base::Deadline now, base::Deadline until, std::size_t remaining) {
  if (until == base::kNoDeadline || remaining <= 1 || until <= now) {
    return until;
  }
  const auto left = until - now;
  const auto floor = std::min<base::Clock::duration>(left, kMinAttempt);
  return now + std::max<base::Clock::duration>(left / static_cast<long>(remaining), floor);
}

asio::awaitable<base::Result<std::unique_ptr<Conn>>> DialTCP(std::string addr, base::Duration timeout,
                                                             std::optional<base::ProxyURL> proxy,
                                                             base::ContextPtr stop) {
  if (stopped(stop)) {
    co_return std::unexpected(base::ErrCanceled);
  }
  auto ex = co_await asio::this_coro::executor;
  Tcp::socket socket(ex);
  base::Error err;
  {
    detail::SetupDeadline deadline(socket, timeout);
    StopCloses watch(socket, stop);
    err = co_await connectVia(socket, addr, proxy, deadline, base::DeadlineAfter(timeout), stop);
    if (watch.Fired()) {
      err = base::ErrCanceled;
    }
  }
  if (err) {
    std::error_code ignored;
    socket.close(ignored);
    co_return std::unexpected(err);
  }
  co_return Conn::FromTCP(std::move(socket));
}

asio::awaitable<base::Result<std::unique_ptr<Conn>>> DialTLS(std::string addr, std::string name, bool insecure,
                                                             base::Duration timeout,
                                                             std::optional<base::ProxyURL> proxy,
                                                             base::ContextPtr stop) {
  if (stopped(stop)) {
    co_return std::unexpected(base::ErrCanceled);
  }
  auto ex = co_await asio::this_coro::executor;
  auto ctx = clientContext(insecure);
  Tcp::socket socket(ex);
  if (name.empty()) {
    name = base::BeforeLastColon(addr);
  }
  std::unique_ptr<Conn> conn;
  base::Error err;
  {
    detail::SetupDeadline deadline(socket, timeout);
    StopCloses watch(socket, stop);
    err = co_await connectVia(socket, addr, proxy, deadline, base::DeadlineAfter(timeout), stop);
    if (!err) {
      auto made = Conn::NewTLS(std::move(socket), std::move(ctx), false);
      if (made) {
        conn = std::move(*made);
        deadline.Retarget(conn->Socket());
        watch.Retarget(conn->Socket());
        err = configureClient(conn->NativeTLS(), name, insecure);
      } else {
        err = made.error();
      }
    }
    if (!err) {
      err = co_await conn->Handshake();
      if (deadline.Fired()) {
        err = base::Wrap(base::ErrIOTimeout, "tls: handshake");
      }
    }
    if (watch.Fired()) {
      err = base::ErrCanceled;
    }
  }
  if (err) {
    if (conn) {
      base::Ignore(conn->Close());
    }
    std::error_code ignored;
    socket.close(ignored);
    co_return std::unexpected(err);
  }
  co_return std::move(conn);
}

}  // namespace net
