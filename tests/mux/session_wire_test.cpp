// The session under test on one end of a pipe, a raw peer writing and reading
// hand-built bytes on the other: what goes on the wire, byte for byte.
#include "mux/session.h"

#include <gtest/gtest.h>

#include "mux/core.h"
#include "mux/mux_peer.h"
#include "support/pipe.h"
#include "support/run.h"

namespace mux {
// Hands tests the Core behind a session as a plain pointer they do not own. It lets a test move
// the stream counter close to its end instead of opening about two billion streams.
struct SessionTestAccess {
  static Core* CoreOf(const Session& s) { return s.core(); }
};
}  // namespace mux

namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using mux::FrameType;
using mux::kFlagACK;
using mux::kFlagFIN;
using mux::kFlagRST;
using mux::kFlagSYN;
using muxtest::Bytes;
using muxtest::Finish;
using muxtest::Hex;
using muxtest::Quiet;
using muxtest::RawPeer;
using muxtest::RunToCompletion;
using muxtest::Start;

std::string text(std::span<const std::byte> b) { return Hex(b); }

// Reads frames until `n` DATA payload bytes for `id` have arrived; returns them.
awaitable<base::Result<std::vector<std::byte>>> readData(RawPeer& peer, std::uint32_t id, std::size_t n) {
  std::vector<std::byte> got;
  // Whole frames are appended, so the result can be longer than n, and callers check its size. A
  // frame of another type or stream is an error rather than skipped, which also catches unexpected
  // control frames.
  while (got.size() < n) {
    auto f = co_await peer.Next();
    if (!f) {
      co_return std::unexpected(f.error());
    }
    if (f->h.type != static_cast<std::uint8_t>(FrameType::Data) || f->h.streamID != id) {
      co_return std::unexpected(base::Errorf("unexpected frame {}", Hex(f->header)));
    }
    got.insert(got.end(), f->body.begin(), f->body.end());
  }
  co_return got;
}

// A header is 12 bytes, numbers in big-endian order: version, type, two bytes of flags, four of
// stream identifier, four of length. The first entry reads as version 0, WINDOW_UPDATE (1), SYN
// (1), stream 1, length 0. The other flags are ACK 2, FIN 4 and RST 8.
constexpr const char* kFirstOpens[] = {"00 01 00 01 00 00 00 01 00 00 00 00", "00 01 00 01 00 00 00 03 00 00 00 00"};

// The length is zero because the default window equals what the peer already assumes, so there is
// nothing extra to grant.
TEST(MuxWire, OpenSendsSynWindowUpdateWithOddIdentifiers) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    std::vector<mux::StreamPtr> keep;  // a dropped stream would send its FIN
    for (const char* want : kFirstOpens) {
      auto st = co_await s.Open();
      CO_ASSERT(st);
      keep.push_back(*st);
      auto f = co_await peer.Next();
      CO_ASSERT(f);
      EXPECT_EQ(text(f->header), want);
    }
    co_await Finish(s);
  });
}

// The two roles draw from separate halves of the number space, so both ends can open streams at
// once without agreeing on identifiers. A server starts at 2.
TEST(MuxWire, ServerRoleOpensEvenIdentifiers) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet(), /*client=*/false);
    auto st = co_await s.Open();
    CO_ASSERT(st);
    EXPECT_EQ((*st)->ID(), 2u);
    auto f = co_await peer.Next();
    CO_ASSERT(f);
    EXPECT_EQ(text(f->header), "00 01 00 01 00 00 00 02 00 00 00 00");
    co_await Finish(s);
  });
}

// Both openings are sent before the first Accept, and the streams must come out in that order,
// each with its own ACK.
TEST(MuxWire, AcceptSendsAckAndSynDataArrives) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    // A WINDOW_UPDATE opens stream 2; a DATA frame with SYN opens stream 4 and carries bytes.
    CO_OK(peer.SendHex("00 01 00 01 00 00 00 02 00 00 00 00"));
    CO_OK(peer.SendHex("00 00 00 01 00 00 00 04 00 00 00 03 61 62 63"));
    auto st = co_await s.Accept();
    CO_ASSERT(st);
    EXPECT_EQ((*st)->ID(), 2u);
    auto f = co_await peer.Next();
    CO_ASSERT(f);
    EXPECT_EQ(text(f->header), "00 01 00 02 00 00 00 02 00 00 00 00");

    auto st4 = co_await s.Accept();
    CO_ASSERT(st4);
    auto f4 = co_await peer.Next();
    CO_ASSERT(f4);
    EXPECT_EQ(text(f4->header), "00 01 00 02 00 00 00 04 00 00 00 00");
    std::vector<std::byte> buf(3);
    // The three bytes came in the same frame as the SYN, so they must have been kept while stream
    // 4 was still waiting to be accepted.
    auto rerr = co_await base::ReadFull(**st4, buf);
    EXPECT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(text(buf), "61 62 63");
    co_await Finish(s);
  });
}

