// The stream's state machine, driven through its public operations and a
// raw peer: half-close from our side, the peer's reset and our abort in each
// state, deadlines moved while an operation waits, the close timer.
#include "mux/stream.h"

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "mux/errors.h"
#include "mux/mux_peer.h"

namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using mux::FrameType;
using mux::kFlagACK;
using mux::kFlagFIN;
using mux::kFlagRST;
using mux::kFlagSYN;
using mux::StreamState;
using muxtest::Bytes;
using muxtest::Finish;
using muxtest::Hex;
using muxtest::Quiet;
using muxtest::RawPeer;
using muxtest::RunToCompletion;
using muxtest::Start;

constexpr const char* kFin1 = "00 01 00 04 00 00 00 01 00 00 00 00";
constexpr const char* kRst1 = "00 01 00 08 00 00 00 01 00 00 00 00";

std::string text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// What a read or write that was waiting when something happened got.
struct Outcome {
  bool done = false;
  base::Error err;
};

awaitable<void> readInto(mux::StreamPtr s, Outcome* out) {
  std::vector<std::byte> buf(16);
  auto n = co_await s->ReadSome(buf);
  out->err = n ? base::Error{} : n.error();
  out->done = true;
}

awaitable<void> writeInto(mux::StreamPtr s, std::size_t n, Outcome* out) {
  const auto data = muxtest::Filled(n);
  out->err = co_await s->Write(data);
  out->done = true;
}

// Our side closes first: the peer's data still arrives and is read, our
// writes are refused, and the peer's FIN ends the stream, forgets it and
// stops the close timer.
TEST(MuxStream, HalfCloseFromOurSide) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto settings = Quiet();
    settings.streamCloseTimeout = 30ms;
    auto [s, peer] = Start(ex, settings);
    auto st = co_await s.Open();
    CO_ASSERT(st);
    auto& stream = **st;
    CO_NEXT(peer.Next());  // SYN
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, 2, Bytes("68 69")));
    CO_FENCE(1);
    EXPECT_FALSE(stream.Close());
    auto fin = co_await peer.Next();
    CO_ASSERT(fin);
    EXPECT_EQ(Hex(fin->header), kFin1);
    EXPECT_EQ(stream.State(), StreamState::LocalClose);
    EXPECT_TRUE(base::Is(co_await stream.Write(Bytes("21")), mux::ErrStreamClosed));
    EXPECT_FALSE(stream.Close()) << "a second close";

    std::vector<std::byte> buf(8);
    auto n = co_await stream.ReadSome(buf);
    CO_ASSERT(n);
    EXPECT_EQ(text(std::span(buf).first(*n)), "hi");
    CO_OK(peer.SendFrame(FrameType::Data, kFlagFIN, 1, 2, Bytes("79 6f")));
    n = co_await stream.ReadSome(buf);
    CO_ASSERT(n);
    EXPECT_EQ(text(std::span(buf).first(*n)), "yo");
    auto end = co_await stream.ReadSome(buf);
    EXPECT_TRUE(!end && base::Is(end.error(), base::ErrEOF));
    EXPECT_EQ(stream.State(), StreamState::Closed);
    EXPECT_EQ(s.NumStreams(), 0u);
    // Past the close time-out: nothing follows, the RST least of all.
    co_await muxtest::Sleep(60ms);
    CO_FENCE(2);
    co_await Finish(s);
  });
}

// Brings a stream of the session into a state, as the peer sees it; the
// stream is null where the application never got one.
using BringInto = std::function<awaitable<mux::StreamPtr>(mux::Session&, RawPeer&)>;

awaitable<mux::StreamPtr> openUnacknowledged(mux::Session& s, RawPeer& peer) {
  auto st = co_await s.Open();
  EXPECT_TRUE(st.has_value());
  auto syn = co_await peer.Next();
  EXPECT_TRUE(syn.has_value());
  co_return st ? *st : nullptr;
}

awaitable<mux::StreamPtr> openAcknowledged(mux::Session& s, RawPeer& peer) {
  auto st = co_await openUnacknowledged(s, peer);
  // Bytes not read yet must not outlive a reset.
  EXPECT_FALSE(co_await peer.SendFrame(FrameType::Data, kFlagACK, 1, 3, Bytes("01 02 03")));
  co_return st;
}

