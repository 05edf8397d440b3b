// tunneld's listener and the server half of the handshake.
#include "devserver/server.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/as_value.h"
#include "base/host_port.h"
#include "net/accept.h"
#include "net/conn_cert.h"
#include "net/dial.h"
#include "protocol/frame.h"
#include "protocol/sign.h"

namespace devserver {

namespace {

using namespace asio::experimental::awaitable_operators;
using base::kAsValue;

constexpr std::size_t kNonceSize = 32;

// The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the bytes differ, so a client can't work out a MAC piece
// by piece from the timing.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Sends the reason to the client but leaves conn open; serveConnection closes it. The callers drop
// the returned write error, since they already report why the handshake failed.
asio::awaitable<base::Error> refuse(net::Conn& conn, std::string reason) {
  protocol::AuthResult result;
  result.OK = false;
  result.Reason = std::move(reason);
  auto err = co_await protocol::WriteMessage(conn, result);
  co_return err;
}

}  // namespace

// Resolves synchronously, so the calling thread blocks meanwhile, and binds only the first address
// found. With the passive flag an empty host stands for the wildcard address. The text in what is
// put in front of each error.
base::Result<net::Tcp::acceptor> ListenOn(const asio::any_io_executor& ex, const std::string& addr,
                                          std::string_view what) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) {
    return std::unexpected(base::Wrap(hp.error(), what));
  }
  std::error_code ec;
  net::Tcp::resolver resolver(ex);
  auto endpoints = resolver.resolve(hp->first, hp->second, net::Tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    return std::unexpected(base::Errorf("{} on {}: {}", what, addr, ec ? ec.message() : "no address"));
  }
  auto acceptor = net::ListenTCP(ex, endpoints.begin()->endpoint(), ec);
  if (ec) {
    return std::unexpected(base::Errorf("{} on {}: {}", what, addr, ec.message()));
  }
  return acceptor;
}

// Asks the socket rather than the options, so after listening on port 0 it shows the port the
// system chose. Empty once the acceptor is closed.
std::string ListenerAddr(const net::Tcp::acceptor& acceptor) {
  std::error_code ec;
  auto ep = acceptor.local_endpoint(ec);
  return ec ? "" : net::EndpointText(ep);
}

// The length test guards CRYPTO_memcmp, which reads t.size() bytes from both strings. An empty
// list matches nothing.
bool TokenListed(const std::vector<std::string>& tokens, std::string_view t) {
  bool found = false;
  for (const auto& k : tokens) {
    // No early exit: every token is compared.
    found |= k.size() == t.size() && CRYPTO_memcmp(k.data(), t.data(), t.size()) == 0;
  }
  return found;
}

// Runs until ctx is done, the acceptor is closed or the coroutine is cancelled. The acceptor is
// held by reference and must outlive the loop. onConn is called inline, so it has to hand the
// socket off quickly: no further accept starts until it returns.
asio::awaitable<void> AcceptLoop(net::Tcp::acceptor& acceptor, base::ContextPtr ctx, base::Duration pause,
                                 std::function<void(net::Tcp::socket)> onConn,
                                 std::function<void(const std::error_code&)> onError) {
  while (acceptor.is_open()) {
    // Whichever side finishes first cancels the other; index 1 means ctx ended. The acceptor is
    // tested again because it may have been closed during the wait.
    auto got = co_await (acceptor.async_accept(kAsValue) || ctx->Done());
    if (got.index() == 1 || !acceptor.is_open()) {
      co_return;
    }
    auto [ec, socket] = std::move(std::get<0>(got));
    if (ec == asio::error::operation_aborted) {
      co_return;
    }
    if (!ec) {
      onConn(std::move(socket));
      continue;
    }
    if (onError) {
      onError(ec);
    }
    // Errors such as running out of file descriptors tend to last, and retrying at once would
    // spin. With the default 100 ms there are at most about ten tries a second.
    asio::steady_timer timer(acceptor.get_executor(), pause);
    if (auto [cancelled] = co_await timer.async_wait(kAsValue); cancelled) {
      co_return;
    }
  }
}

Server::Server(asio::any_io_executor ex, Options opts, std::shared_ptr<base::Logger> logger)
    : ex_(ex),
      opts_(std::move(opts)),
      log_(logger ? std::move(logger) : base::DefaultLogger()),
      ctx_(base::Context::WithCancel(base::Context::Background())),
      idle_(ex) {}

// Close only signals and does not wait. Connection coroutines use this object, so Serve must have
// returned before the Server is destroyed.
Server::~Server() { Close(); }

