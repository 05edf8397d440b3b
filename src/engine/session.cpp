// One session of the tunnel client: connect, the multiplexer, the control
// stream with the registration of every tunnel, then the acceptor, the
// control reader, the heartbeat and the closer until the first of them fails.
#include "engine/client.h"

#include <malloc.h>

#include <asio/this_coro.hpp>

#include "base/scope_guard.h"

namespace engine {

namespace {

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
      : session_(std::move(session)), onDone_(ctx->OnDone([s = session_]() mutable { base::Ignore(s.Close()); })) {}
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

asio::awaitable<base::Error> Client::RunOnce(base::ContextPtr ctx) {
  status_->SessionStarting();
  const auto dialStart = base::Clock::now();
  auto conn = co_await Connect(ctx);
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
  // The metrics see this session's windows while it lasts.
  status_->WatchWindows([session] { return session.Windows(); });
  const base::ScopeGuard unwatch([this] { status_->WatchWindows(nullptr); });

  auto opened = co_await session.Open();
  if (!opened) {
    co_return endedBy(ctx, base::Wrap(opened.error(), "client: open control stream"));
  }
  mux::StreamPtr control = std::move(*opened);

  auto err = co_await RegisterTunnels(*control, cfg_, settings_.handshakeTimeout, *logger_, *status_);
  if (err) {
    co_return endedBy(ctx, err);
  }
  status_->AllRegistered();
  // What setting up took (the TLS handshake, registration, at the first
  // session the configuration too) is freed by now: give those pages back,
  // since this process stays up for months.
  malloc_trim(0);

  // The pongs the control reader has seen, for the heartbeat.
  std::uint64_t pongs = 0;
  base::TaskGroup group(ex, ctx);
  group.Spawn(ServeStreams(group.Ctx(), session, streamEnv_));
  group.Spawn(ReadControl(*control, pongs, *logger_));
  group.Spawn(Heartbeat(group.Ctx(), *control, settings_.heartbeatInterval, pongs, *logger_));
  group.Spawn(closeWhenDone(group.Ctx(), session));
  err = co_await group.Wait();
  co_return endedBy(ctx, err);
}

}  // namespace engine