awaitable<mux::StreamPtr> closedByUs(mux::Session& s, RawPeer& peer) {
  auto st = co_await openAcknowledged(s, peer);
  if (st) {
    EXPECT_FALSE(st->Close());
    auto fin = co_await peer.Next();
    EXPECT_TRUE(fin && Hex(fin->header) == kFin1);
  }
  co_return st;
}

awaitable<mux::StreamPtr> closedByPeer(mux::Session& s, RawPeer& peer) {
  auto st = co_await openUnacknowledged(s, peer);
  EXPECT_FALSE(co_await peer.SendFrame(FrameType::Data, kFlagACK | kFlagFIN, 1, 2, Bytes("0a 0b")));
  co_return st;
}

awaitable<mux::StreamPtr> closedByBoth(mux::Session& s, RawPeer& peer) {
  auto st = co_await closedByUs(s, peer);
  EXPECT_FALSE(co_await peer.SendFrame(FrameType::WindowUpdate, kFlagFIN, 1, 0));
  co_return st;
}

// The peer resets the stream: whatever state it was in, reads and writes
// fail with ErrConnectionReset at once (data not read is gone), waiting ones
// included, the session forgets it, and nothing more goes out for it.
TEST(MuxStream, PeerResetInEachState) {
  struct Case {
    const char* name;
    BringInto setup;
    StreamState before;
  };
  const Case cases[] = {
      {"waiting for its ACK", openUnacknowledged, StreamState::SynSent},
      {"established, with bytes unread", openAcknowledged, StreamState::Established},
      {"after our FIN", closedByUs, StreamState::LocalClose},
      {"after the peer's FIN", closedByPeer, StreamState::RemoteClose},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunToCompletion([&tc](asio::any_io_executor ex) -> awaitable<void> {
      auto settings = Quiet();
      settings.acceptBacklog = 1;  // an unacknowledged stream holds the only slot
      auto [s, peer] = Start(ex, settings);
      auto st = co_await tc.setup(s, peer);
      CO_ASSERT(st != nullptr);
      CO_FENCE(1);
      EXPECT_EQ(st->State(), tc.before);
      // A read waits where nothing is buffered; a write of more than the
      // window waits for credit where writing is still allowed.
      const bool readWaits = tc.before == StreamState::SynSent;
      const bool writeWaits = tc.before == StreamState::SynSent || tc.before == StreamState::RemoteClose;
      Outcome reading;
      Outcome writing;
      if (readWaits) {
        asio::co_spawn(ex, readInto(st, &reading), asio::detached);
      }
      if (writeWaits) {
        asio::co_spawn(ex, writeInto(st, 300000, &writing), asio::detached);
        auto data = co_await peer.Next();
        CO_ASSERT(data);
        EXPECT_EQ(data->h.type, static_cast<std::uint8_t>(FrameType::Data));
      }
      co_await muxtest::Settle();

      CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagRST, 1, 0));
      CO_FENCE(2);
      EXPECT_EQ(st->State(), StreamState::Reset);
      EXPECT_EQ(s.NumStreams(), 0u);
      if (readWaits) {
        EXPECT_TRUE(reading.done && base::Is(reading.err, mux::ErrConnectionReset)) << reading.err.Text();
      }
      if (writeWaits) {
        const bool ended = co_await muxtest::Eventually([&writing] { return writing.done; });
        EXPECT_TRUE(ended && base::Is(writing.err, mux::ErrConnectionReset)) << writing.err.Text();
      }
      std::vector<std::byte> buf(8);
      auto r = co_await st->ReadSome(buf);
      EXPECT_TRUE(!r && base::Is(r.error(), mux::ErrConnectionReset));
      EXPECT_TRUE(base::Is(co_await st->Write(Bytes("01")), mux::ErrConnectionReset));
      EXPECT_FALSE(st->Close());
      EXPECT_FALSE(st->Abort());
      CO_FENCE(3);  // neither sent a thing
      // The slot it held is free again.
      auto next = co_await s.Open();
      CO_ASSERT(next);
      EXPECT_EQ((*next)->ID(), 3u);
      co_await Finish(s);
    });
  }
}

// Reset before the application accepted it: Accept still hands it over,
// reset, and no ACK goes out for it.
TEST(MuxStream, PeerResetBeforeAccept) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    CO_OK(peer.SendFrame(FrameType::Data, kFlagSYN, 2, 2, Bytes("01 02")));
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagRST, 2, 0));
    CO_FENCE(1);
    EXPECT_EQ(s.NumStreams(), 0u);
    auto st = co_await s.Accept();
    CO_ASSERT(st);
    EXPECT_EQ((*st)->State(), StreamState::Reset);
    std::vector<std::byte> buf(8);
    auto r = co_await (*st)->ReadSome(buf);
    EXPECT_TRUE(!r && base::Is(r.error(), mux::ErrConnectionReset));
    CO_FENCE(2);
    co_await Finish(s);
  });
}

