// The path estimate's arithmetic.
#include "mux/path.h"

#include <algorithm>

namespace mux {

void PathEstimate::Sample(TimePoint sent, TimePoint now) {
  const auto rtt = std::max(now - sent, base::Duration(std::chrono::microseconds(1)));
  previous_ = samples_ == 0 ? rtt : latest_;
  latest_ = rtt;
  if (samples_ == 0) {
    srtt_ = rtt;
  } else {
    srtt_ = srtt_ + (rtt - srtt_) / 8;
  }
  if (renewing_) {
    // An aged minimum gives way to the smallest sample of the drain, once
    // the drain is over.
    candidate_ = std::min(candidate_, rtt);
    if (now >= drainUntil_) {
      minRTT_ = candidate_;
      minAt_ = now;
      renewing_ = false;
    }
  } else if (samples_ == 0 || rtt <= minRTT_) {
    minRTT_ = rtt;
    minAt_ = now;
  }
  ++samples_;
}

base::Duration PathEstimate::Allowance() const { return std::max(kMinQueueAllowance, minRTT_ / 4); }

base::Duration PathEstimate::Current(TimePoint now) const {
  const auto settled = std::min(latest_, previous_);
  if (outstanding_ && now - *outstanding_ > settled) {
    return now - *outstanding_;
  }
  return settled;
}

bool PathEstimate::Inflated(TimePoint now) const { return Known() && Current(now) > minRTT_ + Allowance() / 2; }

bool PathEstimate::Queueing(TimePoint now) const {
  if (!Known()) {
    return true;
  }
  auto latest = latest_;
  if (outstanding_ && now - *outstanding_ > latest) {
    latest = now - *outstanding_;
  }
  return latest > minRTT_ + Allowance() / 8;
}

bool PathEstimate::MaybeDrain(TimePoint now) {
  if (!Known() || renewing_ || now - minAt_ <= kMinRTTLife) {
    return false;
  }
  // Long enough for reduced credit to reach the peer and its effect to come
  // back, and for a ping to cross the emptied path.
  drainUntil_ = now + std::max(base::Duration(std::chrono::milliseconds(20)), 3 * srtt_);
  renewing_ = true;
  candidate_ = base::Duration::max();
  return true;
}

}  // namespace mux
