// In-memory connected byte streams.
#include "support/pipe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/as_value.h"

namespace testing_support {

namespace {

using namespace base;

// What a reader sees after the other end aborted, as from a TCP reset.
const Error& ErrConnectionResetByPeer() {
  static const Error err = FromErrno(ECONNRESET);
  return err;
}

// One direction: bytes in flight plus who waits for them.
struct Lane {
  // An expiry of time_point::max() means the timers do not fire by themselves. They serve as
  // wake-up signals: a waiter suspends on one, and cancel() resumes it to look at the lane again.
  explicit Lane(const asio::any_io_executor& ex)
      : readable(ex, asio::steady_timer::time_point::max()), writable(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::byte> buf;
  bool writerDone = false;  // no more bytes will come: EOF once drained
  bool readerGone = false;  // the reading end was closed: writes fail
  bool reset = false;       // the writing end aborted: reads fail at once
  asio::steady_timer readable;
  asio::steady_timer writable;
};

// Each end writes to the lane with its own side number and reads from the other: side 0 writes
// lanes[0] and reads lanes[1]. Both ends own this jointly, so the lanes outlive whichever end goes
// first.
struct Shared {
  Shared(const asio::any_io_executor& ex, std::size_t cap) : lanes{Lane(ex), Lane(ex)}, capacity(cap) {}
  Lane lanes[2];
  std::size_t capacity;
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~PipeEnd() override { base::Ignore(Close()); }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    Lane& in = s_->lanes[1 - side_];
    // The order of the checks sets what the reader sees. A local close or a reset wins over
    // buffered bytes, buffered bytes win over end of data, and a passed deadline counts only when
    // there is nothing else to report.
    for (;;) {
      if (closed_) {
        co_return std::unexpected(ErrClosed);
      }
      if (in.reset) {
        co_return std::unexpected(ErrConnectionResetByPeer());
      }
      if (!in.buf.empty()) {
        // With 5 bytes buffered and room for 3, this hands over 3 and leaves 2 for the next call.
        const auto n = std::min(buf.size(), in.buf.size());
        std::copy_n(in.buf.begin(), n, buf.begin());
        in.buf.erase(in.buf.begin(), in.buf.begin() + static_cast<std::ptrdiff_t>(n));
        // Taking bytes out made room, so a Write waiting on a full lane has to look again.
        in.writable.cancel();
        co_return n;
      }
      if (in.writerDone) {
        co_return std::unexpected(ErrEOF);
      }
      if (readDeadline_ != kNoDeadline && Clock::now() >= readDeadline_) {
        co_return std::unexpected(ErrIOTimeout);
      }
      in.readable.expires_at(readDeadline_ == kNoDeadline ? Clock::time_point::max() : readDeadline_);
      // The outcome of the wait is dropped because expiry and cancel() are handled alike: the loop
      // rechecks the state, which tells them apart.
      co_await in.readable.async_wait(kAsValue);
    }
  }

  asio::awaitable<void> WaitReadable() override {
    Lane& in = s_->lanes[1 - side_];
    // The same conditions that let ReadSome finish end this wait. Nothing is consumed or reported
    // here; the next ReadSome gives the bytes or the error.
    while (!closed_ && in.buf.empty() && !in.writerDone && !in.reset) {
      if (readDeadline_ != kNoDeadline && Clock::now() >= readDeadline_) {
        co_return;
      }
      in.readable.expires_at(readDeadline_ == kNoDeadline ? Clock::time_point::max() : readDeadline_);
      co_await in.readable.async_wait(kAsValue);
      // A cancelled timer is only a wake-up, while this state shows that the coroutine itself was
      // asked to stop.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        co_return;
      }
    }
  }

  asio::awaitable<Error> Write(std::span<const std::byte> data) override {
    Lane& out = s_->lanes[side_];
    std::size_t done = 0;
    // State is checked again before each chunk, so an error may come after part of data is already
    // in the lane. Empty data succeeds without any check.
    while (done < data.size()) {
      if (closed_ || writeClosed_) {
        co_return ErrClosed;
      }
      if (out.readerGone) {
        co_return New("broken pipe");
      }
      // The min keeps the unsigned subtraction from wrapping below zero. A capacity of 2 with 2
      // bytes buffered gives room 0, and the writer waits.
      const auto room = s_->capacity - std::min(s_->capacity, out.buf.size());
      if (room > 0) {
        const auto n = std::min(room, data.size() - done);
        out.buf.insert(out.buf.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                       data.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
        out.readable.cancel();
        continue;
      }
      if (writeDeadline_ != kNoDeadline && Clock::now() >= writeDeadline_) {
        co_return ErrIOTimeout;
      }
      out.writable.expires_at(writeDeadline_ == kNoDeadline ? Clock::time_point::max() : writeDeadline_);
      co_await out.writable.async_wait(kAsValue);
    }
    co_return Error{};
  }

  Error Close() override {
    if (closed_) {
      return {};
    }
    // Set before the timers are cancelled, so that a read or write of this end, once resumed,
    // finds it and returns ErrClosed.
    closed_ = true;
    base::Ignore(CloseWrite());
    Lane& in = s_->lanes[1 - side_];
    in.readerGone = true;
    in.buf.clear();
    in.readable.cancel();
    // Wakes the peer's blocked Write, which then finds readerGone and fails.
    in.writable.cancel();
    return {};
  }

  Error Abort() override {
    if (closed_) {
      return {};
    }
    Lane& out = s_->lanes[side_];
    // Must come before Close, which also sets writerDone: ReadSome tests reset first, so the peer
    // gets a connection reset and not an end of data. Close then does the waking.
    out.reset = true;
    out.buf.clear();
    return Close();
  }

  bool HasCloseWrite() const override { return true; }
  Error CloseWrite() override {
    writeClosed_ = true;
    Lane& out = s_->lanes[side_];
    // Bytes already in the lane stay readable; the peer gets ErrEOF after the last of them.
    out.writerDone = true;
    out.readable.cancel();
    out.writable.cancel();
    return {};
  }

  Error SetReadDeadline(Deadline d) override {
    readDeadline_ = d;
    // Makes a pending read loop round and set its timer from the new deadline; otherwise it would
    // sleep on under the old one.
    s_->lanes[1 - side_].readable.cancel();
    return {};
  }
  Error SetWriteDeadline(Deadline d) override {
    writeDeadline_ = d;
    s_->lanes[side_].writable.cancel();
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
  int side_;
  bool closed_ = false;
  bool writeClosed_ = false;
  Deadline readDeadline_ = kNoDeadline;
  Deadline writeDeadline_ = kNoDeadline;
};

}  // namespace

std::pair<std::unique_ptr<base::ByteStream>, std::unique_ptr<base::ByteStream>> MakePipe(
    const asio::any_io_executor& ex, std::size_t capacity) {
  auto s = std::make_shared<Shared>(ex, capacity);
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace testing_support