// Our abort: a RST for a stream that has not ended, nothing for one that
// has; waiting reads and writes end with base::ErrClosed, later ones too,
// unless the peer's reset came first.
TEST(MuxStream, AbortInEachState) {
  struct Case {
    const char* name;
    BringInto setup;
    bool sendsReset;
    base::Error readErr;   // a read afterwards
    base::Error writeErr;  // a write afterwards
  };
  auto resetByPeer = [](mux::Session& s, RawPeer& peer) -> awaitable<mux::StreamPtr> {
    auto st = co_await openAcknowledged(s, peer);
    EXPECT_FALSE(co_await peer.SendFrame(FrameType::WindowUpdate, kFlagRST, 1, 0));
    co_return st;
  };
  const Case cases[] = {
      {"waiting for its ACK", openUnacknowledged, true, base::ErrClosed, base::ErrClosed},
      {"after our FIN", closedByUs, true, base::ErrClosed, base::ErrClosed},
      {"after the peer's FIN", closedByPeer, true, base::ErrClosed, base::ErrClosed},
      {"closed both ways", closedByBoth, false, base::ErrEOF, mux::ErrStreamClosed},
      {"reset by the peer", resetByPeer, false, mux::ErrConnectionReset, mux::ErrConnectionReset},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunToCompletion([&tc](asio::any_io_executor ex) -> awaitable<void> {
      auto settings = Quiet();
      settings.acceptBacklog = 1;
      auto [s, peer] = Start(ex, settings);
      auto st = co_await tc.setup(s, peer);
      CO_ASSERT(st != nullptr);
      CO_FENCE(1);
      // Nothing is buffered before the ACK: a read waits.
      const bool readWaits = st->State() == StreamState::SynSent;
      Outcome reading;
      if (readWaits) {
        asio::co_spawn(ex, readInto(st, &reading), asio::detached);
        co_await muxtest::Settle();
      }
      EXPECT_FALSE(st->Abort());
      if (tc.sendsReset) {
        auto rst = co_await peer.Next();
        CO_ASSERT(rst);
        EXPECT_EQ(Hex(rst->header), kRst1);
      }
      CO_FENCE(2);
      if (st->State() != StreamState::Closed) {
        EXPECT_EQ(st->State(), StreamState::Reset);
      }
      EXPECT_EQ(s.NumStreams(), 0u);
      if (readWaits) {
        EXPECT_TRUE(reading.done && base::Is(reading.err, base::ErrClosed)) << reading.err.Text();
      }
      std::vector<std::byte> buf(8);
      auto r = co_await st->ReadSome(buf);
      if (tc.readErr == base::ErrEOF) {
        // The bytes of a stream that ended both ways stay readable.
        EXPECT_TRUE(r || base::Is(r.error(), base::ErrEOF));
      } else {
        EXPECT_TRUE(!r && base::Is(r.error(), tc.readErr)) << (r ? "read bytes" : r.error().Text());
      }
      const auto w = co_await st->Write(Bytes("01"));
      EXPECT_TRUE(base::Is(w, tc.writeErr)) << w.Text();
      EXPECT_FALSE(st->Abort());
      CO_FENCE(3);
      auto next = co_await s.Open();  // the slot is free
      CO_ASSERT(next);
      co_await Finish(s);
    });
  }
}