// The payload of 300000 bytes exceeds the window by 37856, so Write must send 262144 bytes, wait,
// and go on from that exact spot.
TEST(MuxWire, WriteStopsAtSendWindowUntilUpdate) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto st = co_await s.Open();
    CO_ASSERT(st);
    CO_NEXT(peer.Next());  // SYN
    auto stream = *st;
    const auto payload = muxtest::Filled(300000);
    bool done = false;
    base::Error werr;
    // The writer holds pointers to locals of this test, so the test waits for done before it reads
    // werr.
    asio::co_spawn(
        ex,
        [](mux::StreamPtr st, const std::vector<std::byte>* p, bool* done, base::Error* werr) -> awaitable<void> {
          *werr = co_await st->Write(*p);
          *done = true;
        }(stream, &payload, &done, &werr),
        asio::detached);

    auto first = co_await readData(peer, 1, 262144);
    CO_ASSERT(first);
    EXPECT_EQ(first->size(), 262144u);
    // Nothing more until the window grows.
    CO_FENCE(1);
    // Write must not report success while part of its data is still unsent.
    EXPECT_FALSE(done);
    // The grant covers exactly what is left, so one update is enough to finish the write.
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, 0, 1, 37856));
    auto rest = co_await readData(peer, 1, 37856);
    CO_ASSERT(rest);
    EXPECT_EQ(rest->size(), 37856u);
    first->insert(first->end(), rest->begin(), rest->end());
    // Comparing the joined halves with the original shows that no byte was lost or repeated where
    // the window split it.
    EXPECT_TRUE(*first == payload);
    const bool finished = co_await muxtest::Eventually([&done] { return done; });
    EXPECT_TRUE(finished);
    EXPECT_FALSE(werr) << werr.Text();
    co_await Finish(s);
  });
}

// Half of the default window is 131072 bytes. The cases sit on that threshold, one byte below it,
// and at the full window.
struct WindowCase {
  std::size_t read;
  bool update;  // a WINDOW_UPDATE of the bytes read follows at once
};

TEST(MuxWire, WindowUpdateOnlyOnceHalfTheWindowIsRead) {
  for (auto tc : {WindowCase{131072, true}, WindowCase{131071, false}, WindowCase{262144, true}}) {
    SCOPED_TRACE(tc.read);
    RunToCompletion([tc](asio::any_io_executor ex) -> awaitable<void> {
      auto [s, peer] = Start(ex, Quiet());
      auto st = co_await s.Open();
      CO_ASSERT(st);
      CO_NEXT(peer.Next());  // SYN
      // The peer's first frame for the stream carries the ACK, so it both acknowledges the open
      // and delivers the data.
      CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, tc.read, muxtest::Filled(tc.read)));
      std::vector<std::byte> buf(tc.read);
      CO_OK(base::ReadFull(**st, buf));
      EXPECT_TRUE(buf == muxtest::Filled(tc.read));
      if (tc.update) {
        auto f = co_await peer.Next();
        CO_ASSERT(f);
        // The update returns everything read so far, not a fixed half: after 262144 bytes it
        // grants 262144.
        EXPECT_EQ(f->h, mux::MakeHeader(FrameType::WindowUpdate, 0, 1, static_cast<std::uint32_t>(tc.read)));
      } else {
        // The fence's answer has to be the next frame, so an update sent too early would be
        // noticed here.
        CO_FENCE(9);
      }
      co_await Finish(s);
    });
  }
}

// Bytes passed on in place count as read as soon as they are lent: the
// window comes back before the borrower is done with them, and they stay
// intact when the stream is aborted meanwhile.
TEST(MuxWire, PeekedBytesAreCreditedAndSurviveAbort) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto st = co_await s.Open();
    CO_ASSERT(st);
    mux::Stream& stream = **st;
    CO_NEXT(peer.Next());  // SYN
    const auto sent = muxtest::Filled(150000);
    // 150000 bytes lie above the half-window mark of 131072 and below the full window, so exactly
    // one update is due.
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, 150000, sent));
    CO_NEXT(peer.Fence(1));
    // However the bytes landed in blocks, the update for the first half of
    // the window is out once the lent bytes reach it, before they are given back.
    std::size_t taken = 0;
    std::span<const std::byte> held;
    // PeekBuffered lends the first contiguous piece, whose size depends on how the bytes were
    // stored. The loop gives back each piece before asking for the next and stops with the piece
    // that crosses the mark still on loan.
    for (;;) {
      held = stream.PeekBuffered();
      CO_ASSERT(!held.empty());
      EXPECT_TRUE(std::equal(held.begin(), held.end(), sent.begin() + static_cast<std::ptrdiff_t>(taken)));
      if (taken + held.size() >= 131072) {
        break;
      }
      stream.Consume(held.size());
      taken += held.size();
    }
    auto f = co_await peer.Next();
    CO_ASSERT(f);
    // The amount includes the piece still held, which shows that credit is given on lending and
    // not on Consume.
    EXPECT_EQ(f->h, mux::MakeHeader(FrameType::WindowUpdate, 0, 1, static_cast<std::uint32_t>(taken + held.size())));
    // The partial give-back below takes 10 bytes and must leave some of this piece over.
    CO_ASSERT(held.size() > 10);
    CO_FENCE(2);  // nothing more to grant yet
    // A partial give-back leaves the rest first in line.
    stream.Consume(10);
    taken += 10;
    held = stream.PeekBuffered();
    CO_ASSERT(!held.empty());
    EXPECT_TRUE(std::equal(held.begin(), held.end(), sent.begin() + static_cast<std::ptrdiff_t>(taken)));
    const auto more = muxtest::Filled(1000);
    // These bytes queue up behind the held piece, so the abort has unread data to discard as well
    // as lent data to keep.
    CO_OK(peer.SendFrame(FrameType::Data, 0, 1, 1000, more));
    CO_NEXT(peer.Fence(3));
    EXPECT_FALSE(stream.Abort());
    // Abort must not free or overwrite memory that is still lent out; the borrower's span stays
    // readable until Consume.
    EXPECT_TRUE(std::equal(held.begin(), held.end(), sent.begin() + static_cast<std::ptrdiff_t>(taken)));
    stream.Consume(held.size());
    // With the loan returned nothing is left, so the 1000 later bytes were dropped by the abort.
    EXPECT_TRUE(stream.PeekBuffered().empty());
    std::vector<std::byte> buf(8);
    auto r = co_await stream.ReadSome(buf);
    EXPECT_TRUE(!r && base::Is(r.error(), base::ErrClosed));
    co_await Finish(s);
  });
}

