// One multiplexed stream: reading from its receive buffer, writing DATA
// frames within the send window, half-close and deadlines.
#include "mux/session.h"

#include <algorithm>

#include "base/scope_guard.h"
#include "mux/core.h"
#include "mux/frame.h"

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
  explicit Handle(std::shared_ptr<Stream> st) : s(std::move(st)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Core::Abandon(*s); }
  std::shared_ptr<Stream> s;
};

}  // namespace

std::shared_ptr<Stream> MakeHandle(std::shared_ptr<Stream> s) {
  auto h = std::make_shared<Handle>(std::move(s));
  Stream* p = h->s.get();
  return std::shared_ptr<Stream>(std::move(h), p);
}

Stream::Stream(const std::shared_ptr<Core>& core, std::uint32_t id, StreamState state)
    : core_(core),
      id_(id),
      state_(state),
      recvWindow_(kInitialWindow),
      sendWindow_(kInitialWindow),
      maxWindow_(core->settings().maxStreamWindowSize) {}

Stream::~Stream() {
  auto core = core_.lock();
  buf_.Clear(core ? &core->pool() : nullptr);
}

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

std::uint32_t Stream::windowDelta(std::uint16_t dueFlags) const {
  const std::int64_t max = maxWindow_;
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

bool Stream::readEnded() const {
  return state_ == StreamState::RemoteClose || state_ == StreamState::Closed || state_ == StreamState::Reset;
}

base::Error Stream::writeError() const {
  switch (state_) {
    case StreamState::LocalClose:
    case StreamState::Closed:
      return ErrStreamClosed;
    case StreamState::Reset:
      return aborted_ ? base::ErrClosed : ErrConnectionReset;
    default:
      return {};
  }
}

void Stream::wakeAll() {
  readers_.NotifyAll();
  writers_.NotifyAll();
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

void Stream::creditRead(Core& core) {
  if (core.IsShutdown() || state_ == StreamState::Closed) {
    return;
  }
  const auto flags = takeFlags();
  const auto delta = windowDelta(flags);
  if (delta > 0 || flags != 0) {
    recvWindow_ += delta;
    core.push(MakeHeader(FrameType::WindowUpdate, flags, id_, delta), {}, nullptr);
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
    if (sendWindow_ == 0) {
      limit = base::kNoDeadline;
      if (passed(writeDeadline_)) {
        co_return ErrTimeout;
      }
      const bool ok = co_await WaitOn(writers_, writeDeadline_);
      if (!ok) {
        co_return base::ErrCanceled;
      }
      continue;
    }
    if (limit == base::kNoDeadline) {
      limit = core->deadlineIn(core->settings().connectionWriteTimeout);
    }
    if (!core->hasRoom()) {
      if (base::Clock::now() >= limit) {
        co_return ErrConnectionWriteTimeout;
      }
      if (passed(writeDeadline_)) {
        co_return ErrTimeout;
      }
      const bool ok = co_await WaitOn(core->roomWaiters(), writers_, earlier(limit, writeDeadline_));
      if (!ok) {
        co_return base::ErrCanceled;
      }
      continue;
    }
    const auto n = static_cast<std::uint32_t>(
        std::min<std::size_t>({data.size(), sendWindow_, kMaxDataPayload}));
    sendWindow_ -= n;
    SendWaiter w(core->executor(), core->queue());
    core->push(MakeHeader(FrameType::Data, takeFlags(), id_, n), data.first(n), &w);
    auto err = co_await core->waitSent(w, limit, writeDeadline_);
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
    case StreamState::Reset:
      return {};
    default:
      break;
  }
  auto core = core_.lock();
  const auto flags = static_cast<std::uint16_t>(takeFlags() | kFlagFIN);
  const bool bothClosed = state_ == StreamState::RemoteClose;
  state_ = bothClosed ? StreamState::Closed : StreamState::LocalClose;
  if (core && !core->IsShutdown()) {
    core->push(MakeHeader(FrameType::WindowUpdate, flags, id_, 0), {}, nullptr);
    if (bothClosed) {
      core->forget(*this);
    } else {
      core->startCloseTimer(*this);
    }
  }
  wakeAll();
  return {};
}

base::Error Stream::Abort() {
  switch (state_) {
    case StreamState::Closed:
    case StreamState::Reset:
      return {};
    default:
      break;
  }
  state_ = StreamState::Reset;
  aborted_ = true;
  auto core = core_.lock();
  if (core) {
    core->forget(*this);
    if (!core->IsShutdown()) {
      core->push(MakeHeader(FrameType::WindowUpdate, kFlagRST, id_, 0), {}, nullptr);
    }
  }
  buf_.Clear(core ? &core->pool() : nullptr);
  wakeAll();
  return {};
}

void Stream::abandon() {
  base::Ignore(Close());
  abandoned_ = true;
  auto core = core_.lock();
  buf_.Clear(core ? &core->pool() : nullptr);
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
