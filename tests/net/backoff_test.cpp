/*
 * Checks the growing, jittered delays that NewBackoff's settings lead to, and the coroutine sleep
 * that waits for them. The delays are random, so the tests compare them with ranges, and one test
 * repeats each sequence many times to see how far the draws spread. Next hands out a delay and
 * moves on to the following step, Sleep advances the same state, and Reset returns to the first
 * step. The sleep tests each run on an io_context of their own and measure real time.
 */
#include "net/backoff.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/run.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;

namespace net {
namespace {

using base::Duration;

struct Range {
  Duration lo, hi;
};

struct SequenceCase {
  const char* name;
  Duration min, max;
  double factor;
  // Successive ranges; the last one repeats for every further wait.
  std::vector<Range> ranges;
};

// Each range is half the step's delay up to the whole of it. Doubling from 1 s gives 1, 2, 4, 8
// and 16 s, then 32 s cut to the 30 s cap, hence 15 to 30 s at the end. Halves round down: 3 ns
// gives 1 to 3 ns.
const SequenceCase kSequenceCases[] = {
    {"defaults for zero", 0ns, 0ns, 0, {{50ms, 100ms}}},
    {"negative min, factor 1", -1s, 0ns, 1.0, {{50ms, 100ms}}},
    {"max below min is raised", 5s, 1s, 2.0, {{2500ms, 5s}}},
    {"doubling to the cap", 1s, 30s, 2.0, {{500ms, 1s}, {1s, 2s}, {2s, 4s}, {4s, 8s}, {8s, 16s}, {15s, 30s}}},
    {"factor NaN doubles", 1s, 4s, std::numeric_limits<double>::quiet_NaN(), {{500ms, 1s}, {1s, 2s}, {2s, 4s}}},
    {"huge factor caps at once", 1s, 30s, 1e300, {{500ms, 1s}, {15s, 30s}}},
    {"infinite factor caps at once", 1s, 30s, std::numeric_limits<double>::infinity(), {{500ms, 1s}, {15s, 30s}}},
    {"largest durations",
     Duration::max() / 2,
     Duration::max(),
     3.0,
     {{Duration::max() / 4, Duration::max() / 2}, {Duration::max() / 2, Duration::max()}}},
    {"one nanosecond", 1ns, 1ns, 2.0, {{0ns, 1ns}}},
    {"odd delay keeps its upper end", 3ns, 3ns, 2.0, {{1ns, 3ns}}},
};

// Every delay lies in its step's range, and over many runs the draws reach
// both ends of it: jitter that always returned d (or d/2) fails here.
TEST(Backoff, SequenceRanges) {
  constexpr int kRuns = 300;
  for (const auto& tc : kSequenceCases) {
    SCOPED_TRACE(tc.name);
    // Two steps past the table check that the last range really repeats.
    const std::size_t steps = tc.ranges.size() + 2;
    std::vector<Duration> lowest(steps, Duration::max());
    std::vector<Duration> highest(steps, Duration::min());
    for (int run = 0; run < kRuns; ++run) {
      auto b = NewBackoff(tc.min, tc.max, tc.factor);
      for (std::size_t i = 0; i < steps; ++i) {
        const auto& r = tc.ranges[std::min(i, tc.ranges.size() - 1)];
        const auto d = b.Next();
        ASSERT_GE(d, r.lo) << "step " << i;
        ASSERT_LE(d, r.hi) << "step " << i;
        lowest[i] = std::min(lowest[i], d);
        highest[i] = std::max(highest[i], d);
      }
    }
    for (std::size_t i = 0; i < steps; ++i) {
      const auto& r = tc.ranges[std::min(i, tc.ranges.size() - 1)];
      // Uniform draws would all miss a given quarter with a chance of about 0.75 to the power 300,
      // which is negligible. For ranges of 1 or 2 ns the quarter rounds to 0, so both exact ends
      // must turn up.
      const auto quarter = (r.hi - r.lo) / 4;
      EXPECT_LE(lowest[i], r.lo + quarter) << "step " << i;
      EXPECT_GE(highest[i], r.hi - quarter) << "step " << i;
    }
  }
}

TEST(Backoff, NormalisesSettings) {
  auto b = NewBackoff(0ns, 0ns, 0.5);
  EXPECT_EQ(b.Min(), 100ms);
  EXPECT_EQ(b.Max(), 100ms);
  EXPECT_EQ(b.Factor(), 2.0);
  auto c = NewBackoff(2s, 1s, 1.5);
  EXPECT_EQ(c.Max(), 2s);
  EXPECT_EQ(c.Factor(), 1.5);
}

TEST(Backoff, ResetStartsFromMin) {
  auto b = NewBackoff(1s, 30s, 2.0);
  for (int i = 0; i < 10; ++i) {
    b.Next();
  }
  // The cap is reached at the sixth delay, so this eleventh one comes from 15 to 30 s.
  EXPECT_GE(b.Next(), 15s);
  b.Reset();
  auto d = b.Next();
  EXPECT_GE(d, 500ms);
  EXPECT_LE(d, 1s);
  d = b.Next();
  EXPECT_GE(d, 1s);
  EXPECT_LE(d, 2s);
}

// A cancelled or expiring context ends a long sleep at once with its own
// error, and no timer is left behind on the loop.
TEST(Backoff, SleepEndsWithTheContext) {
  struct Case {
    const char* name;
    enum { AlreadyCancelled, CancelledLater, Deadline } how;
    base::Error want;
  };
  const Case cases[] = {
      {"already cancelled", Case::AlreadyCancelled, base::ErrCanceled},
      {"cancelled while sleeping", Case::CancelledLater, base::ErrCanceled},
      {"deadline while sleeping", Case::Deadline, base::ErrDeadlineExceeded},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ioc;
    const auto start = std::chrono::steady_clock::now();
    auto how = tc.how;
    auto got = RunCoro(ioc, [how](asio::any_io_executor ex) -> asio::awaitable<base::Error> {
      // Any delay is at least 30 minutes, so a sleep that ends within seconds was ended by its
      // context.
      auto b = NewBackoff(1h, 1h, 2.0);
      auto ctx = base::Context::WithCancel(base::Context::Background());
      if (how == Case::AlreadyCancelled) {
        ctx->Cancel();
      } else if (how == Case::Deadline) {
        ctx = base::Context::WithTimeout(ex, ctx, 20ms);
      } else {
        // The sleep is awaited inside this branch to keep the timer alive. Destroying the timer
        // early would complete its wait with an error, which the handler ignores, and so cancel
        // the context too soon.
        asio::steady_timer t(ex, 20ms);
        t.async_wait([ctx](std::error_code) { ctx->Cancel(); });
        auto err = co_await b.Sleep(ctx);
        co_return err;
      }
      auto err = co_await b.Sleep(ctx);
      // The interrupted sleep still advanced the state.
      EXPECT_GE(b.Next(), 30min);
      co_return err;
    });
    EXPECT_TRUE(got == tc.want) << got.Text();
    // A loop that has stopped returns from run at once until it is restarted.
    ioc.restart();
    ioc.run();  // would block for an hour on a timer left running
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(Backoff, SleepWaitsForTheDelay) {
  asio::io_context ioc;
  const auto start = std::chrono::steady_clock::now();
  auto err = RunCoro(ioc, [](asio::any_io_executor) -> asio::awaitable<base::Error> {
    auto b = NewBackoff(40ms, 40ms, 2.0);
    auto err = co_await b.Sleep(base::Context::Background());
    co_return err;
  });
  EXPECT_FALSE(err) << err.Text();
  // Jitter may halve the 40 ms, so 20 ms is the least that can be required.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace net
