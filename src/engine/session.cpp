// One session of the tunnel client: connect, the multiplexer, the control
// stream with the registration of every tunnel, then the acceptor, the
// control reader, the heartbeat and the closer until the first of them fails.
#include "base/text.h"
#include "engine/client.h"

#include <malloc.h>

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/as_value.h"
#include "halfmac/halfmac.h"
#include "protocol/frame.h"

namespace engine {

const base::Error ErrTunnelRejected = base::New("client: tunnel rejected");
const base::Error ErrTunnelDead = base::New("client: tunnel appears dead \u2014 no pong response");

namespace {

using namespace asio::experimental::awaitable_operators;
using base::kAsValue;

// The heartbeat gives up at this many ticks in a row without a new pong.
constexpr std::int64_t kMissedPongLimit = 2;

// The closer: once the group ends, closing the session fails the pending
// accept and control read, which ends the other tasks.
asio::awaitable<base::Error> closeWhenDone(base::ContextPtr ctx, mux::Session session) {
  co_await ctx->Done();
  base::Ignore(session.Close());
  co_return base::Error{};
}

// A session is closed on every way out of runOnce, and at once when the
// caller's context ends, so that a server stalling the registration cannot
// hold up a shutdown.
class SessionGuard {
 public:
  SessionGuard(const base::ContextPtr& ctx, mux::Session session)
      : session_(std::move(session)),
        onDone_(ctx->OnDone([s = session_]() mutable { base::Ignore(s.Close()); })) {}
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() {
    onDone_.Reset();
    base::Ignore(session_.Close());
  }

 private:
  mux::Session session_;
  base::Context::Registration onDone_;
};

// Once the caller asked to stop, that is the reason the session ended,
// whichever task noticed first.
base::Error endedBy(const base::ContextPtr& ctx, base::Error err) {
  if (ctx->IsDone() || base::IsCancellation(err)) {
    return ctx->Err();
  }
  return err;
}

}  // namespace

base::Error RetryLater(base::Duration after, base::Error inner) {
  retryLaterError node;
  node.text = inner.Text();
  node.causes = {std::move(inner)};
  node.after = after;
  return base::Make(std::move(node));
}

asio::awaitable<base::Error> Client::runOnce(base::ContextPtr ctx) {
  pongCount_.store(0);
  status_->SessionStarting();
  const auto dialStart = base::Clock::now();
  auto conn = co_await connect(ctx);
  if (!conn) {
    co_return conn.error();
  }
  status_->Connected(base::Clock::now() - dialStart);
  auto ex = co_await asio::this_coro::executor;
  auto started = mux::Client(ex, std::move(*conn), settings_.mux);
  if (!started) {
    co_return base::Wrap(started.error(), "client: mux client");
  }
  mux::Session session = std::move(*started);
  SessionGuard guard(ctx, session);

  auto opened = co_await session.Open();
  if (!opened) {
    co_return endedBy(ctx, base::Wrap(opened.error(), "client: open control stream"));
  }
  mux::StreamPtr control = std::move(*opened);

  auto err = co_await registerTunnels(*control);
  if (err) {
    co_return endedBy(ctx, err);
  }
  status_->AllRegistered();
  // What setting up took (the TLS handshake, registration, at the first
  // session the configuration too) is freed by now: give those pages back,
  // since this process stays up for months.
  malloc_trim(0);

  base::TaskGroup group(ex, ctx);
  group.Spawn(serveStreams(group.Ctx(), session));
  group.Spawn(readControl(group.Ctx(), *control));
  group.Spawn(heartbeat(group.Ctx(), *control));
  group.Spawn(closeWhenDone(group.Ctx(), session));
  err = co_await group.Wait();
  co_return endedBy(ctx, err);
}

asio::awaitable<base::Error> Client::registerTunnels(base::ByteStream& control) {
  const auto& tunnels = cfg_.Tunnels;
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    const auto& t = tunnels[i];
    protocol::RegisterTunnel msg;
    msg.ID = TunnelID(t, i);
    msg.Kind = t.Kind;
    msg.PublicHost = t.PublicHost;
    msg.PublicPort = t.PublicPort;
    msg.LocalAddr = t.LocalAddr;
    if (msg.PublicHost.empty() && msg.Kind == protocol::kTunnelHTTP) {
      auto host = derivePublicHost(msg.ID);
      if (!host) {
        co_return host.error();
      }
      msg.PublicHost = *host;
      logger_->Info("derived public host", {{"tunnel", msg.ID}, {"public_host", msg.PublicHost}});
    }
    auto err = co_await registerOne(control, std::move(msg), t.LocalAddr, true);
    if (err) {
      co_return err;
    }
  }
  co_return base::Error{};
}

