// The sending side of a session: frames wait in the send queue and one send
// task writes them to the connection in gathered batches, control frames
// ahead of data. Writers wait for their frame to be written, within the
// write timeout.
//
// Who owns a frame's bytes on the way (the contract this file keeps; details
// at the queue types in send_queue.h):
// - a body stays the writer's memory; the writer waits in WaitSent until its
//   frame is written, or gives up (a time-out, a cancellation) and leaves a
//   copy behind in the queue, after which it may reuse its memory at once;
// - the send task hands a batch to the connection's WriteV, which reads the
//   pieces before it first suspends (base::ByteStream), so a writer whose
//   frame is inside a pending write may give up just the same;
// - headers live in the queue until their batch is finished.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "base/time.h"
#include "mux/frame.h"
#include "mux/send_queue.h"
#include "mux/wait.h"

namespace mux {

class Sender {
 public:
  // Writes to conn, which must outlive the sender; writeTimeout bounds Send.
  Sender(const asio::any_io_executor& ex, base::ByteStream& conn, base::Duration writeTimeout);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Whether a frame of the lane would be queued without waiting for room.
  bool HasRoom(Lane lane = Lane::Data) const { return queue_.HasRoom(lane); }
  // Woken when the send task makes room.
  WaitList& RoomWaiters() { return roomWaiters_; }
  // The queue, for making SendWaiters.
  SendQueue& Queue() { return queue_; }
  std::size_t PeerTriggered() const { return queue_.PeerTriggered(); }

  // Queues a frame. With a waiter, body must stay valid until the waiter is
  // done (WaitSent takes care of that); without, the frame has no body.
  // Once stopped, a waiter is done at once with ErrSessionShutdown.
  void Push(const Header& h, std::span<const std::byte> body, SendWaiter* w, bool peerTriggered = false);
  // Waits until w's frame is written (its write error), the sender stops
  // (ErrSessionShutdown), `limit` passes (ErrConnectionWriteTimeout) or
  // `user` passes (ErrTimeout). On a time-out the frame stays queued with a
  // copy of its body, or goes out from the batch it is in.
  asio::awaitable<base::Error> WaitSent(SendWaiter& w, base::Deadline limit, base::Deadline user);
  // Waits for room, queues a frame without body and waits for it to be
  // written, all within the write timeout.
  asio::awaitable<base::Error> Send(Header h);

  // The send task: writes batches until Stop, or until a write fails (its
  // error). The caller keeps the sender alive meanwhile.
  asio::awaitable<base::Error> Run();
  // Ends everything: every queued and in-flight waiter is done with
  // ErrSessionShutdown and woken, room waiters are woken, Run returns.
  void Stop();

 private:
  asio::any_io_executor ex_;
  base::ByteStream& conn_;
  base::Duration writeTimeout_;
  bool stopped_ = false;
  SendQueue queue_;
  std::vector<std::span<const std::byte>> pieces_;  // the batch being written
  asio::steady_timer* idle_ = nullptr;              // the send task's parked timer
  WaitList roomWaiters_;
};

}  // namespace mux
