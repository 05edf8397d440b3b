// Session life cycle: the null handle, Close and what it wakes, the first
// shutdown cause, settings checks, cancellation of waits.
#include "mux/session.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/as_value.h"
#include "mux/mux_peer.h"
#include "support/pipe.h"
#include "support/run.h"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using mux::FrameType;
using mux::kFlagACK;
using mux::kFlagSYN;
using muxtest::Bytes;
using muxtest::Quiet;
using muxtest::RawPeer;
using muxtest::RunToCompletion;

// A default-constructed Session has no connection behind it, and each call still has to answer at
// once: Open and Accept fail with the plain ErrSessionClosed, Wait returns instead of hanging, and
// Cause stays empty because nothing was ever shut down.
TEST(MuxSession, NullSessionBehavesClosed) {
  RunToCompletion([](asio::any_io_executor) -> awaitable<void> {
    mux::Session s;
    auto o = co_await s.Open();
    auto a = co_await s.Accept();
    CO_ASSERT(!o && !a);
    EXPECT_EQ(o.error(), mux::ErrSessionClosed);
    EXPECT_EQ(a.error(), mux::ErrSessionClosed);
    EXPECT_EQ(o.error().Text(), "mux: session closed");
    EXPECT_FALSE(s.Close());
    // Close may be repeated; an Error that tests false means success both times.
    EXPECT_FALSE(s.Close());
    co_await s.Wait();
    EXPECT_TRUE(s.IsClosed());
    EXPECT_FALSE(s.Cause());
  });
}

// Every case starts from fresh defaults and spoils a single field, so a refusal can only come from
// that field.
TEST(MuxSession, InvalidSettingsAreRefused) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to plain function pointers, which lets the table hold them
    // directly.
    void (*change)(mux::Settings&);
  };
  const Case cases[] = {
      {"backlog", [](mux::Settings& s) { s.acceptBacklog = 0; }},
      {"interval", [](mux::Settings& s) { s.keepAliveInterval = 0s; }},
      {"write timeout", [](mux::Settings& s) { s.connectionWriteTimeout = -1s; }},
      {"window", [](mux::Settings& s) { s.streamWindow = 1024; }},
  };
  // This context is never run. Client has to check its settings synchronously, before any
  // coroutine gets a turn, and report the problem in the returned result.
  asio::io_context ioc;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    mux::Settings settings;
    tc.change(settings);
    auto [a, b] = testing_support::MakePipe(ioc.get_executor());
    auto s = mux::Client(ioc.get_executor(), std::move(a), settings);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Text().starts_with("mux: client: invalid settings")) << s.error().Text();
  }
  // These defaults are a contract with callers that set nothing. The stream window of 262144 bytes
  // is also the credit a peer assumes for a new stream before any update reaches it.
  mux::Settings defaults;
  EXPECT_EQ(defaults.acceptBacklog, 256u);
  EXPECT_TRUE(defaults.enableKeepAlive);
  EXPECT_EQ(defaults.keepAliveInterval, 15s);
  EXPECT_EQ(defaults.connectionWriteTimeout, 10s);
  EXPECT_EQ(defaults.streamWindow, 262144u);
  EXPECT_EQ(defaults.streamOpenTimeout, 75s);
  EXPECT_EQ(defaults.streamCloseTimeout, 300s);
}

