// The byte relay between two connections (the counting bidirectional proxy)
// and its pool of copy buffers.
#include "net/relay.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

namespace net {

namespace {

using base::ByteStream;
using base::Error;

// Free copy buffers kept for reuse on this thread, per size; beyond these
// counts they are released, so a burst of busy streams does not pin its
// memory for good. A buffer stays lent while the multiplexer sends from it,
// so many streams answering at once each hold one for a moment: keeping
// 64 small ones (2 MiB) spares a trip through malloc per response at a
// couple of hundred busy connections.
constexpr std::array<std::size_t, 2> kPoolKeep = {64, 4};

class BufferPool {
 public:
  // A borrowed buffer, given back when the lease ends.
  class Lease {
   public:
    Lease(BufferPool& pool, int size, std::unique_ptr<std::byte[]> buf)
        : pool_(pool), size_(size), buf_(std::move(buf)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.giveBack(size_, std::move(buf_)); }
    std::span<std::byte> Span() { return {buf_.get(), sizeOf(size_)}; }

   private:
    BufferPool& pool_;
    int size_;
    std::unique_ptr<std::byte[]> buf_;
  };

  // size: 0 for the small buffer, 1 for the large one.
  Lease Take(int size) {
    ++inUse_;
    auto& free = free_[static_cast<std::size_t>(size)];
    if (free.empty()) {
      return Lease(*this, size, std::make_unique_for_overwrite<std::byte[]>(sizeOf(size)));
    }
    auto buf = std::move(free.back());
    free.pop_back();
    return Lease(*this, size, std::move(buf));
  }

  std::size_t InUse() const { return inUse_; }

 private:
  static std::size_t sizeOf(int size) { return size == 0 ? kCopyBufferSize : kLargeCopyBufferSize; }

  void giveBack(int size, std::unique_ptr<std::byte[]> buf) {
    --inUse_;
    auto& free = free_[static_cast<std::size_t>(size)];
    if (free.size() < kPoolKeep[static_cast<std::size_t>(size)]) {
      free.push_back(std::move(buf));
    }
  }

  std::array<std::vector<std::unique_ptr<std::byte[]>>, 2> free_;
  std::size_t inUse_ = 0;
};

// Per thread, so that no lock is needed; a lease ending on another thread
// simply moves its buffer to that thread's pool.
thread_local BufferPool pool;

bool isNormalEnd(const Error& err) { return !err || base::Is(err, base::ErrEOF) || base::Is(err, base::ErrClosed); }

// What the two directions of one proxy run share.
struct Run {
  ByteStream& first;
  ByteStream& second;
  ByteCounter* counter;
  Error firstErr;
  // Set when the direction that runs as a task of its own has ended.
  base::Event spawnedDone;

  // The exchange is broken: both peers learn it as a failure.
  void abortBoth() {
    base::Ignore(first.Abort());
    base::Ignore(second.Abort());
  }
};

using AddFn = void (ByteCounter::*)(std::int64_t);

// One direction: copies src into dst until src ends or either side fails. A
// clean end of src half-closes dst; anything else aborts both. The buffer is
// borrowed only between a read and the end of its write, so a direction
// waiting for data holds none.
asio::awaitable<void> copyDirection(Run& run, ByteStream& src, ByteStream& dst, AddFn add) {
  Error err;
  bool clean = false;
  int size = 0;
  bool full = false;
  for (;;) {
    // After a read that filled the buffer more is most likely waiting, so
    // read again at once (the wait would cost a system call of its own);
    // otherwise wait without holding a buffer.
    if (!full) {
      co_await src.WaitReadable();
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      err = base::ErrCanceled;
      break;
    }
    // What the source already holds in memory goes out from there, without
    // a copy through a buffer of ours.
    if (const auto held = src.PeekBuffered(); !held.empty()) {
      auto werr = co_await dst.Write(held);
      src.Consume(werr ? 0 : held.size());
      if (werr) {
        err = werr;
        break;
      }
      if (run.counter) {
        (run.counter->*add)(static_cast<std::int64_t>(held.size()));
      }
      full = false;
      continue;
    }
    auto lease = pool.Take(size);
    const auto buf = lease.Span();
    auto n = co_await src.ReadSome(buf);
    if (!n) {
      clean = base::Is(n.error(), base::ErrEOF);
      err = n.error();
      break;
    }
    auto werr = co_await dst.Write(buf.first(*n));
    if (werr) {
      err = werr;
      break;
    }
    // Counted as it goes, so that readers see a long transfer progress.
    if (run.counter) {
      (run.counter->*add)(static_cast<std::int64_t>(*n));
    }
    // A read that fills the buffer says more is waiting: take the large one
    // next time. A large one mostly empty says the burst is over.
    full = *n == buf.size();
    if (full) {
      size = 1;
    } else if (*n < kCopyBufferSize / 2) {
      size = 0;
    }
  }
  if (clean) {
    halfClose(dst);
    co_return;
  }
  if (!isNormalEnd(err) && !run.firstErr) {
    run.firstErr = err;
  }
  run.abortBoth();
}

}  // namespace

void halfClose(ByteStream& conn) {
  if (conn.HasCloseWrite()) {
    base::Ignore(conn.CloseWrite());
    return;
  }
  base::Ignore(conn.Close());
}

std::size_t CopyBuffersInUse() { return pool.InUse(); }

asio::awaitable<Error> ProxyWithCounter(base::ContextPtr ctx, ByteStream& first, ByteStream& second,
                                        ByteCounter* counter) {
  if (!ctx) {
    ctx = base::Context::Background();
  }
  const auto ex = co_await asio::this_coro::executor;
  Run run{first, second, counter, {}, base::Event(ex)};
  // Cancellation aborts both connections from the callback itself: blocked
  // reads and writes end at once with ErrClosed, and no extra task waits. A
  // transfer cut this way must not look finished to either peer.
  // The registration goes even if this coroutine is destroyed before it
  // completes, so the callback never outlives the references it holds.
  auto callback = ctx->OnDone([&run] { run.abortBoth(); });

  // first -> second runs as a task of its own, second -> first in this
  // coroutine. (A parallel group of the two costs several frames and a shared
  // state more, about 2 KiB that every idle forwarded connection would carry.)
  // The task refers to run, first and second, so this coroutine returns only
  // after it has ended; each direction aborts both connections when it fails,
  // which ends the other one.
  asio::co_spawn(ex, copyDirection(run, first, second, &ByteCounter::AddIn), [&run](std::exception_ptr ep) {
    if (ep) {
      run.abortBoth();
    }
    run.spawnedDone.Set();
  });
  try {
    co_await copyDirection(run, second, first, &ByteCounter::AddOut);
  } catch (...) {
    // Out of memory, or this coroutine cancelled from outside.
    if (!run.firstErr) {
      run.firstErr = base::ErrorFromException(std::current_exception());
    }
    run.abortBoth();
  }
  // The wait for the task must not be cut short by a cancellation of this
  // coroutine: the task still uses what this frame holds.
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!run.spawnedDone.IsSet()) {
    co_await run.spawnedDone.Wait();
  }

  if (counter) {
    counter->IncRequests();
  }
  const Error result = ctx->IsDone() ? ctx->Err() : run.firstErr;
  callback.Reset();
  base::Ignore(first.Close());
  base::Ignore(second.Close());
  co_return result;
}

}  // namespace net
