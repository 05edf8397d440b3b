// The multiplexer session: the receive task that dispatches frames, the send
// task that writes the queue, keep-alive, and the Session handle.
#include "mux/session.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "mux/core.h"

namespace mux {

const base::Error ErrSessionClosed = base::New("mux: session closed");
const base::Error ErrSessionShutdown = base::New("session shutdown");
const base::Error ErrStreamsExhausted = base::New("streams exhausted");
const base::Error ErrRemoteGoAway = base::New("remote end is not accepting connections");
const base::Error ErrStreamClosed = base::New("stream closed");
const base::Error ErrConnectionReset = base::New("connection reset");
const base::Error ErrTimeout = base::NewTimeout("i/o deadline reached");
const base::Error ErrConnectionWriteTimeout = base::NewTimeout("connection write timeout");
const base::Error ErrKeepAliveTimeout = base::New("keepalive timeout");
const base::Error ErrInvalidVersion = base::New("invalid protocol version");
const base::Error ErrInvalidMsgType = base::New("invalid msg type");
const base::Error ErrRecvWindowExceeded = base::New("recv window exceeded");
const base::Error ErrUnexpectedFlag = base::New("unexpected flag");
const base::Error ErrDuplicateStream = base::New("duplicate stream initiated");
const base::Error ErrRemoteProtocolError = base::New("remote end reported a protocol error");
const base::Error ErrRemoteInternalError = base::New("remote end reported an internal error");
const base::Error ErrUnexpectedGoAway = base::New("unexpected GO_AWAY received");

namespace {

// A bound on one gathered write; a single larger frame still goes out whole.
constexpr std::size_t kGatherBytes = 256 * 1024;
// DATA bodies up to this size are read through the header buffer, together
// with whatever follows them; larger ones go straight into the stream.
constexpr std::uint32_t kSmallBody = 2048;

base::Error validate(const Settings& s) {
  if (s.acceptBacklog == 0) {
    return base::New("invalid settings: accept backlog must be positive");
  }
  if (s.enableKeepAlive && s.keepAliveInterval <= base::Duration::zero()) {
    return base::New("invalid settings: keep-alive interval must be positive");
  }
  if (s.connectionWriteTimeout <= base::Duration::zero()) {
    return base::New("invalid settings: connection write timeout must be positive");
  }
  if (s.maxStreamWindowSize < kInitialWindow) {
    return base::Errorf("invalid settings: max stream window must be at least {}", kInitialWindow);
  }
  return {};
}

base::Error mapError(const base::Error& err, std::string_view op) {
  if (base::Is(err, ErrSessionShutdown) || base::Is(err, base::ErrEOF)) {
    return base::Wrapping(fmt::format("{}: {}", ErrSessionClosed.Text(), err.Text()),
                          {ErrSessionClosed, err});
  }
  return base::Wrap(err, fmt::format("mux: {}", op));
}

}  // namespace

// ---------------------------------------------------------------------------
// Send waiters and the send queue

Core::Core(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn, const Settings& s,
           bool clientRole)
    : ex_(ex),
      conn_(std::move(conn)),
      settings_(s),
      client_(clientRole),
      nextID_(clientRole ? 1 : 2) {
  sendPieces_.reserve(2 * SendQueue::kMaxBatchFrames);
}

Core::~Core() = default;

void Core::push(Header h, std::span<const std::byte> body, SendWaiter* w, bool peerTriggered) {
  if (shutdown_) {
    if (w != nullptr) {
      w->done = true;
      w->err = ErrSessionShutdown;
    }
    return;
  }
  queue_.Push(h, body, w, peerTriggered);
  if (sendIdle_ != nullptr) {
    sendIdle_->cancel();
  }
}

void Core::detach(SendWaiter& w, bool copyBody) { queue_.Detach(w, copyBody); }

asio::awaitable<base::Error> Core::waitSent(SendWaiter& w, base::Deadline limit, base::Deadline user) {
  while (!w.done) {
    const auto now = base::Clock::now();
    if (now >= limit) {
      detach(w, true);
      co_return ErrConnectionWriteTimeout;
    }
    if (user != base::kNoDeadline && now >= user) {
      detach(w, true);
      co_return ErrTimeout;
    }
    const auto until = user == base::kNoDeadline ? limit : std::min(limit, user);
    const bool ok = co_await WaitTimer(w.timer, until);
    if (!ok) {
      detach(w, true);
      co_return base::ErrCanceled;
    }
  }
  co_return w.err;
}

asio::awaitable<base::Error> Core::send(Header h) {
  auto self = shared_from_this();
  const auto limit = deadlineIn(settings_.connectionWriteTimeout);
  while (!hasRoom(LaneOf(h))) {
    if (shutdown_) {
      co_return ErrSessionShutdown;
    }
    if (base::Clock::now() >= limit) {
      co_return ErrConnectionWriteTimeout;
    }
    const bool ok = co_await WaitOn(roomWaiters_, limit);
    if (!ok) {
      co_return base::ErrCanceled;
    }
  }
  SendWaiter w(ex_, queue_);
  push(h, {}, &w);
  auto err = co_await waitSent(w, limit, base::kNoDeadline);
  co_return err;
}

asio::awaitable<void> Core::sendLoop() {
  auto self = shared_from_this();
  asio::steady_timer idle(ex_);
  while (!shutdown_) {
    if (queue_.Empty()) {
      sendIdle_ = &idle;
      const bool ok = co_await WaitTimer(idle, base::kNoDeadline);
      sendIdle_ = nullptr;
      if (!ok) {
        break;
      }
      continue;
    }
    // Queued frames, control ahead of data, go out in one write straight
    // from their writers' memory, which the connection has read by the time
    // its write first waits (see send_queue.h for who owns what when).
    const auto taken = queue_.Take(sendPieces_, kGatherBytes);
    // One waiter per freed slot: waking them all would cost a wake-up per
    // waiting writer for every frame. A wake-up that goes unused is made good
    // by the next batch, and an empty queue wakes everyone.
    if (queue_.Empty()) {
      roomWaiters_.NotifyAll();
    } else {
      roomWaiters_.NotifyN(taken.control + taken.data);
    }
    base::Error err;
    if (!sendPieces_.empty()) {
      auto werr = co_await conn_->WriteV(sendPieces_);
      err = werr;
    }
    if (shutdown_) {
      break;  // every waiter has been told already
    }
    queue_.Finish(err);
    if (err) {
      shutdown(err);
      break;
    }
  }
}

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
  queue_.Fail(ErrSessionShutdown);
  if (sendIdle_ != nullptr) {
    sendIdle_->cancel();
  }

