// Name lookups on a thread of their own, abandoned at a deadline or on cancellation.
#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/as_value.h"
#include "base/scope_guard.h"

namespace net {

namespace {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using base::kAsValue;

// What asio's resolver reports for a getaddrinfo result, so that lookup
// failures read as they always have.
std::error_code lookupError(int rc, int savedErrno) {
  switch (rc) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return {savedErrno, asio::error::get_system_category()};
  }
}

struct Answer {
  int rc = 0;
  int savedErrno = 0;
  Endpoints endpoints;
};

Answer getAddrInfo(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  Answer a;
  a.rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  a.savedErrno = errno;
  if (a.rc != 0) {
    return a;
  }
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
      continue;
    }
    asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    a.endpoints.push_back(ep);
  }
  ::freeaddrinfo(res);
  return a;
}

// Shared by the waiter (on its executor) and the lookup's thread.
struct Lookup {
  std::mutex mu;
  // Set, under mu, when the waiter stops waiting: the thread then drops its
  // answer instead of posting it to an executor that may be gone.
  bool abandoned = false;
  // On the waiter's executor only: the answer, and the timer to wake.
  bool done = false;
  Answer answer;
  asio::steady_timer* wake = nullptr;
};

base::Result<Endpoints> toResult(const std::string& host, Answer a) {
  if (a.rc != 0) {
    return std::unexpected(base::Errorf("lookup {}: {}", host, lookupError(a.rc, a.savedErrno).message()));
  }
  return std::move(a.endpoints);
}

}  // namespace

asio::awaitable<base::Result<Endpoints>> Resolve(std::string host, std::string port, base::Deadline until) {
  // Literal addresses need no lookup and so no thread.
  if (auto literal = getAddrInfo(host, port, AI_NUMERICHOST | AI_NUMERICSERV); literal.rc == 0) {
    co_return std::move(literal.endpoints);
  }

  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Lookup>();
  try {
    std::thread([st, host, port, ex] {
      auto answer = getAddrInfo(host, port, 0);
      std::lock_guard lock(st->mu);
      if (st->abandoned) {
        return;
      }
      asio::post(ex, [st, answer = std::move(answer)]() mutable {
        if (st->abandoned) {
          return;
        }
        st->answer = std::move(answer);
        st->done = true;
        st->wake->cancel();
      });
    }).detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(base::Errorf("lookup {}: {}", host, e.code().message()));
  }

  // The timer is the wait: the answer cancels it, the deadline ends it, and
  // a cancelled await cancels it too.
  asio::steady_timer wake(ex, until == base::kNoDeadline ? base::Deadline::max() : until);
  st->wake = &wake;
  const base::ScopeGuard abandon([st] {
    std::lock_guard lock(st->mu);
    st->abandoned = true;
    st->wake = nullptr;
  });
  for (;;) {
    auto [ec] = co_await wake.async_wait(kAsValue);
    if (st->done) {
      co_return toResult(host, std::move(st->answer));
    }
    if (ec == asio::error::operation_aborted) {
      co_return std::unexpected(base::ErrCanceled);
    }
    if (!ec) {
      co_return std::unexpected(base::ErrIOTimeout);
    }
  }
}

}  // namespace net
