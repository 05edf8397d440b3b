// The send queue on its own: which frames overtake which, what one batch
// takes, and what happens to waiters that give up or outlive the session.
#include "mux/send_queue.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "mux/mux_peer.h"

namespace {

using mux::FrameType;
using mux::Header;
using mux::kFlagACK;
using mux::kFlagFIN;
using mux::kFlagRST;
using mux::kFlagSYN;
using mux::MakeHeader;
using mux::SendQueue;
using mux::SendWaiter;

// The headers (and bodies) in a batch, in order.
struct Frame {
  Header h;
  std::vector<std::byte> body;
};

std::vector<Frame> parse(const std::vector<std::byte>& out) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at + mux::kHeaderSize <= out.size()) {
    Frame f;
    f.h = mux::DecodeHeader(std::span<const std::byte, mux::kHeaderSize>(out.data() + at, mux::kHeaderSize));
    at += mux::kHeaderSize;
    const std::size_t n = f.h.type == static_cast<std::uint8_t>(FrameType::Data) ? f.h.length : 0;
    f.body.assign(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    frames.push_back(std::move(f));
  }
  EXPECT_EQ(at, out.size()) << "a frame was cut";
  return frames;
}

using Pieces = std::vector<std::span<const std::byte>>;

std::vector<std::byte> join(const Pieces& pieces) {
  std::vector<std::byte> out;
  for (const auto& p : pieces) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<Frame> takeAll(SendQueue& q, std::size_t maxBytes = 1 << 20) {
  Pieces pieces;
  q.Take(pieces, maxBytes);
  auto out = join(pieces);
  q.Finish({});
  return parse(out);
}

TEST(SendQueue, ControlFramesOvertakeDataButEndingsDoNot) {
  SendQueue q;
  const auto body = muxtest::Filled(10);
  const Header data1 = MakeHeader(FrameType::Data, 0, 1, 10);
  const Header data3 = MakeHeader(FrameType::Data, 0, 3, 10);
  const Header fin1 = MakeHeader(FrameType::WindowUpdate, kFlagFIN, 1, 0);
  const Header rst3 = MakeHeader(FrameType::WindowUpdate, kFlagRST, 3, 0);
  const Header update1 = MakeHeader(FrameType::WindowUpdate, 0, 1, 131072);
  const Header syn5 = MakeHeader(FrameType::WindowUpdate, kFlagSYN, 5, 0);
  const Header ack2 = MakeHeader(FrameType::WindowUpdate, kFlagACK, 2, 0);
  const Header ping = MakeHeader(FrameType::Ping, kFlagSYN, 0, 7);
  const Header pong = MakeHeader(FrameType::Ping, kFlagACK, 0, 9);
  const Header away = MakeHeader(FrameType::GoAway, 0, 0, 1);

  // Bodies of frames without a waiter are not allowed, so data frames here
  // have waiters that stay until the batch is written.
  asio::io_context ioc;
  SendWaiter w1(ioc.get_executor(), q), w3(ioc.get_executor(), q);
  q.Push(data1, body, &w1);
  q.Push(fin1, {}, nullptr);
  q.Push(ping, {}, nullptr);
  q.Push(data3, body, &w3);
  q.Push(update1, {}, nullptr);
  q.Push(rst3, {}, nullptr);
  q.Push(syn5, {}, nullptr);
  q.Push(pong, {}, nullptr, /*peerTriggered=*/true);
  q.Push(ack2, {}, nullptr);
  q.Push(away, {}, nullptr);
  EXPECT_EQ(q.Size(mux::Lane::Control), 6u);
  EXPECT_EQ(q.Size(mux::Lane::Data), 4u);
  EXPECT_EQ(q.PeerTriggered(), 1u);

  const auto frames = takeAll(q);
  std::vector<Header> got;
  for (const auto& f : frames) {
    got.push_back(f.h);
  }
  const std::vector<Header> want = {ping, update1, syn5, pong, ack2, away, data1, fin1, data3, rst3};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.PeerTriggered(), 0u);
  EXPECT_TRUE(w1.done && w3.done);
  EXPECT_FALSE(w1.err);
}

TEST(SendQueue, BatchesStopAtTheByteBoundButNeverSplitAFrame) {
  asio::io_context ioc;
  SendQueue q;
  const auto big = muxtest::Filled(300000);
  const auto small = muxtest::Filled(100);
  SendWaiter a(ioc.get_executor(), q), b(ioc.get_executor(), q);
  q.Push(MakeHeader(FrameType::Data, 0, 1, 300000), big, &a);
  q.Push(MakeHeader(FrameType::Data, 0, 3, 100), small, &b);

  Pieces pieces;
  const auto taken = q.Take(pieces, 256 * 1024);
  EXPECT_EQ(taken.data, 1u);
  EXPECT_EQ(join(pieces).size(), mux::kHeaderSize + 300000);
  EXPECT_FALSE(a.done);  // taken, not yet written
  q.Finish({});
  EXPECT_TRUE(a.done);
  EXPECT_FALSE(b.done);

  const auto rest = takeAll(q, 256 * 1024);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].body, small);
  EXPECT_TRUE(b.done);
}