// Close wakes everything that waits on the session and forces streams closed.
TEST(MuxSession, CloseWakesEveryWaiter) {
  // One coroutine is parked in each of Accept, Open and Write, and a single Close has to release
  // all three, each with its own error.
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto settings = Quiet();
    // The backlog also caps our own unacknowledged opens. With a limit of 1, the first Open takes
    // the one slot, and since the peer's DATA frame below carries no ACK flag, the second Open has
    // to wait.
    settings.acceptBacklog = 1;
    auto [a, b] = testing_support::MakePipe(ex);
    auto made = mux::Client(ex, std::move(a), settings);
    CO_ASSERT(made);
    mux::Session s = *made;
    RawPeer peer(std::move(b));

    auto st = co_await s.Open();
    CO_ASSERT(st);
    mux::StreamPtr stream = *st;
    CO_NEXT(peer.Next());  // SYN
    // Three bytes wait in the stream; its send window is used up.
    CO_OK(peer.SendFrame(FrameType::Data, 0, 1, 3, Bytes("01 02 03")));
    // 262144 bytes is exactly the initial send window: this write completes but leaves no credit,
    // so even a one-byte write afterwards must wait.
    auto full = muxtest::Filled(262144);
    CO_OK(stream->Write(full));
    CO_NEXT(peer.Next());
    // Once the fence comes back, the session has taken in the peer's three bytes, so they are
    // buffered before Close runs.
    const bool fenced = co_await peer.Fence(1);
    CO_ASSERT(fenced);

    // The detached waiters write here through a pointer, so the fields are read only after done
    // has reached 3.
    struct Results {
      base::Error accept, open, write;
      int done = 0;
    } r;
    auto ex2 = ex;
    // The handle and the pointer are passed as arguments because parameters are stored in the
    // coroutine frame. Captures would live in the temporary lambda object, which is gone after
    // this statement.
    asio::co_spawn(
        ex2,
        [](mux::Session s, Results* r) -> awaitable<void> {
          auto got = co_await s.Accept();
          r->accept = got ? base::Error{} : got.error();
          ++r->done;
        }(s, &r),
        asio::detached);
    asio::co_spawn(
        ex2,
        [](mux::Session s, Results* r) -> awaitable<void> {
          auto got = co_await s.Open();  // waits: the one unacknowledged slot is taken
          r->open = got ? base::Error{} : got.error();
          ++r->done;
        }(s, &r),
        asio::detached);
    asio::co_spawn(
        ex2,
        [](mux::StreamPtr st, Results* r) -> awaitable<void> {
          auto one = Bytes("ff");
          r->write = co_await st->Write(one);  // waits for window
          ++r->done;
        }(stream, &r),
        asio::detached);
    // Without this check the test could pass with waiters that had failed early and were never
    // woken by Close.
    co_await muxtest::Settle();
    EXPECT_EQ(r.done, 0) << "a waiter gave up before the session closed";

    EXPECT_FALSE(s.Close());
    const bool all = co_await muxtest::Eventually([&r] { return r.done == 3; });
    CO_ASSERT(all);
    // The session errors wrap the cause, so the text names both while Is still matches
    // ErrSessionClosed. The blocked write reports ErrStreamClosed instead.
    EXPECT_EQ(r.accept.Text(), "mux: session closed: session shutdown");
    EXPECT_TRUE(base::Is(r.accept, mux::ErrSessionClosed));
    EXPECT_EQ(r.open.Text(), "mux: session closed: session shutdown");
    EXPECT_TRUE(base::Is(r.write, mux::ErrStreamClosed)) << r.write.Text();
    // Buffered bytes are still delivered, then an error: the peer never
    // finished sending, so this is no end of data.
    std::vector<std::byte> buf(8);
    auto n = co_await stream->ReadSome(buf);
    CO_ASSERT(n);
    EXPECT_EQ(*n, 3u);
    auto cut = co_await stream->ReadSome(buf);
    EXPECT_TRUE(!cut && base::Is(cut.error(), mux::ErrSessionShutdown)) << cut.error().Text();
    EXPECT_EQ(stream->State(), mux::StreamState::Closed);

    EXPECT_FALSE(s.Close());
    co_await s.Wait();
    EXPECT_EQ(s.Cause(), mux::ErrSessionShutdown);
    // No GO_AWAY: the peer just sees the connection end.
    auto end = co_await peer.Next();
    EXPECT_TRUE(!end && base::Is(end.error(), base::ErrEOF));
  });
}

// The session ends itself over a bad frame before Close is called, and the later Close must not
// replace the recorded cause.
TEST(MuxSession, FirstCauseIsKept) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = testing_support::MakePipe(ex);
    auto made = mux::Client(ex, std::move(a), Quiet());
    CO_ASSERT(made);
    mux::Session s = *made;
    RawPeer peer(std::move(b));
    // The first header byte is the version; the session accepts 0, so 5 ends it.
    CO_OK(peer.SendHex("05 00 00 00 00 00 00 00 00 00 00 00"));
    co_await s.Wait();
    base::Ignore(s.Close());
    EXPECT_EQ(s.Cause(), mux::ErrInvalidVersion);
    // Open and Accept word the same end differently: Open gives the general closed error, while
    // Accept passes on the real cause.
    auto o = co_await s.Open();
    CO_ASSERT(!o);
    EXPECT_EQ(o.error().Text(), "mux: session closed: session shutdown");
    auto acc = co_await s.Accept();
    CO_ASSERT(!acc);
    EXPECT_EQ(acc.error().Text(), "mux: accept: invalid protocol version");
  });
}

