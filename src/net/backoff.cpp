// Jittered exponential back-off.
#include "net/backoff.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace net {

namespace {

constexpr base::Duration kDefaultMin = std::chrono::milliseconds(100);
constexpr double kDefaultFactor = 2.0;
// The 64-bit golden-ratio constant, the generator's second seed word.
constexpr std::uint64_t kGoldenRatio = 0x9e3779b97f4a7c15;

}  // namespace

Backoff NewBackoff(base::Duration min, base::Duration max, double factor) {
  if (min <= base::Duration::zero()) {
    min = kDefaultMin;
  }
  // Written as "not greater" so that NaN is replaced too.
  if (!(factor > 1.0)) {
    factor = kDefaultFactor;
  }
  max = std::max(max, min);
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Backoff(min, max, factor, base::Pcg(static_cast<std::uint64_t>(now.count()), kGoldenRatio));
}

base::Duration Backoff::Next() {
  const auto d = std::min(next_, max_);
  const auto half = d / 2;
  const auto jitter = rng_.UpTo(static_cast<std::uint64_t>((d - half).count()));
  const auto delay = half + base::Duration(static_cast<std::int64_t>(jitter));
  if (next_ < max_) {
    // Compare in floating point before converting: a product beyond the 64-bit
    // range (a huge factor or an infinite one) must cap at max, not overflow.
    const double grown = static_cast<double>(next_.count()) * factor_;
    if (grown >= static_cast<double>(max_.count())) {
      next_ = max_;
    } else {
      next_ = std::min(max_, base::Duration(static_cast<std::int64_t>(grown)));
    }
  }
  return delay;
}

asio::awaitable<base::Error> Backoff::Sleep(base::ContextPtr ctx) {
  const auto delay = Next();
  co_return co_await base::Sleep(std::move(ctx), delay);
}

}  // namespace net
