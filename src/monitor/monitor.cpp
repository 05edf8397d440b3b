// Starting and running the endpoint and the service-manager notifications.
#include "monitor/monitor.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/as_value.h"
#include "base/text.h"
#include "config/listen_addr.h"
#include "monitor/exposition.h"

namespace monitor {

namespace {

using namespace asio::experimental::awaitable_operators;
using base::kAsValue;

}  // namespace

// The handler shares ownership of the status, so it can outlive the caller, and reads it afresh
// for each request.
HTTPHandler EndpointHandler(std::shared_ptr<const engine::RunStatus> status) {
  return [status = std::move(status)](std::string_view method, std::string_view path) -> net::http1::Response {
    if (method == "GET" && path == "/ready") {
      auto ready = Ready(*status);
      return {
          .status = ready.status, .contentType = "application/json", .body = std::move(ready.body), .noStore = true};
    }
    if (method == "GET" && path == "/metrics") {
      return {.status = 200,
              .contentType = std::string(kMetricsContentType),
              .body = RenderMetrics(*status),
              .noStore = true};
    }
    // Another method on a known path ends here too: POST /ready is a 404, not a 405.
    return {.status = 404, .body = "404 page not found\n", .noStore = true};
  };
}

Monitor::Monitor(std::shared_ptr<engine::RunStatus> status, std::shared_ptr<base::Logger> logger)
    : status_(std::move(status)), logger_(std::move(logger)) {}

// The change callback and the watchdog hold plain pointers to this object, so both must be cut off
// before it goes.
Monitor::~Monitor() { Stop(); }

base::Result<std::unique_ptr<Monitor>> Monitor::Start(const asio::any_io_executor& ex, const std::string& metricsAddr,
                                                      std::shared_ptr<engine::RunStatus> status,
                                                      std::shared_ptr<base::Logger> logger, const Getenv& getenv,
                                                      pid_t pid) {
  // Both variables are checked before the address is bound, so a malformed one fails the start
  // without the endpoint having opened.
  auto notify = NotifySocket::FromEnv(getenv);
  if (!notify) {
    return std::unexpected(notify.error());
  }
  auto interval = WatchdogInterval(getenv, pid);
  if (!interval) {
    return std::unexpected(interval.error());
  }
  // From here an early return destroys the Monitor and so runs Stop. That works half set up:
  // notify_ and server_ are still null and are skipped.
  auto m = std::unique_ptr<Monitor>(new Monitor(std::move(status), std::move(logger)));
  if (!metricsAddr.empty()) {
    auto prefix = fmt::format("metrics_addr {}", base::Quote(metricsAddr));
    auto addr = config::ParseListenAddr(metricsAddr);
    if (!addr) {
      return std::unexpected(base::Wrap(addr.error(), prefix));
    }
    auto server = net::LocalServer::Listen(ex, addr->host, addr->port,
                                           [handler = EndpointHandler(m->status_)](const net::LocalRequest& req) {
                                             return handler(req.head.method, req.head.Path());
                                           });
    if (!server) {
      return std::unexpected(base::Wrap(server.error(), prefix));
    }
    m->server_ = std::move(*server);
    m->server_->Start();
    m->logger_->Info("serving /ready and /metrics", {{"addr", m->server_->Addr()}});
  }
  // Two levels: an error was returned above, and a null pointer inside a good result means no
  // NOTIFY_SOCKET is set.
  m->notify_ = std::move(*notify);
  if (m->notify_) {
    // The plain pointer stays valid when the unique_ptr is moved to the caller, as the object
    // itself does not move. Stop removes the callback.
    m->status_->OnChange([self = m.get()] { self->statusChanged(); });
    // Tells the state as it stands now instead of waiting for the first change.
    m->statusChanged();
    // Without a manager to tell, a watchdog has nobody to hear it.
    if (*interval > base::Duration::zero()) {
      base::SpawnDetached(ex, watchdog(m.get(), m->ctx_, *interval));
    }
  }
  return m;
}

std::string Monitor::statusText() const {
  if (!status_->IsReady()) {
    return status_->Reason();
  }
  std::string text = "ready:";
  // The first tunnel follows a space, later ones a comma, as in "ready: web a.example:80, api
  // b.example:80". Unregistered tunnels are skipped without leaving a separator.
  const char* sep = " ";
  for (const auto& t : status_->Tunnels()) {
    if (t->registered) {
      text += fmt::format("{}{} {}", sep, t->id, t->publicAddr);
      sep = ", ";
    }
  }
  return text;
}

void Monitor::statusChanged() { tell({}); }

void Monitor::tell(std::string_view extra) {
  if (!notify_) {
    return;
  }
  // Works out what is due, puts it in one datagram, and marks it as told only after the send
  // succeeds. READY=1 goes out once; a later loss of the session shows in STATUS= alone.
  const auto phase = status_->phase();
  const bool ready = status_->IsReady() && !readySent_;
  const bool stopping = (stopAsked_ || phase == engine::Phase::Stopping) && !stoppingSent_;
  // A refusal stays the status: it is why the run is stopping.
  std::string text =
      stopAsked_ && phase != engine::Phase::Refused ? std::string("stopping") : StatusValue(statusText());
  const bool newText = text != lastStatus_;
  std::string message;
  if (ready) {
    message += "READY=1\n";
  }
  // Asked to stop: the manager hears that first, then why.
  if (stopping && stopAsked_) {
    message += "STOPPING=1\n";
  }
  if (newText) {
    message += "STATUS=" + text + "\n";
  }
  if (stopping && !stopAsked_) {
    message += "STOPPING=1\n";
  }
  // Appended as it is, so extra must bring its own line feed.
  message += extra;
  // With nothing due, no datagram is sent. After a refusal the flags and lastStatus_ stay as they
  // were, so the next call builds the same lines again; extra is not kept.
  if (message.empty() || !send(message)) {
    return;
  }
  readySent_ = readySent_ || ready;
  stoppingSent_ = stoppingSent_ || stopping;
  lastStatus_ = std::move(text);
}

bool Monitor::send(const std::string& message) {
  auto err = notify_->Send(message);
  // Warned about once per spell of failures: a manager gone for good must not
  // fill the log, one every few seconds with the watchdog.
  if (err && !sendFailing_) {
    logger_->Warn("service manager notification failed", {{"err", err}});
  }
  // A success ends the spell, so failures in the order fail, fail, success, fail give two
  // warnings.
  sendFailing_ = static_cast<bool>(err);
  return !err;
}

void Monitor::Stopping() {
  // If the phase alone already got STOPPING=1 across, there is nothing to do. After a refused
  // datagram, a repeated call tries again.
  if (notify_ && !stoppingSent_) {
    // Must come before tell, which reads it to choose the text and the order of the lines.
    stopAsked_ = true;
    tell({});
  }
}

void Monitor::Stop() {
  // First, while the notifications still work. Then the callback is removed and the context
  // cancelled, so that neither reaches this object after its destruction.
  Stopping();
  status_->OnChange(nullptr);
  ctx_->Cancel();
  if (server_) {
    server_->Close();
  }
}

// The task can resume after the Monitor is gone, so it is static and holds its own reference to
// ctx. self may be touched only after ctx is found not done.
asio::awaitable<void> Monitor::watchdog(Monitor* self, base::ContextPtr ctx, base::Duration interval) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Each ping proves the loop turns: a loop that hangs stops them, and the
  // manager restarts the service.
  for (;;) {
    // The interval is already half of what the manager set: a limit of 30 s gives a ping every 15
    // s, the first one after 15 s.
    timer.expires_after(interval);
    // Whichever finishes first cancels the other, so Stop does not have to wait out the interval.
    co_await (timer.async_wait(kAsValue) || ctx->Done());
    if (ctx->IsDone()) {
      co_return;
    }
    // Goes through tell rather than send, so that lines refused earlier travel with the ping.
    self->tell("WATCHDOG=1\n");
  }
}

}  // namespace monitor
