#include "net/resolve.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "net/dial.h"
#include "net/resolve_fixture.h"
#include "support/run.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;

namespace net {
namespace {

using namespace asio::experimental::awaitable_operators;
using Endpoints = std::vector<Tcp::endpoint>;
using testing::HangingResolver;

// Resolve's outcome as text: "" for an answer, else the error's text.
std::string outcome(const base::Result<Endpoints>& r) { return r ? std::string() : r.error().Text(); }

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
