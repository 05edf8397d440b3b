// The multiplexer's engine room: the session state shared by Session, its
// streams and its receive, send and keep-alive tasks. Internal to mux/.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "mux/frame.h"
#include "mux/send_queue.h"
#include "mux/session.h"

namespace mux {

// Largest DATA payload we put in one frame, whatever window the peer grants.
inline constexpr std::uint32_t kMaxDataPayload = kInitialWindow;
// The highest stream identifier plus one that may ever be used.
inline constexpr std::uint64_t kStreamIDLimit = 4294967294u;

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn, const Settings& s,
       bool clientRole);
  ~Core();

  // Starts the receive, send and keep-alive tasks.
  void Start();

  asio::awaitable<base::Result<std::shared_ptr<Stream>>> Open();
  asio::awaitable<base::Result<std::shared_ptr<Stream>>> Accept();
  void Close() { shutdown(ErrSessionShutdown); }
  asio::awaitable<void> Wait();
  const base::Error& Cause() const { return cause_; }
  bool IsShutdown() const { return shutdown_; }
  std::size_t NumStreams() const { return streams_.size(); }
  // Moves the next identifier Open will try (tests reach the identifier limit this way).
  void SetNextStreamID(std::uint64_t id) { nextID_ = id; }

  const Settings& settings() const { return settings_; }
  const asio::any_io_executor& executor() const { return ex_; }
  BlockPool& pool() { return pool_; }

  // The application dropped its last handle on s.
  static void Abandon(Stream& s) { s.abandon(); }

  // --- used by streams ---
  bool hasRoom(Lane lane = Lane::Data) const { return queue_.HasRoom(lane); }
  WaitList& roomWaiters() { return roomWaiters_; }
  SendQueue& queue() { return queue_; }
  // Queues a frame. With a waiter, body must stay valid until the waiter is
  // done (waitSent takes care of that); without, the frame has no body.
  void push(Header h, std::span<const std::byte> body, SendWaiter* w, bool peerTriggered = false);
  // Waits until w's frame is written (its write error), the session shuts
  // down (ErrSessionShutdown), `limit` passes (ErrConnectionWriteTimeout) or
  // `user` passes (ErrTimeout). On a time-out the frame stays queued with a
  // copy of its body.
  asio::awaitable<base::Error> waitSent(SendWaiter& w, base::Deadline limit, base::Deadline user);
  // Waits for room, queues the frame and waits for it to be written, all
  // within the write timeout.
  asio::awaitable<base::Error> send(Header h);
  // Stops referring to w's body: a queued frame keeps a copy (copyBody) or is dropped.
  void detach(SendWaiter& w, bool copyBody);
  // Removes a stream from the table and gives back what it holds.
  void forget(Stream& s);
  void startCloseTimer(Stream& s);
  base::Deadline deadlineIn(base::Duration d) const { return base::Clock::now() + d; }

 private:
  void shutdown(base::Error cause);
  void taskEnded();
  std::uint32_t nextStreamID();
  void startOpenTimer(Stream& s);
  std::shared_ptr<Stream> find(std::uint32_t id) const;

  asio::awaitable<void> recvLoop();
  asio::awaitable<void> sendLoop();
  asio::awaitable<void> keepAliveLoop();

  asio::awaitable<base::Error> recvFrames();
  asio::awaitable<base::Error> fill(std::size_t need, bool atFrameStart);
  asio::awaitable<base::Error> discard(std::uint32_t n);
  asio::awaitable<base::Error> handleStreamFrame(Header h);
  asio::awaitable<base::Error> readBody(Stream& s, std::uint32_t n);
  void handlePing(Header h);
  base::Error handleGoAway(Header h);
  asio::awaitable<base::Error> protocolError(base::Error cause);

  asio::any_io_executor ex_;
  std::unique_ptr<base::ByteStream> conn_;
  Settings settings_;
  bool client_;

  bool shutdown_ = false;
  base::Error cause_;
  bool remoteGoAway_ = false;
  bool goAwaySent_ = false;
  int tasks_ = 0;

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> acceptQueue_;
  std::uint64_t nextID_;
  std::size_t unacked_ = 0;

  SendQueue queue_;
  std::vector<std::span<const std::byte>> sendPieces_;  // the batch being written
  asio::steady_timer* sendIdle_ = nullptr;  // the send task's parked timer

  // Receive side: headers and small bodies come through this buffer.
  std::array<std::byte, 4096> rbuf_{};
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;

  // Keep-alive.
  std::uint32_t nextPing_ = 0;
  bool pingWaiting_ = false;
  bool pingAnswered_ = false;
  base::Deadline pingAnsweredAt_{};
  std::uint32_t pingValue_ = 0;

  WaitList acceptWaiters_;
  WaitList openWaiters_;
  WaitList roomWaiters_;
  WaitList keepAliveWaiters_;
  WaitList doneWaiters_;

  BlockPool pool_;
};

// Hands a stream to the application: when the last copy goes, the stream is abandoned.
std::shared_ptr<Stream> MakeHandle(std::shared_ptr<Stream> s);

}  // namespace mux
