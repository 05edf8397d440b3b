// A connection that can be made to misbehave while the multiplexer runs over
// it: stall (stop reading and writing), slip a GO_AWAY frame in between the
// multiplexer's own frames, or stop reading while it floods a TLS peer with
// key update requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "base/context.h"
#include "base/stream.h"

namespace devserver {

// Wraps the connection a server-side multiplexer owns. The multiplexer writes
// whole frames per Write call, so a frame injected between two writes keeps
// the framing intact.
class FaultConn final : public base::ByteStream {
 public:
  FaultConn(asio::any_io_executor ex, std::unique_ptr<base::ByteStream> inner);
  ~FaultConn() override;

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
  asio::awaitable<void> WaitReadable() override;
  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override;
  base::Error Close() override;
  bool HasCloseWrite() const override { return st_->inner->HasCloseWrite(); }
  base::Error CloseWrite() override { return st_->inner->CloseWrite(); }
  base::Error SetReadDeadline(base::Deadline d) override { return st_->inner->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return st_->inner->SetWriteDeadline(d); }

  // From now on reads deliver nothing (what arrives is read and dropped, so
  // the peer closing is still reported) and writes wait until Close.
  void Stall();
  bool Stalled() const { return st_->stalled; }
  // Queues a GO_AWAY frame with this code; it is written before any later
  // write of the multiplexer, or at once when none is in progress.
  void InjectGoAway(std::uint32_t code);
  // Once `after` bytes have been read, the next read first waits a moment
  // (the peer's writes back up), sends `requests` key update requests in
  // small batches between the multiplexer's writes, waits a little more and
  // only then reads on; onStart runs as it begins. The connection must be
  // a TLS net::Conn.
  void FloodKeyUpdates(int requests, std::uint64_t after, std::function<void()> onStart);

 private:
  // Shared with an injected write that may still run after the multiplexer
  // has dropped this wrapper.
  struct State {
    explicit State(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> c)
        : inner(std::move(c)), writeIdle(ex), closedEvent(ex) {}
    std::unique_ptr<base::ByteStream> inner;
    bool stalled = false;
    bool closed = false;
    bool writing = false;  // one writer at a time: the multiplexer or an injection
    bool goAwayPending = false;
    std::uint32_t goAwayCode = 0;
    std::uint64_t received = 0;
    int floodRequests = 0;  // still to flood; 0 once done or never asked for
    std::uint64_t floodAfter = 0;
    std::function<void()> onFlood;
    base::Event writeIdle;
    base::Event closedEvent;
  };

  static asio::awaitable<void> acquireWrite(std::shared_ptr<State> st);
  static void releaseWrite(State& st);
  // Writes a pending GO_AWAY; the caller holds the write side.
  static asio::awaitable<base::Error> flushInjected(State& st);
  static asio::awaitable<void> injectNow(std::shared_ptr<State> st);
  static asio::awaitable<void> flood(std::shared_ptr<State> st);

  asio::any_io_executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace devserver
