// Jittered exponential back-off for reconnection waits: each wait is drawn
// uniformly between half the current delay and the full delay, and the delay
// grows by a factor per wait from a minimum up to a maximum.
#pragma once

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/pcg.h"
#include "base/time.h"

namespace net {

// Used from one thread at a time; holds no lock.
class Backoff {
 public:
  // The next jittered delay, in [d/2, d] where d = min(next, max); then grows
  // next by factor, capped at max.
  base::Duration Next();
  // Starts again from min. The generator is not reseeded.
  void Reset() { next_ = min_; }
  // Waits for Next(), or until ctx ends: then returns ctx's error at once (the
  // state has advanced all the same). The timer is stopped on every way out,
  // so this is safe to cancel.
  asio::awaitable<base::Error> Sleep(base::ContextPtr ctx);

  base::Duration Min() const { return min_; }
  base::Duration Max() const { return max_; }
  double Factor() const { return factor_; }

 private:
  friend Backoff NewBackoff(base::Duration min, base::Duration max, double factor);
  Backoff(base::Duration min, base::Duration max, double factor, base::Pcg rng)
      : min_(min), max_(max), factor_(factor), rng_(rng), next_(min) {}

  base::Duration min_;
  base::Duration max_;
  double factor_;
  base::Pcg rng_;
  base::Duration next_;  // always within [min_, max_]
};

// A min of zero or less becomes 100ms; a factor of 1.0 or less (or not a
// number) becomes 2.0; a max below min becomes min, so a max of zero means a
// constant delay. Seeded from the wall clock.
Backoff NewBackoff(base::Duration min, base::Duration max, double factor);

}  // namespace net
