// The frames waiting for the session's send task, in two lanes. Control
// frames - window updates, pings and their answers, GO_AWAY, the SYN and ACK
// of new streams - go out ahead of DATA, so a link full of bulk data still
// carries keep-alives and window updates at once. Frames that end a stream
// (FIN, RST) queue behind that stream's data, which they must not overtake.
// Within a lane the order is kept.
//
// Who owns the bytes of a frame, from Push until the wire:
// - queued: the header is in the queue; the body is the writer's memory,
//   and the writer waits (SendWaiter) until its frame is written or it gives
//   up. Giving up (Detach) leaves a copy of the body behind, or drops the
//   frame, so the writer may reuse its memory at once.
// - taken: Take hands the send task the frames' headers (in the queue's
//   in-flight slots, which stay put until Finish or Fail) and the bodies in
//   place. The connection reads them only before its WriteV first suspends
//   (base::ByteStream's contract: it encrypts them, sends them or copies
//   them before it waits), so a writer whose frame is taken may give up and
//   reuse its memory while the write is still pending.
// - sent: Finish wakes the waiters; the queue forgets the batch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "mux/frame.h"

namespace mux {

// Frames whose sender waits, per lane: more must wait for room.
inline constexpr std::size_t kSendQueueCapacity = 64;
// Frames the peer can make us send (ping answers, resets of refused streams)
// that may wait unsent; more are dropped so a peer that floods and never
// reads cannot grow our memory.
inline constexpr std::size_t kMaxPeerTriggered = 1024;

enum class Lane : std::uint8_t { Control = 0, Data = 1 };

// Which lane a frame takes.
Lane LaneOf(const Header& h);

class SendQueue;

// A coroutine waiting for its frame to be written. Lives in its frame; going
// away while still queued drops the frame's body.
struct SendWaiter {
  SendWaiter(const asio::any_io_executor& ex, SendQueue& q);
  ~SendWaiter();
  SendWaiter(const SendWaiter&) = delete;
  SendWaiter& operator=(const SendWaiter&) = delete;

  SendQueue* queue;
  asio::steady_timer timer;  // parked on; cancelled to wake
  bool done = false;         // written, failed or given up; no longer referenced
  base::Error err;
  Lane lane = Lane::Data;
  std::uint64_t seq = 0;  // queue position while queued
  int inflight = -1;      // slot in the batch being written, or -1
};

class SendQueue {
 public:
  // The most frames one batch takes.
  static constexpr std::size_t kMaxBatchFrames = 2 * kSendQueueCapacity;

  SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues a frame. With a waiter, body must stay valid until the waiter is
  // done or detached; without one the frame has no body. Peer-triggered
  // frames are counted (PeerTriggered) so that their number can be bounded.
  void Push(const Header& h, std::span<const std::byte> body, SendWaiter* w, bool peerTriggered = false);

  // w gives up waiting: its queued frame keeps a copy of its body (copyBody)
  // or, when the body cannot be kept, is dropped; a frame already taken for
  // writing is unaffected (its body has been read). Marks w done.
  void Detach(SendWaiter& w, bool copyBody);

  // Takes the frames for one write: every queued control frame first, then
  // data, each lane in order, up to kMaxBatchFrames frames and about maxBytes
  // (a single larger frame still goes whole). Fills pieces with the frames'
  // headers and bodies, in order, without copying the bodies. The headers
  // stay valid until Finish or Fail; the bodies only until the next time a
  // waiter may run, so the pieces go to a WriteV at once. Returns how many
  // frames were taken per lane.
  struct Taken {
    std::size_t control = 0;
    std::size_t data = 0;
  };
  Taken Take(std::vector<std::span<const std::byte>>& pieces, std::size_t maxBytes);
  // The batch taken last was written (err empty) or failed: its waiters are
  // done with err and woken.
  void Finish(const base::Error& err);

  // Ends everything: every queued and in-flight waiter is done with err and
  // woken; the queue is emptied.
  void Fail(const base::Error& err);

  bool Empty() const { return size(Lane::Control) + size(Lane::Data) == 0; }
  std::size_t Size(Lane lane) const { return size(lane); }
  bool HasRoom(Lane lane) const { return size(lane) < kSendQueueCapacity; }
  std::size_t PeerTriggered() const { return peerTriggered_; }

 private:
  struct Entry {
    HeaderBytes header{};
    const std::byte* body = nullptr;
    std::uint32_t bodyLen = 0;
    bool peerTriggered = false;
    bool dropped = false;
    SendWaiter* waiter = nullptr;
    std::unique_ptr<std::byte[]> owned;
  };

  // A ring of entries; headSeq is the sequence number of the head.
  struct Ring {
    std::vector<Entry> entries;
    std::size_t head = 0;
    std::size_t count = 0;
    std::uint64_t headSeq = 0;

    Entry& at(std::uint64_t seq) { return entries[(head + (seq - headSeq)) & (entries.size() - 1)]; }
    Entry& push();
    Entry& front() { return entries[head]; }
    void pop();
  };

  // A frame of the batch being written.
  struct InFlight {
    HeaderBytes header{};
    SendWaiter* waiter = nullptr;
    std::unique_ptr<std::byte[]> owned;  // the body, when the queue holds a copy
  };

  std::size_t size(Lane lane) const { return rings_[static_cast<std::size_t>(lane)].count; }
  Ring& ring(Lane lane) { return rings_[static_cast<std::size_t>(lane)]; }

  std::array<Ring, 2> rings_;
  std::size_t peerTriggered_ = 0;
  std::array<InFlight, kMaxBatchFrames> inflight_{};
  std::size_t inflightCount_ = 0;
};

}  // namespace mux
