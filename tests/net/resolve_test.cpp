#include "net/resolve.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "net/dial.h"
#include "support/run.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;

namespace net {
namespace {

using namespace asio::experimental::awaitable_operators;
using Endpoints = std::vector<Tcp::endpoint>;

// A resolver that answers nothing until released, in place of the system's
// while alive. Counts the lookups it was asked for, by name. Releases them
// and waits for their threads to end when destroyed, so that no lookup of
// one test holds a place of the next.
class HangingResolver {
 public:
  HangingResolver() {
    previous_ = detail::SetLookup([s = state_](const std::string& host, const std::string&) -> base::Result<Endpoints> {
      std::unique_lock lock(s->mu);
      ++s->asked[host];
      s->changed.notify_all();
      s->changed.wait(lock, [&] { return s->released; });
      return Endpoints{Tcp::endpoint(asio::ip::make_address("192.0.2.7"), 443)};
    });
  }
  ~HangingResolver() {
    Release();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (detail::LookupsUnderWay() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(detail::LookupsUnderWay(), 0u) << "lookups outlived their answer";
    detail::SetLookup(std::move(previous_));
  }
  HangingResolver(const HangingResolver&) = delete;
  HangingResolver& operator=(const HangingResolver&) = delete;

  void Release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }
  // How often the lookup of host was started, once it was at least once
  // (a thread starts a moment after its lookup is under way).
  int Asked(const std::string& host) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, 10s, [&] { return state_->asked[host] > 0; });
    return state_->asked[host];
  }
  bool EverAsked(const std::string& host) {
    std::lock_guard lock(state_->mu);
    return state_->asked.contains(host);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    std::map<std::string, int> asked;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  detail::LookupFunction previous_;
};

// Resolve's outcome as text: "" for an answer, else the error's text.
std::string outcome(const base::Result<Endpoints>& r) {
  return r ? std::string() : r.error().Text();
}

bool timedOut(const base::Result<Endpoints>& r) { return !r && r.error() == base::ErrIOTimeout; }

// With a resolver that never answers, attempts given up on at their deadline
// share the one lookup of their name, and lookups of other names stop at the
// bound: then a new name fails at once, even without a deadline of its own,
// through Resolve and through a dial alike.
TEST(Resolve, HangingLookupsAreSharedAndBounded) {
  HangingResolver resolver;
  asio::io_context ioc;
  RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<void> {
    for (int attempt = 0; attempt < 20; ++attempt) {
      EXPECT_TRUE(timedOut(co_await Resolve("server.test", "443", base::Clock::now() + 1ms))) << attempt;
    }
    EXPECT_EQ(detail::LookupsUnderWay(), 1u);
    EXPECT_EQ(resolver.Asked("server.test"), 1);

    for (std::size_t i = 1; i < kMaxLookups; ++i) {
      EXPECT_TRUE(timedOut(co_await Resolve("other" + std::to_string(i) + ".test", "443", base::Clock::now() + 1ms)));
    }
    EXPECT_EQ(detail::LookupsUnderWay(), kMaxLookups);

    auto busy = co_await Resolve("one-more.test", "443", base::kNoDeadline);
    CO_ASSERT(!busy.has_value());
    EXPECT_TRUE(base::Is(busy.error(), ErrLookupBusy));
    EXPECT_EQ(busy.error().Text(), "lookup one-more.test: too many name lookups waiting for the system resolver");
    auto dialed = co_await DialTCP("one-more.test:443", 0s);
    EXPECT_EQ(dialed ? std::string() : dialed.error().Text(),
              "dial tcp: lookup one-more.test: too many name lookups waiting for the system resolver");

    // A name already under way is still shared: it waits like the others.
    EXPECT_TRUE(timedOut(co_await Resolve("server.test", "443", base::Clock::now() + 1ms)));
    EXPECT_FALSE(resolver.EverAsked("one-more.test"));
  });
}

// Everyone waiting for a name when its answer comes gets it; those who gave
// up do not, and once the answer is in the place is free again.
TEST(Resolve, OneAnswerReachesEveryWaiter) {
  asio::io_context ioc;
  {
    HangingResolver resolver;
    const auto got = RunCoro(ioc, [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
      auto gaveUp = co_await Resolve("shared.test", "443", base::Clock::now() + 1ms);
      std::vector<std::string> out{outcome(gaveUp)};
      // The lookup started: let it go while two more wait for it (they join
      // as they start, well before the timer ends).
      EXPECT_EQ(resolver.Asked("shared.test"), 1);
      asio::steady_timer later(ex, 20ms);
      later.async_wait([&](std::error_code) { resolver.Release(); });
      auto both = co_await (Resolve("shared.test", "443", base::kNoDeadline) &&
                            Resolve("shared.test", "443", base::kNoDeadline));
      for (const auto& r : {std::get<0>(both), std::get<1>(both)}) {
        out.push_back(r ? r->front().address().to_string() : r.error().Text());
      }
      co_return out;
    });
    EXPECT_EQ(got, (std::vector<std::string>{"i/o timeout", "192.0.2.7", "192.0.2.7"}));
    EXPECT_EQ(resolver.Asked("shared.test"), 1);
  }

  // The system's lookup is back, and each name has its place again.
  const auto literal = RunCoro(ioc, [](asio::any_io_executor) -> asio::awaitable<std::string> {
    co_return outcome(co_await Resolve("127.0.0.1", "no-such-service", base::kNoDeadline));
  });
  EXPECT_EQ(literal, "lookup 127.0.0.1: Service not found");
}

}  // namespace
}  // namespace net
