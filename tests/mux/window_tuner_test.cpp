// The rules of windows that follow the path, on a clock of the test's own:
// growth while the window limits and the path shows no queue, the cap and
// the session's budget, no growth without round trip samples, give-back
// once queueing raises the round trip, and the drain that renews the
// smallest round trip.
#include "mux/window_tuner.h"

#include <gtest/gtest.h>

#include "mux/frame.h"

namespace mux {
namespace {

using namespace std::chrono_literals;
using TimePoint = base::Clock::time_point;

constexpr std::uint32_t kMiB = 1024 * 1024;

// A path whose round trip the test sets, sampled by pings on the test's clock.
struct Path {
  PathEstimate est;
  TimePoint now = TimePoint{} + 1h;
  base::Duration rtt = 50ms;

  // A ping answered now.
  void ping() { est.Sample(now - rtt, now); }
  // One round of a flow through t: it moved `bytes`, held back by its window
  // or not, and pings came back in its middle and at its end.
  bool round(WindowTuner& t, std::uint64_t bytes, bool limited) {
    t.Tick(now, est);  // opens the round the first time
    const auto length = std::max({rtt, WindowTuner::kMinRound, est.Smoothed()});
    now += length / 2;
    ping();
    now += length - length / 2;
    t.Delivered(bytes);
    if (limited) {
      t.Limited();
    }
    ping();
    return t.Tick(now, est);
  }
};

TEST(WindowTuner, GrowsWhileTheWindowLimitsUpToItsCap) {
  Path p;
  p.ping();
  WindowTuner t(WindowTuner::Limit::Signalled, kInitialWindow, 4 * kMiB);
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 6; ++i) {
    p.round(t, t.Window(), true);
    seen.push_back(t.Window());
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{kMiB / 2, kMiB, 2 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB}));
  // A flow that the window does not hold back leaves it as it is.
  WindowTuner idle(WindowTuner::Limit::Signalled, kInitialWindow, 4 * kMiB);
  for (int i = 0; i < 4; ++i) {
    p.round(idle, 1000, false);
  }
  EXPECT_EQ(idle.Window(), kInitialWindow);
}

TEST(WindowTuner, ReceiveWindowsShareTheSessionsBudget) {
  Path p;
  p.ping();
  WindowBudget budget(kMiB);
  WindowTuner a(WindowTuner::Limit::Signalled, kInitialWindow, 16 * kMiB, &budget);
  WindowTuner b(WindowTuner::Limit::Signalled, kInitialWindow, 16 * kMiB, &budget);
  for (int i = 0; i < 8; ++i) {
    p.round(a, a.Window(), true);
    p.round(b, b.Window(), true);
  }
  EXPECT_EQ(budget.Used(), kMiB);
  EXPECT_EQ(std::uint64_t{a.Window()} + b.Window(), 2 * kInitialWindow + kMiB);
  // An ended stream gives its share back, and grows no more.
  const auto aGrew = a.Window() - kInitialWindow;
  a.Release();
  EXPECT_EQ(budget.Used(), kMiB - aGrew);
  p.round(a, a.Window(), true);
  EXPECT_EQ(a.Window(), kInitialWindow);
  p.round(b, b.Window(), true);
  EXPECT_GT(b.Window(), kInitialWindow + kMiB - aGrew);
}

TEST(WindowTuner, NoGrowthWithoutRoundTripSamples) {
  // A peer that answers no pings: the window stays where it started.
  Path p;
  WindowTuner t(WindowTuner::Limit::Signalled, kInitialWindow, 16 * kMiB);
  for (int i = 0; i < 6; ++i) {
    t.Tick(p.now, p.est);
    p.now += 50ms;
    t.Delivered(t.Window());
    t.Limited();
    EXPECT_FALSE(t.Tick(p.now, p.est));
  }
  EXPECT_EQ(t.Window(), kInitialWindow);
  // Nor when the one ping it did answer is followed by silence: the
  // unanswered ping's age counts as the round trip.
  p.ping();
  p.est.Outstanding(p.now);
  p.now += 200ms;
  p.round(t, t.Window(), true);
  EXPECT_EQ(t.Window(), kInitialWindow);
}

