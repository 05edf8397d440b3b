// Windows that follow the path, between two sessions over a pipe that
// delivers each write a moment late: readers that keep up get larger
// windows, within the session's budget; readers that read nothing hold their
// streams at the initial window, however many there are.
#include <deque>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/as_value.h"
#include "mux/mux_peer.h"
#include "mux/session.h"
#include "support/pipe.h"
#include "support/run.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace mux {
namespace {

// A connection whose writes arrive `delay` late, in order, however many are
// on their way: a link of that one-way delay and no bandwidth limit of its
// own. Writes return at once (the bytes are copied).
class DelayLine final : public base::ByteStream {
 public:
  // The pump gets its own reference to the state, so it can finish safely after the DelayLine
  // itself is gone.
  DelayLine(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> inner, base::Duration delay)
      : st_(std::make_shared<State>(ex, std::move(inner), delay)) {
    asio::co_spawn(ex, pump(st_), asio::detached);
  }
  // Closing wakes the pump; otherwise it could sleep on an empty queue and keep the state alive.
  ~DelayLine() override { base::Ignore(Close()); }
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    // A local reference in the coroutine keeps the inner stream alive while the read is suspended,
    // even if the DelayLine is destroyed meanwhile.
    auto st = st_;
    co_return co_await st->inner->ReadSome(buf);
  }
  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override {
    if (st_->closed) {
      co_return base::ErrClosed;
    }
    // The delay is the same for each write, so due times stay in queue order and the pump need
    // only look at the front.
    st_->queue.push_back({base::Clock::now() + st_->delay, std::vector<std::byte>(data.begin(), data.end())});
    // Cancelling ends the pump's current wait. If it was waiting for an earlier piece, it finds
    // nothing due yet and waits again for the same time.
    st_->wake.cancel();
    co_return base::Error{};
  }
  // Pieces still queued are dropped, since the pump checks closed before it delivers each one.
  base::Error Close() override {
    st_->closed = true;
    st_->wake.cancel();
    return st_->inner->Close();
  }
  base::Error SetReadDeadline(base::Deadline d) override { return st_->inner->SetReadDeadline(d); }
  // Write never waits, so there is nothing for a deadline to interrupt.
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  struct State {
    State(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> c, base::Duration d)
        : inner(std::move(c)), delay(d), wake(ex) {}
    std::unique_ptr<base::ByteStream> inner;
    base::Duration delay;
    asio::steady_timer wake;
    std::deque<std::pair<base::Deadline, std::vector<std::byte>>> queue;
    bool closed = false;
  };
  static asio::awaitable<void> pump(std::shared_ptr<State> st) {
    while (!st->closed) {
      if (st->queue.empty()) {
        // With nothing queued there is no due time, so the timer is set never to expire and only a
        // cancel from Write or Close ends the wait.
        st->wake.expires_at(asio::steady_timer::time_point::max());
        co_await st->wake.async_wait(base::kAsValue);
        continue;
      }
      st->wake.expires_at(st->queue.front().first);
      co_await st->wake.async_wait(base::kAsValue);
      // The wait may have ended by a cancel, so the due time is checked against the clock. Closed
      // is tested again on each pass because Close can run while the inner write is suspended.
      while (!st->closed && !st->queue.empty() && st->queue.front().first <= base::Clock::now()) {
        // The piece leaves the queue before the write suspends, so this coroutine owns the bytes
        // until the inner stream has taken them.
        auto bytes = std::move(st->queue.front().second);
        st->queue.pop_front();
        if (co_await st->inner->Write(bytes)) {
          co_return;
        }
      }
    }
  }
  std::shared_ptr<State> st_;
};

// Both ends use the same settings; keep-alive is off so that pings add no traffic of their own.
Settings autoSettings(std::uint64_t budget) {
  Settings s;
  s.enableKeepAlive = false;
  s.autoWindow = true;
  s.windowBudget = budget;
  return s;
}

struct Pair {
  Session client;
  Session server;
};

// Each end delays its own writes, so a round trip costs twice the delay: 20 ms each way makes 40
// ms. If a session could not be made, an empty one takes its place and the failed expectation is
// reported without reading a missing value.
Pair connect(asio::any_io_executor ex, std::uint64_t budget, base::Duration delay) {
  auto [a, b] = testing_support::MakePipe(ex);
  auto c = Client(ex, std::make_unique<DelayLine>(ex, std::move(a), delay), autoSettings(budget));
  auto s = Server(ex, std::make_unique<DelayLine>(ex, std::move(b), delay), autoSettings(budget));
  EXPECT_TRUE(c.has_value() && s.has_value());
  return {c.value_or(Session{}), s.value_or(Session{})};
}

