// Runs a coroutine to completion on a fresh io_context, for tests, and the
// checks that stop a test coroutine.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

// ASSERT_* returns from the function, which a coroutine may not: these fail
// the test and end the coroutine (which must return nothing) instead. The
// operand is evaluated into a local first, so it may hold a co_await.
#define CO_ASSERT(cond)                             \
  do {                                              \
    const bool ok_ = static_cast<bool>(cond);       \
    EXPECT_TRUE(ok_) << "assertion failed: " #cond; \
    if (!ok_) co_return;                            \
  } while (0)
// Awaits an Error and requires success.
#define CO_OK(aw)                                     \
  do {                                                \
    auto err_ = co_await aw;                          \
    EXPECT_FALSE(err_) << #aw << ": " << err_.Text(); \
    if (err_) co_return;                              \
  } while (0)
// Awaits a Result and requires a value.
#define CO_NEXT(aw)         \
  do {                      \
    auto r_ = co_await aw;  \
    EXPECT_TRUE(r_) << #aw; \
    if (!r_) co_return;     \
  } while (0)

namespace testing_support {

namespace detail {

// Drives ioc until *done, or fails the test after limit; rethrows what the
// coroutine threw. False when it did not finish.
inline bool DriveUntil(asio::io_context& ioc, const bool& done, const std::exception_ptr& failure,
                       std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) {
    if (ioc.run_one_for(std::chrono::milliseconds(100)) == 0 && ioc.stopped()) {
      ioc.restart();
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (!done) {
    ADD_FAILURE() << "coroutine did not finish in time";
  }
  return done;
}

}  // namespace detail

// Drives ioc until the coroutine made by make(executor) returns, or fails the
// test after `limit`. Returns the coroutine's value (a default one when it did
// not finish).
template <class Make>
auto RunCoro(asio::io_context& ioc, Make make, std::chrono::seconds limit = std::chrono::seconds(30)) {
  using Awaitable = decltype(make(ioc.get_executor()));
  using T = typename Awaitable::value_type;
  bool done = false;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ioc, make(ioc.get_executor()), [&](std::exception_ptr ep) {
      failure = ep;
      done = true;
    });
    detail::DriveUntil(ioc, done, failure, limit);
  } else {
    std::optional<T> result;
    asio::co_spawn(ioc, make(ioc.get_executor()), [&](std::exception_ptr ep, T v) {
      failure = ep;
      result.emplace(std::move(v));
      done = true;
    });
    if (!detail::DriveUntil(ioc, done, failure, limit)) {
      return T{};
    }
    return std::move(*result);
  }
}

// Runs ioc until no work is left, or fails the test after limit: whatever a
// test started must have ended once its sessions and services are closed.
inline void RunToEnd(asio::io_context& ioc, std::chrono::seconds limit = std::chrono::seconds(5)) {
  ioc.restart();
  ioc.run_for(limit);
  EXPECT_TRUE(ioc.stopped()) << "tasks still waiting after the test";
}

}  // namespace testing_support
