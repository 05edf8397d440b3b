// Waiting in tests: a sleep for letting time pass on purpose, a poll for
// results a test cannot await directly (in a coroutine, or on a thread with
// no executor to run), and a settle that lets every task run as far as it
// can without time passing.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/as_value.h"
#include "base/time.h"

namespace testing_support {

// Sleeps on the executor: for time that has to pass (a deadline, a
// time-out), never as synchronisation.
inline asio::awaitable<void> Sleep(base::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(base::kAsValue);
}

// Polls cond on the executor, every `every`, until it holds or `within`
// passes. cond is taken by reference: GCC 12 destroys a lambda converted
// into a by-value coroutine parameter once too often.
inline asio::awaitable<bool> Eventually(const std::function<bool()>& cond,
                                        base::Duration within = std::chrono::seconds(5),
                                        base::Duration every = std::chrono::milliseconds(1)) {
  const auto until = base::Clock::now() + within;
  while (!cond()) {
    if (base::Clock::now() >= until) {
      co_return false;
    }
    co_await Sleep(every);
  }
  co_return true;
}

// Eventually for a thread of its own (a child process, another thread or
// the file system to watch): polls cond on this thread, blocking between
// tries.
inline bool BlockingEventually(const std::function<bool()>& cond, base::Duration within = std::chrono::seconds(5)) {
  const auto until = base::Clock::now() + within;
  while (!cond()) {
    if (base::Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lets every task that can run without time passing run until it waits:
// the caller goes to the back of the executor's queue, again and again, so
// that what a test then finds unfinished is waiting, not merely late.
inline asio::awaitable<void> Settle(int rounds = 64) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    co_await asio::post(ex, asio::use_awaitable);
  }
}

}  // namespace testing_support
