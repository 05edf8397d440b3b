// The session's life cycle, its streams, the receive task and keep-alive.
#include "mux/core.h"

#include <algorithm>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/as_value.h"
#include "base/context.h"
#include "mux/send_queue.h"

namespace mux {

Core::Core(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn, const Settings& s, bool clientRole)
    : ex_(ex),
      conn_(std::move(conn)),
      settings_(s),
      client_(clientRole),
      sender_(ex, *conn_, s.connectionWriteTimeout),
      reader_(*conn_),
      nextID_(clientRole ? 1 : 2),
      budget_(s.windowBudget) {}

Core::~Core() = default;

// ---------------------------------------------------------------------------
// Life cycle

void Core::Start() {
  auto spawn = [this](asio::awaitable<void> task) {
    ++tasks_;
    asio::co_spawn(ex_, std::move(task), [self = shared_from_this()](std::exception_ptr ep) {
      if (ep) {
        self->shutdown(base::ErrorFromException(ep));
      }
      if (--self->tasks_ == 0 && self->shutdown_) {
        self->doneWaiters_.NotifyAll();
      }
    });
  };
  spawn(recvLoop());
  spawn(sendLoop());
  if (settings_.enableKeepAlive) {
    spawn(keepAliveLoop());
  }
  if (settings_.autoWindow) {
    spawn(probeLoop());
  }
}

void Core::shutdown(base::Error cause) {
  if (shutdown_) {
    return;
  }
  shutdown_ = true;
  if (!cause_) {
    cause_ = cause ? cause : ErrSessionShutdown;
  }
  base::Ignore(conn_->Close());
  sender_.Stop();

  acceptWaiters_.NotifyAll();
  openWaiters_.NotifyAll();
  keepAlive_.waiters.NotifyAll();
  probe_.waiters.NotifyAll();

  // Every stream is forced closed: readers drain what arrived, then EOF
  // where the peer had finished sending, else an error: the data was cut.
  auto streams = std::move(streams_);
  streams_.clear();
  acceptQueue_.clear();
  unacked_ = 0;
  // The cause is named but not wrapped: an EOF of the connection must not
  // pass for the end of a stream's data.
  const base::Error cut =
      base::Is(cause_, ErrSessionShutdown)
          ? ErrSessionShutdown
          : base::Wrapping(fmt::format("{}: {}", ErrSessionShutdown.Text(), cause_.Text()), {ErrSessionShutdown});
  for (auto& [id, s] : streams) {
    s->ForceClose(cut);
  }
  if (tasks_ == 0) {
    doneWaiters_.NotifyAll();
  }
}

asio::awaitable<void> Core::Wait() {
  auto self = shared_from_this();
  while (!(shutdown_ && tasks_ == 0)) {
    const bool ok = co_await WaitOn(doneWaiters_, base::kNoDeadline);
    if (!ok) {
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------
// Streams

StreamPtr Core::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::uint32_t Core::nextStreamID() {
  // The peer may already use an identifier of our parity; skip those.
  while (nextID_ < kStreamIDLimit) {
    const auto id = static_cast<std::uint32_t>(nextID_);
    nextID_ += 2;
    if (!streams_.contains(id)) {
      return id;
    }
  }
  return 0;
}

WindowStats Core::Windows() const {
  WindowStats w;
  if (!settings_.autoWindow) {
    return w;
  }
  w.autoWindow = true;
  w.growth = budget_.Used();
  for (const auto& [id, s] : streams_) {
    w.largest = std::max(w.largest, s->ReceiveWindow());
  }
  if (path_.Known()) {
    w.rtt = path_.Smoothed();
    w.minRTT = path_.Min();
  }
  return w;
}

void Core::OpenSlotFreed() {
  --unacked_;
  openWaiters_.NotifyAll();
}

void Core::Erase(const Stream& s) {
  auto it = streams_.find(s.ID());
  if (it != streams_.end() && it->second.get() == &s) {
    streams_.erase(it);  // the caller holds a reference
  }
}

asio::awaitable<base::Error> Core::sendOpening(Stream& s) {
  auto err = co_await sender_.Send(s.Opening(*this));
  if (err) {
    s.OpeningFailed(*this);
  }
  co_return err;
}

asio::awaitable<base::Result<StreamPtr>> Core::Open() {
  auto self = shared_from_this();
  for (;;) {
    if (shutdown_) {
      co_return std::unexpected(ErrSessionShutdown);
    }
    if (remoteGoAway_) {
      co_return std::unexpected(ErrRemoteGoAway);
    }
    if (unacked_ < settings_.acceptBacklog) {
      break;
    }
    const bool ok = co_await WaitOn(openWaiters_, base::kNoDeadline);
    if (!ok) {
      co_return std::unexpected(base::ErrCanceled);
    }
  }
  const auto id = nextStreamID();
  if (id == 0) {
    co_return std::unexpected(ErrStreamsExhausted);
  }
  auto s = std::make_shared<Stream>(self, id, StreamState::Init);
  streams_.emplace(id, s);
  s->AwaitAck(*this);
  if (auto err = co_await sendOpening(*s)) {
    co_return std::unexpected(err);
  }
  co_return MakeHandle(std::move(s));
}

asio::awaitable<base::Result<StreamPtr>> Core::Accept() {
  auto self = shared_from_this();
  StreamPtr s;
  for (;;) {
    if (!acceptQueue_.empty()) {
      s = std::move(acceptQueue_.front());
      acceptQueue_.pop_front();
      break;
    }
    if (shutdown_) {
      co_return std::unexpected(cause_);
    }
    const bool ok = co_await WaitOn(acceptWaiters_, base::kNoDeadline);
    if (!ok) {
      co_return std::unexpected(base::ErrCanceled);
    }
  }
  if (s->State() != StreamState::Reset) {
    if (auto err = co_await sendOpening(*s)) {
      co_return std::unexpected(err);
    }
  }
  co_return MakeHandle(std::move(s));
}

// ---------------------------------------------------------------------------
// Sending

asio::awaitable<void> Core::sendLoop() {
  auto self = shared_from_this();
  auto err = co_await sender_.Run();
  if (err) {
    shutdown(err);
  }
}

// ---------------------------------------------------------------------------
// Receiving

asio::awaitable<void> Core::recvLoop() {
  auto self = shared_from_this();
  auto err = co_await recvFrames();
  shutdown(err);
}

asio::awaitable<base::Error> Core::recvFrames() {
  for (;;) {
    auto next = co_await reader_.Next();
    if (!next) {
      co_return next.error();
    }
    const Header h = *next;
    if (h.version != kProtocolVersion) {
      co_return ErrInvalidVersion;
    }
    if (h.type > kMaxFrameType) {
      co_return ErrInvalidMsgType;
    }
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::Data:
      case FrameType::WindowUpdate: {
        auto ferr = co_await handleStreamFrame(h);
        if (ferr) {
          co_return ferr;
        }
        break;
      }
      case FrameType::Ping: handlePing(h); break;
      case FrameType::GoAway:
        if (auto gerr = handleGoAway(h)) {
          co_return gerr;
        }
        break;
    }
    if (shutdown_) {
      co_return base::Error{};
    }
  }
}

asio::awaitable<base::Error> Core::protocolError(base::Error cause) {
  // Record the cause first: the GO_AWAY below may take a while, and a Close
  // meanwhile must not hide why the session ends.
  if (!cause_) {
    cause_ = cause;
  }
  goAwaySent_ = true;
  SendWaiter w(ex_, sender_.Queue());
  sender_.Push(MakeHeader(FrameType::GoAway, 0, 0, kGoAwayProtocolError), {}, &w);
  // The session ends with `cause` whether or not the GO_AWAY got out.
  base::Ignore(co_await sender_.WaitSent(w, base::Clock::now() + settings_.connectionWriteTimeout, base::kNoDeadline));
  co_return cause;
}

asio::awaitable<base::Error> Core::handleStreamFrame(Header h) {
  const bool isData = h.type == static_cast<std::uint8_t>(FrameType::Data);
  const std::uint32_t bodyLen = isData ? h.length : 0;
  auto s = find(h.streamID);

  if ((h.flags & kFlagSYN) != 0) {
    if (s) {
      auto err = co_await protocolError(ErrDuplicateStream);
      co_return err;
    }
    if (goAwaySent_ || acceptQueue_.size() >= settings_.acceptBacklog) {
      if (sender_.PeerTriggered() < kMaxPeerTriggered) {
        sender_.Push(ResetHeader(h.streamID), {}, nullptr, true);
      }
      auto err = co_await reader_.Discard(bodyLen);
      co_return err;
    }
    s = std::make_shared<Stream>(shared_from_this(), h.streamID, StreamState::SynReceived);
    streams_.emplace(h.streamID, s);
    acceptQueue_.push_back(s);
    acceptWaiters_.NotifyAll();
  }
  if (!s) {
    // Not an error: the stream may have been forgotten or refused.
    auto err = co_await reader_.Discard(bodyLen);
    co_return err;
  }

  if ((h.flags & kFlagACK) != 0) {
    s->OnAck(*this);
  }
  if ((h.flags & kFlagFIN) != 0) {
    if (auto ferr = s->OnFin(*this)) {
      auto err = co_await protocolError(ferr);
      co_return err;
    }
  }
  if ((h.flags & kFlagRST) != 0) {
    s->OnReset(*this);
  }

  if (!isData) {
    s->OnWindowUpdate(*this, h.length);
    co_return base::Error{};
  }
  if (!s->TakeData(*this, h.length)) {
    auto err = co_await protocolError(ErrRecvWindowExceeded);
    co_return err;
  }
  if (h.length == 0) {
    co_return base::Error{};
  }
  if (s->Discarding()) {
    auto err = co_await reader_.Discard(h.length);
    co_return err;
  }
  auto err = co_await reader_.ReadBody(*s, h.length, pool_);
  co_return err;
}

void Core::handlePing(Header h) {
  if ((h.flags & kFlagSYN) != 0) {
    // Answered without waiting, so the receive task never blocks on sending.
    if (sender_.PeerTriggered() < kMaxPeerTriggered) {
      sender_.Push(MakeHeader(FrameType::Ping, kFlagACK, 0, h.length), {}, nullptr, true);
    }
    return;
  }
  for (OurPing* p : {&keepAlive_, &probe_}) {
    if (p->waiting && h.length == p->value) {
      p->answered = true;
      p->answeredAt = base::Clock::now();
      p->waiters.NotifyAll();
    }
  }
}

base::Error Core::handleGoAway(Header h) {
  switch (h.length) {
    case kGoAwayNormal:
      remoteGoAway_ = true;
      openWaiters_.NotifyAll();
      return {};
    case kGoAwayProtocolError: return ErrRemoteProtocolError;
    case kGoAwayInternalError: return ErrRemoteInternalError;
    default:
      return base::Wrapping(fmt::format("{} (code {})", ErrUnexpectedGoAway.Text(), h.length), {ErrUnexpectedGoAway});
  }
}

// ---------------------------------------------------------------------------
// Keep-alive

asio::awaitable<void> Core::keepAliveLoop() {
  auto self = shared_from_this();
  while (!shutdown_) {
    const auto next = base::Clock::now() + settings_.keepAliveInterval;
    while (!shutdown_ && base::Clock::now() < next) {
      const bool ok = co_await WaitOn(keepAlive_.waiters, next);
      if (!ok) {
        co_return;
      }
    }
    if (shutdown_) {
      break;
    }
    const PingEnd end = co_await ping(keepAlive_);
    if (end == PingEnd::Stopped) {
      co_return;
    }
    if (end == PingEnd::Unanswered) {
      shutdown(ErrKeepAliveTimeout);
      break;
    }
    if (settings_.keepAliveAnswered) {
      // The answer can beat the send's own completion to this coroutine.
      settings_.keepAliveAnswered(std::max(keepAlive_.answeredAt - keepAlive_.sentAt, base::Duration::zero()));
    }
  }
}

asio::awaitable<Core::PingEnd> Core::ping(OurPing& p) {
  p.value = nextPing_++;
  p.waiting = true;
  p.answered = false;
  auto err = co_await sender_.Send(MakeHeader(FrameType::Ping, kFlagSYN, 0, p.value));
  // The answer must come within the write timeout of the ping going out
  // (not of its being queued, which may have taken a while on a busy link).
  p.sentAt = base::Clock::now();
  const auto limit = p.sentAt + settings_.connectionWriteTimeout;
  bool stopped = false;
  while (!err && !p.answered && !shutdown_ && base::Clock::now() < limit) {
    if (!co_await WaitOn(p.waiters, limit)) {
      stopped = true;
      break;
    }
  }
  p.waiting = false;
  if (stopped || shutdown_) {
    co_return PingEnd::Stopped;
  }
  co_return !err && p.answered ? PingEnd::Answered : PingEnd::Unanswered;
}

// ---------------------------------------------------------------------------
// Round trip probes

asio::awaitable<void> Core::probeLoop() {
  auto self = shared_from_this();
  // A few samples right away, while the path is still empty: they give the
  // round trip without queues.
  constexpr int kFirstSamples = 3;
  constexpr auto kMinInterval = std::chrono::milliseconds(10);
  while (!shutdown_) {
    if (path_.Samples() >= kFirstSamples && !active_) {
      probeIdle_ = true;
      const bool ok = co_await WaitOn(probe_.waiters, base::kNoDeadline);
      probeIdle_ = false;
      if (!ok) {
        co_return;
      }
      continue;
    }
    active_ = false;
    // Measured from the queueing: our own queue is part of what a stream's
    // bytes wait for.
    const auto queuedAt = base::Clock::now();
    path_.Outstanding(queuedAt);
    const PingEnd end = co_await ping(probe_);
    path_.Outstanding(std::nullopt);
    if (end == PingEnd::Stopped) {
      co_return;
    }
    // Unanswered within the write time-out: the keep-alive decides about the
    // session; the probes just go on without a sample.
    if (end == PingEnd::Answered) {
      path_.Sample(queuedAt, probe_.answeredAt);
      path_.MaybeDrain(probe_.answeredAt);
    }
    // A few probes per round trip while busy, so that a queue shows soon.
    const auto pause = std::max<base::Duration>(kMinInterval, path_.Smoothed() / 4);
    asio::steady_timer t(ex_, pause);
    co_await t.async_wait(base::kAsValue);
  }
}

}  // namespace mux