// A deadline moved while a read or write waits takes effect at once; one
// removed lets the operation wait past it.
TEST(MuxStream, DeadlinesChangedWhileWaiting) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto st = co_await s.Open();
    CO_ASSERT(st);
    auto stream = *st;
    CO_NEXT(peer.Next());

    Outcome reading;
    asio::co_spawn(ex, readInto(stream, &reading), asio::detached);
    co_await muxtest::Settle();
    EXPECT_FALSE(reading.done);
    base::Ignore(stream->SetReadDeadline(base::Clock::now()));
    co_await muxtest::Settle();
    EXPECT_TRUE(reading.done && base::Is(reading.err, mux::ErrTimeout)) << reading.err.Text();

    // Removed while waiting: bytes arriving after the old deadline are read.
    base::Ignore(stream->SetReadDeadline(base::Clock::now() + 50ms));
    reading = {};
    asio::co_spawn(ex, readInto(stream, &reading), asio::detached);
    co_await muxtest::Settle();
    base::Ignore(stream->SetReadDeadline(base::kNoDeadline));
    co_await muxtest::Sleep(100ms);
    EXPECT_FALSE(reading.done);
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, 1, Bytes("61")));
    EXPECT_TRUE(co_await muxtest::Eventually([&reading] { return reading.done; }));
    EXPECT_FALSE(reading.err) << reading.err.Text();

    // A write waiting for credit, and its deadline brought forward.
    Outcome writing;
    asio::co_spawn(ex, writeInto(stream, 262144 + 10, &writing), asio::detached);
    auto first = co_await peer.Next();
    CO_ASSERT(first);
    EXPECT_EQ(first->body.size(), 262144u);
    co_await muxtest::Settle();
    EXPECT_FALSE(writing.done);
    base::Ignore(stream->SetWriteDeadline(base::Clock::now()));
    co_await muxtest::Settle();
    EXPECT_TRUE(writing.done && base::Is(writing.err, mux::ErrTimeout)) << writing.err.Text();
    // Cleared, with credit: writes go on.
    base::Ignore(stream->SetWriteDeadline(base::kNoDeadline));
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, 0, 1, 5));
    CO_OK(stream->Write(Bytes("62")));
    auto more = co_await peer.Next();
    CO_ASSERT(more);
    EXPECT_EQ(Hex(more->body), "62");
    co_await Finish(s);
  });
}

// The close timer gives up on the peer's FIN with a RST (see the wire
// tests); whatever ends the stream before it fires stops it.
TEST(MuxStream, CloseTimerStopsWithTheStream) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(mux::Stream&, RawPeer&)> end;
  };
  const Case cases[] = {
      {"the peer's FIN",
       [](mux::Stream&, RawPeer& peer) -> awaitable<void> {
         EXPECT_FALSE(co_await peer.SendFrame(FrameType::WindowUpdate, kFlagFIN, 1, 0));
       }},
      {"the peer's RST",
       [](mux::Stream&, RawPeer& peer) -> awaitable<void> {
         EXPECT_FALSE(co_await peer.SendFrame(FrameType::WindowUpdate, kFlagRST, 1, 0));
       }},
      {"our abort",
       [](mux::Stream& st, RawPeer& peer) -> awaitable<void> {
         EXPECT_FALSE(st.Abort());
         auto rst = co_await peer.Next();
         EXPECT_TRUE(rst && Hex(rst->header) == kRst1);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunToCompletion([&tc](asio::any_io_executor ex) -> awaitable<void> {
      auto settings = Quiet();
      settings.streamCloseTimeout = 30ms;
      auto [s, peer] = Start(ex, settings);
      auto st = co_await closedByUs(s, peer);
      CO_ASSERT(st != nullptr);
      co_await tc.end(*st, peer);
      CO_FENCE(1);
      EXPECT_EQ(s.NumStreams(), 0u);
      co_await muxtest::Sleep(60ms);  // past the time-out
      CO_FENCE(2);
      co_await Finish(s);
    });
  }
}

// The peer's end comes once: a second FIN on a stream we still hold is a
// protocol error that ends the session.
TEST(MuxStream, SecondFinIsAProtocolError) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto st = co_await closedByPeer(s, peer);
    CO_ASSERT(st != nullptr);
    CO_FENCE(1);
    EXPECT_EQ(st->State(), StreamState::RemoteClose);
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagFIN, 1, 0));
    auto away = co_await peer.Next();
    CO_ASSERT(away);
    EXPECT_EQ(Hex(away->header), "00 03 00 00 00 00 00 00 00 00 00 01");
    co_await s.Wait();
    EXPECT_TRUE(base::Is(s.Cause(), mux::ErrUnexpectedFlag)) << s.Cause().Text();
    // What the peer sent before its FIN is still read; then the end.
    std::vector<std::byte> buf(8);
    auto n = co_await st->ReadSome(buf);
    CO_ASSERT(n);
    EXPECT_EQ(Hex(std::span(buf).first(*n)), "0a 0b");
    auto end = co_await st->ReadSome(buf);
    EXPECT_TRUE(!end && base::Is(end.error(), base::ErrEOF));
    co_await Finish(s);
  });
}

}  // namespace
