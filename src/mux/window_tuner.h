// Stream windows that follow the path. A tuner keeps one stream's window in
// one direction: the receive window we grant the peer, or the bytes we let
// into the path unacknowledged ourselves. Once per round (a round trip, at
// least kMinRound) it looks at what the round saw (path.h has the round
// trips it compares):
//
// - the window held the flow back and the latest round trip is within the
//   target (a quarter of the allowed queueing delay): the window doubles
//   (by a sixteenth once a queue has been seen), up to its cap and, for
//   receive windows, as far as the session's memory budget allows;
// - the round trip has risen beyond half the allowance (a queue builds at
//   the bottleneck, or the peer is slow to answer pings): the window
//   shrinks to what the path carries at the target round trip, the recent
//   delivery rate times that round trip, never below the initial window;
// - otherwise it holds.
//
// A receive window held the flow back when a round trip's worth of the
// round's deliveries came to two thirds of the window or more (the peer can
// send no more than the window per round trip); our own sending window when
// a write had to wait for it (Limited).
//
// While the path drains to renew its smallest round trip, the window in
// effect is half. Without round trip samples (a peer that answers no
// pings) a window never grows. Pure bookkeeping: the caller passes the time.
#pragma once

#include <array>
#include <cstdint>

#include "base/stream.h"
#include "base/time.h"
#include "mux/path.h"

namespace mux {

// Receive window beyond the protocol's initial window, shared by the streams
// of one session.
class WindowBudget {
 public:
  explicit WindowBudget(std::uint64_t total) : total_(total) {}
  // Up to want bytes of it (what is left when less).
  std::uint32_t Take(std::uint32_t want);
  void Give(std::uint64_t n) { used_ -= n < used_ ? n : used_; }
  std::uint64_t Used() const { return used_; }
  std::uint64_t Total() const { return total_; }

 private:
  std::uint64_t total_;
  std::uint64_t used_ = 0;
};

class WindowTuner {
 public:
  using TimePoint = base::Clock::time_point;

  static constexpr base::Duration kMinRound = std::chrono::milliseconds(5);

  // How a round tells that the window held the flow back.
  enum class Limit {
    Deliveries,  // a receive window: by what the round delivered
    Signalled,   // our sending window: by Limited
  };

  // A window that starts at initial and never exceeds cap. With a budget
  // (receive windows), what it grows beyond initial is taken from it.
  WindowTuner(Limit limit, std::uint32_t initial, std::uint32_t cap, WindowBudget* budget = nullptr);
  WindowTuner(const WindowTuner&) = delete;
  WindowTuner& operator=(const WindowTuner&) = delete;

  std::uint32_t Window() const { return window_; }
  // The window in force: halved, down to the initial one, while the path drains.
  std::uint32_t Effective(const PathEstimate& path, TimePoint now) const;
  // Bytes the flow moved (received, or acknowledged by the peer's credit).
  void Delivered(std::uint64_t n) { delivered_ += n; }
  // The window was what held the flow back.
  void Limited() { limited_ = true; }
  // Closes the round once it has lasted long enough and adjusts the window;
  // true when the window changed. Without mayGrow (the reader lags behind:
  // the flow is the reader's, not the window's) it only holds or shrinks.
  bool Tick(TimePoint now, const PathEstimate& path, bool mayGrow = true);
  // Gives the budget back for good (the stream has ended, or the session
  // that owns the budget): the window is initial again and grows no more.
  void Release();

  // The recent delivery rate, bytes per second (the best of the last rounds).
  double Rate() const;
  // Whether the last Tick closed a round.
  bool RoundJustEnded() const { return roundEnded_; }

 private:
  Limit limit_;
  std::uint32_t initial_;
  std::uint32_t cap_;
  WindowBudget* budget_;
  std::uint32_t window_;
  TimePoint roundStart_{};
  std::uint64_t delivered_ = 0;
  bool limited_ = false;
  bool full_ = false;  // the path has shown a queue: grow in small steps
  bool roundEnded_ = false;
  std::array<double, 3> rates_{};
  std::size_t nextRate_ = 0;
};

}  // namespace mux
