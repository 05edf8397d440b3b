// The service manager's notification socket: READY=1, STATUS=..., STOPPING=1
// and WATCHDOG=1 datagrams, written straight to the socket that
// NOTIFY_SOCKET names, as systemd's Type=notify services do.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "base/env.h"
#include "base/error.h"
#include "base/time.h"

namespace monitor {

using base::Getenv;

class NotifySocket {
 public:
  // The socket NOTIFY_SOCKET names: an absolute path, or "@name" for a name
  // in the abstract namespace. Null when the variable is unset or empty; an
  // error for any other value ("NOTIFY_SOCKET \"x\": ...").
  static base::Result<std::unique_ptr<NotifySocket>> FromEnv(const Getenv& getenv);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Sends one datagram of "KEY=value" lines. Never blocks: a manager that
  // does not keep up loses the message, and the error says so.
  base::Error Send(std::string_view message);
  const std::string& Name() const { return name_; }

 private:
  NotifySocket(int fd, std::string name, sockaddr_un addr, socklen_t addrLen)
      : fd_(fd), name_(std::move(name)), addr_(addr), addrLen_(addrLen) {}
  int fd_;
  std::string name_;
  sockaddr_un addr_;
  socklen_t addrLen_;
};

// The interval at which WATCHDOG=1 is due: half of WATCHDOG_USEC, when that
// is set and WATCHDOG_PID is unset or names pid. Zero when no watchdog
// applies; an error when WATCHDOG_USEC or WATCHDOG_PID is not a positive
// decimal number.
base::Result<base::Duration> WatchdogInterval(const Getenv& getenv, pid_t pid);

// text as one STATUS= value: control characters (line feeds above all,
// which would start another assignment) escaped, and cut to a length the
// manager takes whole.
std::string StatusValue(std::string_view text);

}  // namespace monitor
