// The asynchronous byte stream that every connection of the program offers:
// a TCP or TLS connection, a multiplexed stream, or an in-memory pipe in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/time.h"

namespace base {

// All operations run on the stream's executor (one thread); one read and one
// write may be outstanding at the same time, from two coroutines.
class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into buf (which must not be empty). Returns ErrEOF
  // once the peer has ended its sending side and everything was read; ErrClosed
  // after Close; a time-out error (IsTimeout) when the read deadline passes.
  virtual asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) = 0;

  // Resumes once ReadSome would not have to wait: data or end of data has
  // arrived, or the stream failed, was closed or its read deadline passed. An
  // idle reader can wait here without holding a buffer. It may resume early
  // (the default resumes at once), so a ReadSome after it may still wait.
  // Safe to cancel.
  virtual asio::awaitable<void> WaitReadable();

  // Bytes already received and held in memory, for a reader that passes
  // them on without copying: the next bytes ReadSome would return, in place
  // (none when nothing is buffered, or the stream keeps no buffer of its
  // own). They stay valid, and no other read may run, until Consume(n) takes
  // the first n of them as a read would (n = 0 takes none). A failure, Close
  // or Abort meanwhile may drop them but does not free their memory.
  virtual std::span<const std::byte> PeekBuffered() { return {}; }
  virtual void Consume(std::size_t n) { static_cast<void>(n); }

  // Writes all of data, or fails. A time-out error when the write deadline passes.
  virtual asio::awaitable<Error> Write(std::span<const std::byte> data) = 0;

  // Writes the pieces in order, as one write of their concatenation, without
  // gathering them first where the stream can (a socket sends them with one
  // call). The pieces are read only before the write first suspends: from
  // then on their owners may reuse or free them, even while the write is
  // still pending (the multiplexer's writers do when they give up waiting).
  // An implementation copies what it cannot send at once. The default
  // gathers the pieces into one buffer and writes that.
  virtual asio::awaitable<Error> WriteV(std::span<const std::span<const std::byte>> pieces);

  // Closes the stream: pending and later operations fail. For a multiplexed
  // stream this closes only the sending side (reading goes on until the peer
  // closes). Never blocks; safe to call more than once.
  virtual Error Close() = 0;

  // Ends the stream at once as a failure the peer can tell from a clean end:
  // a TCP connection is closed with a reset, a multiplexed stream sends RST.
  // Pending and later operations fail. Never blocks; safe to call more than
  // once, also after Close.
  virtual Error Abort() { return Close(); }

  // Whether CloseWrite ends only the sending direction (TCP offers it).
  virtual bool HasCloseWrite() const { return false; }
  virtual Error CloseWrite() { return Close(); }

  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;
  Error SetDeadline(Deadline d) {
    if (auto err = SetReadDeadline(d)) {
      return err;
    }
    return SetWriteDeadline(d);
  }
};

// Reads exactly buf.size() bytes. ErrEOF when the stream ends before the first
// byte, ErrUnexpectedEOF when it ends after some; other errors unchanged.
asio::awaitable<Error> ReadFull(ByteStream& s, std::span<std::byte> buf);

}  // namespace base