// A larger maximum window is granted at once with the SYN or ACK, holds the
// peer to it, and is topped up once half of it has been read.
TEST(MuxWire, LargerWindowIsGrantedAndEnforced) {
  // With a window of 1048576 bytes, the SYN and the ACK each grant 786432 on top of the 262144
  // that the peer assumes from the start.
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto settings = Quiet();
    settings.streamWindow = 1 << 20;
    auto [s, peer] = Start(ex, settings);
    auto st = co_await s.Open();
    CO_ASSERT(st);
    auto syn = co_await peer.Next();
    CO_ASSERT(syn);
    EXPECT_EQ(syn->h, mux::MakeHeader(FrameType::WindowUpdate, kFlagSYN, 1, (1 << 20) - 262144));
    CO_OK(peer.SendHex("00 01 00 01 00 00 00 02 00 00 00 00"));
    auto theirs = co_await s.Accept();
    CO_ASSERT(theirs);
    auto ack = co_await peer.Next();
    CO_ASSERT(ack);
    EXPECT_EQ(ack->h, mux::MakeHeader(FrameType::WindowUpdate, kFlagACK, 2, (1 << 20) - 262144));

    // The whole window may be sent at once; reading half of it tops it up.
    const auto big = muxtest::Filled(1 << 20);
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, 1 << 20, big));
    // Reading 524288 bytes is exactly half of the larger window, the point at which the top-up is
    // sent.
    std::vector<std::byte> buf(1 << 19);
    CO_OK(base::ReadFull(**st, buf));
    auto f = co_await peer.Next();
    CO_ASSERT(f);
    EXPECT_EQ(f->h, mux::MakeHeader(FrameType::WindowUpdate, 0, 1, 1 << 19));
    // One byte past what was granted ends the session.
    CO_OK(peer.SendFrame(FrameType::Data, 0, 1, (1 << 19) + 1, muxtest::Filled((1 << 19) + 1)));
    // The peer had used up its 1048576 bytes and was granted 524288 more, so a frame of 524289 is
    // one byte too long. The session answers with GO_AWAY code 1.
    auto away = co_await peer.Next();
    CO_ASSERT(away);
    EXPECT_EQ(text(away->header), "00 03 00 00 00 00 00 00 00 00 00 01");
    co_await s.Wait();
    EXPECT_EQ(s.Cause(), mux::ErrRecvWindowExceeded);
  });
}

TEST(MuxWire, OversizedDataEndsSessionWithGoAway) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    // One byte more than the initial window, sent with the SYN itself: the limit applies before
    // the stream has been accepted.
    CO_OK(peer.SendFrame(FrameType::Data, kFlagSYN, 2, 262145, muxtest::Filled(262145)));
    auto f = co_await peer.Next();
    CO_ASSERT(f);
    EXPECT_EQ(text(f->header), "00 03 00 00 00 00 00 00 00 00 00 01");
    auto eof = co_await peer.Next();
    EXPECT_TRUE(!eof && base::Is(eof.error(), base::ErrEOF));
    // The stream was handed over before the violation; the session's cause is the violation.
    auto st = co_await s.Accept();
    // Accept fails although a stream was queued, so a caller learns of the violation instead of
    // receiving a dead stream.
    CO_ASSERT(!st);
    EXPECT_EQ(st.error().Text(), "mux: accept: recv window exceeded");
    EXPECT_TRUE(base::Is(st.error(), mux::ErrRecvWindowExceeded));
    co_await Finish(s);
  });
}

// In the first case the opening and the first FIN are legal and only the repeated FIN breaks the
// rules. In the second, stream 2 is opened again while still in use.
TEST(MuxWire, ProtocolViolationsSendGoAwayOne) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    base::Error want;
  };
  const Case cases[] = {
      {"second FIN",
       {"00 01 00 01 00 00 00 02 00 00 00 00", "00 01 00 04 00 00 00 02 00 00 00 00",
        "00 01 00 04 00 00 00 02 00 00 00 00"},
       mux::ErrUnexpectedFlag},
      {"SYN for a stream in use",
       {"00 01 00 01 00 00 00 02 00 00 00 00", "00 01 00 01 00 00 00 02 00 00 00 00"},
       mux::ErrDuplicateStream},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunToCompletion([&tc](asio::any_io_executor ex) -> awaitable<void> {
      auto [s, peer] = Start(ex, Quiet());
      for (const auto& fr : tc.frames) {
        CO_OK(peer.SendHex(fr));
      }
      // No ACK comes first, since nothing here calls Accept; the GO_AWAY is the first frame the
      // session writes.
      auto f = co_await peer.Next();
      CO_ASSERT(f);
      EXPECT_EQ(text(f->header), "00 03 00 00 00 00 00 00 00 00 00 01");
      auto eof = co_await peer.Next();
      EXPECT_TRUE(!eof && base::Is(eof.error(), base::ErrEOF));
      // The cause is read after the session has fully ended, when it can no longer change.
      co_await s.Wait();
      EXPECT_TRUE(base::Is(s.Cause(), tc.want)) << s.Cause().Text();
    });
  }
}

