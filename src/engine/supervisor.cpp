// The reconnect supervisor: one session after another, with back-off between
// them, until the run is stopped, the credentials are refused, or sessions keep
// failing so quickly that a restart by the service manager is the better cure.
#include "engine/client.h"

#include <deque>

#include "net/backoff.h"

namespace engine {

namespace {

constexpr double kBackoffFactor = 2.0;
constexpr std::string_view kTooManyFailures =
    "client: too many reconnect failures, exiting for service-manager restart";

// Why a session that was not stopped ended, from its error and how far it got.
SessionEnd endReason(const base::Error& err, Phase reached) {
  if (base::Is(err, ErrAuthRejected)) {
    return SessionEnd::AuthRejected;
  }
  if (base::As<retryLaterError>(err) != nullptr) {
    return SessionEnd::RetryLater;
  }
  if (base::Is(err, ErrTunnelRejected)) {
    return SessionEnd::TunnelRejected;
  }
  if (base::Is(err, ErrTunnelDead)) {
    return SessionEnd::TunnelDead;
  }
  switch (reached) {
    case Phase::Connecting: return SessionEnd::ConnectFailed;
    case Phase::Registering: return SessionEnd::RegistrationFailed;
    default: return SessionEnd::Disconnected;
  }
}

}  // namespace

asio::awaitable<base::Error> Client::Run(base::ContextPtr ctx) {
  // A proxy setting that cannot be used does not get better by retrying.
  if (!proxy_) {
    co_return base::Wrap(proxy_.error(), "client");
  }
  auto backoff = net::NewBackoff(settings_.minBackoff, settings_.maxBackoff, kBackoffFactor);
  // Monotonic time stamps of recent failed sessions, oldest first.
  std::deque<base::Clock::time_point> failures;

  for (;;) {
    const auto start = base::Clock::now();
    auto err = co_await RunOnce(ctx);
    const auto ranFor = base::Clock::now() - start;

    // A stop request ends the run whatever the session's last error was: a
    // connect still under way when it came is not a failure to count.
    if (ctx->IsDone()) {
      status_->SessionEnded(SessionEnd::Shutdown, err);
      status_->Stopping();
      co_return base::Error{};
    }
    status_->SessionEnded(endReason(err, status_->phase()), err);
    if (base::Is(err, ErrAuthRejected)) {
      status_->Refused(err);
      co_return err;
    }
    if (err) {
      const auto level = base::Is(err, ErrTunnelDead) ? base::Level::Error : base::Level::Warn;
      logger_->Log(level, "session ended; reconnecting", {{"err", err}, {"ran_for", ranFor}});
    }

    const auto* retry = base::As<retryLaterError>(err);
    if (ranFor > settings_.healthySession) {
      failures.clear();
    } else if (retry == nullptr) {
      const auto now = base::Clock::now();
      failures.push_back(now);
      while (!failures.empty() && failures.front() < now - settings_.failureWindow) {
        failures.pop_front();
      }
      if (failures.size() >= settings_.failureLimit) {
        logger_->Error(kTooManyFailures,
                       {{"failures", static_cast<std::int64_t>(failures.size())}, {"window", settings_.failureWindow}});
        exitProcess(1);
        co_return base::Wrapping(std::string(kTooManyFailures), {base::ErrExit(1)});
      }
    }

    if (retry != nullptr) {
      const auto after = retry->after;
      logger_->Info("client: server requested retry-later; sleeping", {{"after", after}});
      status_->Reconnecting(after);
      // Exactly as long as the server asked: no jitter. A wait cut short
      // from outside goes on to the next attempt.
      (void)co_await base::Sleep(ctx, after);
      if (ctx->IsDone()) {
        status_->Stopping();
        co_return base::Error{};
      }
      backoff.Reset();
      continue;
    }
    status_->Reconnecting(std::nullopt);
    auto slept = co_await backoff.Sleep(ctx);
    if (slept) {
      status_->Stopping();
      co_return base::Error{};
    }
  }
}

}  // namespace engine
