// The stream multiplexer: many ordered, flow-controlled byte streams over one
// connection. Session is the handle on one multiplexed connection, in the
// client role (odd stream identifiers) or the server role (even ones); Stream
// is one of its byte streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "base/time.h"
#include "mux/buffer.h"
#include "mux/wait.h"

namespace mux {

// Every time-out and interval of a session. The defaults are the production
// values; tests shrink them.
struct Settings {
  // Streams opened by the peer that may wait for Accept (more are reset), and
  // streams of our own that may wait for the peer's acknowledgement (Open
  // waits beyond that).
  std::size_t acceptBacklog = 256;
  bool enableKeepAlive = true;
  // From the start of the session, and from each answered ping, to the next ping.
  base::Duration keepAliveInterval = std::chrono::seconds(15);
  // Bound on queueing and writing one frame, and on waiting for a ping's answer.
  base::Duration connectionWriteTimeout = std::chrono::seconds(10);
  // The receive window that window updates top up to; at least the initial
  // window of 256 KiB.
  std::uint32_t maxStreamWindowSize = 256 * 1024;
  // A stream we opened and the peer has not acknowledged by then closes the
  // whole session. Zero or less: no limit.
  base::Duration streamOpenTimeout = std::chrono::seconds(75);
  // After we closed our side, the longest wait for the peer's FIN before the
  // stream is reset. Zero or less: no limit.
  base::Duration streamCloseTimeout = std::chrono::minutes(5);
  // Told the round trip of each answered keep-alive ping, on the session's
  // executor: from the ping going out to its answer arriving.
  std::function<void(base::Duration)> keepAliveAnswered{};
};

// "mux: session closed": Open and Accept wrap it (with the cause) when the
// session has shut down or the peer closed the connection.
extern const base::Error ErrSessionClosed;

// Errors of the multiplexer itself, found through any wrapping with base::Is.
extern const base::Error ErrSessionShutdown;         // "session shutdown"
extern const base::Error ErrStreamsExhausted;        // "streams exhausted"
extern const base::Error ErrRemoteGoAway;            // "remote end is not accepting connections"
extern const base::Error ErrStreamClosed;            // "stream closed"
extern const base::Error ErrConnectionReset;         // "connection reset"
extern const base::Error ErrTimeout;                 // "i/o deadline reached" (IsTimeout)
extern const base::Error ErrConnectionWriteTimeout;  // "connection write timeout" (IsTimeout)
extern const base::Error ErrKeepAliveTimeout;        // "keepalive timeout"
extern const base::Error ErrInvalidVersion;          // "invalid protocol version"
extern const base::Error ErrInvalidMsgType;          // "invalid msg type"
extern const base::Error ErrRecvWindowExceeded;      // "recv window exceeded"
extern const base::Error ErrUnexpectedFlag;          // "unexpected flag"
extern const base::Error ErrDuplicateStream;         // "duplicate stream initiated"
extern const base::Error ErrRemoteProtocolError;     // peer's GO_AWAY with code 1
extern const base::Error ErrRemoteInternalError;     // peer's GO_AWAY with code 2
extern const base::Error ErrUnexpectedGoAway;        // peer's GO_AWAY with any other code

class Core;

enum class StreamState : std::uint8_t {
  Init,         // created by Open, nothing sent yet
  SynSent,      // our SYN is out, no ACK yet
  SynReceived,  // the peer's SYN arrived
  Established,
  LocalClose,   // we sent FIN
  RemoteClose,  // the peer sent FIN
  Closed,       // both sent FIN, or forced; forgotten by the session
  Reset,        // RST received; forgotten by the session
};

// One multiplexed byte stream. Close ends only our sending direction: reads
// go on until the peer closes its side (then ErrEOF). After the session has
// shut down, reads return what was received and then ErrEOF only when the
// peer had closed its side before; otherwise the data was cut short and they
// fail with ErrSessionShutdown (wrapping the session's cause). Writes then
// fail with ErrStreamClosed (ErrSessionShutdown for one already waiting on the
// connection). A stream reset by the peer fails both with ErrConnectionReset
// at once; one we aborted fails them with base::ErrClosed.
// Deadline expiry gives ErrTimeout; a frame not queued and written within the
// write timeout gives ErrConnectionWriteTimeout (the frame, copied, may still
// go out later). Waits are safe to cancel (the operation then fails with
// base::ErrCanceled). The connection's addresses are not offered here.
//
// Streams are handed out as shared pointers; when the last copy is dropped
// the stream is closed as by Close and whatever still arrives is discarded.
// A stream may outlive its session.
class Stream final : public base::ByteStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(const std::shared_ptr<Core>& core, std::uint32_t id, StreamState state);
  ~Stream() override;

