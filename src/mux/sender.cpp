// The send queue's writers and its send task.
#include "mux/sender.h"

#include <algorithm>

#include "mux/errors.h"

namespace mux {

namespace {

// A bound on one gathered write; a single larger frame still goes out whole.
constexpr std::size_t kGatherBytes = 256 * 1024;

}  // namespace

Sender::Sender(const asio::any_io_executor& ex, base::ByteStream& conn, base::Duration writeTimeout)
    : ex_(ex), conn_(conn), writeTimeout_(writeTimeout) {
  pieces_.reserve(2 * SendQueue::kMaxBatchFrames);
}

void Sender::Push(const Header& h, std::span<const std::byte> body, SendWaiter* w, bool peerTriggered) {
  if (stopped_) {
    if (w != nullptr) {
      w->done = true;
      w->err = ErrSessionShutdown;
    }
    return;
  }
  queue_.Push(h, body, w, peerTriggered);
  if (idle_ != nullptr) {
    idle_->cancel();
  }
}

asio::awaitable<base::Error> Sender::WaitSent(SendWaiter& w, base::Deadline limit, base::Deadline user) {
  while (!w.done) {
    const auto now = base::Clock::now();
    if (now >= limit) {
      queue_.Detach(w, true);
      co_return ErrConnectionWriteTimeout;
    }
    if (user != base::kNoDeadline && now >= user) {
      queue_.Detach(w, true);
      co_return ErrTimeout;
    }
    const auto until = user == base::kNoDeadline ? limit : std::min(limit, user);
    const bool ok = co_await WaitTimer(w.timer, until);
    if (!ok) {
      queue_.Detach(w, true);
      co_return base::ErrCanceled;
    }
  }
  co_return w.err;
}

asio::awaitable<base::Error> Sender::Send(Header h) {
  const auto limit = base::Clock::now() + writeTimeout_;
  while (!HasRoom(LaneOf(h))) {
    if (stopped_) {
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
  Push(h, {}, &w);
  auto err = co_await WaitSent(w, limit, base::kNoDeadline);
  co_return err;
}

asio::awaitable<base::Error> Sender::Run() {
  asio::steady_timer idle(ex_);
  while (!stopped_) {
    if (queue_.Empty()) {
      idle_ = &idle;
      const bool ok = co_await WaitTimer(idle, base::kNoDeadline);
      idle_ = nullptr;
      if (!ok) {
        break;
      }
      continue;
    }
    // Queued frames, control ahead of data, go out in one write straight
    // from their writers' memory, which the connection has read by the time
    // its write first waits.
    const auto taken = queue_.Take(pieces_, kGatherBytes);
    // One waiter per freed slot: waking them all would cost a wake-up per
    // waiting writer for every frame. A wake-up that goes unused is made good
    // by the next batch, and an empty queue wakes everyone.
    if (queue_.Empty()) {
      roomWaiters_.NotifyAll();
    } else {
      roomWaiters_.NotifyN(taken.control + taken.data);
    }
    base::Error err;
    if (!pieces_.empty()) {
      auto werr = co_await conn_.WriteV(pieces_);
      err = werr;
    }
    if (stopped_) {
      break;  // every waiter has been told already
    }
    queue_.Finish(err);
    if (err) {
      co_return err;
    }
  }
  co_return base::Error{};
}

void Sender::Stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  queue_.Fail(ErrSessionShutdown);
  if (idle_ != nullptr) {
    idle_->cancel();
  }
  roomWaiters_.NotifyAll();
}

}  // namespace mux
