// One multiplexed stream: reading from its receive buffer, writing DATA
// frames within the send window, half-close, resets, deadlines, and the
// state changes the peer's frames and the session's end make.
#include "mux/stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/scope_guard.h"
#include "mux/core.h"
#include "mux/errors.h"
#include "mux/send_queue.h"
#include "mux/sender.h"

namespace mux {

namespace {

bool passed(base::Deadline d) { return d != base::kNoDeadline && base::Clock::now() >= d; }

base::Deadline earlier(base::Deadline a, base::Deadline b) {
  if (a == base::kNoDeadline) {
    return b;
  }
  if (b == base::kNoDeadline) {
    return a;
  }
  return std::min(a, b);
}

// What the application holds: dropping the last copy abandons the stream.
struct Handle {
  explicit Handle(StreamPtr st) : s(std::move(st)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { s->Abandon(); }
  StreamPtr s;
};

}  // namespace

StreamPtr MakeHandle(StreamPtr s) {
  auto h = std::make_shared<Handle>(std::move(s));
  Stream* p = h->s.get();
  return StreamPtr(std::move(h), p);
}

Stream::Stream(const std::shared_ptr<Core>& core, std::uint32_t id, StreamState state)
    : core_(core),
      id_(id),
      state_(state),
      ackDue_(state == StreamState::SynReceived),
      recvWindow_(kInitialWindow),
      sendWindow_(kInitialWindow),
      window_(core->settings().streamWindow) {
  if (core->settings().autoWindow) {
    tuners_ = std::make_unique<Tuners>(kInitialWindow, core->settings().streamWindowMax, &core->budget());
  }
}

Stream::~Stream() {
  auto core = core_.lock();
  buf_.Clear(core ? &core->pool() : nullptr);
}

// ---------------------------------------------------------------------------
// Flags, windows and the stream's place in the session

std::uint16_t Stream::takeFlags() {
  std::uint16_t flags = 0;
  if (state_ == StreamState::Init) {
    flags |= kFlagSYN;
    state_ = StreamState::SynSent;
  }
  if (ackDue_) {
    flags |= kFlagACK;
    ackDue_ = false;
    if (state_ == StreamState::SynReceived) {
      state_ = StreamState::Established;
    }
  }
  return flags;
}

std::uint32_t Stream::grantWindow(const Core& core) const {
  return tuners_ ? tuners_->recv.Effective(core.path(), base::Clock::now()) : window_;
}

std::uint32_t Stream::windowDelta(const Core& core, std::uint16_t dueFlags) const {
  const std::int64_t max = grantWindow(core);
  // Lent bytes count as read: like bytes a reader has copied out, they are
  // the reader's until it gives them back.
  const std::int64_t delta = max - static_cast<std::int64_t>(buf_.Unlent()) - incoming_ - recvWindow_;
  // Credit goes back in steps of half the initial window, or a sixteenth of a
  // larger one: the sender then keeps most of a large window in flight
  // (with half-window steps only three quarters of it on average, which on
  // a long link is a quarter of the throughput lost).
  const std::int64_t step = std::max<std::int64_t>(kInitialWindow / 2, max / 16);
  if (delta < step && (dueFlags & (kFlagSYN | kFlagACK)) == 0) {
    return 0;
  }
  return delta < 0 ? 0 : static_cast<std::uint32_t>(delta);
}

void Stream::creditRead(Core& core) {
  if (core.IsShutdown() || state_ == StreamState::Closed) {
    return;
  }
  const auto flags = takeFlags();
  if (tuners_ && readerKeepsUp()) {
    tuners_->readerCaughtUp = true;
  }
  const auto delta = windowDelta(core, flags);
  if (delta > 0 || flags != 0) {
    recvWindow_ += delta;
    core.sender().Push(MakeHeader(FrameType::WindowUpdate, flags, id_, delta), {}, nullptr);
  }
}

Header Stream::Opening(const Core& core) {
  const auto flags = takeFlags();
  const auto delta = windowDelta(core, flags);
  recvWindow_ += delta;
  return MakeHeader(FrameType::WindowUpdate, flags, id_, delta);
}

// Calls expired once timeout has passed (never for a timeout that is not
// positive), unless the timer is stopped first or the stream or its session
// is gone by then.
template <class F>
void Stream::startTimer(std::unique_ptr<asio::steady_timer>& timer, Core& core, base::Duration timeout, F expired) {
  if (timeout <= base::Duration::zero()) {
    return;
  }
  timer = std::make_unique<asio::steady_timer>(core.executor(), timeout);
  timer->async_wait([st = weak_from_this(), c = core.weak_from_this(), expired](const std::error_code& ec) {
    if (ec) {
      return;
    }
    auto stream = st.lock();
    auto core = c.lock();
    if (stream && core && !core->IsShutdown()) {
      expired(*stream, *core);
    }
  });
}

void Stream::stopTimers() {
  if (openTimer_) {
    openTimer_->cancel();
  }
  if (closeTimer_) {
    closeTimer_->cancel();
  }
}

void Stream::AwaitAck(Core& core) {
  awaitingAck_ = true;
  core.OpenSlotTaken();
  // Unacknowledged for that long: the peer is not serving the session.
  startTimer(openTimer_, core, core.settings().streamOpenTimeout, [](Stream& stream, Core& core) {
    if (stream.awaitingAck_) {
      core.Close();
    }
  });
}

void Stream::OpeningFailed(Core& core) {
  if (state_ == StreamState::Closed || state_ == StreamState::Reset) {
    return;
  }
  state_ = StreamState::Closed;
  reset(core);
}

void Stream::forget(Core& core) {
  if (tuners_) {
    tuners_->recv.Release();
  }
  if (awaitingAck_) {
    awaitingAck_ = false;
    core.OpenSlotFreed();
  }
  stopTimers();
  core.Erase(*this);
}

void Stream::reset(Core& core) {
  forget(core);
  core.sender().Push(ResetHeader(id_), {}, nullptr);
}

void Stream::startCloseTimer(Core& core) {
  // The peer's FIN is overdue: give up on it with a reset.
  startTimer(closeTimer_, core, core.settings().streamCloseTimeout, [](Stream& stream, Core& core) {
    if (stream.state_ != StreamState::LocalClose) {
      return;
    }
    stream.state_ = StreamState::Closed;
    stream.reset(core);
    stream.wakeAll();
  });
}

void Stream::wakeAll() {
  readers_.NotifyAll();
  writers_.NotifyAll();
}

// ---------------------------------------------------------------------------
// The peer's frames

void Stream::OnAck(Core& core) {
  if (state_ == StreamState::SynSent) {
    state_ = StreamState::Established;
  }
  if (awaitingAck_) {
    awaitingAck_ = false;
    core.OpenSlotFreed();
    if (openTimer_) {
      openTimer_->cancel();
    }
  }
}

base::Error Stream::OnFin(Core& core) {
  switch (state_) {
    case StreamState::Init:
    case StreamState::SynSent:
    case StreamState::SynReceived:
    case StreamState::Established:
      state_ = StreamState::RemoteClose;
      if (tuners_) {
        tuners_->recv.Release();  // nothing more will arrive
      }
      wakeAll();
      return {};
    case StreamState::LocalClose:
      state_ = StreamState::Closed;
      forget(core);
      wakeAll();
      return {};
    default: return ErrUnexpectedFlag;
  }
}

void Stream::OnReset(Core& core) {
  state_ = StreamState::Reset;
  forget(core);
  wakeAll();
}

void Stream::OnWindowUpdate(Core& core, std::uint32_t increment) {
  const std::uint64_t w = std::uint64_t{sendWindow_} + increment;
  sendWindow_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
  if (tuners_ && increment > 0) {
    tuners_->send.Delivered(increment);
    tuners_->send.Tick(base::Clock::now(), core.path());
  }
  writers_.NotifyAll();
}

bool Stream::TakeData(Core& core, std::uint32_t n) {
  if (n > recvWindow_) {
    return false;
  }
  recvWindow_ -= n;
  if (tuners_ && n > 0) {
    core.NoteActivity();
    tuners_->recv.Delivered(n);
    // A reader that never caught up with what arrived in the round holds
    // the flow back itself: no growth then.
    const bool caughtUp = tuners_->readerCaughtUp || readerKeepsUp();
    if (tuners_->recv.Tick(base::Clock::now(), core.path(), caughtUp)) {
      creditRead(core);  // a grown window goes to the peer at once
    }
    if (tuners_->recv.RoundJustEnded()) {
      tuners_->readerCaughtUp = false;
    }
  }
  return true;
}

std::uint32_t Stream::sendAllowance(Core& core, std::size_t left, base::Deadline& resumeAt) {
  resumeAt = base::kNoDeadline;
  const auto& path = core.path();
  if (!tuners_ || sendWindow_ == 0 || !path.Known()) {
    return sendWindow_;
  }
  auto& t = *tuners_;
  const auto now = base::Clock::now();
  // The pace: the window's worth per the round trip it is meant for. A
  // queue that builds does not slow it down further, and a pause saves up
  // no more than an eighth of the window to send at once.
  const double limit = t.send.Effective(path, now);
  const double rate = limit / std::chrono::duration<double>(path.Target()).count();
  const double burst = limit / 8;
  if (t.paceAt != base::Clock::time_point{}) {
    t.tokens =
        std::min(burst + kMaxDataPayload, t.tokens + rate * std::chrono::duration<double>(now - t.paceAt).count());
  } else {
    t.tokens = burst;
  }
  t.paceAt = now;
  // Worth a frame: what is left of the write, up to an eighth of the window;
  // and no frame larger than that, so that on a slow link one frame does not
  // stand in front of everything else for long.
  const double need = std::min<double>({double(left), burst, double(sendWindow_)});
  if (t.tokens >= need) {
    return static_cast<std::uint32_t>(std::min<double>({t.tokens, std::max(burst, need), double(sendWindow_)}));
  }
  // Our own pace holds the flow back: resume once enough has come.
  t.send.Limited();
  const double wait = (need - t.tokens) / rate;
  resumeAt = now + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(wait));
  return 0;
}

void Stream::BodyArrived(std::span<const std::byte> bytes, BlockPool& pool) {
  if (!abandoned_) {
    buf_.Append(bytes, &pool);
  }
  incoming_ -= static_cast<std::uint32_t>(bytes.size());
  readers_.NotifyAll();
}

std::span<std::byte> Stream::BodyRoom(std::size_t want, BlockPool& pool) {
  auto room = buf_.Reserve(want, &pool);
  buf_.SetFilling(true);
  return room;
}

void Stream::BodyFilled(std::size_t n, BlockPool& pool) {
  buf_.SetFilling(false);
  buf_.Commit(n);
  incoming_ -= static_cast<std::uint32_t>(n);
  if (abandoned_) {
    buf_.Clear(&pool);
  }
  readers_.NotifyAll();
}

void Stream::BodyCut() {
  buf_.SetFilling(false);
  incoming_ = 0;
}

void Stream::ForceClose(const base::Error& cut) {
  if (tuners_) {
    tuners_->recv.Release();
  }
  if (state_ != StreamState::RemoteClose) {
    cutShort_ = cut;
  }
  state_ = StreamState::Closed;
  awaitingAck_ = false;
  stopTimers();
  wakeAll();
}

void Stream::Abandon() {
  base::Ignore(Close());
  abandoned_ = true;
  auto core = core_.lock();
  buf_.Clear(core ? &core->pool() : nullptr);
}

// ---------------------------------------------------------------------------
// The application's side

bool Stream::readEnded() const {
  return state_ == StreamState::RemoteClose || state_ == StreamState::Closed || state_ == StreamState::Reset;
}

base::Error Stream::writeError() const {
  switch (state_) {
    case StreamState::LocalClose:
    case StreamState::Closed: return ErrStreamClosed;
    case StreamState::Reset: return aborted_ ? base::ErrClosed : ErrConnectionReset;
    default: return {};
  }
}

asio::awaitable<base::Result<std::size_t>> Stream::ReadSome(std::span<std::byte> out) {
  for (;;) {
    if (state_ == StreamState::Reset) {
      co_return std::unexpected(aborted_ ? base::ErrClosed : ErrConnectionReset);
    }
    if (!buf_.Empty() && !out.empty()) {
      auto core = core_.lock();
      const auto n = buf_.Read(out, core ? &core->pool() : nullptr);
      if (core) {
        creditRead(*core);
      }
      co_return n;
    }
    if (out.empty()) {
      co_return 0;
    }
    if (cutShort_) {
      co_return std::unexpected(cutShort_);
    }
    if (state_ == StreamState::RemoteClose || state_ == StreamState::Closed) {
      co_return std::unexpected(base::ErrEOF);
    }
    if (passed(readDeadline_)) {
      co_return std::unexpected(ErrTimeout);
    }
    const bool ok = co_await WaitOn(readers_, readDeadline_);
    if (!ok) {
      co_return std::unexpected(base::ErrCanceled);
    }
  }
}

std::span<const std::byte> Stream::PeekBuffered() {
  if (state_ == StreamState::Reset) {
    return {};
  }
  const auto held = buf_.Lend();
  if (auto core = core_.lock(); core && !held.empty()) {
    creditRead(*core);
  }
  return held;
}

void Stream::Consume(std::size_t n) {
  // The window for these bytes went back when they were lent.
  auto core = core_.lock();
  buf_.GiveBack(n, core ? &core->pool() : nullptr);
}

asio::awaitable<void> Stream::WaitReadable() {
  while (buf_.Empty() && !readEnded() && !passed(readDeadline_)) {
    const bool ok = co_await WaitOn(readers_, readDeadline_);
    if (!ok) {
      co_return;
    }
  }
}

asio::awaitable<base::Error> Stream::Write(std::span<const std::byte> data) {
  auto core = core_.lock();
  // One writer at a time, so the frames of two writes never interleave.
  while (writing_) {
    if (auto err = writeError()) {
      co_return err;
    }
    if (passed(writeDeadline_)) {
      co_return ErrTimeout;
    }
    const bool ok = co_await WaitOn(writers_, writeDeadline_);
    if (!ok) {
      co_return base::ErrCanceled;
    }
  }
  if (auto err = writeError()) {
    co_return err;
  }
  if (!core || core->IsShutdown()) {
    co_return ErrStreamClosed;
  }
  writing_ = true;
  const base::ScopeGuard release([this] {
    writing_ = false;
    writers_.NotifyAll();
  });

  Sender& sender = core->sender();
  // Queueing and writing one frame share one write time-out, started once
  // the window allows the frame.
  base::Deadline limit = base::kNoDeadline;
  while (!data.empty()) {
    if (auto err = writeError()) {
      co_return err;
    }
    if (core->IsShutdown()) {
      co_return ErrStreamClosed;
    }
    base::Deadline resumeAt = base::kNoDeadline;
    const auto allowed = sendAllowance(*core, data.size(), resumeAt);
    if (allowed == 0) {
      limit = base::kNoDeadline;
      if (passed(writeDeadline_)) {
        co_return ErrTimeout;
      }
      const bool ok = co_await WaitOn(writers_, earlier(writeDeadline_, resumeAt));
      if (!ok) {
        co_return base::ErrCanceled;
      }
      continue;
    }
    if (limit == base::kNoDeadline) {
      limit = base::Clock::now() + core->settings().connectionWriteTimeout;
    }
    if (!sender.HasRoom()) {
      if (base::Clock::now() >= limit) {
        co_return ErrConnectionWriteTimeout;
      }
      if (passed(writeDeadline_)) {
        co_return ErrTimeout;
      }
      const bool ok = co_await WaitOn(sender.RoomWaiters(), writers_, earlier(limit, writeDeadline_));
      if (!ok) {
        co_return base::ErrCanceled;
      }
      continue;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>({data.size(), allowed, kMaxDataPayload}));
    sendWindow_ -= n;
    if (tuners_) {
      tuners_->tokens -= n;
      core->NoteActivity();
    }
    SendWaiter w(core->executor(), sender.Queue());
    sender.Push(MakeHeader(FrameType::Data, takeFlags(), id_, n), data.first(n), &w);
    auto err = co_await sender.WaitSent(w, limit, writeDeadline_);
    if (err) {
      co_return err;
    }
    data = data.subspan(n);
    limit = base::kNoDeadline;
  }
  co_return base::Error{};
}

base::Error Stream::Close() {
  switch (state_) {
    case StreamState::LocalClose:
    case StreamState::Closed:
    case StreamState::Reset: return {};
    default: break;
  }
  auto core = core_.lock();
  const auto flags = static_cast<std::uint16_t>(takeFlags() | kFlagFIN);
  const bool bothClosed = state_ == StreamState::RemoteClose;
  state_ = bothClosed ? StreamState::Closed : StreamState::LocalClose;
  if (core && !core->IsShutdown()) {
    core->sender().Push(MakeHeader(FrameType::WindowUpdate, flags, id_, 0), {}, nullptr);
    if (bothClosed) {
      forget(*core);
    } else {
      startCloseTimer(*core);
    }
  }
  wakeAll();
  return {};
}

base::Error Stream::Abort() {
  switch (state_) {
    case StreamState::Closed:
    case StreamState::Reset: return {};
    default: break;
  }
  state_ = StreamState::Reset;
  aborted_ = true;
  auto core = core_.lock();
  if (core) {
    reset(*core);
  }
  buf_.Clear(core ? &core->pool() : nullptr);
  wakeAll();
  return {};
}

base::Error Stream::SetReadDeadline(base::Deadline d) {
  readDeadline_ = d;
  readers_.NotifyAll();
  return {};
}

base::Error Stream::SetWriteDeadline(base::Deadline d) {
  writeDeadline_ = d;
  writers_.NotifyAll();
  return {};
}

}  // namespace mux
