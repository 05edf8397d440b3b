// Connecting to the tunnel server and the challenge-response handshake.
#include "engine/client.h"

#include "engine/version.h"
#include "net/dial.h"
#include "protocol/frame.h"
#include "protocol/sign.h"

namespace engine {

const base::Error ErrAuthRejected = base::New("client: auth rejected by server");

std::string tlsServerName(const config::ClientConfig& cfg) {
  if (!cfg.TLSServerName.empty()) {
    return cfg.TLSServerName;
  }
  auto hp = net::SplitHostPort(cfg.ServerAddr);
  // An address that does not split leaves the name to the TLS layer's own fallback.
  return hp ? hp->first : std::string();
}

asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> Client::connect(base::ContextPtr stop) {
  const auto timeout = cfg_.HandshakeTimeout;
  if (!proxy_) {
    co_return std::unexpected(base::Wrap(proxy_.error(), "client: dial"));
  }
  // Unbounded, a dial to a server or proxy that never finishes its part
  // would hold the attempt, and a stop request with it, for good: there a
  // stop ends the dial, as it ends the handshake below.
  const base::ContextPtr dialStop = timeout == base::Duration::zero() ? stop : nullptr;
  base::Result<std::unique_ptr<net::Conn>> dialed;
  if (cfg_.TLSDisable) {
    auto d = co_await net::DialTCP(cfg_.ServerAddr, timeout, *proxy_, dialStop);
    dialed = std::move(d);
  } else {
    auto d =
        co_await net::DialTLS(cfg_.ServerAddr, tlsServerName(cfg_), cfg_.TLSInsecure, timeout, *proxy_, dialStop);
    dialed = std::move(d);
  }
  if (!dialed) {
    if (dialStop && dialStop->IsDone()) {
      co_return std::unexpected(dialStop->Err());
    }
    co_return std::unexpected(base::Wrap(dialed.error(), "client: dial"));
  }
  std::unique_ptr<net::Conn> conn = std::move(*dialed);

  // The handshake gets a budget of its own. Zero means unbounded, as for the
  // dial: a deadline of "now" would fail every attempt at once.
  const auto deadline =
      timeout == base::Duration::zero() ? base::kNoDeadline : base::Clock::now() + timeout;
  if (auto err = conn->SetDeadline(deadline)) {
    base::Ignore(conn->Close());
    co_return std::unexpected(err);
  }
  // Without a deadline, a server that never answers would hold the attempt,
  // and a stop request with it, for good: there a stop ends the handshake.
  const bool watchStop = stop && deadline == base::kNoDeadline;
  base::Context::Registration watch;
  if (watchStop) {
    watch = stop->OnDone([c = conn.get()] { base::Ignore(c->Close()); });
  }
  auto err = co_await handshake(*conn);
  if (err) {
    base::Ignore(conn->Close());
    if (watchStop && stop->IsDone()) {
      co_return std::unexpected(stop->Err());
    }
    co_return std::unexpected(err);
  }
  if (auto clear = conn->SetDeadline(base::kNoDeadline)) {
    base::Ignore(conn->Close());
    co_return std::unexpected(clear);
  }
  co_return std::unique_ptr<base::ByteStream>(std::move(conn));
}

asio::awaitable<base::Error> Client::handshake(base::ByteStream& conn) {
  protocol::Hello hello;
  hello.Version = protocol::kProtocolVersion;
  hello.ClientID = cfg_.ClientID;
  hello.Token = cfg_.Token;
  hello.ClientVersion = ClientBinaryVersion();
  auto err = co_await protocol::WriteMessage(conn, hello);
  if (err) {
    co_return base::Wrap(err, "client: write hello");
  }

  auto challengeFrame = co_await protocol::ReadFrame(conn);
  if (!challengeFrame) {
    co_return base::Wrap(challengeFrame.error(), "client: read challenge");
  }
  protocol::AuthChallenge challenge;
  if (auto derr = challengeFrame->Decode(challenge)) {
    co_return base::Wrap(derr, "client: decode challenge");
  }

  // The token when there is one, else the development shared secret, as bytes.
  const std::string& key = cfg_.Token.empty() ? cfg_.SharedSecret : cfg_.Token;
  const auto mac = protocol::Sign(key, challenge.Nonce);
  protocol::AuthResponse response;
  response.MAC.assign(mac.begin(), mac.end());
  err = co_await protocol::WriteMessage(conn, response);
  if (err) {
    co_return base::Wrap(err, "client: write auth response");
  }

  auto resultFrame = co_await protocol::ReadFrame(conn);
  if (!resultFrame) {
    co_return base::Wrap(resultFrame.error(), "client: read auth result");
  }
  protocol::AuthResult result;
  if (auto derr = resultFrame->Decode(result)) {
    co_return base::Wrap(derr, "client: decode auth result");
  }
  if (!result.OK) {
    co_return base::Wrapping(fmt::format("{}: {}", ErrAuthRejected.Text(), result.Reason),
                             {ErrAuthRejected});
  }
  co_return base::Error{};
}

}  // namespace engine
