// The counting bidirectional proxy and its pool of copy buffers.
#include "net/proxy.h"

#include <memory>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

namespace net {

namespace {

using base::ByteStream;
using base::Error;

// Free copy buffers kept for reuse on this thread; beyond this many they are
// released, so a burst of busy streams does not pin its memory for good.
constexpr std::size_t kPoolKeep = 16;

class BufferPool {
 public:
  // A borrowed buffer, given back when the lease ends.
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<std::byte[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.giveBack(std::move(buf_)); }
    std::span<std::byte> Span() { return {buf_.get(), kCopyBufferSize}; }

   private:
    BufferPool& pool_;
    std::unique_ptr<std::byte[]> buf_;
  };

  Lease Take() {
    ++inUse_;
    if (free_.empty()) {
      return Lease(*this, std::make_unique_for_overwrite<std::byte[]>(kCopyBufferSize));
    }
    auto buf = std::move(free_.back());
    free_.pop_back();
    return Lease(*this, std::move(buf));
  }

  std::size_t InUse() const { return inUse_; }

 private:
  void giveBack(std::unique_ptr<std::byte[]> buf) {
    --inUse_;
    if (free_.size() < kPoolKeep) {
      free_.push_back(std::move(buf));
    }
  }

  std::vector<std::unique_ptr<std::byte[]>> free_;
  std::size_t inUse_ = 0;
};

// Per thread, so that no lock is needed; a lease ending on another thread
// simply moves its buffer to that thread's pool.
thread_local BufferPool pool;

bool isNormalEnd(const Error& err) {
  return !err || base::Is(err, base::ErrEOF) || base::Is(err, base::ErrClosed);
}

// One direction: copies src into dst until src ends or either side fails,
// then half-closes dst. The buffer is borrowed only between a read and the end
// of its write, so a direction waiting for data holds none.
using AddFn = void (ByteCounter::*)(std::int64_t);

asio::awaitable<void> copyDirection(ByteStream& src, ByteStream& dst, ByteCounter* counter,
                                    AddFn add, Error& firstErr) {
  Error err;
  std::int64_t copied = 0;
  for (;;) {
    co_await src.WaitReadable();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      err = base::ErrCanceled;
      break;
    }
    auto lease = pool.Take();
    auto n = co_await src.ReadSome(lease.Span());
    if (!n) {
      err = n.error();
      break;
    }
    auto werr = co_await dst.Write(lease.Span().first(*n));
    if (werr) {
      err = werr;
      break;
    }
    copied += static_cast<std::int64_t>(*n);
  }
  if (counter) {
    (counter->*add)(copied);
  }
  halfClose(dst);
  if (!isNormalEnd(err) && !firstErr) {
    firstErr = err;
  }
}

}  // namespace

void halfClose(ByteStream& conn) {
  if (conn.HasCloseWrite()) {
    conn.CloseWrite();
    return;
  }
  conn.Close();
}

std::size_t CopyBuffersInUse() { return pool.InUse(); }

asio::awaitable<Error> ProxyWithCounter(base::ContextPtr ctx, ByteStream& first, ByteStream& second,
                                        ByteCounter* counter) {
  using namespace asio::experimental::awaitable_operators;
  if (!ctx) {
    ctx = base::Context::Background();
  }
  // Cancellation closes both connections from the callback itself: blocked
  // reads and writes end at once with ErrClosed, and no extra task waits.
  const auto callback = ctx->OnDone([&first, &second] {
    first.Close();
    second.Close();
  });
  // Unregisters even if this coroutine is destroyed before it completes, so
  // the callback never outlives the references it holds.
  struct Unregister {
    base::ContextPtr ctx;
    base::Context::CallbackId id;
    ~Unregister() { ctx->RemoveCallback(id); }
  } unregister{ctx, callback};

  Error firstErr;
  auto down = copyDirection(second, first, counter, &ByteCounter::AddOut, firstErr);
  auto up = copyDirection(first, second, counter, &ByteCounter::AddIn, firstErr);
  co_await (std::move(down) && std::move(up));

  if (counter) {
    counter->IncRequests();
  }
  const Error result = ctx->IsDone() ? ctx->Err() : firstErr;
  ctx->RemoveCallback(callback);
  first.Close();
  second.Close();
  co_return result;
}

}  // namespace net