  acceptWaiters_.NotifyAll();
  openWaiters_.NotifyAll();
  roomWaiters_.NotifyAll();
  keepAliveWaiters_.NotifyAll();

  // Every stream is forced closed: readers drain what arrived, then EOF
  // where the peer had finished sending, else an error: the data was cut.
  auto streams = std::move(streams_);
  streams_.clear();
  acceptQueue_.clear();
  unacked_ = 0;
  // The cause is named but not wrapped: an EOF of the connection must not
  // pass for the end of a stream's data.
  const base::Error cut = base::Is(cause_, ErrSessionShutdown)
                              ? ErrSessionShutdown
                              : base::Wrapping(fmt::format("{}: {}", ErrSessionShutdown.Text(), cause_.Text()),
                                               {ErrSessionShutdown});
  for (auto& [id, s] : streams) {
    if (s->state_ != StreamState::RemoteClose) {
      s->cutShort_ = cut;
    }
    s->state_ = StreamState::Closed;
    s->awaitingAck_ = false;
    if (s->openTimer_) {
      s->openTimer_->cancel();
    }
    if (s->closeTimer_) {
      s->closeTimer_->cancel();
    }
    s->wakeAll();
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

std::shared_ptr<Stream> Core::find(std::uint32_t id) const {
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

void Core::forget(Stream& s) {
  if (s.awaitingAck_) {
    s.awaitingAck_ = false;
    --unacked_;
    openWaiters_.NotifyAll();
  }
  if (s.openTimer_) {
    s.openTimer_->cancel();
  }
  if (s.closeTimer_) {
    s.closeTimer_->cancel();
  }
  auto it = streams_.find(s.id_);
  if (it != streams_.end() && it->second.get() == &s) {
    streams_.erase(it);  // the caller holds a reference
  }
}

void Core::startOpenTimer(Stream& s) {
  if (settings_.streamOpenTimeout <= base::Duration::zero()) {
    return;
  }
  s.openTimer_ = std::make_unique<asio::steady_timer>(ex_, settings_.streamOpenTimeout);
  s.openTimer_->async_wait([st = s.weak_from_this(), core = weak_from_this()](const std::error_code& ec) {
    if (ec) {
      return;
    }
    auto stream = st.lock();
    auto c = core.lock();
    if (stream && c && stream->awaitingAck_ && !c->shutdown_) {
      c->Close();
    }
  });
}

void Core::startCloseTimer(Stream& s) {
  if (settings_.streamCloseTimeout <= base::Duration::zero()) {
    return;
  }
  s.closeTimer_ = std::make_unique<asio::steady_timer>(ex_, settings_.streamCloseTimeout);
  s.closeTimer_->async_wait([st = s.weak_from_this(), core = weak_from_this()](const std::error_code& ec) {
    if (ec) {
      return;
    }
    auto stream = st.lock();
    auto c = core.lock();
    if (!stream || !c || c->shutdown_ || stream->state_ != StreamState::LocalClose) {
      return;
    }
    stream->state_ = StreamState::Closed;
    c->forget(*stream);
    c->push(MakeHeader(FrameType::WindowUpdate, kFlagRST, stream->id_, 0), {}, nullptr);
    stream->wakeAll();
  });
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Core::Open() {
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
  s->awaitingAck_ = true;
  ++unacked_;
  startOpenTimer(*s);

  const auto flags = s->takeFlags();
  const auto delta = s->windowDelta(flags);
  s->recvWindow_ += delta;
  auto err = co_await send(MakeHeader(FrameType::WindowUpdate, flags, id, delta));
  if (err) {
    if (s->state_ != StreamState::Closed && s->state_ != StreamState::Reset) {
      s->state_ = StreamState::Closed;
      forget(*s);
      // A timed-out SYN may still go out; make sure the peer drops it then.
      push(MakeHeader(FrameType::WindowUpdate, kFlagRST, id, 0), {}, nullptr);
    }
    co_return std::unexpected(err);
  }
  co_return MakeHandle(std::move(s));
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Core::Accept() {
  auto self = shared_from_this();
  std::shared_ptr<Stream> s;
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
  if (s->state_ != StreamState::Reset) {
    const auto flags = s->takeFlags();
    const auto delta = s->windowDelta(flags);
    s->recvWindow_ += delta;
    auto err = co_await send(MakeHeader(FrameType::WindowUpdate, flags, s->id_, delta));
    if (err) {
      if (s->state_ != StreamState::Closed && s->state_ != StreamState::Reset) {
        s->state_ = StreamState::Closed;
        forget(*s);
        push(MakeHeader(FrameType::WindowUpdate, kFlagRST, s->id_, 0), {}, nullptr);
      }
      co_return std::unexpected(err);
    }
  }
  co_return MakeHandle(std::move(s));
}

// ---------------------------------------------------------------------------
// Receiving

asio::awaitable<void> Core::recvLoop() {
  auto self = shared_from_this();
  auto err = co_await recvFrames();
  shutdown(err);
}

asio::awaitable<base::Error> Core::fill(std::size_t need, bool atFrameStart) {
  if (rend_ - rpos_ >= need) {
    co_return base::Error{};
  }
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < need) {
    auto n = co_await conn_->ReadSome(std::span(rbuf_).subspan(rend_));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF) && (!atFrameStart || rend_ > 0)) {
        co_return base::ErrUnexpectedEOF;
      }
      co_return n.error();
    }
    rend_ += *n;
  }
  co_return base::Error{};
}

asio::awaitable<base::Error> Core::discard(std::uint32_t n) {
  while (n > 0) {
    if (rend_ == rpos_) {
      rpos_ = rend_ = 0;
      auto err = co_await fill(1, false);
      if (err) {
        co_return err;
      }
    }
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(n, rend_ - rpos_));
    rpos_ += take;
    n -= take;
  }
  co_return base::Error{};
}

