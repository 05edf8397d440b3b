// The control reader and the heartbeat.
#include "engine/heartbeat.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/as_value.h"
#include "protocol/frame.h"

namespace engine {

const base::Error ErrTunnelDead = base::New("client: tunnel appears dead \u2014 no pong response");

namespace {

using namespace asio::experimental::awaitable_operators;
using base::kAsValue;

// The heartbeat gives up at this many ticks in a row without a new pong.
constexpr std::int64_t kMissedPongLimit = 2;

}  // namespace

asio::awaitable<base::Error> ReadControl(base::ByteStream& control, std::uint64_t& pongs, base::Logger& log) {
  // The session's closer ends this loop: reads fail once the session is closed.
  for (;;) {
    auto frame = co_await protocol::ReadFrame(control);
    if (!frame) {
      co_return frame.error();
    }
    if (frame->Type == protocol::typeOf<protocol::Pong>()) {
      ++pongs;
      continue;
    }
    if (frame->Type == protocol::typeOf<protocol::Bye>()) {
      co_return base::ErrEOF;
    }
    // Pings from the server included: the client never answers them.
    log.Debug("ignoring control frame", {{"type", frame->Type}});
  }
}

asio::awaitable<base::Error> Heartbeat(base::ContextPtr ctx, base::ByteStream& control, base::Duration interval,
                                       const std::uint64_t& pongs, base::Logger& log) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  auto next = base::Clock::now() + interval;
  std::uint64_t lastSeen = pongs;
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
    const auto seen = pongs;
    if (seen > lastSeen) {
      lastSeen = seen;
      missed = 0;
    } else if (seq > 1) {
      ++missed;
      log.Warn("heartbeat: no pong", {{"consecutive_missed", missed}, {"last_seen_pongs", lastSeen}});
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
