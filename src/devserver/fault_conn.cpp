// The misbehaving connection wrapper: stalls and injected GO_AWAY frames.
#include "devserver/fault_conn.h"

#include <array>

#include <asio/co_spawn.hpp>

#include "mux/frame.h"

namespace devserver {

FaultConn::FaultConn(asio::any_io_executor ex, std::unique_ptr<base::ByteStream> inner)
    : ex_(ex), st_(std::make_shared<State>(ex, std::move(inner))) {}

FaultConn::~FaultConn() { base::Ignore(Close()); }

asio::awaitable<base::Result<std::size_t>> FaultConn::ReadSome(std::span<std::byte> buf) {
  auto st = st_;
  while (!st->stalled) {
    auto n = co_await st->inner->ReadSome(buf);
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
  st.goAwayPending = false;
  const auto frame = mux::EncodeHeader(mux::MakeHeader(mux::FrameType::GoAway, 0, 0, st.goAwayCode));
  auto err = co_await st.inner->Write(frame);
  co_return err;
}

asio::awaitable<base::Error> FaultConn::Write(std::span<const std::byte> data) {
  auto st = st_;
  co_await acquireWrite(st);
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

asio::awaitable<void> FaultConn::injectNow(std::shared_ptr<State> st) {
  co_await acquireWrite(st);
  if (!st->closed) {
    co_await flushInjected(*st);
  }
  releaseWrite(*st);
}

}  // namespace devserver