asio::awaitable<base::Error> Core::recvFrames() {
  for (;;) {
    auto err = co_await fill(kHeaderSize, true);
    if (err) {
      co_return err;
    }
    const Header h = DecodeHeader(std::span<const std::byte, kHeaderSize>(rbuf_.data() + rpos_, kHeaderSize));
    rpos_ += kHeaderSize;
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
      case FrameType::Ping:
        handlePing(h);
        break;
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
  SendWaiter w(ex_, queue_);
  push(MakeHeader(FrameType::GoAway, 0, 0, kGoAwayProtocolError), {}, &w);
  // The session ends with `cause` whether or not the GO_AWAY got out.
  base::Ignore(co_await waitSent(w, deadlineIn(settings_.connectionWriteTimeout), base::kNoDeadline));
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
      if (queue_.PeerTriggered() < kMaxPeerTriggered) {
        push(MakeHeader(FrameType::WindowUpdate, kFlagRST, h.streamID, 0), {}, nullptr, true);
      }
      auto err = co_await discard(bodyLen);
      co_return err;
    }
    s = std::make_shared<Stream>(shared_from_this(), h.streamID, StreamState::SynReceived);
    s->ackDue_ = true;
    streams_.emplace(h.streamID, s);
    acceptQueue_.push_back(s);
    acceptWaiters_.NotifyAll();
  }
  if (!s) {
    // Not an error: the stream may have been forgotten or refused.
    auto err = co_await discard(bodyLen);
    co_return err;
  }

  if ((h.flags & kFlagACK) != 0) {
    if (s->state_ == StreamState::SynSent) {
      s->state_ = StreamState::Established;
    }
    if (s->awaitingAck_) {
      s->awaitingAck_ = false;
      --unacked_;
      openWaiters_.NotifyAll();
      if (s->openTimer_) {
        s->openTimer_->cancel();
      }
    }
  }
  if ((h.flags & kFlagFIN) != 0) {
    switch (s->state_) {
      case StreamState::Init:
      case StreamState::SynSent:
      case StreamState::SynReceived:
      case StreamState::Established:
        s->state_ = StreamState::RemoteClose;
        s->wakeAll();
        break;
      case StreamState::LocalClose:
        s->state_ = StreamState::Closed;
        forget(*s);
        s->wakeAll();
        break;
      default: {
        auto err = co_await protocolError(ErrUnexpectedFlag);
        co_return err;
      }
    }
  }
  if ((h.flags & kFlagRST) != 0) {
    s->state_ = StreamState::Reset;
    forget(*s);
    s->wakeAll();
  }

  if (!isData) {
    const std::uint64_t w = std::uint64_t{s->sendWindow_} + h.length;
    s->sendWindow_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
    s->writers_.NotifyAll();
    co_return base::Error{};
  }
  if (h.length > s->recvWindow_) {
    auto err = co_await protocolError(ErrRecvWindowExceeded);
    co_return err;
  }
  s->recvWindow_ -= h.length;
  if (h.length == 0) {
    co_return base::Error{};
  }
  if (s->state_ == StreamState::Reset || s->abandoned_) {
    auto err = co_await discard(h.length);
    co_return err;
  }
  auto err = co_await readBody(*s, h.length);
  co_return err;
}