// A wrong version or an unknown type ends the session without a GO_AWAY, unlike a violation inside
// a well-formed frame.
TEST(MuxWire, BadHeadersEndSessionSilently) {
  struct Case {
    std::string header;
    base::Error want;
    const char* text;
  };
  // The first header has version 1. The other two have types 4 and 255, beyond the known types 0
  // to 3.
  const Case cases[] = {
      {"01 02 00 01 00 00 00 00 00 00 00 07", mux::ErrInvalidVersion, "mux: accept: invalid protocol version"},
      {"00 04 00 00 00 00 00 00 00 00 00 00", mux::ErrInvalidMsgType, "mux: accept: invalid msg type"},
      {"00 ff 00 00 00 00 00 00 00 00 00 00", mux::ErrInvalidMsgType, "mux: accept: invalid msg type"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    RunToCompletion([&tc](asio::any_io_executor ex) -> awaitable<void> {
      auto [s, peer] = Start(ex, Quiet());
      CO_OK(peer.SendHex(tc.header));
      // Accept doubles as the wait for the session to end and as the check of the reported cause.
      auto got = co_await s.Accept();
      CO_ASSERT(!got);
      EXPECT_EQ(got.error().Text(), tc.text);
      EXPECT_TRUE(base::Is(got.error(), tc.want));
      // Nothing was written: the peer sees only the end of the connection.
      auto eof = co_await peer.Next();
      EXPECT_TRUE(!eof && base::Is(eof.error(), base::ErrEOF)) << (eof ? Hex(eof->header) : eof.error().Text());
      co_await Finish(s);
    });
  }
}

// An answer repeats the value of the ping with ACK in place of SYN. The session's own pings count
// separately, starting at 0 whatever values the peer uses.
TEST(MuxWire, PingsAnsweredAndKeepAliveCounts) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto settings = Quiet();
    settings.enableKeepAlive = true;
    settings.keepAliveInterval = 20ms;
    auto [s, peer] = Start(ex, settings);
    CO_OK(peer.SendHex("00 02 00 01 00 00 00 00 00 00 00 07"));
    // The peer's ping is sent right away, well inside the first 20 ms interval, so its answer
    // comes before the first keep-alive ping.
    auto answer = co_await peer.Next();
    CO_ASSERT(answer);
    EXPECT_EQ(text(answer->header), "00 02 00 02 00 00 00 00 00 00 00 07");
    for (std::uint32_t want = 0; want < 3; ++want) {
      auto ping = co_await peer.Next();
      CO_ASSERT(ping);
      EXPECT_EQ(ping->h, mux::MakeHeader(FrameType::Ping, kFlagSYN, 0, want));
      // Each ping must be answered with its own value, or the session would take the connection
      // for dead and end.
      CO_OK(peer.SendFrame(FrameType::Ping, kFlagACK, 0, want));
    }
    EXPECT_FALSE(s.IsClosed());
    co_await Finish(s);
  });
}

TEST(MuxWire, UnansweredKeepAliveEndsSession) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto settings = Quiet();
    settings.enableKeepAlive = true;
    settings.keepAliveInterval = 20ms;
    settings.connectionWriteTimeout = 50ms;
    auto [s, peer] = Start(ex, settings);
    const auto started = base::Clock::now();
    auto got = co_await s.Accept();
    CO_ASSERT(!got);
    EXPECT_EQ(got.error().Text(), "mux: accept: keepalive timeout");
    // The first ping goes out after 20 ms and may stay unanswered for 50 ms, so the session cannot
    // end before 70 ms. Only the lower bound is checked, because a busy machine may take longer.
    EXPECT_GE(base::Clock::now() - started, 70ms);
    auto ping = co_await peer.Next();  // the unanswered ping went out
    CO_ASSERT(ping);
    EXPECT_EQ(ping->h, mux::MakeHeader(FrameType::Ping, kFlagSYN, 0, 0));
    co_await Finish(s);
  });
}

// Codes 1 and 2 have errors of their own, while 7 stands for any code without a meaning.
TEST(MuxWire, GoAwayCodes) {
  struct Case {
    std::uint32_t code;
    base::Error want;  // empty: the session goes on
  };
  const Case cases[] = {
      {1, mux::ErrRemoteProtocolError},
      {2, mux::ErrRemoteInternalError},
      {7, mux::ErrUnexpectedGoAway},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    RunToCompletion([&tc](asio::any_io_executor ex) -> awaitable<void> {
      auto [s, peer] = Start(ex, Quiet());
      CO_OK(peer.SendFrame(FrameType::GoAway, 0, 0, tc.code));
      auto got = co_await s.Accept();
      CO_ASSERT(!got);
      EXPECT_TRUE(base::Is(got.error(), tc.want)) << got.error().Text();
      // A failure announced by the peer must stay distinct from an ordinary close, so callers can
      // tell the two apart.
      EXPECT_FALSE(base::Is(got.error(), mux::ErrSessionClosed));
      co_await Finish(s);
    });
  }
}