// Prepares TLS before binding, so a bad certificate fails without a port having been opened. An
// empty Error means success.
base::Error Server::Listen() {
  if (!opts_.plain) {
    std::string cert = opts_.certPEM;
    std::string key = opts_.keyPEM;
    // A missing certificate decides alone: the generated pair then replaces keyPEM too, as a key
    // has to match its certificate.
    if (cert.empty()) {
      net::CertificateRequest req;
      req.names = opts_.certNames;
      auto made = net::MakeCertificate(req);
      if (!made) {
        return base::Wrap(made.error(), "tunneld: self-signed certificate");
      }
      cert = std::move(made->certPEM);
      key = std::move(made->keyPEM);
    }
    auto ctx = net::NewServerTLSContext(cert, key);
    if (!ctx) {
      return base::Wrap(ctx.error(), "tunneld");
    }
    tls_ = std::move(*ctx);
    certPEM_ = std::move(cert);
  }

  auto acceptor = ListenOn(ex_, opts_.listenAddr, "tunneld: listen");
  if (!acceptor) {
    return acceptor.error();
  }
  acceptor_.emplace(std::move(*acceptor));
  return {};
}

std::string Server::Addr() const { return acceptor_ ? ListenerAddr(*acceptor_) : ""; }

// Does nothing unless Listen succeeded. Each connection runs in its own coroutine, and Serve
// returns only after the last one has ended.
asio::awaitable<void> Server::Serve() {
  if (!acceptor_) {
    co_return;
  }
  log_->Info("listening", {{"addr", Addr()}, {"tls", !opts_.plain}});
  co_await AcceptLoop(
      *acceptor_, ctx_, opts_.tune.acceptRetryPause,
      [this](net::Tcp::socket socket) {
        // Counted before the spawn, so a connection that is just starting is already waited for.
        // The completion handler counts down after an exception too. With two connections open,
        // the first to end leaves active_ at 1 and only the second sets idle_.
        ++active_;
        idle_.Reset();
        asio::co_spawn(ex_, handleConnection(std::move(socket)), [this](std::exception_ptr ep) {
          if (ep) {
            log_->Error("connection handler", {{"err", base::ErrorFromException(ep)}});
          }
          if (--active_ == 0) {
            idle_.Set();
          }
        });
      },
      [this](const std::error_code& ec) {
        log_->Warn("accept", {{"err", base::FromErrorCode(ec)}});
      });
  // Closed, or Serve itself was cancelled: wind everything down.
  Close();
  // The connections' coroutines use this Server: wait for them to end.
  co_await asio::this_coro::reset_cancellation_state();
  // The reset above is needed when Serve itself was cancelled, as this wait would otherwise be cut
  // short as well. With active_ at 0 there may never have been a connection to set idle_, so the
  // wait is skipped.
  if (active_ > 0) {
    co_await idle_.Wait();
  }
}

// Reached from Serve and again from the destructor, hence the flag. Closing the acceptor stops new
// connections; cancelling ctx_ ends the running ones through the race in handleConnection.
void Server::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  if (acceptor_) {
    std::error_code ignored;
    acceptor_->close(ignored);
  }
  ctx_->Cancel();
}

asio::awaitable<void> Server::handleConnection(net::Tcp::socket socket) {
  std::error_code ec;
  // Read before the socket is moved away. It fails if the peer has already gone, and remote is
  // then empty in the logs.
  const auto ep = socket.remote_endpoint(ec);
  std::string remote = ec ? "" : net::EndpointText(ep);
  if (ctx_->IsDone()) {
    co_return;
  }
  // When ctx_ ends first, serveConnection is cancelled wherever it is waiting, be it in a
  // handshake, the hook or drain.
  co_await (serveConnection(std::move(socket), remote) || ctx_->Done());
}

asio::awaitable<void> Server::serveConnection(net::Tcp::socket socket, std::string remote) {
  std::unique_ptr<net::Conn> conn;
  if (opts_.plain) {
    conn = net::Conn::FromTCP(std::move(socket));
  } else {
    auto accepted = co_await net::AcceptTLS(std::move(socket), tls_, opts_.handshakeTimeout);
    if (!accepted) {
      log_->Warn("tls handshake", {{"remote", remote}, {"err", accepted.error()}});
      co_return;
    }
    conn = std::move(*accepted);
  }

  // A fresh deadline for the control handshake: with 10 seconds configured, a client may use up to
  // 10 for TLS and another 10 here. Zero sets no deadline.
  if (opts_.handshakeTimeout > base::Duration::zero()) {
    base::Ignore(conn->SetDeadline(base::Clock::now() + opts_.handshakeTimeout));
  }
  auto peer = co_await authenticate(*conn, remote);
  if (!peer) {
    log_->Warn("handshake", {{"remote", remote}, {"err", peer.error()}});
    base::Ignore(conn->Close());
    co_return;
  }
  // Without this the handshake's deadline would also cut off the authenticated session.
  base::Ignore(conn->SetDeadline(base::kNoDeadline));
  log_->Info("client authenticated", {{"client_id", peer->clientID},
                                      {"client_version", peer->clientVersion},
                                      {"remote", remote},
                                      {"auth", peer->token.empty() ? "shared secret" : "token"}});
  // The hook takes ownership of the connection, so conn is empty afterwards and must not be
  // touched. Awaiting it keeps peer alive and the connection counted in active_ until the session
  // is over.
  if (hook_) {
    co_await hook_(std::move(conn), *peer);
    co_return;
  }
  co_await drain(*conn);
  base::Ignore(conn->Close());
}