// The handle inside the inner scope is the only one. Destroying it has to shut the connection
// down, and the stream kept outside must not hold the session open.
TEST(MuxSession, DroppingLastHandleClosesSession) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = testing_support::MakePipe(ex);
    RawPeer peer(std::move(b));
    mux::StreamPtr stream;
    {
      auto made = mux::Client(ex, std::move(a), Quiet());
      CO_ASSERT(made);
      auto st = co_await made->Open();
      CO_ASSERT(st);
      stream = *st;
    }
    CO_NEXT(peer.Next());  // SYN
    // The end of the connection directly follows the SYN: neither a FIN for the stream nor a
    // GO_AWAY comes between.
    auto end = co_await peer.Next();
    EXPECT_TRUE(!end && base::Is(end.error(), base::ErrEOF));
    // The stream outlives its session safely.
    auto one = Bytes("01");
    auto w = co_await stream->Write(one);
    EXPECT_TRUE(base::Is(w, mux::ErrStreamClosed));
    std::vector<std::byte> buf(4);
    auto r = co_await stream->ReadSome(buf);
    // The peer never sent a FIN, so this must not look like end of data, or a reader would take a
    // cut stream for a complete one.
    EXPECT_TRUE(!r && base::Is(r.error(), mux::ErrSessionShutdown) && !base::Is(r.error(), base::ErrEOF));
    EXPECT_FALSE(stream->Close());
  });
}

// A wait that loses a race is cancelled promptly and leaves the stream usable.
TEST(MuxSession, CancelledWaitsLeaveStreamsUsable) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = testing_support::MakePipe(ex);
    auto made = mux::Client(ex, std::move(a), Quiet());
    CO_ASSERT(made);
    mux::Session s = *made;
    RawPeer peer(std::move(b));
    auto st = co_await s.Open();
    CO_ASSERT(st);
    mux::StreamPtr stream = *st;
    CO_NEXT(peer.Next());

    std::vector<std::byte> buf(16);
    // Index 1 means the sleep won. The operator cancels the loser and resumes only when both sides
    // have finished, so a read that ignored cancellation would hang the test here.
    auto raced = co_await (stream->ReadSome(buf) || muxtest::Sleep(10ms));
    EXPECT_EQ(raced.index(), 1u);
    auto acceptRace = co_await (s.Accept() || muxtest::Sleep(10ms));
    EXPECT_EQ(acceptRace.index(), 1u);

    // The cancelled read used the same stream and buffer. Getting both bytes now shows that it
    // left no stale waiter behind to swallow them.
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, 2, Bytes("0a 0b")));
    auto n = co_await stream->ReadSome(buf);
    CO_ASSERT(n);
    EXPECT_EQ(*n, 2u);
    // A WINDOW_UPDATE with SYN opens stream 2. It has to reach the new Accept rather than the
    // cancelled one.
    CO_OK(peer.SendFrame(FrameType::WindowUpdate, kFlagSYN, 2, 0));
    auto acc = co_await s.Accept();
    CO_ASSERT(acc);
    EXPECT_EQ((*acc)->ID(), 2u);
    base::Ignore(s.Close());
    co_await s.Wait();
  });
}

// WaitReadable has no result: it says only that a read would not block. The ReadSome after it
// tells whether data, a timeout or the end was the reason.
TEST(MuxSession, WaitReadableResumesOnDataEndOrDeadline) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = testing_support::MakePipe(ex);
    auto made = mux::Client(ex, std::move(a), Quiet());
    CO_ASSERT(made);
    mux::Session s = *made;
    RawPeer peer(std::move(b));
    auto st = co_await s.Open();
    CO_ASSERT(st);
    mux::StreamPtr stream = *st;
    CO_NEXT(peer.Next());

    bool woke = false;
    asio::co_spawn(
        ex,
        [](mux::StreamPtr st, bool* woke) -> awaitable<void> {
          co_await st->WaitReadable();
          *woke = true;
        }(stream, &woke),
        asio::detached);
    co_await muxtest::Settle();
    EXPECT_FALSE(woke) << "woke without data";
    CO_OK(peer.SendFrame(FrameType::Data, kFlagACK, 1, 1, Bytes("07")));
    const bool onData = co_await muxtest::Eventually([&woke] { return woke; });
    EXPECT_TRUE(onData);
    co_await stream->WaitReadable();  // data is buffered: at once

    std::vector<std::byte> buf(4);
    auto n = co_await stream->ReadSome(buf);
    // The single byte is now consumed, so the next wait can end only through the deadline.
    CO_ASSERT(n && *n == 1);
    base::Ignore(stream->SetReadDeadline(base::Clock::now() + 10ms));
    co_await stream->WaitReadable();  // returns by the deadline
    auto late = co_await stream->ReadSome(buf);
    EXPECT_TRUE(!late && base::IsTimeout(late.error()));
    // The expired deadline has to be cleared, or the next read would report a timeout instead of
    // the FIN.
    base::Ignore(stream->SetReadDeadline(base::kNoDeadline));

    CO_OK(peer.SendFrame(FrameType::WindowUpdate, mux::kFlagFIN, 1, 0));
    co_await stream->WaitReadable();  // the peer's FIN
    auto eof = co_await stream->ReadSome(buf);
    EXPECT_TRUE(!eof && base::Is(eof.error(), base::ErrEOF));
    base::Ignore(s.Close());
    co_await s.Wait();
  });
}

