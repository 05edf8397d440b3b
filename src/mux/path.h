// What a session knows of its path: the round trip its pings measure, the
// smallest one lately (the path without queues), and whether it is draining
// its queues to measure that again. Pure bookkeeping, fed by the session's
// pings; the window tuners of its streams read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/stream.h"
#include "base/time.h"

namespace mux {

class PathEstimate {
 public:
  using TimePoint = base::Clock::time_point;

  // How long the smallest round trip stands before a new sample may replace
  // it whatever its size; the session then drains its queues for a moment
  // (Draining) so that the replacement is a clean one.
  static constexpr base::Duration kMinRTTLife = std::chrono::seconds(10);
  // The queueing delay a path is allowed: a quarter of its own round trip,
  // and never less than this (a loopback path's round trip is scheduling
  // noise). Windows aim at a quarter of it, grow only below that, and shrink
  // back once half of it is exceeded.
  static constexpr base::Duration kMinQueueAllowance = std::chrono::milliseconds(4);

  // An answered ping: it went out at sent and came back at now.
  void Sample(TimePoint sent, TimePoint now);
  // A ping went out at sent and is not answered yet (nullopt: none is).
  void Outstanding(std::optional<TimePoint> sent) { outstanding_ = sent; }

  bool Known() const { return samples_ > 0; }
  base::Duration Smoothed() const { return srtt_; }
  base::Duration Min() const { return minRTT_; }
  base::Duration Latest() const { return latest_; }
  std::uint64_t Samples() const { return samples_; }
  // The queueing delay we accept on top of Min.
  base::Duration Allowance() const;
  // The round trip windows are sized for: Min plus a quarter of the allowance.
  base::Duration Target() const { return minRTT_ + Allowance() / 4; }
  // The round trip as it stands now: the smaller of the last two samples
  // (one late answer is noise, two are a queue), or the age of an
  // unanswered ping when that is longer.
  base::Duration Current(TimePoint now) const;
  // Whether queues have built up beyond half the allowance (or the peer is
  // slow to answer, which looks the same and must not make windows grow).
  bool Inflated(TimePoint now) const;
  // Whether the latest sample (or an unanswered ping) is past the target:
  // no room to grow into.
  bool Queueing(TimePoint now) const;

  // Draining: the smallest round trip has aged out while the session is
  // busy; windows hold back to half for a couple of round trips.
  bool Draining(TimePoint now) const { return now < drainUntil_; }
  // Starts a drain when the smallest round trip is due for renewal; true when
  // it did.
  bool MaybeDrain(TimePoint now);

 private:
  std::uint64_t samples_ = 0;
  base::Duration srtt_{};
  base::Duration latest_{};
  base::Duration previous_{};
  base::Duration minRTT_{};
  TimePoint minAt_{};
  TimePoint drainUntil_{};
  bool renewing_ = false;       // a drain's samples will replace minRTT_
  base::Duration candidate_{};  // the smallest of them so far
  std::optional<TimePoint> outstanding_;
};

}  // namespace mux
