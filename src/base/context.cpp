// Cancellation contexts, events and task groups on one executor.
#include "base/context.h"

#include <exception>
#include <new>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/as_value.h"

namespace base {

ContextPtr Context::Background() { return std::make_shared<Context>(); }

// A null parent is allowed and gives a child that ends only by its own cancellation. If the parent
// is already done, OnDone runs the callback at once, so the child comes back cancelled with the
// parent's error.
ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>();
  child->parent_ = parent;
  if (parent) {
    // Weak, so that the callback stored in the parent does not keep the child alive.
    std::weak_ptr<Context> weak = child;
    child->parentCallback_ = parent->OnDone([weak] {
      if (auto c = weak.lock()) {
        c->cancelWith(c->parent_->Err());
      }
    });
  }
  return child;
}

ContextPtr Context::WithTimeout(const asio::any_io_executor& ex, const ContextPtr& parent, Duration d) {
  auto child = WithCancel(parent);
  if (child->IsDone()) {
    return child;
  }
  child->timer_ = std::make_unique<asio::steady_timer>(ex, d);
  std::weak_ptr<Context> weak = child;
  // Cancelling the timer completes this wait with an error code, which must not count as a
  // deadline. If expiry was already queued when the context ended, cancelWith finds it done and
  // keeps the first reason.
  child->timer_->async_wait([weak](const std::error_code& ec) {
    if (ec) {
      return;
    }
    if (auto c = weak.lock()) {
      c->cancelWith(ErrDeadlineExceeded);
    }
  });
  return child;
}

Context::~Context() = default;

void Context::Registration::Reset() {
  if (id_ == 0) {
    return;
  }
  if (auto ctx = ctx_.lock()) {
    ctx->removeCallback(id_);
  }
  ctx_.reset();
  id_ = 0;
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  if (IsDone()) {
    fn();
    return {};
  }
  const auto id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return Registration(shared_from_this(), id);
}

void Context::cancelWith(const Error& err) {
  if (IsDone()) {
    return;
  }
  err_ = err ? err : ErrCanceled;
  if (timer_) {
    timer_->cancel();
  }
  // Callbacks may cancel or drop other contexts, this one's children included.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  // A callback may drop the last outside reference to this context; this one keeps it alive until
  // the loop ends.
  auto keep = shared_from_this();
  for (auto& [id, fn] : callbacks) {
    fn();
  }
}

asio::awaitable<void> Context::Done() {
  if (IsDone()) {
    co_return;
  }
  auto self = shared_from_this();
  Event done(co_await asio::this_coro::executor);
  // Declared after the event, so it is destroyed first and the callback's reference to the event
  // is gone before the event is.
  const auto registration = OnDone([&done] { done.Set(); });
  co_await done.Wait();
}

// The timer never expires by itself; cancelling it is what wakes the waiters.
Event::Event(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

void Event::Set() {
  // Set before the cancel, because woken waiters test the flag again and later ones return without
  // waiting.
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> Event::Wait() {
  while (!set_) {
    co_await timer_.async_wait(kAsValue);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
}

TaskGroup::TaskGroup(const asio::any_io_executor& ex, const ContextPtr& parent) : state_(std::make_shared<State>(ex)) {
  state_->ex = ex;
  state_->ctx = Context::WithCancel(parent);
}

void TaskGroup::Spawn(asio::awaitable<Error> task) {
  auto st = state_;
  // Going from zero to one running task rearms the event, so a group that has drained can be used
  // again.
  if (st->running++ == 0) {
    st->done.Reset();
  }
  asio::co_spawn(st->ex, std::move(task), [st](std::exception_ptr ep, Error err) {
    if (ep) {
      err = ErrorFromException(ep);
    }
    // Only the first error is kept. It cancels the group's context, yet Wait still lasts until the
    // count reaches zero.
    if (err && !st->first) {
      st->first = err;
      st->ctx->Cancel();
    }
    if (--st->running == 0) {
      st->done.Set();
    }
  });
}

asio::awaitable<Error> TaskGroup::Wait() {
  if (state_->running > 0) {
    co_await state_->done.Wait();
  }
  co_return state_->first;
}

asio::awaitable<Error> Sleep(ContextPtr ctx, Duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx->IsDone()) {
    co_return ctx->Err();
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto winner = co_await (timer.async_wait(kAsValue) || ctx->Done());
  // Both sides can finish together, so a done context takes precedence over an expired timer.
  if (winner.index() == 1 || ctx->IsDone()) {
    co_return ctx->Err();
  }
  if (auto [ec] = std::get<0>(winner); ec) {
    co_return ErrCanceled;
  }
  co_return Error{};
}

void SpawnDetached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

// The exception pointer must not be null. The specific types come before std::exception, their
// base, which would otherwise catch them and lose the error code.
Error ErrorFromException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::system_error& e) {
    return FromErrorCode(e.code());
  } catch (const std::bad_alloc&) {
    return New("out of memory");
  } catch (const std::exception& e) {
    return New(e.what());
  } catch (...) {
    return New("unknown exception");
  }
}

}  // namespace base