asio::awaitable<base::Error> Client::registerOne(base::ByteStream& control, protocol::RegisterTunnel message,
                                                 std::string localAddr, bool allowAlternate) {
  auto err = co_await protocol::WriteMessage(control, message);
  if (err) {
    co_return base::Wrap(err, "client: send register");
  }
  // A server that never answers must not stall the session for good: the
  // reply gets the same budget as the handshake.
  const auto timeout = cfg_.HandshakeTimeout;
  if (timeout > base::Duration::zero()) {
    base::Ignore(control.SetReadDeadline(base::Clock::now() + timeout));
  }
  auto reply = co_await protocol::ReadFrame(control);
  base::Ignore(control.SetReadDeadline(base::kNoDeadline));
  if (!reply) {
    co_return base::Wrap(reply.error(), "client: read register reply");
  }

  if (reply->Type == protocol::typeOf<protocol::TunnelAccepted>()) {
    protocol::TunnelAccepted accepted;
    if (auto derr = reply->Decode(accepted)) {
      co_return derr;
    }
    logger_->Info("tunnel registered",
                  {{"id", accepted.ID}, {"public", accepted.PublicAddr}, {"local", localAddr}});
    status_->TunnelRegistered(message.ID, std::move(accepted.PublicAddr));
    co_return base::Error{};
  }

  if (reply->Type == protocol::typeOf<protocol::TunnelRejected>()) {
    protocol::TunnelRejected rejected;
    if (auto derr = reply->Decode(rejected)) {
      co_return derr;
    }
    // One retry per tunnel and session, with what the server suggests.
    if (allowAlternate && !rejected.AlternatePublicHost.empty() && message.Kind == protocol::kTunnelHTTP) {
      logger_->Warn("server suggested alternate public host; retrying",
                    {{"tunnel", message.ID},
                     {"requested", message.PublicHost},
                     {"alternate", rejected.AlternatePublicHost},
                     {"reason", rejected.Reason}});
      message.PublicHost = rejected.AlternatePublicHost;
      auto again = co_await registerOne(control, std::move(message), std::move(localAddr), false);
      co_return again;
    }
    if (allowAlternate && rejected.AlternatePublicPort != 0 && message.Kind == protocol::kTunnelTCP) {
      logger_->Warn("server suggested alternate public port; retrying",
                    {{"tunnel", message.ID},
                     {"requested", message.PublicPort},
                     {"alternate", rejected.AlternatePublicPort},
                     {"reason", rejected.Reason}});
      message.PublicPort = rejected.AlternatePublicPort;
      auto again = co_await registerOne(control, std::move(message), std::move(localAddr), false);
      co_return again;
    }
    auto refusal = base::Wrapping(
        fmt::format("{}: {}: {}", ErrTunnelRejected.Text(), rejected.ID, rejected.Reason), {ErrTunnelRejected});
    if (rejected.RetryAfterSec >= 1) {
      co_return RetryLater(std::chrono::seconds(rejected.RetryAfterSec), refusal);
    }
    co_return refusal;
  }

  co_return base::Errorf("client: unexpected reply type {}", base::Quote(reply->Type));
}

base::Result<std::string> Client::derivePublicHost(const std::string& id) const {
  if (cfg_.PublicHostApex.empty()) {
    return std::unexpected(
        base::Errorf("client: tunnel {} has no public_host and public_host_apex is unset", base::Quote(id)));
  }
  auto label = halfmac::Derive();
  if (!label) {
    return std::unexpected(base::Wrap(label.error(), "client: derive halfmac"));
  }
  return label->Subdomain(cfg_.PublicHostApex);
}

asio::awaitable<base::Error> Client::readControl(base::ContextPtr, base::ByteStream& control) {
  // The closer ends this loop: reads fail once the session is closed.
  for (;;) {
    auto frame = co_await protocol::ReadFrame(control);
    if (!frame) {
      co_return frame.error();
    }
    if (frame->Type == protocol::typeOf<protocol::Pong>()) {
      pongCount_.fetch_add(1);
      continue;
    }
    if (frame->Type == protocol::typeOf<protocol::Bye>()) {
      co_return base::ErrEOF;
    }
    // Pings from the server included: the client never answers them.
    logger_->Debug("ignoring control frame", {{"type", frame->Type}});
  }
}

asio::awaitable<base::Error> Client::heartbeat(base::ContextPtr ctx, base::ByteStream& control) {
  const auto interval = settings_.heartbeatInterval;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  auto next = base::Clock::now() + interval;
  std::uint64_t lastSeen = pongCount_.load();
  std::uint64_t seq = 0;
  std::int64_t missed = 0;
  for (;;) {
    ticker.expires_at(next);
    auto winner = co_await (ticker.async_wait(kAsValue) || ctx->Done());
    if (winner.index() == 1 || ctx->IsDone()) {
      co_return ctx->Err();
    }
    // A ticker drops the ticks it could not deliver in time.
    const auto now = base::Clock::now();
    do {
      next += interval;
    } while (next <= now && interval > base::Duration::zero());

    ++seq;
    const auto seen = pongCount_.load();
    if (seen > lastSeen) {
      lastSeen = seen;
      missed = 0;
    } else if (seq > 1) {
      ++missed;
      logger_->Warn("heartbeat: no pong", {{"consecutive_missed", missed}, {"last_seen_pongs", lastSeen}});
      if (missed >= kMissedPongLimit) {
        co_return ErrTunnelDead;
      }
    }
    protocol::Ping ping;
    ping.Seq = seq;
    // A ping that cannot go out within one interval (a server that stopped
    // granting window on the control stream, say) is as dead a tunnel as a
    // missing pong; unbounded, the heartbeat would wait here for ever.
    const bool bounded = interval > base::Duration::zero();
    if (bounded) {
      base::Ignore(control.SetWriteDeadline(base::Clock::now() + interval));
    }
    auto err = co_await protocol::WriteMessage(control, ping);
    if (bounded) {
      base::Ignore(control.SetWriteDeadline(base::kNoDeadline));
    }
    if (err && base::IsTimeout(err)) {
      co_return base::Wrapping(fmt::format("{}: send ping: {}", ErrTunnelDead.Text(), err.Text()),
                               {ErrTunnelDead, err});
    }
    if (err) {
      co_return err;
    }
  }
}

}  // namespace engine
