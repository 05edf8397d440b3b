// tunneld's misbehaviour on request.
#include "devserver/faults.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/as_value.h"
#include "devserver/hub.h"

namespace devserver {

namespace {

using namespace asio::experimental::awaitable_operators;
using base::kAsValue;

}  // namespace

// Turns the switches in SessionFaults into behaviour at three points of a session's life.
// RigTransport comes first, before the multiplexer starts, because it replaces the transport and
// may change the settings the multiplexer is given. RunFaults then runs beside the session and
// fires the timed faults, through the FaultConn that RigTransport returned and the caller stored
// in s->faults. RefuseRegistration keeps no state and is asked afresh for each registration.
std::optional<protocol::TunnelRejected> RefuseRegistration(const SessionFaults& f, const std::string& id) {
  if (!f.rejectTunnels.empty()) {
    return protocol::TunnelRejected{.ID = id, .Reason = f.rejectTunnels, .Code = "rejected"};
  }
  // Reached only when rejectTunnels is empty, so the fixed refusal wins when both are set. A delay
  // of 30 s goes out as RetryAfterSec 30.
  if (f.retryAfter > std::chrono::seconds::zero()) {
    return protocol::TunnelRejected{.ID = id,
                                    .Reason = "server busy; retry later",
                                    .Code = "retry_later",
                                    .RetryAfterSec = static_cast<std::int32_t>(f.retryAfter.count())};
  }
  return std::nullopt;
}

FaultConn* RigTransport(const SessionFaults& f, const asio::any_io_executor& ex,
                        std::unique_ptr<base::ByteStream>& transport, mux::Settings& settings,
                        const std::shared_ptr<base::Logger>& log) {
  if (f.stallAfter <= base::Duration::zero() && f.goAwayAfter <= base::Duration::zero() && f.keyUpdateFlood <= 0) {
    return nullptr;
  }
  auto wrapped = std::make_unique<FaultConn>(ex, std::move(transport));
  // Taken before the move: transport owns the wrapper from then on, and the caller gets only this
  // borrowed pointer.
  auto* faults = wrapped.get();
  transport = std::move(wrapped);
  if (f.keyUpdateFlood > 0) {
    faults->FloodKeyUpdates(f.keyUpdateFlood, f.keyUpdateFloodAfter, [log, n = f.keyUpdateFlood] {
      log->Warn("misbehaving: not reading while requesting key updates", {{"requests", n}});
    });
  }
  if (f.stallAfter > base::Duration::zero()) {
    // Our own keep-alive would notice the stall and end the session first;
    // the point is to let the client find out.
    settings.enableKeepAlive = false;
  }
  return faults;
}

// Lists the faults with a positive delay, sorts them by time and works through them with one
// timer. The arguments are values, so they live as long as the coroutine.
asio::awaitable<base::Error> RunFaults(SessionFaults f, std::shared_ptr<ClientSession> s,
                                       std::shared_ptr<base::Logger> log) {
  enum class Act { Bye, GoAway, Stall, Drop };
  std::vector<std::pair<base::Duration, Act>> plan;
  if (f.byeAfter > base::Duration::zero()) {
    plan.emplace_back(f.byeAfter, Act::Bye);
  }
  if (f.goAwayAfter > base::Duration::zero()) {
    plan.emplace_back(f.goAwayAfter, Act::GoAway);
  }
  if (f.stallAfter > base::Duration::zero()) {
    plan.emplace_back(f.stallAfter, Act::Stall);
  }
  if (f.dropAfter > base::Duration::zero()) {
    plan.emplace_back(f.dropAfter, Act::Drop);
  }
  // Stable, so equal delays keep the order above: with bye and drop both at 5 s, the bye is
  // written before the connection closes.
  std::stable_sort(plan.begin(), plan.end(), [](auto& a, auto& b) { return a.first < b.first; });

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const auto& [after, act] : plan) {
    // Measured from the session's start, not from the previous fault: bye at 2 s and drop at 5 s
    // leave 3 s between them.
    timer.expires_at(s->started + after);
    auto woke = co_await (timer.async_wait(kAsValue) || s->ctx->Done());
    if (woke.index() == 1 || s->ended) {
      co_return base::Error{};
    }
    switch (act) {
      case Act::Bye: {
        log->Warn("misbehaving: sending bye", {{"client_id", s->peer.clientID}});
        protocol::Bye bye;
        bye.Reason = "tunneld was told to say bye";
        auto frame = protocol::NewFrame(bye);
        if (frame) {
          auto err = co_await WriteControl(s, std::move(*frame));
          if (err) {
            co_return err;
          }
        }
        break;
      }
      case Act::GoAway:
        log->Warn("misbehaving: sending GO_AWAY", {{"client_id", s->peer.clientID}, {"code", f.goAwayCode}});
        // Not null here: RigTransport wraps the connection whenever goAwayAfter is positive, the
        // same condition that put this step in the plan.
        s->faults->InjectGoAway(f.goAwayCode);
        break;
      case Act::Stall:
        log->Warn("misbehaving: stalling the connection", {{"client_id", s->peer.clientID}});
        s->faults->Stall();
        break;
      case Act::Drop:
        log->Warn("misbehaving: dropping the connection", {{"client_id", s->peer.clientID}});
        base::Ignore(s->mux.Close());
        co_return base::New("connection dropped on purpose");
    }
  }
  co_return base::Error{};
}

}  // namespace devserver
