// One multiplexed byte stream and its whole state machine: what the
// application does with it (read, write, close, abort, deadlines), what the
// peer's frames do to it (ACK, FIN, RST, window updates, DATA), and what
// the session does when it ends (a forced close).
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "base/time.h"
#include "mux/buffer.h"
#include "mux/frame.h"
#include "mux/wait.h"
#include "mux/window_tuner.h"

namespace mux {

class Core;

// Largest DATA payload we put in one frame, whatever window the peer grants.
inline constexpr std::uint32_t kMaxDataPayload = kInitialWindow;

enum class StreamState : std::uint8_t {
  Init,         // created by Open, nothing sent yet
  SynSent,      // our SYN is out, no ACK yet
  SynReceived,  // the peer's SYN arrived
  Established,
  LocalClose,   // we sent FIN
  RemoteClose,  // the peer sent FIN
  Closed,       // both sent FIN, or forced; forgotten by the session
  Reset,        // RST received or sent; forgotten by the session
};

// Close ends only our sending direction: reads go on until the peer closes
// its side (then ErrEOF). After the session has shut down, reads return what
// was received and then ErrEOF only when the peer had closed its side
// before; otherwise the data was cut short and they fail with
// ErrSessionShutdown (wrapping the session's cause). Writes then fail with
// ErrStreamClosed (ErrSessionShutdown for one already waiting on the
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
  // A stream of core's: Init for one we open, SynReceived for the peer's
  // (its ACK is then due).
  Stream(const std::shared_ptr<Core>& core, std::uint32_t id, StreamState state);
  ~Stream() override;

  std::uint32_t ID() const { return id_; }
  StreamState State() const { return state_; }
  // The receive window the stream grants now (its target, not what is left of it).
  std::uint32_t ReceiveWindow() const { return tuners_ ? tuners_->recv.Window() : window_; }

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

  // --- for the session (mux-internal) ---

  // The frame that opens the stream (our SYN, or the ACK of the peer's),
  // with the window it grants. Holds one of the session's unacknowledged
  // slots from Open's on, with the open timer running.
  Header Opening(const Core& core);
  void AwaitAck(Core& core);
  // The opening frame could not be sent: the stream ends and a RST makes
  // sure the peer drops it should the frame go out after all.
  void OpeningFailed(Core& core);

  // The peer's flags and window updates. OnFin fails (ErrUnexpectedFlag)
  // when the stream has already seen the peer's end.
  void OnAck(Core& core);
  base::Error OnFin(Core& core);
  void OnReset(Core& core);
  void OnWindowUpdate(Core& core, std::uint32_t increment);
  // A DATA frame of n bytes arrives: false when it exceeds the window.
  bool TakeData(Core& core, std::uint32_t n);
  // Whether DATA for the stream is dropped on arrival (reset or abandoned).
  bool Discarding() const { return state_ == StreamState::Reset || abandoned_; }

  // The receive task delivers a DATA body of n bytes: in pieces copied in
  // (BodyArrived), or read into BodyRoom and then BodyFilled; BodyCut when
  // the connection fails before the whole body arrived.
  void BodyExpected(std::uint32_t n) { incoming_ = n; }
  void BodyArrived(std::span<const std::byte> bytes, BlockPool& pool);
  std::span<std::byte> BodyRoom(std::size_t want, BlockPool& pool);
  void BodyFilled(std::size_t n, BlockPool& pool);
  void BodyCut();

  // The session has shut down: the stream is closed, its reads end as the
  // data had (cut is the error when the peer's end had not arrived).
  void ForceClose(const base::Error& cut);
  // The application dropped its last handle.
  void Abandon();

 private:
  // Flags due on the next outgoing frame (SYN or ACK), and the state change
  // that sending them makes.
  std::uint16_t takeFlags();
  base::Error writeError() const;
  // No more bytes will arrive (they may still be buffered).
  bool readEnded() const;
  // The receive window granted now.
  std::uint32_t grantWindow(const Core& core) const;
  // The window rule: the increment to announce now, or 0 for none.
  std::uint32_t windowDelta(const Core& core, std::uint16_t dueFlags) const;
  // How much a write of `left` more bytes may send now: the peer's credit,
  // and in auto mode no more than our own window lets into the path (noting
  // when that binds, and when it will let enough through: resumeAt).
  std::uint32_t sendAllowance(Core& core, std::size_t left, base::Deadline& resumeAt);
  // After bytes left the receive buffer: grants the peer the window they
  // free (and sends a due ACK).
  void creditRead(Core& core);
  // Forgets the stream in the session and sends RST.
  void reset(Core& core);
  // Removes the stream from the session's table, gives back its
  // unacknowledged slot and stops its timers.
  void forget(Core& core);
  void startCloseTimer(Core& core);
  void wakeAll();

  std::weak_ptr<Core> core_;
  std::uint32_t id_;
  StreamState state_;
  bool ackDue_ = false;       // accepted stream whose ACK is not out yet
  bool awaitingAck_ = false;  // holds one of the session's unacknowledged slots
  bool abandoned_ = false;
  bool aborted_ = false;  // reset by us
  bool writing_ = false;
  base::Error cutShort_;  // the session ended before the peer's FIN: why
  std::uint32_t recvWindow_ = 0;
  std::uint32_t incoming_ = 0;  // announced DATA payload not yet read off the connection
  std::uint32_t sendWindow_ = 0;
  std::uint32_t window_ = 0;  // the receive window we grant (fixed windows)
  // Auto mode: the receive window we grant and the bytes we let into the
  // path, each following the path. Our writes are paced at the send
  // window's worth per the round trip it is meant for, which holds what we
  // have in the path near the window while the round trip stays near it:
  // the peer's credit cannot tell what is in the path, as its window
  // changes too. tokens are the bytes the pace allows now (a token bucket).
  struct Tuners {
    Tuners(std::uint32_t initial, std::uint32_t cap, WindowBudget* budget)
        : recv(WindowTuner::Limit::Deliveries, initial, cap, budget),
          send(WindowTuner::Limit::Signalled, initial, cap) {}
    WindowTuner recv;
    WindowTuner send;
    double tokens = 0;
    base::Clock::time_point paceAt{};
    // The reader's buffer fell below a quarter of the window in this round.
    bool readerCaughtUp = false;
  };
  std::unique_ptr<Tuners> tuners_;
  RecvBuffer buf_;
  base::Deadline readDeadline_ = base::kNoDeadline;
  base::Deadline writeDeadline_ = base::kNoDeadline;
  WaitList readers_;
  WaitList writers_;
  std::unique_ptr<asio::steady_timer> openTimer_;
  std::unique_ptr<asio::steady_timer> closeTimer_;

  template <class F>
  void startTimer(std::unique_ptr<asio::steady_timer>& timer, Core& core, base::Duration timeout, F expired);
  void stopTimers();
  // Auto mode: the reader holds less than a quarter of the receive window.
  bool readerKeepsUp() const { return buf_.Unlent() < tuners_->recv.Window() / 4; }
};

using StreamPtr = std::shared_ptr<Stream>;

// Hands a stream to the application: when the last copy goes, the stream is abandoned.
StreamPtr MakeHandle(StreamPtr s);

}  // namespace mux
