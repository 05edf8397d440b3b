// Copies bytes both ways between two connections until both directions have
// ended, passing each end of data on as a half-close, and optionally counts
// what it moved.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace net {

// Totals of one or more proxy runs, added to after every write, so they show
// a transfer's progress. Each update is one relaxed atomic addition (no lock,
// no allocation), and other threads may read the fields while a proxy runs.
class ByteCounter {
 public:
  void AddIn(std::int64_t n) { bytesIn_.fetch_add(n, std::memory_order_relaxed); }
  void AddOut(std::int64_t n) { bytesOut_.fetch_add(n, std::memory_order_relaxed); }
  void IncRequests() { requests_.fetch_add(1, std::memory_order_relaxed); }

  // Bytes copied from the first connection to the second.
  std::int64_t BytesIn() const { return bytesIn_.load(std::memory_order_relaxed); }
  // Bytes copied from the second connection to the first.
  std::int64_t BytesOut() const { return bytesOut_.load(std::memory_order_relaxed); }
  // Proxy runs whose two directions have both ended.
  std::int64_t Requests() const { return requests_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> bytesIn_{0};
  std::atomic<std::int64_t> bytesOut_{0};
  std::atomic<std::int64_t> requests_{0};
};

// Copy buffers grow with the traffic: a direction starts with the small size
// and moves to the large one while its reads keep filling the buffer, so bulk
// transfers take few, large system calls and light ones stay small.
inline constexpr std::size_t kCopyBufferSize = 32 * 1024;
inline constexpr std::size_t kLargeCopyBufferSize = 256 * 1024;

// Ends conn's sending direction: CloseWrite where conn has one, otherwise
// Close. Errors of either are ignored.
void halfClose(base::ByteStream& conn);

// Copies first -> second and second -> first until both directions have ended.
// Only a real end of data (ErrEOF) on one side becomes a half-close of the
// other, and then the other direction goes on by itself. Any other ending -
// a read or write error, or ctx ending - aborts both connections (a TCP reset,
// a stream RST), so neither peer can take a cut transfer for a complete one.
//
// Returns ctx's error when ctx ended during the run; otherwise the first error
// of either direction, where the end of data (ErrEOF) and a closed connection
// (ErrClosed) are normal ends, not errors. On return both connections have
// been closed or aborted; the caller may close them again. The caller keeps
// first, second and counter (which may be null) alive until the awaitable
// completes.
asio::awaitable<base::Error> ProxyWithCounter(base::ContextPtr ctx, base::ByteStream& first, base::ByteStream& second,
                                              ByteCounter* counter);

// Copy buffers lent out on this thread right now. A direction borrows one only
// while data is in flight, so idle proxies hold none.
std::size_t CopyBuffersInUse();

}  // namespace net