// Code 0 is a polite shutdown: the peer takes no new streams, but those already open run on.
TEST(MuxWire, GoAwayNormalStopsOpensOnly) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto st = co_await s.Open();
    CO_ASSERT(st);
    CO_NEXT(peer.Next());
    CO_OK(peer.SendHex("00 03 00 00 00 00 00 00 00 00 00 00"));
    CO_NEXT(peer.Fence(1));  // the GO_AWAY has been processed
    // The refusal is local. No SYN is written, which is why the next frame the peer reads is the
    // DATA frame below.
    auto again = co_await s.Open();
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().Text(), "mux: open: remote end is not accepting connections");
    EXPECT_TRUE(base::Is(again.error(), mux::ErrRemoteGoAway));
    // The existing stream still carries data.
    const auto bytes1 = Bytes("68 69");
    CO_OK((*st)->Write(bytes1));
    auto f = co_await peer.Next();
    CO_ASSERT(f);
    EXPECT_EQ(text(f->header), "00 00 00 00 00 00 00 01 00 00 00 02");
    EXPECT_EQ(text(f->body), "68 69");
    co_await Finish(s);
  });
}

TEST(MuxWire, FramesForUnknownStreamsAreSkipped) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    // The session has to read the body of a skipped frame and drop it; left in the connection,
    // those bytes would be parsed as the next header.
    CO_OK(peer.SendFrame(FrameType::Data, 0, 99, 10, muxtest::Filled(10)));
    // A FIN for a stream that is not known is ignored, whereas a repeated FIN on a live stream
    // ends the session.
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagFIN, 97, 5));
    CO_OK(peer.SendFrame(FrameType::Data, 0, 95, 5000, muxtest::Filled(5000)));
    CO_FENCE(3);
    EXPECT_FALSE(s.IsClosed());
    co_await Finish(s);
  });
}

constexpr std::uint32_t kSynIDs[] = {2, 4, 6};

// With room for two waiting streams, the third is refused by a reset of that stream alone, and the
// session lives on.
TEST(MuxWire, FullAcceptBacklogResetsNewStreams) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto settings = Quiet();
    settings.acceptBacklog = 2;
    auto [s, peer] = Start(ex, settings);
    for (std::uint32_t id : kSynIDs) {
      CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagSYN, id, 0));
    }
    // The reset is the first frame written, so streams 2 and 4 get their ACK only when Accept
    // takes them, not on arrival.
    auto f = co_await peer.Next();
    CO_ASSERT(f);
    EXPECT_EQ(text(f->header), "00 01 00 08 00 00 00 06 00 00 00 00");
    for (std::uint32_t id : kSynIDs) {
      // Stream 6 was reset, and another Accept would wait for a stream that never comes.
      if (id == 6) {
        break;
      }
      auto st = co_await s.Accept();
      CO_ASSERT(st);
      EXPECT_EQ((*st)->ID(), id);
    }
    co_await Finish(s);
  });
}

// The backlog setting works in both directions: it also limits how many of our opens may be
// waiting for the peer's ACK.
TEST(MuxWire, UnacknowledgedOpensAreLimited) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto settings = Quiet();
    settings.acceptBacklog = 2;
    auto [s, peer] = Start(ex, settings);
    auto a = co_await s.Open();
    auto b = co_await s.Open();
    CO_ASSERT(a && b);
    bool third = false;
    asio::co_spawn(
        ex,
        [](mux::Session s, bool* third) -> awaitable<void> {
          auto c = co_await s.Open();
          *third = c.has_value() && (*c)->ID() == 5;
        }(s, &third),
        asio::detached);
    // Reading both SYN frames first lets the fence show that no third one was sent.
    CO_NEXT(peer.Next());
    CO_NEXT(peer.Next());
    CO_FENCE(1);
    EXPECT_FALSE(third);
    // An ACK for stream 1 frees one slot, and the waiting Open goes on with the next identifier,
    // 5.
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagACK, 1, 0));
    auto f = co_await peer.Next();
    CO_ASSERT(f);
    EXPECT_EQ(text(f->header), "00 01 00 01 00 00 00 05 00 00 00 00");
    const bool opened = co_await muxtest::Eventually([&third] { return third; });
    EXPECT_TRUE(opened);
    co_await Finish(s);
  });
}

TEST(MuxWire, StreamIdentifiersRunOut) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    // Identifiers advance by 2, so after 4294967293 comes 4294967295, the largest that 32 bits can
    // hold. The session refuses to open at that point instead of wrapping round to numbers already
    // used.
    mux::SessionTestAccess::CoreOf(s)->SetNextStreamID(4294967293u);
    auto last = co_await s.Open();
    CO_ASSERT(last);
    EXPECT_EQ((*last)->ID(), 4294967293u);
    auto none = co_await s.Open();
    CO_ASSERT(!none);
    EXPECT_EQ(none.error().Text(), "mux: open: streams exhausted");
    co_await Finish(s);
  });
}

