// A client and a server session over one bounded pipe, many streams opened
// from both sides with random sizes, random read and write chunking and random
// half-closes: every byte must arrive exactly once, in order. Seeded, so a
// failure can be replayed (TUNNEL_MUX_SEED overrides the seed).
#include "mux/session.h"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "mux/mux_peer.h"
#include "support/pipe.h"
#include "support/run.h"

namespace {

using namespace std::chrono_literals;
using asio::awaitable;

// The byte at position i of one direction of one stream.
std::byte patternByte(std::uint32_t key, std::size_t i) {
  // Each run of eight positions shares one 64-bit word mixed from the key and the block number,
  // and the return picks one byte of it: position 17 is byte 1 of block 2. The reader can thus
  // check any position without a stored copy of the data.
  std::uint64_t x = (std::uint64_t{key} << 32) ^ (i / 8);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return std::byte(static_cast<std::uint8_t>(x >> ((i % 8) * 8)));
}

// The writer and the reader of a direction get equal copies, so the reader can recompute what it
// expects. maxChunk must be at least 1, because both take a random number modulo it; size 0 means
// a close with no data before it.
struct Direction {
  std::uint32_t key = 0;
  std::size_t size = 0;
  std::size_t maxChunk = 1;
  std::uint32_t seed = 0;
};

struct StreamPlan {
  bool openedByClient = true;
  Direction out;            // written by the opener
  Direction back;           // written by the acceptor
  bool closeEarly = false;  // the acceptor closes its side before reading everything
};

// Shared by pointer among the coroutines of both sessions. `finished` counts stream ends, two per
// stream, and `bytes` only what readers have checked.
struct Tally {
  int finished = 0;
  int failures = 0;
  std::size_t bytes = 0;
  std::string firstFailure;
  void fail(std::string what) {
    if (failures++ == 0) {
      firstFailure = std::move(what);
    }
  }
};

awaitable<void> writeAll(mux::StreamPtr s, Direction d, Tally* tally) {
  std::mt19937 rng(d.seed);
  std::vector<std::byte> chunk;
  std::size_t sent = 0;
  while (sent < d.size) {
    const auto n = std::min<std::size_t>(d.size - sent, 1 + rng() % d.maxChunk);
    chunk.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      chunk[i] = patternByte(d.key, sent + i);
    }
    auto err = co_await s->Write(chunk);
    if (err) {
      tally->fail(fmt::format("stream {} write: {}", s->ID(), err.Text()));
      break;
    }
    sent += n;
  }
  // Reached after a failed write too. This close is what lets the peer's readAll see EOF, and with
  // size 0 it is all that the writer does.
  base::Ignore(s->Close());
}

awaitable<void> readAll(mux::StreamPtr s, Direction d, Tally* tally) {
  // The changed seed gives the reader other chunk sizes than the writer drew from the same
  // Direction, so reads and writes do not line up.
  std::mt19937 rng(d.seed ^ 0x9e3779b9u);
  std::vector<std::byte> buf;
  std::size_t got = 0;
  for (;;) {
    buf.resize(1 + rng() % d.maxChunk);
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) {
        tally->fail(fmt::format("stream {} read: {}", s->ID(), n.error().Text()));
      } else if (got != d.size) {
        tally->fail(fmt::format("stream {}: EOF after {} of {} bytes", s->ID(), got, d.size));
      }
      break;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      // The size test comes first, so a byte past the planned end fails even if it would match the
      // pattern.
      if (got + i >= d.size || buf[i] != patternByte(d.key, got + i)) {
        tally->fail(fmt::format("stream {}: wrong byte at {}", s->ID(), got + i));
        co_return;
      }
    }
    got += *n;
    tally->bytes += *n;
  }
}

// Runs both directions of one stream from one side; `writeFirst` writes and
// closes before reading (a half-close while the peer still sends).
awaitable<void> serve(mux::StreamPtr s, Direction out, Direction in, bool writeFirst, Tally* tally) {
  auto ex = co_await asio::this_coro::executor;
  // Only acceptors pass true. If both ends wrote first, two large directions could each wait for a
  // reader that has not started.
  if (writeFirst) {
    co_await writeAll(s, out, tally);
    co_await readAll(s, in, tally);
  } else {
    bool wrote = false;
    // The lambda captures nothing: its arguments are copied into the coroutine's own frame, while
    // captures would die with the temporary lambda at the end of this statement.
    asio::co_spawn(
        ex,
        [](mux::StreamPtr s, Direction out, Tally* tally, bool* wrote) -> awaitable<void> {
          co_await writeAll(s, out, tally);
          *wrote = true;
        }(s, out, tally, &wrote),
        asio::detached);
    co_await readAll(s, in, tally);
    // The writer is detached, so its end is seen by polling `wrote`, which is set only after
    // writeAll has closed the sending side.
    const bool ok = co_await muxtest::Eventually([&wrote] { return wrote; }, 20s);
    if (!ok) {
      tally->fail(fmt::format("stream {}: writer stuck", s->ID()));
    }
  }
  ++tally->finished;
}