// A link of 10 MiB/s and 50 ms: past its 512 KiB in flight the rate stays
// and the surplus waits in the bottleneck's queue, which the round trip shows.
struct Bottleneck {
  double rate = 10.0 * kMiB;
  base::Duration base = 50ms;
  double bdp() const { return rate * std::chrono::duration<double>(base).count(); }
  // The round trip with w bytes in flight, and what a round of it delivers.
  base::Duration rttWith(double w) const {
    const double queued = std::max(0.0, w - bdp());
    return base + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(queued / rate));
  }
  std::uint64_t deliveredIn(base::Duration round, double w) const {
    return static_cast<std::uint64_t>(std::min(w, rate * std::chrono::duration<double>(round).count()));
  }
};

TEST(WindowTuner, GivesBackWhenQueueingRaisesTheRoundTrip) {
  Path p;
  p.ping();
  const Bottleneck link;
  WindowTuner t(WindowTuner::Limit::Signalled, kInitialWindow, 64 * kMiB);
  auto step = [&] {
    p.rtt = link.rttWith(t.Window());
    return p.round(t, link.deliveredIn(p.rtt, t.Window()), true);
  };
  // Doubling until the queue shows, then back to what the link carries at
  // its own round trip plus a quarter of the 12.5 ms allowance.
  std::uint32_t before = 0;
  for (int i = 0; i < 10 && t.Window() >= before; ++i) {
    before = t.Window();
    step();
  }
  ASSERT_LT(t.Window(), before) << "never gave back";
  const double want = link.rate * (0.050 + 0.0125 / 4);
  EXPECT_NEAR(t.Window(), want, want * 0.05);
  // From then on it probes in small steps: the link stays full and the
  // queue within half the allowance and a step.
  for (int i = 0; i < 40; ++i) {
    step();
    EXPECT_GE(t.Window(), link.bdp() * 0.95) << "round " << i;
    EXPECT_LE(link.rttWith(t.Window()), 50ms + 10ms) << "round " << i;
  }
  // Never below the initial window, however slow the flow was.
  WindowTuner slow(WindowTuner::Limit::Signalled, kInitialWindow, 64 * kMiB);
  p.rtt = 50ms;
  p.round(slow, 100, true);
  ASSERT_EQ(slow.Window(), 2 * kInitialWindow);
  p.rtt = 500ms;
  p.round(slow, 100, true);
  EXPECT_EQ(slow.Window(), kInitialWindow);
}

TEST(WindowTuner, DrainRenewsTheSmallestRoundTrip) {
  Path p;
  p.rtt = 20ms;
  p.ping();
  WindowTuner t(WindowTuner::Limit::Signalled, kInitialWindow, 16 * kMiB);
  p.round(t, t.Window(), true);
  p.round(t, t.Window(), true);
  ASSERT_EQ(t.Window(), 4 * kInitialWindow);
  // The path has become longer for good: 30 ms. Within the minimum's life
  // that looks like a queue...
  p.rtt = 30ms;
  p.now += 5s;
  p.ping();
  p.ping();
  EXPECT_TRUE(p.est.Inflated(p.now));
  EXPECT_FALSE(p.est.MaybeDrain(p.now));
  // ...until it ages out: the session drains (windows at half) and the
  // samples taken meanwhile are the new smallest round trip.
  p.now += PathEstimate::kMinRTTLife;
  p.ping();
  ASSERT_TRUE(p.est.MaybeDrain(p.now));
  EXPECT_EQ(t.Effective(p.est, p.now), t.Window() / 2);
  p.rtt = 31ms;
  p.ping();
  p.now += 200ms;
  EXPECT_FALSE(p.est.Draining(p.now));
  EXPECT_EQ(t.Effective(p.est, p.now), t.Window());
  p.rtt = 30ms;
  p.ping();
  EXPECT_EQ(p.est.Min(), 30ms);
  EXPECT_FALSE(p.est.Inflated(p.now));
}

}  // namespace
}  // namespace mux
