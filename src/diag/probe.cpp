// A TCP reachability probe with an overall time-out.
#include "diag/probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace diag {
namespace {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;
  std::string port;
};

base::Result<HostPort> splitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(base::Errorf("dial tcp: address {}: {}", addr, why));
  };
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) {
      return fail("missing ']' in address");
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return fail("missing port in address");
    }
    std::string_view port = addr.substr(close + 2);
    if (port.find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(port)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("missing port in address");
  }
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

struct AddrList {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

void collect(const addrinfo* res, AddrList& out) {
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
      continue;
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(ai->ai_addrlen);
  }
}

std::string lookupErrorText(int rc, int saved_errno) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_SYSTEM:
      return std::strerror(saved_errno);
    default:
      return gai_strerror(rc);
  }
}

// getaddrinfo has no time-out of its own, so a name that needs a lookup is
// resolved on a detached thread; a probe that gives up leaves the thread to
// finish on its own and free the shared state.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int saved_errno = 0;
  AddrList result;
};

base::Result<AddrList> resolve(const HostPort& hp, std::optional<Clock::time_point> deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const char* node = hp.host.empty() ? nullptr : hp.host.c_str();

  // Literal addresses need no lookup and so no thread.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(node, hp.port.c_str(), &hints, &res);
  if (rc == 0) {
    AddrList out;
    collect(res, out);
    ::freeaddrinfo(res);
    return out;
  }
  if (rc == EAI_SERVICE) {
    return std::unexpected(base::Errorf("dial tcp: lookup tcp/{}: unknown port", hp.port));
  }
  if (rc != EAI_NONAME) {
    return std::unexpected(
        base::Errorf("dial tcp: lookup {}: {}", hp.host, lookupErrorText(rc, errno)));
  }

  auto st = std::make_shared<Lookup>();
  std::thread([st, hp, hints]() mutable {
    hints.ai_flags = 0;
    addrinfo* found = nullptr;
    int r = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints,
                          &found);
    int e = errno;
    AddrList out;
    if (r == 0) {
      collect(found, out);
      ::freeaddrinfo(found);
    }
    std::lock_guard lock(st->mu);
    st->rc = r;
    st->saved_errno = e;
    st->result = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();

  std::unique_lock lock(st->mu);
  if (deadline) {
    if (!st->cv.wait_until(lock, *deadline, [&] { return st->done; })) {
      return std::unexpected(
          base::Wrap(base::ErrIOTimeout, fmt::format("dial tcp: lookup {}", hp.host)));
    }
  } else {
    st->cv.wait(lock, [&] { return st->done; });
  }
  if (st->rc == EAI_SERVICE) {
    return std::unexpected(base::Errorf("dial tcp: lookup tcp/{}: unknown port", hp.port));
  }
  if (st->rc != 0) {
    return std::unexpected(base::Errorf("dial tcp: lookup {}: {}", hp.host,
                                        lookupErrorText(st->rc, st->saved_errno)));
  }
  return std::move(st->result);
}

std::string formatAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a->sin_port));
}

// Connects to one address before the deadline; the socket is closed on every
// way out.
base::Error connectOne(const sockaddr_storage& ss, socklen_t len,
                       std::optional<Clock::time_point> deadline) {
  std::string where = fmt::format("dial tcp {}", formatAddr(ss));
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return base::Wrap(base::FromErrno(errno), where + ": socket");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
    return {};
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    return base::Wrap(base::FromErrno(errno), where + ": connect");
  }
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        return base::Wrap(base::ErrIOTimeout, where);
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::Wrap(base::FromErrno(errno), where + ": poll");
    }
    if (n == 0) {
      continue;  // the deadline check above ends the loop
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) {
      return base::Wrap(base::FromErrno(errno), where + ": connect");
    }
    if (soerr != 0) {
      return base::Wrap(base::FromErrno(soerr), where + ": connect");
    }
    return {};
  }
}

}  // namespace

base::Error ProbeTCP(std::string_view address, int timeout_ms) {
  std::optional<Clock::time_point> deadline;
  if (timeout_ms > 0) {
    deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  auto hp = splitHostPort(address);
  if (!hp) {
    return hp.error();
  }
  auto list = resolve(*hp, deadline);
  if (!list) {
    return list.error();
  }
  if (list->addrs.empty()) {
    return base::Errorf("dial tcp: lookup {}: no suitable address", hp->host);
  }
  // Each address gets an equal share of the time left, but at least two
  // seconds (or all that is left), so one silent address cannot eat the
  // budget of the others.
  base::Error first;
  const std::size_t n = list->addrs.size();
  for (std::size_t i = 0; i < n; i++) {
    std::optional<Clock::time_point> until = deadline;
    if (deadline) {
      auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (!first) {
          first = base::Wrap(base::ErrIOTimeout,
                             fmt::format("dial tcp {}", formatAddr(list->addrs[i])));
        }
        break;
      }
      auto share = left / static_cast<long>(n - i);
      auto floor = std::min<Clock::duration>(left, std::chrono::seconds(2));
      until = Clock::now() + std::max(share, floor);
    }
    auto err = connectOne(list->addrs[i], list->lens[i], until);
    if (!err) {
      return {};
    }
    if (!first) {
      first = err;
    }
  }
  return first;
}

}  // namespace diag
