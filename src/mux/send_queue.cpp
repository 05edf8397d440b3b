// The send queue's two lanes.
#include "mux/send_queue.h"

#include <algorithm>

namespace mux {

// The end-of-stream flags outweigh the type: a window update with FIN takes the data lane, one
// with only SYN or ACK the control lane.
Lane LaneOf(const Header& h) {
  if (h.type == static_cast<std::uint8_t>(FrameType::Data) || (h.flags & (kFlagFIN | kFlagRST)) != 0) {
    return Lane::Data;
  }
  return Lane::Control;
}

SendWaiter::SendWaiter(const asio::any_io_executor& ex, SendQueue& q) : queue(&q), timer(ex) {}

SendWaiter::~SendWaiter() {
  if (!done) {
    // No copy is made here, so a queued body is dropped with its frame; a frame without a body
    // still goes out.
    queue->Detach(*this, false);
  }
}

SendQueue::SendQueue() {
  for (auto& r : rings_) {
    // Ring indexes wrap by masking with size - 1, which needs a power of two; 64 is one, and
    // doubling in push keeps it so.
    r.entries.resize(kSendQueueCapacity);
  }
}

SendQueue::Entry& SendQueue::Ring::push() {
  // Push itself doesn't enforce the capacity, so a full ring doubles. Entries move to index 0
  // onwards in order while headSeq stays, so waiters' sequence numbers still hold: with headSeq
  // 100, frame 105 is at offset 5 before and after.
  if (count == entries.size()) {
    std::vector<Entry> bigger(entries.size() * 2);
    for (std::size_t i = 0; i < count; ++i) {
      bigger[i] = std::move(entries[(head + i) & (entries.size() - 1)]);
    }
    entries = std::move(bigger);
    head = 0;
  }
  ++count;
  return entries[(head + count - 1) & (entries.size() - 1)];
}

void SendQueue::Ring::pop() {
  Entry& e = entries[head];
  e.waiter = nullptr;
  e.body = nullptr;
  e.owned.reset();
  head = (head + 1) & (entries.size() - 1);
  --count;
  // Moves in step with head, so that seq - headSeq remains the offset of each frame still queued.
  ++headSeq;
}

void SendQueue::Push(const Header& h, std::span<const std::byte> body, SendWaiter* w, bool peerTriggered) {
  const Lane lane = LaneOf(h);
  Ring& r = ring(lane);
  Entry& e = r.push();
  EncodeHeader(h, e.header);
  e.body = body.data();
  e.bodyLen = static_cast<std::uint32_t>(body.size());
  e.peerTriggered = peerTriggered;
  // Slots are reused and pop leaves this flag as it was, so it must be cleared here.
  e.dropped = false;
  e.waiter = w;
  e.owned.reset();
  if (w != nullptr) {
    w->lane = lane;
    // The count already includes this frame: headSeq 10 and count 3 give 12.
    w->seq = r.headSeq + r.count - 1;
    w->inflight = -1;
    w->done = false;
  }
  if (peerTriggered) {
    ++peerTriggered_;
  }
}

void SendQueue::Detach(SendWaiter& w, bool copyBody) {
  if (w.done) {
    return;
  }
  w.done = true;
  if (w.inflight >= 0) {
    // Being written: the connection has read the body already.
    inflight_[static_cast<std::size_t>(w.inflight)].waiter = nullptr;
    w.inflight = -1;
    return;
  }
  Entry& e = ring(w.lane).at(w.seq);
  e.waiter = nullptr;
  if (e.bodyLen > 0 && !e.owned) {
    if (copyBody) {
      e.owned = std::make_unique_for_overwrite<std::byte[]>(e.bodyLen);
      std::copy_n(e.body, e.bodyLen, e.owned.get());
      e.body = e.owned.get();
    } else {
      // The entry keeps its place, since removing it would shift the frames behind it; Take later
      // pops it without writing anything.
      e.dropped = true;
    }
  }
}

SendQueue::Taken SendQueue::Take(std::vector<std::span<const std::byte>>& pieces, std::size_t maxBytes) {
  Taken t;
  pieces.clear();
  std::size_t bytes = 0;
  for (Lane lane : {Lane::Control, Lane::Data}) {
    Ring& r = ring(lane);
    std::size_t& n = lane == Lane::Control ? t.control : t.data;
    // The byte limit is tested before a frame is added, so the last one may overshoot it. Both
    // lanes share the slots and the byte total, so control frames can leave no space for data in
    // this batch.
    while (r.count > 0 && inflightCount_ < kMaxBatchFrames && bytes < maxBytes) {
      Entry& e = r.front();
      InFlight& f = inflight_[inflightCount_];
      f.header = e.header;
      f.waiter = e.waiter;
      // Must precede pop, which frees the entry's copy. Moving the pointer leaves the bytes where
      // they are, so e.body still points at them.
      f.owned = std::move(e.owned);
      if (!e.dropped) {
        pieces.emplace_back(f.header.data(), f.header.size());
        if (e.bodyLen > 0) {
          pieces.emplace_back(e.body, e.bodyLen);
        }
        bytes += kHeaderSize + e.bodyLen;
      }
      if (e.waiter != nullptr) {
        e.waiter->inflight = static_cast<int>(inflightCount_);
      }
      if (e.peerTriggered) {
        --peerTriggered_;
      }
      r.pop();
      ++inflightCount_;
      // Dropped frames count too, as each frees a queue slot for a waiting writer.
      ++n;
    }
  }
  return t;
}

void SendQueue::Finish(const base::Error& err) {
  for (std::size_t i = 0; i < inflightCount_; ++i) {
    InFlight& f = inflight_[i];
    if (auto* w = f.waiter) {
      f.waiter = nullptr;
      w->inflight = -1;
      // Result and flag are set before the timer is cancelled, because a woken writer checks done
      // to tell completion from a time-out.
      w->done = true;
      w->err = err;
      w->timer.cancel();
    }
    f.owned.reset();
  }
  inflightCount_ = 0;
}

void SendQueue::Fail(const base::Error& err) {
  for (auto& r : rings_) {
    while (r.count > 0) {
      Entry& e = r.front();
      if (e.waiter != nullptr) {
        e.waiter->done = true;
        e.waiter->err = err;
        e.waiter->timer.cancel();
      }
      r.pop();
    }
  }
  // pop doesn't touch this counter, so emptying the rings above leaves it to be reset here.
  peerTriggered_ = 0;
  Finish(err);
}

}  // namespace mux