// Accepts `n` streams and serves each with the plan it names in its first
// direction's key (looked up by stream order of arrival per side).
awaitable<void> acceptor(mux::Session s, const std::vector<StreamPlan>* plans, bool clientSide, Tally* tally) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<const StreamPlan*> mine;
  for (const auto& p : *plans) {
    // Picks the plans that the other side opens: the client's acceptor takes those with
    // openedByClient false. Their number is how many streams it accepts.
    if (p.openedByClient != clientSide) {
      mine.push_back(&p);
    }
  }
  for (const StreamPlan* p : mine) {
    (void)p;
    auto st = co_await s.Accept();
    if (!st) {
      tally->fail("accept: " + st.error().Text());
      co_return;
    }
    // The opener's streams arrive in the order they were opened.
    const StreamPlan* plan = nullptr;
    for (const StreamPlan* q : mine) {
      // The match is by stream ID, which out.key holds; the outer loop's p only counts.
      if (q->out.key == (*st)->ID()) {
        plan = q;
      }
    }
    if (plan == nullptr) {
      tally->fail(fmt::format("unexpected stream {}", (*st)->ID()));
      co_return;
    }
    // The directions swap here: the acceptor writes `back` and reads `out`.
    asio::co_spawn(ex, serve(*st, plan->back, plan->out, plan->closeEarly, tally), asio::detached);
  }
}

awaitable<void> opener(mux::Session s, std::vector<StreamPlan>* plans, bool clientSide, Tally* tally) {
  auto ex = co_await asio::this_coro::executor;
  for (auto& p : *plans) {
    if (p.openedByClient != clientSide) {
      continue;
    }
    auto st = co_await s.Open();
    if (!st) {
      tally->fail("open: " + st.error().Text());
      co_return;
    }
    // Expected IDs run 1, 3, 5 for the client and 2, 4, 6 for the server in order of opening, and
    // the peer's acceptor finds its plans by them.
    if ((*st)->ID() != p.out.key) {
      tally->fail(fmt::format("opened {} expected {}", (*st)->ID(), p.out.key));
    }
    asio::co_spawn(ex, serve(*st, p.out, p.back, false, tally), asio::detached);
  }
}

std::uint32_t seedFromEnv() {
  if (const char* v = std::getenv("TUNNEL_MUX_SEED")) {
    // Text that does not start with a number gives seed 0, since strtoul returns 0 when it can
    // parse nothing.
    return static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
  }
  return 20240611;
}

TEST(MuxStress, RandomStreamsDeliverEveryByteInOrder) {
  const std::uint32_t seed = seedFromEnv();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::vector<StreamPlan> plans;
  std::uint32_t nextOdd = 1, nextEven = 2;
  std::size_t total = 0;
  for (int i = 0; i < 48; ++i) {
    StreamPlan p;
    p.openedByClient = rng() % 3 != 0;
    const std::uint32_t id = p.openedByClient ? nextOdd : nextEven;
    (p.openedByClient ? nextOdd : nextEven) += 2;
    auto size = [&rng]() -> std::size_t {
      switch (rng() % 4) {
        case 0: return 0;
        case 1: return rng() % 100;
        case 2: return rng() % 40000;
        default: return rng() % 700000;
      }
    };
    // Items in braces are evaluated from left to right, so the order of the draws, and with it the
    // plan, is fixed by the seed. As arguments in a call's parentheses their order would be
    // unspecified.
    p.out = Direction{id, size(), 1 + rng() % 90000, static_cast<std::uint32_t>(rng())};
    // The top bit gives the two directions of a stream different patterns: stream 3 uses keys 3
    // and 0x80000003, so data sent back to its own writer would not pass.
    p.back = Direction{id | 0x80000000u, size(), 1 + rng() % 90000, static_cast<std::uint32_t>(rng())};
    p.closeEarly = rng() % 2 == 0;
    total += p.out.size + p.back.size;
    plans.push_back(p);
  }

  asio::io_context ioc;
  Tally tally;
  testing_support::RunCoro(
      ioc,
      [&](asio::any_io_executor ex) -> awaitable<int> {
        mux::Settings settings;
        settings.enableKeepAlive = true;
        settings.keepAliveInterval = 5ms;  // pings interleave with the data
        auto [a, b] = testing_support::MakePipe(ex, 48 * 1024);
        auto client = mux::Client(ex, std::move(a), settings);
        auto server = mux::Server(ex, std::move(b), settings);
        EXPECT_TRUE(client && server);
        if (!client || !server) {
          co_return 0;
        }
        asio::co_spawn(ex, acceptor(*client, &plans, true, &tally), asio::detached);
        asio::co_spawn(ex, acceptor(*server, &plans, false, &tally), asio::detached);
        asio::co_spawn(ex, opener(*client, &plans, true, &tally), asio::detached);
        asio::co_spawn(ex, opener(*server, &plans, false, &tally), asio::detached);
        // Both ends of a stream run serve, so 48 plans make 96.
        const int want = 2 * static_cast<int>(plans.size());
        // A failure ends the wait early, since a broken stream may never count as finished and
        // would cost the full 60 s.
        const bool done =
            co_await muxtest::Eventually([&] { return tally.finished == want || tally.failures > 0; }, 60s);
        EXPECT_TRUE(done) << tally.finished << " of " << want << " stream ends finished";
        EXPECT_FALSE(client->IsClosed()) << client->Cause().Text();
        EXPECT_FALSE(server->IsClosed()) << server->Cause().Text();
        // Every stream is forgotten on both sides once both directions ended.
        const bool empty =
            co_await muxtest::Eventually([&] { return client->NumStreams() == 0 && server->NumStreams() == 0; });
        EXPECT_TRUE(empty) << client->NumStreams() << " / " << server->NumStreams();
        base::Ignore(client->Close());
        base::Ignore(server->Close());
        co_await client->Wait();
        co_await server->Wait();
        co_return 0;
      },
      std::chrono::seconds(90));
  testing_support::RunToEnd(ioc);
  EXPECT_EQ(tally.failures, 0) << tally.firstFailure;
  EXPECT_EQ(tally.bytes, total);
}

}  // namespace