// The two directions end independently, and the session forgets a stream once both sides have sent
// their FIN.
TEST(MuxWire, HalfCloseBothWaysForgetsStream) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagSYN, 2, 0));
    auto st = co_await s.Accept();
    CO_ASSERT(st);
    CO_NEXT(peer.Next());  // ACK
    // Data and FIN in one frame: the bytes arrive, then end of file.
    CO_OK(peer.SendFrame(FrameType::Data, kFlagFIN, 2, 2, Bytes("6f 6b")));
    std::vector<std::byte> buf(8);
    auto n = co_await (*st)->ReadSome(buf);
    CO_ASSERT(n);
    EXPECT_EQ(*n, 2u);
    auto end = co_await (*st)->ReadSome(buf);
    EXPECT_TRUE(!end && base::Is(end.error(), base::ErrEOF));
    // Our direction is still open.
    const auto bytes2 = Bytes("78");
    CO_OK((*st)->Write(bytes2));
    auto d = co_await peer.Next();
    CO_ASSERT(d);
    EXPECT_EQ(text(d->header), "00 00 00 00 00 00 00 02 00 00 00 01");
    // The peer has finished, but our side is still open, so the stream still counts.
    EXPECT_EQ(s.NumStreams(), 1u);
    EXPECT_FALSE((*st)->Close());
    auto fin = co_await peer.Next();
    CO_ASSERT(fin);
    EXPECT_EQ(text(fin->header), "00 01 00 04 00 00 00 02 00 00 00 00");
    // Our FIN was the second of the two, so the stream is gone without waiting for anything
    // further.
    EXPECT_EQ(s.NumStreams(), 0u);
    // Later frames for it are skipped, a second FIN included.
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagFIN, 2, 0));
    // On a live stream a second FIN would end the session, so the fence passing shows that stream
    // 2 is no longer tracked.
    CO_FENCE(4);
    const auto bytes3 = Bytes("78");
    auto w = co_await (*st)->Write(bytes3);
    EXPECT_TRUE(base::Is(w, mux::ErrStreamClosed));
    co_await Finish(s);
  });
}

// After Close the peer has a limited time to send its own FIN. When that runs out, a reset frees
// the stream, so a silent peer cannot keep it for ever.
TEST(MuxWire, CloseTimerResetsStream) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto settings = Quiet();
    settings.streamCloseTimeout = 30ms;
    auto [s, peer] = Start(ex, settings);
    auto st = co_await s.Open();
    CO_ASSERT(st);
    CO_NEXT(peer.Next());  // SYN
    EXPECT_FALSE((*st)->Close());
    auto fin = co_await peer.Next();
    CO_ASSERT(fin);
    EXPECT_EQ(text(fin->header), "00 01 00 04 00 00 00 01 00 00 00 00");
    auto rst = co_await peer.Next(1s);
    CO_ASSERT(rst);
    EXPECT_EQ(text(rst->header), "00 01 00 08 00 00 00 01 00 00 00 00");
    std::vector<std::byte> buf(4);
    auto r = co_await (*st)->ReadSome(buf);
    // A stream closed by us reads as end of data even though the timer reset it;
    // ErrConnectionReset is kept for a reset sent by the peer.
    EXPECT_TRUE(!r && base::Is(r.error(), base::ErrEOF));
    EXPECT_EQ(s.NumStreams(), 0u);
    co_await Finish(s);
  });
}

// An open that stays unacknowledged too long ends the whole session, with the same cause as Close.
// An ACK in time must stop the timer.
TEST(MuxWire, OpenTimeoutClosesSessionUnlessAcknowledged) {
  for (bool ack : {false, true}) {
    SCOPED_TRACE(ack);
    RunToCompletion([ack](asio::any_io_executor ex) -> awaitable<void> {
      auto settings = Quiet();
      // Long enough that a busy machine cannot fire it before the ACK is read.
      settings.streamOpenTimeout = ack ? 300ms : 40ms;
      auto [s, peer] = Start(ex, settings);
      auto st = co_await s.Open();
      CO_ASSERT(st);
      CO_NEXT(peer.Next());
      if (ack) {
        CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagACK, 1, 0));
        // The wait goes 50 ms past the 300 ms limit, so a timer that was still running would have
        // fired.
        co_await muxtest::Sleep(350ms);
        CO_FENCE(1);
        EXPECT_FALSE(s.IsClosed());
      } else {
        auto eof = co_await peer.Next(2s);
        EXPECT_TRUE(!eof && base::Is(eof.error(), base::ErrEOF));
        EXPECT_TRUE(s.IsClosed());
        EXPECT_TRUE(base::Is(s.Cause(), mux::ErrSessionShutdown));
        auto got = co_await s.Accept();
        CO_ASSERT(!got);
        EXPECT_EQ(got.error().Text(), "mux: session closed: session shutdown");
      }
      co_await Finish(s);
    });
  }
}

TEST(MuxWire, ResetStreamFailsReadsAndWrites) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto st = co_await s.Open();
    CO_ASSERT(st);
    CO_NEXT(peer.Next());
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, 3, Bytes("01 02 03")));
    // The reset follows unread data. Unlike the end of a session, it discards the buffered bytes:
    // the read fails at once instead of returning three bytes.
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagRST, 1, 0));
    CO_NEXT(peer.Fence(1));
    std::vector<std::byte> buf(4);
    auto r = co_await (*st)->ReadSome(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "connection reset");
    const auto bytes4 = Bytes("01");
    auto w = co_await (*st)->Write(bytes4);
    EXPECT_TRUE(base::Is(w, mux::ErrConnectionReset));
    EXPECT_EQ(s.NumStreams(), 0u);
    co_await Finish(s);
  });
}

