// The misbehaving connection wrapper: stalls and injected GO_AWAY frames.
#include "devserver/fault_conn.h"

#include <algorithm>
#include <array>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/as_value.h"
#include "net/conn.h"

#include "mux/frame.h"

namespace devserver {

// Passes reads and writes through to an inner stream until a fault changes them. The mutable state
// sits in a shared State, and the coroutines copy the pointer to it, so they can outlive the
// wrapper. The multiplexer's writes, an injected frame and the key update flood take turns: each
// takes the write side with acquireWrite and gives it back with releaseWrite. Close sets its flag
// first and then wakes the waiters, so a woken coroutine has to look at closed before it writes.
FaultConn::FaultConn(asio::any_io_executor ex, std::unique_ptr<base::ByteStream> inner)
    : ex_(ex), st_(std::make_shared<State>(ex, std::move(inner))) {}

FaultConn::~FaultConn() { base::Ignore(Close()); }

asio::awaitable<base::Result<std::size_t>> FaultConn::ReadSome(std::span<std::byte> buf) {
  auto st = st_;
  // Checked before reading, so the read that crosses floodAfter still delivers its bytes and the
  // flood starts with the next call.
  if (st->floodRequests > 0 && st->received >= st->floodAfter) {
    co_await flood(st);
  }
  while (!st->stalled) {
    auto n = co_await st->inner->ReadSome(buf);
    if (n) {
      st->received += *n;
    }
    if (!n || !st->stalled) {
      co_return n;
    }
    // The stall began while this read waited: what it got is dropped.
  }
  // Stalled: keep reading so that the peer closing ends the session, but
  // hand nothing on.
  std::array<std::byte, 4096> scratch;
  for (;;) {
    auto n = co_await st->inner->ReadSome(scratch);
    if (!n) {
      co_return n;
    }
  }
}

asio::awaitable<void> FaultConn::WaitReadable() {
  if (!st_->stalled) {
    co_await st_->inner->WaitReadable();
  }
}

asio::awaitable<void> FaultConn::acquireWrite(std::shared_ptr<State> st) {
  // A loop, because another waiter may take the write side before this one runs again. Closing
  // also ends the wait, so callers check closed next.
  while (st->writing && !st->closed) {
    co_await st->writeIdle.Wait();
  }
  st->writing = true;
  st->writeIdle.Reset();
}

void FaultConn::releaseWrite(State& st) {
  st.writing = false;
  st.writeIdle.Set();
}

asio::awaitable<base::Error> FaultConn::flushInjected(State& st) {
  if (!st.goAwayPending) {
    co_return base::Error{};
  }
  // Cleared before the write suspends, so that a GO_AWAY queued meanwhile sets it again and is not
  // lost.
  st.goAwayPending = false;
  const auto frame = mux::EncodeHeader(mux::MakeHeader(mux::FrameType::GoAway, 0, 0, st.goAwayCode));
  auto err = co_await st.inner->Write(frame);
  co_return err;
}

asio::awaitable<base::Error> FaultConn::Write(std::span<const std::byte> data) {
  auto st = st_;
  co_await acquireWrite(st);
  // The write side stays held while stalled, so an injection waits behind this writer until Close.
  while (st->stalled && !st->closed) {
    co_await st->closedEvent.Wait();
  }
  if (st->closed) {
    releaseWrite(*st);
    co_return base::ErrClosed;
  }
  auto err = co_await flushInjected(*st);
  if (!err) {
    err = co_await st->inner->Write(data);
  }
  releaseWrite(*st);
  co_return err;
}

base::Error FaultConn::Close() {
  if (st_->closed) {
    return {};
  }
  st_->closed = true;
  st_->closedEvent.Set();
  st_->writeIdle.Set();
  return st_->inner->Close();
}

void FaultConn::Stall() {
  st_->stalled = true;
  // A parked writer checks the flag again once the connection closes.
}

void FaultConn::InjectGoAway(std::uint32_t code) {
  if (st_->closed || st_->stalled) {
    return;
  }
  st_->goAwayPending = true;
  st_->goAwayCode = code;
  if (!st_->writing) {
    base::SpawnDetached(ex_, injectNow(st_));
  }
}

void FaultConn::FloodKeyUpdates(int requests, std::uint64_t after, std::function<void()> onStart) {
  st_->floodRequests = requests;
  st_->floodAfter = after;
  st_->onFlood = std::move(onStart);
}

asio::awaitable<void> FaultConn::flood(std::shared_ptr<State> st) {
  auto* tls = dynamic_cast<net::Conn*>(st->inner.get());
  // Taking the count resets it to 0, so later reads do not flood again, even when this call
  // returns early.
  int left = std::exchange(st->floodRequests, 0);
  if (tls == nullptr || !tls->IsTLS()) {
    co_return;
  }
  if (st->onFlood) {
    st->onFlood();
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto sleep = [&](base::Duration d) -> asio::awaitable<void> {
    pause.expires_after(d);
    co_await pause.async_wait(base::kAsValue);
  };
  // Not reading, so the peer's writes back up and wait for us; the requests
  // then arrive while they do.
  co_await sleep(std::chrono::milliseconds(300));
  // Roughly a hundred rounds for large counts: 1000 requests go out 10 at a time, 50 requests one
  // at a time.
  const int batch = std::max(1, left / 100);
  while (left > 0 && !st->closed) {
    const int n = std::min(left, batch);
    co_await acquireWrite(st);
    base::Error err = st->closed ? base::ErrClosed : co_await tls->UpdateKeys(true, n);
    releaseWrite(*st);
    if (err) {
      break;  // the read below reports what became of the connection
    }
    left -= n;
    co_await sleep(std::chrono::milliseconds(2));
  }
  co_await sleep(std::chrono::milliseconds(500));
}

asio::awaitable<void> FaultConn::injectNow(std::shared_ptr<State> st) {
  co_await acquireWrite(st);
  if (!st->closed) {
    co_await flushInjected(*st);
  }
  releaseWrite(*st);
}

}  // namespace devserver
