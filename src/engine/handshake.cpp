// Connecting to the tunnel server and the challenge-response handshake.
#include "engine/handshake.h"

#include "base/host_port.h"
#include "base/time.h"

#include "engine/version.h"
#include "net/dial.h"
#include "protocol/frame.h"
#include "protocol/sign.h"

namespace engine {

const base::Error ErrAuthRejected = base::New("client: auth rejected by server");

std::string TLSServerName(const config::ClientConfig& cfg) {
  if (!cfg.TLSServerName.empty()) {
    return cfg.TLSServerName;
  }
  auto hp = base::SplitHostPort(cfg.ServerAddr);
  // An address that does not split leaves the name to the TLS layer's own fallback.
  return hp ? hp->first : std::string();
}

asio::awaitable<base::Result<std::unique_ptr<base::ByteStream>>> Connect(const config::ClientConfig& cfg,
                                                                         base::Duration timeout,
                                                                         const std::optional<base::ProxyURL>& proxy,
                                                                         base::ContextPtr stop) {
  // Unbounded, a dial to a server or proxy that never finishes its part
  // would hold the attempt, and a stop request with it, for good: there a
  // stop ends the dial, as it ends the handshake below.
  const base::ContextPtr dialStop = timeout == base::Duration::zero() ? stop : nullptr;
  base::Result<std::unique_ptr<net::Conn>> dialed;
  if (cfg.TLSDisable) {
    auto d = co_await net::DialTCP(cfg.ServerAddr, timeout, proxy, dialStop);
    dialed = std::move(d);
  } else {
    auto d = co_await net::DialTLS(cfg.ServerAddr, TLSServerName(cfg), cfg.TLSInsecure, timeout, proxy, dialStop);
    dialed = std::move(d);
  }
  if (!dialed) {
    if (dialStop && dialStop->IsDone()) {
      co_return std::unexpected(dialStop->Err());
    }
    co_return std::unexpected(base::Wrap(dialed.error(), "client: dial"));
  }
  std::unique_ptr<net::Conn> conn = std::move(*dialed);

  // The handshake gets a budget of its own.
  const auto deadline = base::DeadlineAfter(timeout);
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
  auto err = co_await Handshake(*conn, cfg);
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

asio::awaitable<base::Error> Handshake(base::ByteStream& conn, const config::ClientConfig& cfg) {
  protocol::Hello hello;
  hello.Version = protocol::kProtocolVersion;
  hello.ClientID = cfg.ClientID;
  hello.Token = cfg.Token;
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
  const std::string& key = cfg.Token.empty() ? cfg.SharedSecret : cfg.Token;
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
    co_return base::Wrapping(fmt::format("{}: {}", ErrAuthRejected.Text(), result.Reason), {ErrAuthRejected});
  }
  co_return base::Error{};
}

}  // namespace engine