// Reads and discards until ReadSome fails, which keeps the connection open and lets the client's
// departure be noticed.
asio::awaitable<void> Server::drain(net::Conn& conn) {
  std::array<std::byte, 16 << 10> buf;
  for (;;) {
    auto n = co_await conn.ReadSome(buf);
    if (!n) {
      co_return;
    }
  }
}

// The exchange is hello, challenge, response, result. Each failure returns an error, and the
// caller logs it and closes the connection. The time limit is the deadline the caller has set on
// conn.
asio::awaitable<base::Result<Peer>> Server::authenticate(net::Conn& conn, const std::string& remote) {
  auto helloFrame = co_await protocol::ReadFrame(conn);
  if (!helloFrame) {
    co_return std::unexpected(base::Wrap(helloFrame.error(), "read hello"));
  }
  protocol::Hello hello;
  if (auto err = helloFrame->Decode(hello)) {
    co_return std::unexpected(base::Wrap(err, "decode hello"));
  }
  // These are the client's own claims, not yet proven. They leave this function only after the MAC
  // has matched. An empty token later tells that the shared secret was used.
  Peer peer;
  peer.clientID = hello.ClientID;
  peer.clientVersion = hello.ClientVersion;
  peer.remoteAddr = remote;
  peer.token = hello.Token;

  if (opts_.mode == HandshakeMode::Stall) {
    // Say nothing, and keep the connection until the client gives up.
    base::Ignore(conn.SetDeadline(base::kNoDeadline));
    co_await drain(conn);
    co_return std::unexpected(base::New("stalled on purpose"));
  }
  // The client is told OK without a challenge, yet an error is returned, so the hook never sees
  // this connection.
  if (opts_.mode == HandshakeMode::ResultFirst) {
    protocol::AuthResult early;
    early.OK = true;
    co_await protocol::WriteMessage(conn, early);
    base::Ignore(conn.SetDeadline(base::kNoDeadline));
    co_await drain(conn);
    co_return std::unexpected(base::New("answered hello with auth_result on purpose"));
  }
  if (hello.Version != protocol::kProtocolVersion) {
    co_await refuse(conn, "unsupported protocol version");
    co_return std::unexpected(base::Errorf("unsupported protocol version {}", hello.Version));
  }

  protocol::AuthChallenge challenge;
  // A new random nonce for each connection means a MAC recorded on one is of no use on another.
  // RAND_bytes reports success with exactly 1.
  challenge.Nonce.resize(kNonceSize);
  if (RAND_bytes(challenge.Nonce.data(), static_cast<int>(challenge.Nonce.size())) != 1) {
    co_return std::unexpected(base::New("no randomness for the nonce"));
  }
  auto written = co_await protocol::WriteMessage(conn, challenge);
  // An Error is true when something failed, the reverse of the Result tests around it.
  if (written) {
    co_return std::unexpected(base::Wrap(written, "write challenge"));
  }
  auto responseFrame = co_await protocol::ReadFrame(conn);
  if (!responseFrame) {
    co_return std::unexpected(base::Wrap(responseFrame.error(), "read auth response"));
  }
  protocol::AuthResponse response;
  if (auto err = responseFrame->Decode(response)) {
    co_return std::unexpected(base::Wrap(err, "decode auth response"));
  }

  // Placed after the response has been read, so the client goes through the whole exchange before
  // it is turned down.
  if (opts_.mode == HandshakeMode::Reject) {
    co_await refuse(conn, opts_.rejectReason);
    co_return std::unexpected(base::New("rejected on purpose"));
  }
  // The key: the presented token when it is one of ours, else the shared secret.
  const bool withToken = !hello.Token.empty();
  // An unknown token ends the handshake even if a shared secret is configured. The client gets the
  // same words as for a bad signature, and only the log tells the two apart.
  if (withToken && !TokenListed(opts_.tokens, hello.Token)) {
    co_await refuse(conn, "invalid credentials");
    co_return std::unexpected(base::New("unknown token"));
  }
  if (!withToken && opts_.sharedSecret.empty()) {
    co_await refuse(conn, "a token is required");
    co_return std::unexpected(base::New("no token, and no shared secret configured"));
  }
  // The checks above ensure the key is not empty: either a listed token or the configured shared
  // secret.
  const auto expected = protocol::Sign(withToken ? hello.Token : opts_.sharedSecret, challenge.Nonce);
  if (!sameBytes(response.MAC, expected)) {
    co_await refuse(conn, "invalid credentials");
    co_return std::unexpected(base::New(withToken ? "bad signature with token" : "bad signature with shared secret"));
  }
  protocol::AuthResult ok;
  ok.OK = true;
  // If the client can't be told it was accepted, the handshake counts as failed and no session
  // starts.
  written = co_await protocol::WriteMessage(conn, ok);
  if (written) {
    co_return std::unexpected(base::Wrap(written, "write auth result"));
  }
  co_return peer;
}

}  // namespace devserver
