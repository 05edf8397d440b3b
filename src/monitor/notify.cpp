// Datagrams to the service manager's notification socket.
#include "monitor/notify.h"

#include "base/text.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace monitor {

namespace {

// The manager reads notifications into a buffer of this size; a STATUS cut
// well below it leaves room for the other assignments.
constexpr std::size_t kMaxStatusBytes = 1024;

base::Result<std::uint64_t> positiveDecimal(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) {
    return std::unexpected(base::New("not a positive decimal number"));
  }
  return v;
}

}  // namespace

base::Result<std::unique_ptr<NotifySocket>> NotifySocket::FromEnv(const Getenv& getenv) {
  const std::string name = getenv("NOTIFY_SOCKET");
  if (name.empty()) {
    return nullptr;
  }
  auto fail = [&name](std::string_view why) {
    return std::unexpected(base::Errorf("NOTIFY_SOCKET {}: {}", base::Quote(name), why));
  };
  sockaddr_un sa{};
  if (name.front() != '/' && name.front() != '@') {
    return fail("want an absolute path or @ and an abstract socket name");
  }
  if (name.size() < 2 || name.size() > sizeof(sa.sun_path) - 1) {
    return fail(fmt::format("the name must be 2 to {} bytes long", sizeof(sa.sun_path) - 1));
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.data(), name.size());
  if (name.front() == '@') {
    sa.sun_path[0] = '\0';
  }
  // An abstract name is exactly its bytes; a path includes its terminator.
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name.front() == '/' ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return fail(std::system_category().message(errno));
  }
  return std::unique_ptr<NotifySocket>(new NotifySocket(fd, name, sa, len));
}

NotifySocket::~NotifySocket() { ::close(fd_); }

base::Error NotifySocket::Send(std::string_view message) {
  // Addressed each time rather than connected: a manager that re-creates its
  // socket at the same address is still reached.
  const auto n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
  if (n < 0) {
    return base::Errorf("notify {}: {}", name_, std::system_category().message(errno));
  }
  return {};
}

base::Result<base::Duration> WatchdogInterval(const Getenv& getenv, pid_t pid) {
  const auto usec = getenv("WATCHDOG_USEC");
  if (usec.empty()) {
    return base::Duration::zero();
  }
  auto us = positiveDecimal(usec);
  if (!us) {
    return std::unexpected(base::Wrap(us.error(), fmt::format("WATCHDOG_USEC {}", base::Quote(usec))));
  }
  if (const auto who = getenv("WATCHDOG_PID"); !who.empty()) {
    auto p = positiveDecimal(who);
    if (!p) {
      return std::unexpected(base::Wrap(p.error(), fmt::format("WATCHDOG_PID {}", base::Quote(who))));
    }
    if (*p != static_cast<std::uint64_t>(pid)) {
      return base::Duration::zero();  // meant for another process
    }
  }
  // Far beyond any real setting; keeps the conversion from overflowing.
  constexpr std::uint64_t kMaxUsec = std::uint64_t{1} << 40;
  return std::chrono::duration_cast<base::Duration>(std::chrono::microseconds(std::min(*us, kMaxUsec))) / 2;
}

std::string StatusValue(std::string_view text) {
  std::string out = base::EscapeControl(text);
  if (out.size() <= kMaxStatusBytes) {
    return out;
  }
  // Cut at a character boundary.
  std::size_t cut = kMaxStatusBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  out.resize(cut);
  out += "...";
  return out;
}

}  // namespace monitor
