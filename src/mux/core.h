// The multiplexer's engine room, internal to mux/: the session's life cycle,
// its stream table, opening and accepting streams, the receive task that
// dispatches the peer's frames, and keep-alive. Session is its handle;
// streams reach it through a weak pointer.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "mux/buffer.h"
#include "mux/errors.h"
#include "mux/frame.h"
#include "mux/frame_reader.h"
#include "mux/path.h"
#include "mux/sender.h"
#include "mux/session.h"
#include "mux/settings.h"
#include "mux/stream.h"
#include "mux/wait.h"
#include "mux/window_tuner.h"

namespace mux {

// The highest stream identifier plus one that may ever be used.
inline constexpr std::uint64_t kStreamIDLimit = 4294967294u;

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn, const Settings& s, bool clientRole);
  ~Core();

  // Starts the receive, send and keep-alive tasks.
  void Start();

  asio::awaitable<base::Result<StreamPtr>> Open();
  asio::awaitable<base::Result<StreamPtr>> Accept();
  void Close() { shutdown(ErrSessionShutdown); }
  asio::awaitable<void> Wait();
  const base::Error& Cause() const { return cause_; }
  bool IsShutdown() const { return shutdown_; }
  std::size_t NumStreams() const { return streams_.size(); }
  WindowStats Windows() const;
  // Moves the next identifier Open will try (tests reach the identifier limit this way).
  void SetNextStreamID(std::uint64_t id) { nextID_ = id; }

  // --- for streams ---
  const Settings& settings() const { return settings_; }
  const asio::any_io_executor& executor() const { return ex_; }
  BlockPool& pool() { return pool_; }
  Sender& sender() { return sender_; }
  // Auto windows: the path's round trip, and the receive windows' budget.
  const PathEstimate& path() const { return path_; }
  WindowBudget& budget() { return budget_; }
  // A stream moved data: the round trip is measured while the session is busy.
  void NoteActivity() {
    active_ = true;
    if (probeIdle_) {
      probe_.waiters.NotifyAll();
    }
  }
  // A stream of ours holds one of the slots for streams awaiting the
  // peer's acknowledgement, or gives it back.
  void OpenSlotTaken() { ++unacked_; }
  void OpenSlotFreed();
  // Removes s from the stream table (if it is still there).
  void Erase(const Stream& s);

 private:
  void shutdown(base::Error cause);
  std::uint32_t nextStreamID();
  StreamPtr find(std::uint32_t id) const;
  // Sends a new stream's SYN, or the ACK of an accepted one; on failure the
  // stream is closed and reset.
  asio::awaitable<base::Error> sendOpening(Stream& s);

  asio::awaitable<void> recvLoop();
  asio::awaitable<base::Error> recvFrames();
  asio::awaitable<base::Error> handleStreamFrame(Header h);
  void handlePing(Header h);
  base::Error handleGoAway(Header h);
  // Sends GO_AWAY (protocol error) and returns cause, which ends the session.
  asio::awaitable<base::Error> protocolError(base::Error cause);
  asio::awaitable<void> sendLoop();
  asio::awaitable<void> keepAliveLoop();
  // Auto windows: pings that measure the round trip, right after the start
  // and then while streams move data.
  asio::awaitable<void> probeLoop();

  asio::any_io_executor ex_;
  std::unique_ptr<base::ByteStream> conn_;
  Settings settings_;
  bool client_;
  Sender sender_;
  FrameReader reader_;

  bool shutdown_ = false;
  base::Error cause_;
  bool remoteGoAway_ = false;
  bool goAwaySent_ = false;
  int tasks_ = 0;

  std::unordered_map<std::uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> acceptQueue_;
  std::uint64_t nextID_;
  std::size_t unacked_ = 0;

  // A ping of ours: the keep-alive's, or a round trip probe's. Its task
  // waits on waiters (for the answer, and for its next turn).
  struct OurPing {
    std::uint32_t value = 0;
    bool waiting = false;
    bool answered = false;
    base::Clock::time_point sentAt{};  // the write completed
    base::Clock::time_point answeredAt{};
    WaitList waiters;
  };
  enum class PingEnd { Answered, Unanswered, Stopped };
  // Sends p's next ping and waits for the answer until the write time-out has
  // passed since it went out. Stopped: the session is ending.
  asio::awaitable<PingEnd> ping(OurPing& p);
  std::uint32_t nextPing_ = 0;
  OurPing keepAlive_;

  // Round trip probes (auto windows).
  PathEstimate path_;
  WindowBudget budget_;
  bool active_ = false;     // data moved since the last probe
  bool probeIdle_ = false;  // the probe task waits for activity
  OurPing probe_;

  WaitList acceptWaiters_;
  WaitList openWaiters_;
  WaitList doneWaiters_;

  BlockPool pool_;
};

}  // namespace mux
