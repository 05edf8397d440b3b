// Wait lists: coroutines park on a timer of their own and are woken by
// cancelling it, so every waiter keeps its own deadline.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/stream.h"

namespace mux {

// A parked coroutine. Lives in the waiting coroutine's frame.
struct WaitNode {
  asio::steady_timer* timer = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool notified = false;  // woken and not yet resumed
};

// Coroutines waiting for one condition. Waking is a hint: a woken coroutine
// checks its condition again.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void Add(WaitNode* n);
  void Remove(WaitNode* n);
  bool Empty() const { return head_ == nullptr; }
  void NotifyAll();
  void NotifyOne() { NotifyN(1); }
  // Wakes the first n waiters not woken yet (first come, first served).
  void NotifyN(std::size_t n);

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Parks the calling coroutine on list until it is woken, the deadline passes
// (kNoDeadline: never) or the coroutine is cancelled. Returns false when it
// was cancelled; then the caller must return without waiting again.
asio::awaitable<bool> WaitOn(WaitList& list, base::Deadline deadline);

// The same, woken through either list.
asio::awaitable<bool> WaitOn(WaitList& a, WaitList& b, base::Deadline deadline);

// Parks on a timer of the caller's: woken by cancelling *timer (which the
// caller publishes somewhere), by its expiry at deadline, or by cancellation.
// Returns false when cancelled.
asio::awaitable<bool> WaitTimer(asio::steady_timer& timer, base::Deadline deadline);

}  // namespace mux
