// Wait lists over parked timers.
#include "mux/wait.h"

#include <asio/this_coro.hpp>

#include "base/as_value.h"
#include "base/scope_guard.h"

namespace mux {

using base::kAsValue;

// Keeps parked coroutines in an intrusive doubly linked list, oldest at the head. WaitOn links a
// node from its own frame, parks in WaitTimer and unlinks on leaving; the Notify methods only mark
// a node and cancel its timer, so it stays listed until its coroutine resumes. Nothing here locks,
// so calls on one list must not overlap.
void WaitList::Add(WaitNode* n) {
  n->notified = false;
  n->prev = tail_;
  n->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
}

void WaitList::Remove(WaitNode* n) {
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else if (head_ == n) {
    head_ = n->next;
  } else {
    return;  // not linked
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
}

void WaitList::NotifyAll() {
  // cancel() only queues the waiter's completion, so no node is unlinked while the loop walks.
  for (auto* n = head_; n != nullptr; n = n->next) {
    n->notified = true;
    n->timer->cancel();
  }
}

void WaitList::NotifyN(std::size_t count) {
  for (auto* n = head_; n != nullptr && count > 0; n = n->next) {
    // Skipping marked nodes lets two NotifyOne calls in a row wake two waiters instead of the
    // first one twice.
    if (!n->notified) {
      n->notified = true;
      n->timer->cancel();
      --count;
    }
  }
}

asio::awaitable<bool> WaitTimer(asio::steady_timer& timer, base::Deadline deadline) {
  timer.expires_at(deadline == base::kNoDeadline ? asio::steady_timer::time_point::max() : deadline);
  co_await timer.async_wait(kAsValue);
  auto state = co_await asio::this_coro::cancellation_state;
  // The wait's own result cannot tell a notification from a cancellation, since both abort the
  // timer; the coroutine's state can.
  co_return state.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<bool> WaitOn(WaitList& list, base::Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  WaitNode node{&timer};
  list.Add(&node);
  // Unlinks on every way out, including destruction of a suspended frame.
  const base::ScopeGuard unlink([&] { list.Remove(&node); });
  const bool ok = co_await WaitTimer(timer, deadline);
  co_return ok;
}

asio::awaitable<bool> WaitOn(WaitList& a, WaitList& b, base::Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // A node has one pair of links, so each list needs its own; the shared timer lets either list
  // wake the coroutine.
  WaitNode na{&timer};
  WaitNode nb{&timer};
  a.Add(&na);
  b.Add(&nb);
  const base::ScopeGuard unlink([&] {
    a.Remove(&na);
    b.Remove(&nb);
  });
  const bool ok = co_await WaitTimer(timer, deadline);
  co_return ok;
}

}  // namespace mux