asio::awaitable<void> readersThatKeepUp() {
  auto ex = co_await asio::this_coro::executor;
  constexpr std::uint64_t kBudget = 1 << 20;
  auto [client, server] = connect(ex, kBudget, 20ms);
  constexpr int kStreams = 3;
  // Every stream carries the same 6 MiB, so it does not matter which accepted stream pairs with
  // which opened one.
  const auto data = muxtest::Filled(6 << 20, 9);
  std::vector<StreamPtr> ours;
  for (int i = 0; i < kStreams; ++i) {
    auto s = co_await client.Open();
    CO_ASSERT(s.has_value());
    ours.push_back(*s);
  }
  WindowStats most;
  bool overBudget = false;
  // Close after the write is what gives the reader its ErrEOF; without it receive would not leave
  // its loop.
  auto send = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto st = co_await server.Accept();
      CO_ASSERT(st.has_value());
      auto err = co_await (*st)->Write(data);
      EXPECT_FALSE(err) << err.Text();
      base::Ignore((*st)->Close());
    }
  };
  auto receive = [&](StreamPtr s) -> asio::awaitable<void> {
    std::vector<std::byte> got;
    std::vector<std::byte> buf(64 << 10);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n) {
        EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Text();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      // The client is the receiving side, so its windows are the ones that grow. They are sampled
      // after each read because the growth is gone again once the streams have ended.
      const auto w = client.Windows();
      most.largest = std::max(most.largest, w.largest);
      overBudget = overBudget || w.growth > kBudget;
    }
    EXPECT_TRUE(got == data);
  };
  // The server sends the streams one after the other; each reader keeps up.
  co_await (send() && (receive(ours[0]) && receive(ours[1]) && receive(ours[2])));
  EXPECT_GT(most.largest, 2 * kInitialWindow) << "the windows never grew";
  EXPECT_FALSE(overBudget);
  // One stream may take the whole budget on top of its initial window, and no more.
  EXPECT_LE(std::uint64_t{most.largest}, kInitialWindow + kBudget);
  // Closed streams give their growth back.
  const bool back = co_await testing_support::Eventually([&] { return client.Windows().growth == 0; });
  EXPECT_TRUE(back);
  base::Ignore(client.Close());
  base::Ignore(server.Close());
}

asio::awaitable<void> readersThatReadNothing() {
  auto ex = co_await asio::this_coro::executor;
  // The 64 MiB budget is left ample, so windows that stay small do so because nobody reads, not
  // because the budget ran out.
  auto [client, server] = connect(ex, 64 << 20, 2ms);
  constexpr int kStreams = 1000;
  // The server writes 16 KiB pieces into every stream until each waits
  // for a window that a reader that reads nothing never gives back.
  std::vector<std::uint64_t> sent(kStreams, 0);
  const auto piece = muxtest::Filled(16 << 10);
  // Only whole pieces that were accepted are counted, so the exact total below relies on the
  // initial window being a multiple of 16 KiB. The deadline ends the write that waits for window;
  // the loop stops at that error.
  auto fill = [&](StreamPtr st, std::size_t i) -> asio::awaitable<void> {
    base::Ignore(st->SetWriteDeadline(base::Clock::now() + 3s));
    while (!co_await st->Write(piece)) {
      sent[i] += piece.size();
    }
  };
  auto accept = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto st = co_await server.Accept();
      CO_ASSERT(st.has_value());
      // Each stream is filled by its own task, as a writer stuck on a full window would otherwise
      // hold up the remaining accepts.
      asio::co_spawn(ex, fill(*st, static_cast<std::size_t>(i)), asio::detached);
    }
  };
  asio::co_spawn(ex, accept(), asio::detached);
  // Holding the streams keeps them open and unread for the whole test.
  std::vector<StreamPtr> ours;
  for (int i = 0; i < kStreams; ++i) {
    auto s = co_await client.Open();
    CO_ASSERT(s.has_value());
    ours.push_back(*s);
  }
  // This has to outlast the writers' 3 s deadline: they are detached and use sent, piece and the
  // lambda itself, all of which live in this coroutine.
  co_await testing_support::Sleep(4s);
  std::uint64_t total = 0;
  for (auto n : sent) {
    EXPECT_LE(n, kInitialWindow);
    total += n;
  }
  // No stream exceeds its window, so the sum can match only if each of the 1000 reached it
  // exactly.
  EXPECT_EQ(total, std::uint64_t{kStreams} * kInitialWindow) << "every stream filled its window";
  const auto w = client.Windows();
  EXPECT_EQ(w.growth, 0u);
  EXPECT_EQ(w.largest, kInitialWindow);
  base::Ignore(client.Close());
  base::Ignore(server.Close());
}

// The wrapper ignores the executor it is handed, since the test coroutine asks for its own.
TEST(AutoWindow, ReadersThatKeepUpGrowWithinTheBudget) {
  asio::io_context ioc;
  testing_support::RunCoro(
      ioc,
      [](asio::any_io_executor) -> asio::awaitable<bool> {
        co_await readersThatKeepUp();
        co_return true;
      },
      std::chrono::seconds(120));
}

// The run includes the fixed 4 s sleep, so it cannot finish sooner.
TEST(AutoWindow, AThousandStreamsThatReadNothingHoldTheInitialWindow) {
  asio::io_context ioc;
  testing_support::RunCoro(
      ioc,
      [](asio::any_io_executor) -> asio::awaitable<bool> {
        co_await readersThatReadNothing();
        co_return true;
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace mux