asio::awaitable<base::Error> Core::readBody(Stream& s, std::uint32_t n) {
  s.incoming_ = n;
  const auto buffered = static_cast<std::uint32_t>(std::min<std::size_t>(n, rend_ - rpos_));
  if (buffered > 0) {
    s.buf_.Append(std::span(rbuf_.data() + rpos_, buffered), &pool_);
    rpos_ += buffered;
    n -= buffered;
    s.incoming_ = n;
    s.readers_.NotifyAll();
  }
  while (n > 0) {
    if (n <= kSmallBody) {
      auto err = co_await fill(n, false);
      if (err) {
        s.incoming_ = 0;
        co_return err;
      }
      if (!s.abandoned_) {
        s.buf_.Append(std::span(rbuf_.data() + rpos_, n), &pool_);
      }
      rpos_ += n;
      n = 0;
      s.incoming_ = 0;
      s.readers_.NotifyAll();
      break;
    }
    // Read straight into the stream's buffer, with room for what follows the
    // body as well: the next header then comes with the same read, and is
    // moved to the header buffer (which is empty here) instead of being committed.
    auto room = s.buf_.Reserve(n + rbuf_.size(), &pool_);
    s.buf_.SetFilling(true);
    auto got = co_await conn_->ReadSome(room);
    s.buf_.SetFilling(false);
    if (!got) {
      s.incoming_ = 0;
      co_return base::Is(got.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : got.error();
    }
    const auto body = static_cast<std::uint32_t>(std::min<std::size_t>(*got, n));
    if (*got > body) {
      const std::size_t spill = *got - body;
      std::memcpy(rbuf_.data(), room.data() + body, spill);
      rpos_ = 0;
      rend_ = spill;
    }
    s.buf_.Commit(body);
    n -= body;
    s.incoming_ = n;
    if (s.abandoned_) {
      s.buf_.Clear(&pool_);
    }
    s.readers_.NotifyAll();
  }
  co_return base::Error{};
}

void Core::handlePing(Header h) {
  if ((h.flags & kFlagSYN) != 0) {
    // Answered without waiting, so the receive task never blocks on sending.
    if (queue_.PeerTriggered() < kMaxPeerTriggered) {
      push(MakeHeader(FrameType::Ping, kFlagACK, 0, h.length), {}, nullptr, true);
    }
    return;
  }
  if (pingWaiting_ && h.length == pingValue_) {
    pingAnswered_ = true;
    pingAnsweredAt_ = base::Clock::now();
    keepAliveWaiters_.NotifyAll();
  }
}

base::Error Core::handleGoAway(Header h) {
  switch (h.length) {
    case kGoAwayNormal:
      remoteGoAway_ = true;
      openWaiters_.NotifyAll();
      return {};
    case kGoAwayProtocolError:
      return ErrRemoteProtocolError;
    case kGoAwayInternalError:
      return ErrRemoteInternalError;
    default:
      return base::Wrapping(fmt::format("{} (code {})", ErrUnexpectedGoAway.Text(), h.length),
                            {ErrUnexpectedGoAway});
  }
}

// ---------------------------------------------------------------------------
// Keep-alive

asio::awaitable<void> Core::keepAliveLoop() {
  auto self = shared_from_this();
  while (!shutdown_) {
    const auto next = deadlineIn(settings_.keepAliveInterval);
    while (!shutdown_ && base::Clock::now() < next) {
      const bool ok = co_await WaitOn(keepAliveWaiters_, next);
      if (!ok) {
        co_return;
      }
    }
    if (shutdown_) {
      break;
    }
    pingValue_ = nextPing_++;
    pingWaiting_ = true;
    pingAnswered_ = false;
    auto err = co_await send(MakeHeader(FrameType::Ping, kFlagSYN, 0, pingValue_));
    const auto sentAt = base::Clock::now();
    // The answer must come within the write timeout of the ping going out
    // (not of its being queued, which may have taken a while on a busy link).
    const auto limit = deadlineIn(settings_.connectionWriteTimeout);
    while (!err && !pingAnswered_ && !shutdown_ && base::Clock::now() < limit) {
      const bool ok = co_await WaitOn(keepAliveWaiters_, limit);
      if (!ok) {
        co_return;
      }
    }
    pingWaiting_ = false;
    if (shutdown_) {
      break;
    }
    if (err || !pingAnswered_) {
      shutdown(ErrKeepAliveTimeout);
      break;
    }
    if (settings_.keepAliveAnswered) {
      // The answer can beat the send's own completion to this coroutine.
      settings_.keepAliveAnswered(std::max(pingAnsweredAt_ - sentAt, base::Duration::zero()));
    }
  }
}

// ---------------------------------------------------------------------------
// Session

struct Session::Owner {
  explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { core->Close(); }
  std::shared_ptr<Core> core;
};

Core* Session::core() const { return owner_ ? owner_->core.get() : nullptr; }

base::Result<Session> Session::start(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                                     const Settings& settings, bool clientRole) {
  const std::string_view role = clientRole ? "mux: client" : "mux: server";
  if (auto err = validate(settings)) {
    return std::unexpected(base::Wrap(err, role));
  }
  if (!conn) {
    return std::unexpected(base::Wrap(base::New("no connection"), role));
  }
  auto core = std::make_shared<Core>(ex, std::move(conn), settings, clientRole);
  core->Start();
  return Session(std::make_shared<Owner>(std::move(core)));
}

base::Result<Session> Client(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                             const Settings& settings) {
  return Session::start(ex, std::move(conn), settings, true);
}

base::Result<Session> Server(const asio::any_io_executor& ex, std::unique_ptr<base::ByteStream> conn,
                             const Settings& settings) {
  return Session::start(ex, std::move(conn), settings, false);
}

asio::awaitable<base::Result<StreamPtr>> Session::Open() {
  if (!owner_) {
    co_return std::unexpected(ErrSessionClosed);
  }
  auto core = owner_->core;
  auto r = co_await core->Open();
  if (!r) {
    co_return std::unexpected(mapError(r.error(), "open"));
  }
  co_return std::move(*r);
}

asio::awaitable<base::Result<StreamPtr>> Session::Accept() {
  if (!owner_) {
    co_return std::unexpected(ErrSessionClosed);
  }
  auto core = owner_->core;
  auto r = co_await core->Accept();
  if (!r) {
    co_return std::unexpected(mapError(r.error(), "accept"));
  }
  co_return std::move(*r);
}

base::Error Session::Close() {
  if (owner_) {
    owner_->core->Close();
  }
  return {};
}

asio::awaitable<void> Session::Wait() {
  if (!owner_) {
    co_return;
  }
  auto core = owner_->core;
  co_await core->Wait();
}

base::Error Session::Cause() const { return owner_ ? owner_->core->Cause() : base::Error{}; }

bool Session::IsClosed() const { return !owner_ || owner_->core->IsShutdown(); }

std::size_t Session::NumStreams() const { return owner_ ? owner_->core->NumStreams() : 0; }

}  // namespace mux