  std::uint32_t ID() const { return id_; }
  StreamState State() const { return state_; }

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
  // Resumes once bytes are buffered, the peer has closed its side, the stream
  // was reset or forced closed, or the read deadline passed.
  asio::awaitable<void> WaitReadable() override;
  // The first buffered block, in place. Its window goes back to the peer at
  // once, as for bytes ReadSome copies out, so a stream holds at most its
  // window plus the block lent.
  std::span<const std::byte> PeekBuffered() override;
  void Consume(std::size_t n) override;
  // Splits data into DATA frames no larger than the send window; waits while
  // the window is zero. Writes to one stream are serialised.
  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override;
  base::Error Close() override;
  // Resets the stream: sends RST (unless it has ended already) and forgets it.
  base::Error Abort() override;
  base::Error SetReadDeadline(base::Deadline d) override;
  base::Error SetWriteDeadline(base::Deadline d) override;

 private:
  friend class Core;

  // Flags due on the next outgoing frame (SYN or ACK), and the state change
  // that sending them makes.
  std::uint16_t takeFlags();
  base::Error writeError() const;
  // No more bytes will arrive (they may still be buffered).
  bool readEnded() const;
  // The window rule: the increment to announce now, or 0 for none.
  std::uint32_t windowDelta(std::uint16_t dueFlags) const;
  // After bytes left the receive buffer: grants the peer the window they
  // free (and sends a due ACK).
  void creditRead(Core& core);
  void wakeAll();
  // The last handle went away.
  void abandon();

  std::weak_ptr<Core> core_;
  std::uint32_t id_;
  StreamState state_;
  bool ackDue_ = false;      // accepted stream whose ACK is not out yet
  bool awaitingAck_ = false; // holds one of the session's unacknowledged slots
  bool abandoned_ = false;
  bool aborted_ = false;     // reset by us
  bool writing_ = false;
  base::Error cutShort_;     // the session ended before the peer's FIN: why
  std::uint32_t recvWindow_ = 0;
  std::uint32_t incoming_ = 0;  // announced DATA payload not yet read off the connection
  std::uint32_t sendWindow_ = 0;
  std::uint32_t maxWindow_ = 0;
  RecvBuffer buf_;
  base::Deadline readDeadline_ = base::kNoDeadline;
  base::Deadline writeDeadline_ = base::kNoDeadline;
  WaitList readers_;
  WaitList writers_;
  std::unique_ptr<asio::steady_timer> openTimer_;
  std::unique_ptr<asio::steady_timer> closeTimer_;
};

using StreamPtr = std::shared_ptr<Stream>;

// A shared handle on one multiplexed session; copies refer to the same
// session, which is closed when the last copy goes away. A default-constructed
// Session is null and behaves as a closed one. Everything runs on the
// session's executor.
class Session {
 public:
  Session() = default;

  // Opens a stream towards the peer; returns once its opening frame is
  // written (not waiting for the acknowledgement). Errors: ErrSessionClosed
  // alone for a null session; "mux: session closed: %w" around
  // ErrSessionShutdown or base::ErrEOF; otherwise "mux: open: %w".
  asio::awaitable<base::Result<StreamPtr>> Open();
  // Waits for a stream opened by the peer, acknowledges it and returns it.
  // After shutdown it reports the session's first cause, mapped like Open's
  // errors with "mux: accept: %w".
  asio::awaitable<base::Result<StreamPtr>> Accept();
  // Shuts the session down at once: closes the connection, wakes every
  // waiter, forces every stream closed. Sends no GO_AWAY. Idempotent, also on
  // a null session; always succeeds.
  base::Error Close();

  // Resumes once the session has shut down and its own tasks have ended (at
  // once for a null session). Safe to cancel.
  asio::awaitable<void> Wait();
  // The first recorded shutdown cause (raw, unmapped); empty while open.
  base::Error Cause() const;
  bool IsClosed() const;
  // Streams the session still tracks (open, half-closed or waiting for Accept).
  std::size_t NumStreams() const;

  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend base::Result<Session> Client(const asio::any_io_executor&, std::unique_ptr<base::ByteStream>,
                                      const Settings&);
  friend base::Result<Session> Server(const asio::any_io_executor&, std::unique_ptr<base::ByteStream>,
                                      const Settings&);
  friend struct SessionTestAccess;
  struct Owner;
  explicit Session(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  static base::Result<Session> start(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                                     const Settings& settings, bool clientRole);
  Core* core() const;

  std::shared_ptr<Owner> owner_;
};

// Starts a session in the client role over conn (which it owns from now on),
// with its receive, send and keep-alive tasks on ex. Fails with
// "mux: client: %w" only for invalid settings.
base::Result<Session> Client(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                             const Settings& settings = Settings{});
// The same in the server role: it opens even-numbered streams. Errors are
// "mux: server: %w".
base::Result<Session> Server(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                             const Settings& settings = Settings{});

}  // namespace mux
