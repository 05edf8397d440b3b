// The window rules.
#include "mux/window_tuner.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace mux {

// Sizes a stream's window from per-round measurements. Delivered and Limited collect between
// calls; Tick closes a round, stores its rate, then shrinks, grows or holds by what the path
// estimate says. window_ stays between initial_ and cap_, and with a budget the part above
// initial_ is exactly what was taken from it, so a shrink and Release must give back the
// difference.
std::uint32_t WindowBudget::Take(std::uint32_t want) {
  const std::uint64_t left = total_ > used_ ? total_ - used_ : 0;
  const auto give = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, left));
  used_ += give;
  return give;
}

WindowTuner::WindowTuner(Limit limit, std::uint32_t initial, std::uint32_t cap, WindowBudget* budget)
    : limit_(limit), initial_(initial), cap_(std::max(cap, initial)), budget_(budget), window_(initial) {}

void WindowTuner::Release() {
  if (budget_ != nullptr) {
    budget_->Give(window_ - initial_);
  }
  budget_ = nullptr;
  window_ = initial_;
  // With cap_ equal to the window, later Ticks find no room to grow.
  cap_ = initial_;
}

std::uint32_t WindowTuner::Effective(const PathEstimate& path, TimePoint now) const {
  if (path.Draining(now)) {
    return std::max(initial_, window_ / 2);
  }
  return window_;
}

double WindowTuner::Rate() const { return *std::max_element(rates_.begin(), rates_.end()); }

bool WindowTuner::Tick(TimePoint now, const PathEstimate& path, bool mayGrow) {
  roundEnded_ = false;
  // The first call only starts the clock; bytes counted before it are dropped.
  if (roundStart_ == TimePoint{}) {
    roundStart_ = now;
    delivered_ = 0;
    limited_ = false;
    return false;
  }
  const auto elapsed = now - roundStart_;
  const auto round = std::max(kMinRound, path.Known() ? path.Smoothed() : kMinRound);
  if (elapsed < round) {
    return false;
  }
  roundEnded_ = true;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(delivered_) / seconds;
  rates_[nextRate_] = rate;
  nextRate_ = (nextRate_ + 1) % rates_.size();
  // Deliveries are scaled to one round trip because a late Tick makes the round longer: 10 MB/s
  // over 20 ms is 200,000 bytes, above the 160,000 at which a 240,000-byte window counts as
  // limiting.
  const bool limited =
      mayGrow &&
      (limit_ == Limit::Signalled
           ? limited_
           : path.Known() && rate * std::chrono::duration<double>(path.Smoothed()).count() >= 2.0 / 3.0 * window_);
  roundStart_ = now;
  delivered_ = 0;
  limited_ = false;

  if (!path.Known() || path.Draining(now)) {
    return false;
  }
  const auto old = window_;
  if (path.Inflated(now)) {
    // What the path carries at the round trip windows aim at.
    const double carried = Rate() * std::chrono::duration<double>(path.Target()).count();
    const auto target = static_cast<std::uint32_t>(std::clamp(carried, double(initial_), double(cap_)));
    if (target < window_) {
      if (budget_ != nullptr) {
        budget_->Give(window_ - target);
      }
      window_ = target;
    }
    full_ = true;
  } else if (limited && window_ < cap_ && !path.Queueing(now)) {
    // Doubling until the path has shown its queue once; from then on a
    // sixteenth at a time, so that the window probes for more without
    // overshooting into the queue.
    const std::uint32_t step = full_ ? std::max<std::uint32_t>(window_ / 16, 16 * 1024) : window_;
    // Once full_ is set, a 1 MiB window steps by 64 KiB and a 128 KiB one by the 16 KiB floor; the
    // room below cap_ bounds both.
    const std::uint32_t want = std::min(cap_ - window_, step);
    const std::uint32_t got = budget_ != nullptr ? budget_->Take(want) : want;
    window_ += got;
  }
  return window_ != old;
}

}  // namespace mux