// Our own abort tells the peer with RST (never FIN) and fails local use.
TEST(MuxWire, AbortSendsResetNotFin) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto st = co_await s.Open();
    CO_ASSERT(st);
    CO_NEXT(peer.Next());
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, 2, Bytes("01 02")));
    // The fence makes sure that the two bytes are buffered before the abort, so the failing read
    // below proves that they were discarded.
    CO_NEXT(peer.Fence(1));
    EXPECT_FALSE((*st)->Abort());
    auto rst = co_await peer.Next();
    CO_ASSERT(rst);
    EXPECT_EQ(text(rst->header), "00 01 00 08 00 00 00 01 00 00 00 00");
    EXPECT_EQ(s.NumStreams(), 0u);
    std::vector<std::byte> buf(4);
    auto r = co_await (*st)->ReadSome(buf);
    // A local abort reports ErrClosed, which keeps it apart from a reset that came from the peer.
    EXPECT_TRUE(!r && base::Is(r.error(), base::ErrClosed));
    auto w = co_await (*st)->Write(Bytes("03"));
    EXPECT_TRUE(base::Is(w, base::ErrClosed)) << w.Text();
    // Closing or aborting again sends nothing more.
    EXPECT_FALSE((*st)->Close());
    EXPECT_FALSE((*st)->Abort());
    CO_FENCE(2);
    co_await Finish(s);
  });
}

// When the connection dies, a stream whose peer had finished sending reads
// the rest and then the end of data; one cut short reads what arrived and
// then an error naming the cause, never an end of data.
TEST(MuxWire, SessionEndTellsFinishedStreamsFromCutOnes) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto finished = co_await s.Open();
    CO_ASSERT(finished);
    auto cut = co_await s.Open();
    CO_ASSERT(cut);
    CO_NEXT(peer.Next());
    CO_NEXT(peer.Next());
    // Stream 1 receives data and a FIN, stream 3 only data. That single flag decides how each of
    // them ends.
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK | kFlagFIN, 1, 2, Bytes("0a 0b")));
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 3, 2, Bytes("0c 0d")));
    // Both frames must be processed before the connection is closed, or the streams might not have
    // their data yet.
    CO_NEXT(peer.Fence(1));
    base::Ignore(peer.Conn().Close());
    co_await s.Wait();

    std::vector<std::byte> buf(8);
    auto a = co_await (*finished)->ReadSome(buf);
    EXPECT_TRUE(a && *a == 2);
    auto aEnd = co_await (*finished)->ReadSome(buf);
    EXPECT_TRUE(!aEnd && base::Is(aEnd.error(), base::ErrEOF));

    auto b = co_await (*cut)->ReadSome(buf);
    EXPECT_TRUE(b && *b == 2);
    auto bEnd = co_await (*cut)->ReadSome(buf);
    CO_ASSERT(!bEnd);
    EXPECT_FALSE(base::Is(bEnd.error(), base::ErrEOF));
    EXPECT_TRUE(base::Is(bEnd.error(), mux::ErrSessionShutdown));
    // The error wraps what ended the connection in its text, but Is must not match ErrEOF, which
    // readers take for a complete stream.
    EXPECT_EQ(bEnd.error().Text(), "session shutdown: EOF");
    co_await Finish(s);
  });
}

// Deadlines are set per direction. An expired one fails only the waiting call and leaves the
// stream usable once it is cleared.
TEST(MuxWire, DeadlinesGiveTimeoutErrors) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto st = co_await s.Open();
    CO_ASSERT(st);
    CO_NEXT(peer.Next());
    auto stream = *st;
    base::Ignore(stream->SetReadDeadline(base::Clock::now() + 20ms));
    std::vector<std::byte> buf(4);
    auto r = co_await stream->ReadSome(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "i/o deadline reached");
    EXPECT_TRUE(base::IsTimeout(r.error()));

    // Use up the window, then a write waits for an update until its deadline.
    auto big = muxtest::Filled(262144);
    CO_OK(stream->Write(big));
    base::Ignore(stream->SetWriteDeadline(base::Clock::now() + 20ms));
    const auto bytes5 = Bytes("01");
    auto w = co_await stream->Write(bytes5);
    // The failed byte was not sent and used no window, so the single byte of credit granted below
    // is enough for the next write.
    EXPECT_TRUE(base::Is(w, mux::ErrTimeout)) << w.Text();
    EXPECT_TRUE(base::IsTimeout(w));
    // A cleared deadline lets the write wait for the window again.
    base::Ignore(stream->SetWriteDeadline(base::kNoDeadline));
    base::Ignore(stream->SetReadDeadline(base::kNoDeadline));
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, 0, 1, 1));
    const auto bytes6 = Bytes("02");
    CO_OK(stream->Write(bytes6));
    co_await Finish(s);
  });
}

TEST(MuxWire, StalledConnectionGivesWriteTimeout) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto settings = Quiet();
    settings.connectionWriteTimeout = 50ms;
    // The pipe holds 1024 bytes: plenty for the 12-byte SYN, far too little for the body.
    auto [a, b] = testing_support::MakePipe(ex, 1024);
    auto s = mux::Client(ex, std::move(a), settings);
    CO_ASSERT(s);
    auto st = co_await s->Open();  // the SYN fits in the pipe
    CO_ASSERT(st);
    // The peer never reads: the body cannot be written within the time-out.
    auto w = co_await (*st)->Write(muxtest::Filled(100000));
    // 100000 bytes fit into the send window, so this time-out comes from the stalled connection
    // and not from waiting for credit.
    EXPECT_TRUE(base::Is(w, mux::ErrConnectionWriteTimeout)) << w.Text();
    EXPECT_TRUE(base::IsTimeout(w));
    co_await Finish(*s);
  });
}

TEST(MuxWire, PeerClosingConnectionEndsSessionWithEOF) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    base::Ignore(peer.Conn().Close());
    auto got = co_await s.Accept();
    CO_ASSERT(!got);
    // The error matches both ErrSessionClosed and ErrEOF, so callers can test for the general
    // state or for the reason.
    EXPECT_EQ(got.error().Text(), "mux: session closed: EOF");
    EXPECT_TRUE(base::Is(got.error(), mux::ErrSessionClosed));
    EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
    co_await Finish(s);
  });
}