TEST(SendQueue, ABatchTakesAtMostItsFrameCount) {
  SendQueue q;
  for (std::size_t i = 0; i < SendQueue::kMaxBatchFrames + 5; ++i) {
    q.Push(MakeHeader(FrameType::WindowUpdate, 0, 1, static_cast<std::uint32_t>(i)), {}, nullptr);
  }
  Pieces pieces;
  EXPECT_EQ(q.Take(pieces, 1 << 20).control, SendQueue::kMaxBatchFrames);
  q.Finish({});
  const auto rest = takeAll(q);
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0].h.length, SendQueue::kMaxBatchFrames);  // order kept across batches
}

// A writer that gives up keeps its frame in the queue with a copy of its
// body, so the caller may reuse its buffer; a waiter that goes away without
// giving up properly has its frame dropped instead. Order survives the ring
// growing past its initial capacity.
TEST(SendQueue, WaitersThatGiveUp) {
  asio::io_context ioc;
  SendQueue q;
  std::vector<std::unique_ptr<SendWaiter>> waiters;
  std::vector<std::vector<std::byte>> bodies;
  const std::size_t n = mux::kSendQueueCapacity * 2 + 3;
  for (std::size_t i = 0; i < n; ++i) {
    bodies.push_back(muxtest::Filled(8 + i));
    waiters.push_back(std::make_unique<SendWaiter>(ioc.get_executor(), q));
    q.Push(MakeHeader(FrameType::Data, 0, 1, static_cast<std::uint32_t>(bodies[i].size())), bodies[i],
           waiters[i].get());
  }
  const std::size_t gaveUp = 70;
  const std::size_t vanished = 71;
  const auto original = bodies[gaveUp];
  q.Detach(*waiters[gaveUp], /*copyBody=*/true);
  EXPECT_TRUE(waiters[gaveUp]->done);
  bodies[gaveUp].assign(bodies[gaveUp].size(), std::byte{0});  // the caller reuses its memory
  waiters[vanished].reset();

  std::vector<Frame> frames;
  while (!q.Empty()) {
    auto part = takeAll(q);
    frames.insert(frames.end(), part.begin(), part.end());
  }
  ASSERT_EQ(frames.size(), n - 1);
  for (std::size_t i = 0, f = 0; i < n; ++i) {
    if (i == vanished) {
      continue;
    }
    EXPECT_EQ(frames[f].body, i == gaveUp ? original : bodies[i]) << "frame " << i;
    ++f;
  }
}

// The batch being written hands the connection the bodies in place; a writer
// that gives up meanwhile is let go without a copy (the connection has read
// its body before it waits) and hears nothing of the batch's outcome.
TEST(SendQueue, GivingUpDuringTheWriteLetsTheWriterGo) {
  asio::io_context ioc;
  SendQueue q;
  auto body = muxtest::Filled(5000);
  SendWaiter w(ioc.get_executor(), q), other(ioc.get_executor(), q);
  q.Push(MakeHeader(FrameType::Data, 0, 1, 5000), body, &w);
  q.Push(MakeHeader(FrameType::Data, 0, 3, 5000), body, &other);
  Pieces pieces;
  q.Take(pieces, 1 << 20);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[1].data(), body.data()) << "no copy for the write";
  q.Detach(w, true);
  EXPECT_TRUE(w.done);
  EXPECT_EQ(pieces[1].data(), body.data());
  const base::Error failed = base::New("broken pipe");
  q.Finish(failed);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(other.err, failed);
}

TEST(SendQueue, FailTellsEveryWaiter) {
  asio::io_context ioc;
  SendQueue q;
  SendWaiter inFlight(ioc.get_executor(), q), queued(ioc.get_executor(), q), detached(ioc.get_executor(), q);
  const auto body = muxtest::Filled(4);
  q.Push(MakeHeader(FrameType::Ping, kFlagSYN, 0, 1), {}, &inFlight);
  Pieces pieces;
  q.Take(pieces, 1 << 20);
  q.Push(MakeHeader(FrameType::Data, 0, 1, 4), body, &queued);
  q.Push(MakeHeader(FrameType::Data, 0, 1, 4), body, &detached);
  q.Push(MakeHeader(FrameType::Ping, kFlagACK, 0, 2), {}, nullptr, true);
  q.Detach(detached, true);

  const base::Error gone = base::New("session shutdown");
  q.Fail(gone);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.PeerTriggered(), 0u);
  EXPECT_TRUE(inFlight.done && queued.done);
  EXPECT_EQ(inFlight.err, gone);
  EXPECT_EQ(queued.err, gone);
  EXPECT_FALSE(detached.err);  // it had given up before
}

}  // namespace
