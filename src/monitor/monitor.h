// What a tunnel run shows to the outside while it runs: the readiness and
// metrics endpoint (when metrics_addr is set) and the notifications to the
// service manager (when NOTIFY_SOCKET is set). Nothing of it exists unless
// asked for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/logger.h"
#include "engine/run_status.h"
#include "monitor/notify.h"
#include "net/http1.h"
#include "net/local_server.h"

namespace monitor {

// Answers one request by its method and path (any query removed).
using HTTPHandler = std::function<net::http1::Response(std::string_view method, std::string_view path)>;

// Answers GET /ready and GET /metrics from status; everything else is 404.
HTTPHandler EndpointHandler(std::shared_ptr<const engine::RunStatus> status);

class Monitor {
 public:
  // Binds metricsAddr (when not empty) and reads NOTIFY_SOCKET, WATCHDOG_USEC
  // and WATCHDOG_PID through getenv; the tasks run on ex once its loop runs.
  // Fails with "metrics_addr ...: listen on ...: <reason>" when the address
  // is taken or invalid, or with the variable's error when one is malformed.
  static base::Result<std::unique_ptr<Monitor>> Start(const asio::any_io_executor& ex, const std::string& metricsAddr,
                                                      std::shared_ptr<engine::RunStatus> status,
                                                      std::shared_ptr<base::Logger> logger, const Getenv& getenv,
                                                      pid_t pid);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The endpoint's bound address; empty without one.
  std::string MetricsAddr() const { return server_ ? server_->Addr() : std::string(); }
  // Tells the service manager the run is stopping (STOPPING=1), once; a
  // refused datagram is sent again with the next change, ping or Stop.
  void Stopping();
  // Stopping, then closes the endpoint and ends the watchdog. Idempotent.
  void Stop();

 private:
  Monitor(std::shared_ptr<engine::RunStatus> status, std::shared_ptr<base::Logger> logger);
  // Tells the manager what it has not heard yet: READY=1 while every tunnel
  // is registered, STATUS= when its text changed, STOPPING=1 once asked to
  // stop; then extra (a WATCHDOG=1) in the same datagram. Each stays due
  // until a datagram carrying it is taken: a manager whose queue is full for
  // a moment hears it with the next change or watchdog ping.
  void statusChanged();
  void tell(std::string_view extra);
  // Sends one datagram; false when it was refused (warned once per spell).
  bool send(const std::string& message);
  std::string statusText() const;
  static asio::awaitable<void> watchdog(Monitor* self, base::ContextPtr ctx, base::Duration interval);

  std::shared_ptr<engine::RunStatus> status_;
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<net::LocalServer> server_;
  std::unique_ptr<NotifySocket> notify_;
  base::ContextPtr ctx_ = base::Context::WithCancel(base::Context::Background());
  bool readySent_ = false;
  bool stopAsked_ = false;  // Stopping was called
  bool stoppingSent_ = false;
  bool sendFailing_ = false;  // the last notification failed (warned once)
  std::string lastStatus_;
};

}  // namespace monitor
