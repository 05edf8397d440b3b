// Name lookups on threads of their own, shared by name and bounded in number,
// abandoned at a deadline or on cancellation.
#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

base::Result<Endpoints> toResult(const std::string& host, Answer a) {
  if (a.rc != 0) {
    return std::unexpected(base::Errorf("lookup {}: {}", host, lookupError(a.rc, a.savedErrno).message()));
  }
  return std::move(a.endpoints);
}

base::Result<Endpoints> systemLookup(const std::string& host, const std::string& port) {
  return toResult(host, getAddrInfo(host, port, 0));
}

// One Resolve waiting for a lookup's answer.
struct Waiter {
  explicit Waiter(asio::any_io_executor e) : ex(std::move(e)) {}
  const asio::any_io_executor ex;
  // Set, under the registry's lock, when the waiter stops waiting: the
  // lookup's thread then posts nothing to an executor that may be gone.
  bool abandoned = false;
  // On the waiter's executor only: the answer, and the timer to wake.
  bool done = false;
  base::Result<Endpoints> answer;
  asio::steady_timer* wake = nullptr;
};

using Key = std::pair<std::string, std::string>;  // host, port

// A lookup under way, shared by all who wait for the same host and port.
struct Flight {
  std::vector<std::shared_ptr<Waiter>> waiters;
};

// The lookups under way, process-wide: a loop on another thread (a test's
// server, say) shares them and the bound.
struct Registry {
  std::mutex mu;
  std::map<Key, std::shared_ptr<Flight>> flights;
  detail::LookupFunction lookup;  // null: the system's
};

// Never destroyed: a lookup's thread may finish while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// The body of a lookup's thread: answers every waiter still waiting, on its
// own executor, and retires the lookup.
void runLookup(Key key, detail::LookupFunction fn, std::shared_ptr<Flight> flight) {
  auto answer = fn ? fn(key.first, key.second) : systemLookup(key.first, key.second);
  auto& reg = registry();
  // Posting under the lock: a waiter still listed has not given up, so its
  // executor is still there.
  std::lock_guard lock(reg.mu);
  reg.flights.erase(key);
  for (auto& w : flight->waiters) {
    asio::post(w->ex, [w, answer]() mutable {
      if (w->abandoned) {
        return;
      }
      w->answer = std::move(answer);
      w->done = true;
      w->wake->cancel();
    });
  }
  flight->waiters.clear();
}

// Adds w to the lookup of key, starting one when none is under way.
base::Error join(const Key& key, const std::shared_ptr<Waiter>& w) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.flights.find(key);
  if (it == reg.flights.end()) {
    if (reg.flights.size() >= kMaxLookups) {
      return base::Wrap(ErrLookupBusy, fmt::format("lookup {}", key.first));
    }
    auto flight = std::make_shared<Flight>();
    try {
      std::thread(runLookup, key, reg.lookup, flight).detach();
    } catch (const std::system_error& e) {
      return base::Errorf("lookup {}: {}", key.first, e.code().message());
    }
    it = reg.flights.emplace(key, std::move(flight)).first;
  }
  it->second->waiters.push_back(w);
  return {};
}

void leave(const Key& key, const std::shared_ptr<Waiter>& w) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  w->abandoned = true;
  w->wake = nullptr;
  if (auto it = reg.flights.find(key); it != reg.flights.end()) {
    std::erase(it->second->waiters, w);
  }
}

}  // namespace

const base::Error ErrLookupBusy = base::New("too many name lookups waiting for the system resolver");

asio::awaitable<base::Result<Endpoints>> Resolve(std::string host, std::string port, base::Deadline until,
                                                 base::ContextPtr stop) {
  // Literal addresses need no lookup and so no thread.
  if (auto literal = getAddrInfo(host, port, AI_NUMERICHOST | AI_NUMERICSERV); literal.rc == 0) {
    co_return std::move(literal.endpoints);
  }
  if (stop && stop->IsDone()) {
    co_return std::unexpected(base::ErrCanceled);
  }

  auto ex = co_await asio::this_coro::executor;
  const Key key{host, port};
  auto w = std::make_shared<Waiter>(ex);
  if (auto err = join(key, w)) {
    co_return std::unexpected(err);
  }
  // The timer is the wait: the answer cancels it, the deadline ends it, and
  // a cancelled await cancels it too.
  asio::steady_timer wake(ex, until == base::kNoDeadline ? base::Deadline::max() : until);
  w->wake = &wake;
  const base::ScopeGuard abandon([key, w] { leave(key, w); });
  base::Context::Registration onStop;
  if (stop) {
    onStop = stop->OnDone([&wake] { wake.cancel(); });
  }
  for (;;) {
    auto [ec] = co_await wake.async_wait(kAsValue);
    if (w->done) {
      co_return std::move(w->answer);
    }
    if (ec == asio::error::operation_aborted) {
      co_return std::unexpected(base::ErrCanceled);
    }
    if (!ec) {
      co_return std::unexpected(base::ErrIOTimeout);
    }
  }
}

namespace detail {

LookupFunction SetLookup(LookupFunction fn) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  return std::exchange(reg.lookup, std::move(fn));
}

std::size_t LookupsUnderWay() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  return reg.flights.size();
}

}  // namespace detail

}  // namespace net
