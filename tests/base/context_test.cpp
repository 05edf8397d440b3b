#include "base/context.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing_support::RunCoro;
using testing_support::Settle;

namespace base {
namespace {

TEST(Context, CancelPropagatesDownNotUp) {
  auto root = Context::Background();
  auto a = Context::WithCancel(root);
  auto b = Context::WithCancel(a);
  auto sibling = Context::WithCancel(root);
  int called = 0;
  const auto registration = b->OnDone([&] { ++called; });
  a->Cancel();
  EXPECT_TRUE(a->IsDone());
  EXPECT_TRUE(b->IsDone());
  EXPECT_TRUE(Is(b->Err(), ErrCanceled));
  EXPECT_FALSE(root->IsDone());
  EXPECT_FALSE(sibling->IsDone());
  EXPECT_EQ(called, 1);
  a->Cancel();
  EXPECT_EQ(called, 1);
  // Registering on a finished context runs at once.
  (void)b->OnDone([&] { ++called; });
  EXPECT_EQ(called, 2);
}

TEST(Context, RemovedCallbackDoesNotRun) {
  auto c = Context::WithCancel(Context::Background());
  int ran = 0;
  auto reset = c->OnDone([&] { ran |= 1; });
  reset.Reset();
  {
    auto dropped = c->OnDone([&] { ran |= 2; });
  }
  auto moved = c->OnDone([&] { ran |= 4; });
  auto kept = std::move(moved);
  c->Cancel();
  EXPECT_EQ(ran, 4);
}

// A registration may outlive its context.
TEST(Context, RegistrationOutlivesContext) {
  Context::Registration r;
  {
    auto c = Context::WithCancel(Context::Background());
    r = c->OnDone([] {});
  }
  r.Reset();
  SUCCEED();
}

// No case in this file fails only under AddressSanitizer: all of them pass in
// the sanitizer build and in plain builds alike. This one leans on it, though:
// it asserts nothing itself, and were the child's destructor to stop
// unregistering while the parent's callback reached the child by a plain
// pointer, Cancel would touch freed memory, which only that build reports.
TEST(Context, ChildOutlivedByParentUnregisters) {
  auto root = Context::Background();
  { auto child = Context::WithCancel(root); }
  root->Cancel();  // must not touch the destroyed child
  SUCCEED();
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  asio::io_context ioc;
  auto got = RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<Error> {
    auto c = Context::WithTimeout(ex, Context::Background(), 20ms);
    co_await c->Done();
    co_return c->Err();
  });
  EXPECT_TRUE(Is(got, ErrDeadlineExceeded));
}

TEST(Context, DoneLosesARaceCleanly) {
  asio::io_context ioc;
  auto c = Context::WithCancel(Context::Background());
  auto idx = RunCoro(ioc, [c](asio::any_io_executor) -> asio::awaitable<int> {
    auto r = co_await (c->Done() || testing_support::Sleep(10ms));
    co_return static_cast<int>(r.index());
  });
  EXPECT_EQ(idx, 1);
  c->Cancel();  // the abandoned wait left no callback behind
  EXPECT_TRUE(c->IsDone());
}

TEST(Event, WakesAllWaiters) {
  asio::io_context ioc;
  auto n = RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<int> {
    Event ev(ex);
    int woke = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
      co_await ev.Wait();
      ++woke;
    };
    auto setter = [&]() -> asio::awaitable<void> {
      co_await Settle();  // both waiters wait by now
      ev.Set();
    };
    co_await (waiter() && waiter() && setter());
    co_await ev.Wait();  // already set: returns at once
    co_return woke;
  });
  EXPECT_EQ(n, 2);
}

TEST(TaskGroup, FirstErrorCancelsTheRest) {
  asio::io_context ioc;
  const Error boom = New("boom");
  auto got = RunCoro(ioc, [boom](asio::any_io_executor ex) -> asio::awaitable<Error> {
    TaskGroup g(ex, Context::Background());
    auto ctx = g.Ctx();
    bool sawCancel = false;
    // Captures live in the lambda objects, which must outlive the tasks.
    auto waiter = [ctx, &sawCancel]() -> asio::awaitable<Error> {
      co_await ctx->Done();
      sawCancel = true;
      co_return ctx->Err();
    };
    auto failer = [boom]() -> asio::awaitable<Error> {
      co_await Settle();  // the waiter waits by now
      co_return boom;
    };
    g.Spawn(waiter());
    g.Spawn(failer());
    g.Spawn([]() -> asio::awaitable<Error> { co_return Error{}; }());
    auto err = co_await g.Wait();
    EXPECT_TRUE(sawCancel);
    co_return err;
  });
  EXPECT_TRUE(Is(got, boom));
}

TEST(TaskGroup, ExceptionsBecomeErrors) {
  asio::io_context ioc;
  auto got = RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<Error> {
    TaskGroup g(ex, Context::Background());
    g.Spawn([]() -> asio::awaitable<Error> {
      throw std::runtime_error("thrown");
      co_return Error{};
    }());
    co_return co_await g.Wait();
  });
  EXPECT_EQ(got.Text(), "thrown");
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  asio::io_context ioc;
  auto parent = Context::WithCancel(Context::Background());
  auto got = RunCoro(ioc, [parent](asio::any_io_executor ex) -> asio::awaitable<Error> {
    TaskGroup g(ex, parent);
    auto ctx = g.Ctx();
    auto waiter = [ctx]() -> asio::awaitable<Error> {
      co_await ctx->Done();
      co_return ctx->Err();
    };
    g.Spawn(waiter());
    co_await Settle();
    parent->Cancel();
    co_return co_await g.Wait();
  });
  EXPECT_TRUE(Is(got, ErrCanceled));
}

}  // namespace
}  // namespace base
