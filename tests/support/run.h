// Runs a coroutine to completion on a fresh io_context, for tests.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

namespace testing_support {

// Drives ioc until the coroutine made by make(executor) returns, or fails the
// test after `limit`. Returns the coroutine's value.
template <class Make>
auto RunCoro(asio::io_context& ioc, Make make, std::chrono::seconds limit = std::chrono::seconds(30)) {
  using Awaitable = decltype(make(ioc.get_executor()));
  using T = typename Awaitable::value_type;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ioc, make(ioc.get_executor()), [&](std::exception_ptr ep, T v) {
    failure = ep;
    result.emplace(std::move(v));
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!result && !failure && std::chrono::steady_clock::now() < until) {
    if (ioc.run_one_for(std::chrono::milliseconds(100)) == 0 && ioc.stopped()) {
      ioc.restart();
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (!result) {
    ADD_FAILURE() << "coroutine did not finish in time";
    return T{};
  }
  return std::move(*result);
}

}  // namespace testing_support
