// Cancellation tree (Context), a one-shot or resettable Event, and TaskGroup,
// which runs coroutines that return an Error and keeps the first failure.
// Everything here lives on one executor (one thread) and takes no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "base/time.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using CallbackId = std::uint64_t;

  // Keeps a callback of OnDone registered: destroying or resetting it
  // unregisters the callback, so that it never outlives what it refers to.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(const std::shared_ptr<Context>& ctx, CallbackId id) : ctx_(ctx), id_(id) {}
    Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
    Registration& operator=(Registration&& o) noexcept {
      Reset();
      ctx_ = std::move(o.ctx_);
      id_ = std::exchange(o.id_, 0);
      return *this;
    }
    ~Registration() { Reset(); }
    // Unregisters now; later calls do nothing.
    void Reset();

   private:
    std::weak_ptr<Context> ctx_;
    CallbackId id_ = 0;
  };

  // A root that is never done unless cancelled itself.
  static ContextPtr Background();
  // A child that ends with its parent or by its own Cancel.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends with ErrDeadlineExceeded after d.
  static ContextPtr WithTimeout(const asio::any_io_executor& ex, const ContextPtr& parent, Duration d);

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context (and its children) with ErrCanceled; later calls do nothing.
  void Cancel() { cancelWith(ErrCanceled); }
  bool IsDone() const { return static_cast<bool>(err_); }
  // Success while not done, then ErrCanceled or ErrDeadlineExceeded.
  const Error& Err() const { return err_; }

  // Runs fn once, synchronously, when the context ends, unless the returned
  // registration is gone by then; at once if the context has ended already
  // (then nothing stays registered).
  Registration OnDone(std::function<void()> fn);

  // Resumes once the context has ended. Safe to cancel (for example as the
  // losing side of an `||`).
  asio::awaitable<void> Done();

 private:
  void cancelWith(const Error& err);

  void removeCallback(CallbackId id) { callbacks_.erase(id); }

  ContextPtr parent_;
  Registration parentCallback_;
  Error err_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId nextId_ = 1;
  std::unique_ptr<asio::steady_timer> timer_;
};

// A flag that coroutines can wait for. Set wakes every waiter; Reset lowers it.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex);
  void Set();
  void Reset() { set_ = false; }
  bool IsSet() const { return set_; }
  // Resumes once the flag is set (at once if it is). Safe to cancel.
  asio::awaitable<void> Wait();

 private:
  bool set_ = false;
  asio::steady_timer timer_;
};

// Runs tasks on one executor; the first task that returns an error (or throws)
// cancels the group's context; Wait resumes when every task has ended and
// returns that first error. The state is shared with the running tasks, so the
// group object itself may go away before they end.
class TaskGroup {
 public:
  TaskGroup(const asio::any_io_executor& ex, const ContextPtr& parent);

  const ContextPtr& Ctx() const { return state_->ctx; }
  void Spawn(asio::awaitable<Error> task);
  asio::awaitable<Error> Wait();

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : done(ex) {}
    asio::any_io_executor ex;
    ContextPtr ctx;
    int running = 0;
    Error first;
    Event done;
  };
  std::shared_ptr<State> state_;
};

// Waits for d, or until ctx ends: then returns ctx's error at once. A wait
// cancelled from outside returns ErrCanceled; one that lasted d, success.
asio::awaitable<Error> Sleep(ContextPtr ctx, Duration d);

// Starts a fire-and-forget coroutine that reports through its own channels; an
// exception escaping it is dropped rather than ending the process.
void SpawnDetached(const asio::any_io_executor& ex, asio::awaitable<void> task);

// Turns an exception escaping a coroutine into an Error.
Error ErrorFromException(std::exception_ptr ep);

}  // namespace base