// A connection that carries at most `rate` bytes per second in the sending
// direction, as a slow uplink does.
class Throttled final : public base::ByteStream {
 public:
  // Takes ownership of the inner stream. The rate is a divisor in Write and must be above zero.
  Throttled(std::unique_ptr<base::ByteStream> inner, double rate) : inner_(std::move(inner)), rate_(rate) {}
  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    co_return co_await inner_->ReadSome(buf);
  }
  asio::awaitable<base::Error> Write(std::span<const std::byte> data) override {
    // The delay comes before the bytes are passed on and is part of the caller's wait, so writes
    // awaited one after another add up to the rate. At 4 MiB/s, 262144 bytes take 62.5 ms and a
    // 12-byte ping about 3 microseconds.
    co_await muxtest::Sleep(std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double>(static_cast<double>(data.size()) / rate_)));
    co_return co_await inner_->Write(data);
  }
  base::Error Close() override { return inner_->Close(); }
  base::Error SetReadDeadline(base::Deadline d) override { return inner_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  std::unique_ptr<base::ByteStream> inner_;
  double rate_;
};

// Many streams keep a slow uplink saturated with data; the keep-alive pings
// still go out ahead of it and are answered in time, so the session lives on.
TEST(MuxSession, SaturatedSlowLinkKeepsItsKeepAlive) {
  RunToCompletion([](asio::any_io_executor ex) -> awaitable<void> {
    auto [a, b] = testing_support::MakePipe(ex);
    mux::Settings cs;
    cs.keepAliveInterval = 50ms;
    cs.connectionWriteTimeout = 1s;
    // 4 MiB/s: 32 streams with a full window each queue 8 MiB, two seconds of
    // link, far beyond the one second a ping may take.
    auto client = mux::Client(ex, std::make_unique<Throttled>(std::move(a), 4 << 20), cs);
    auto server = mux::Server(ex, std::move(b), Quiet());
    CO_ASSERT(client && server);

    constexpr int kStreams = 32;
    bool stop = false;
    std::size_t received = 0;
    for (int i = 0; i < kStreams; ++i) {
      // Opening and accepting in pairs gets each stream acknowledged before the next one is
      // opened.
      auto st = co_await client->Open();
      CO_ASSERT(st);
      asio::co_spawn(
          ex,
          [](mux::StreamPtr s, const bool* stop) -> awaitable<void> {
            const auto chunk = muxtest::Filled(256 * 1024);
            while (!*stop) {
              // An Error that tests true is a failure. Closing the session fails a blocked write,
              // which ends this loop even if stop is not looked at again.
              if (co_await s->Write(chunk)) {
                break;
              }
            }
          }(*st, &stop),
          asio::detached);
      auto theirs = co_await server->Accept();
      CO_ASSERT(theirs);
      asio::co_spawn(
          ex,
          [](mux::StreamPtr s, std::size_t* got) -> awaitable<void> {
            std::vector<std::byte> buf(64 * 1024);
            // Reading without pause keeps returning window to the sender; otherwise each stream
            // would stall after one window and the link would fall idle.
            for (;;) {
              auto n = co_await s->ReadSome(buf);
              if (!n) {
                break;
              }
              *got += *n;
            }
          }(*theirs, &received),
          asio::detached);
    }
    // Three seconds of saturation: dozens of pings.
    co_await muxtest::Sleep(3s);
    EXPECT_FALSE(client->IsClosed()) << client->Cause().Text();
    // Three seconds at 4 MiB/s carry at most about 12 MiB, so a floor of 4 MiB leaves room for a
    // slow machine yet still proves real load.
    EXPECT_GT(received, std::size_t{4} << 20) << "the link was not kept busy";
    stop = true;
    base::Ignore(client->Close());
    base::Ignore(server->Close());
    co_await client->Wait();
    co_await server->Wait();
  });
}

}  // namespace