TEST(MuxWire, DroppedStreamIsClosed) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    {
      // The result holds the only handle, and leaving this scope closes the stream just as Close
      // would: with a FIN, not a reset.
      auto st = co_await s.Open();
      CO_ASSERT(st);
    }
    auto syn = co_await peer.Next();
    CO_ASSERT(syn);
    auto fin = co_await peer.Next();
    CO_ASSERT(fin);
    EXPECT_EQ(text(fin->header), "00 01 00 04 00 00 00 01 00 00 00 00");
    // Whatever still arrives for it is dropped, within its window.
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, 1000, muxtest::Filled(1000)));
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagFIN, 1, 0));
    CO_FENCE(2);
    // The peer's FIN completes the close, so the dropped stream is not left behind in the session.
    EXPECT_EQ(s.NumStreams(), 0u);
    co_await Finish(s);
  });
}

}  // namespace

namespace {

TEST(MuxWire, OpenSkipsIdentifiersThePeerTookFirst) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    // Identifier 1 has the client's parity, yet the session accepts it from the peer. Open must
    // then step over it, or two streams would share one number.
    CO_OK(peer.SendHex("00 01 00 01 00 00 00 01 00 00 00 00"));  // the peer opens "our" 1
    auto theirs = co_await s.Accept();
    CO_ASSERT(theirs);
    CO_NEXT(peer.Next());  // its ACK
    auto mine = co_await s.Open();
    CO_ASSERT(mine);
    EXPECT_EQ((*mine)->ID(), 3u);
    auto f = co_await peer.Next();
    CO_ASSERT(f);
    EXPECT_EQ(text(f->header), "00 01 00 01 00 00 00 03 00 00 00 00");
    co_await Finish(s);
  });
}

// A peer that floods pings and never reads cannot make the session queue
// answers without bound.
TEST(MuxWire, PingFloodWhileNotReadingIsBounded) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    // A pipe of 64 bytes holds five whole headers, so answers pile up inside the session almost at
    // once.
    auto [a, b] = testing_support::MakePipe(ex, 64);
    auto made = mux::Client(ex, std::move(a), Quiet());
    CO_ASSERT(made);
    mux::Session s = *made;
    RawPeer peer(std::move(b));
    std::vector<std::byte> flood;
    for (std::uint32_t i = 0; i < 5000; ++i) {
      auto h = mux::EncodeHeader(mux::MakeHeader(FrameType::Ping, kFlagSYN, 0, i));
      flood.insert(flood.end(), h.begin(), h.end());
    }
    // The session must go on reading while its own writes are stuck, or this call would never
    // return.
    CO_OK(peer.Send(flood));  // returns once the session has read it all
    std::size_t answers = 0;
    for (;;) {
      // 200 ms of silence is taken as the end of the answers.
      auto f = co_await peer.Next(200ms);
      if (!f) {
        break;
      }
      ++answers;
    }
    // Pings beyond the limit go unanswered without ending the session. The 64 extra allow for
    // answers that left the queue while the flood was still coming in.
    EXPECT_GE(answers, mux::kMaxPeerTriggered);
    EXPECT_LE(answers, mux::kMaxPeerTriggered + 64);
    EXPECT_FALSE(s.IsClosed());
    co_await Finish(s);
  });
}

}  // namespace

namespace {

// Two writes on one stream at once: each goes out whole, never interleaved
// with the other, even when the window splits them into several frames.
TEST(MuxWire, ConcurrentWritesDoNotInterleave) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [s, peer] = Start(ex, Quiet());
    auto st = co_await s.Open();
    CO_ASSERT(st);
    CO_NEXT(peer.Next());
    // The two payloads are filled differently, so any mixing shows in the final comparison.
    const auto first = muxtest::Filled(300000, 1);  // split by the window
    const auto second = muxtest::Filled(100000, 2);
    int done = 0;
    auto write = [](mux::StreamPtr st, const std::vector<std::byte>* p, int* done) -> awaitable<void> {
      auto err = co_await st->Write(*p);
      EXPECT_FALSE(err) << err.Text();
      ++*done;
    };
    asio::co_spawn(ex, write(*st, &first, &done), asio::detached);
    asio::co_spawn(ex, write(*st, &second, &done), asio::detached);
    // The window lets 262,144 bytes through; grant the rest in small steps.
    std::vector<std::byte> got;
    while (got.size() < 400000) {
      auto f = co_await peer.Next();
      CO_ASSERT(f);
      got.insert(got.end(), f->body.begin(), f->body.end());
      // Once the first window is spent, each frame is paid back with its own size, which keeps
      // credit coming until all 400000 bytes have arrived.
      if (got.size() >= 262144) {
        CO_OK(peer.SendFrame(FrameType::WindowUpdate, 0, 1, static_cast<std::uint32_t>(f->body.size())));
      }
    }
    std::vector<std::byte> both(first);
    both.insert(both.end(), second.begin(), second.end());
    std::vector<std::byte> swapped(second);
    swapped.insert(swapped.end(), first.begin(), first.end());
    // Either write may go first; what counts is that the first writer keeps its turn while it
    // waits for window.
    EXPECT_TRUE(got == both || got == swapped);
    const bool finished = co_await muxtest::Eventually([&done] { return done == 2; });
    EXPECT_TRUE(finished);
    co_await Finish(s);
  });
}

}  // namespace
