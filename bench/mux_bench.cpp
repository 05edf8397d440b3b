// Multiplexer benchmarks over loopback TCP, each beside raw TCP between the
// same two endpoints in the same run: one stream's throughput, 100 streams'
// aggregate, memory per idle stream, and heap allocations per DATA frame.
// Two event loops on two threads stand for the two processes.
//
//   ninja -C build mux_bench && ./build/mux_bench [MiB per run, default 1024]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "mux/session.h"
#include "net/conn.h"

// Counts heap allocations, to show the hot path makes none per frame.
static std::atomic<std::uint64_t> gAllocs{0};
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds used by the whole process (both loops) so far.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// A run's throughput and its CPU cost; on a shared machine the cost is the
// steadier figure.
struct Figure {
  double gbps = 0;
  double cpuPerGB = 1e9;
  void keepBest(double g, double c) {
    gbps = std::max(gbps, g);
    cpuPerGB = std::min(cpuPerGB, c);
  }
};
using asio::awaitable;
using Tcp = asio::ip::tcp;

// A connected TCP pair: `a` on ioc A, `b` on ioc B.
std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> tcpPair(asio::io_context& a, asio::io_context& b) {
  Tcp::acceptor acc(a, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Tcp::socket cs(b);
  cs.connect(acc.local_endpoint());
  Tcp::socket ss = acc.accept();
  return {net::Conn::FromTCP(std::move(ss)), net::Conn::FromTCP(std::move(cs))};
}

// Runs the two loops on two threads until both run out of work.
void runBoth(asio::io_context& a, asio::io_context& b) {
  std::thread t([&b] { b.run(); });
  a.run();
  t.join();
  a.restart();
  b.restart();
}

struct Timing {
  Clock::time_point start, end;
  double gbps(std::size_t bytes) const {
    return static_cast<double>(bytes) / std::chrono::duration<double>(end - start).count() / 1e9;
  }
};

// Buffers are made (and touched) before the clock starts, one per stream end,
// so that a case with many streams does not time its own page faults.
using Buffers = std::vector<std::vector<std::byte>>;
Buffers makeBuffers(std::size_t n, std::size_t chunk) {
  return Buffers(n, std::vector<std::byte>(chunk, std::byte{0x5a}));
}

awaitable<void> writeN(base::ByteStream* s, std::size_t total, std::size_t chunk, Timing* t, bool closeAfter,
                       std::vector<std::byte>& buf) {
  if (t != nullptr) {
    t->start = Clock::now();
  }
  std::size_t sent = 0;
  while (sent < total) {
    const auto n = std::min(chunk, total - sent);
    // Produce the chunk as a real source would (a proxy has just read it from
    // a socket): the bytes are fresh in the cache, in every case alike.
    std::memset(buf.data(), static_cast<int>(sent >> 15), n);
    auto err = co_await s->Write(std::span(buf).first(n));
    if (err) {
      std::fprintf(stderr, "write: %s\n", err.Text().c_str());
      co_return;
    }
    sent += n;
  }
  if (closeAfter) {
    base::Ignore(s->Close());
  }
}

awaitable<void> readN(base::ByteStream* s, std::size_t total, std::atomic<std::size_t>* got,
                      std::vector<std::byte>& buf) {
  std::size_t mine = 0;
  while (mine < total) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      std::fprintf(stderr, "read: %s\n", n.error().Text().c_str());
      co_return;
    }
    mine += *n;
  }
  got->fetch_add(mine);
}

// `conns` TCP connections each carry total/conns bytes, each with buffers of
// its own: the same work as as many multiplexed streams, without the
// multiplexer.
double rawTCP(std::size_t total, int conns, std::size_t chunk) {
  asio::io_context a, b;
  const auto n = static_cast<std::size_t>(conns);
  const std::size_t each = total / n;
  std::vector<std::unique_ptr<net::Conn>> ends;
  for (std::size_t i = 0; i < n; ++i) {
    auto [sa, sb] = tcpPair(a, b);
    ends.push_back(std::move(sa));
    ends.push_back(std::move(sb));
  }
  Timing t;
  std::atomic<std::size_t> got{0};
  auto bufs = makeBuffers(2 * n, chunk);
  std::atomic<int> left{conns};
  t.start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(b, writeN(ends[2 * i + 1].get(), each, chunk, nullptr, false, bufs[2 * i]), asio::detached);
    asio::co_spawn(
        a,
        [](base::ByteStream* s, std::size_t each, std::atomic<std::size_t>* got, Timing* t, std::atomic<int>* left,
           std::vector<std::byte>* buf) -> awaitable<void> {
          co_await readN(s, each, got, *buf);
          if (left->fetch_sub(1) == 1) {
            t->end = Clock::now();
          }
        }(ends[2 * i].get(), each, &got, &t, &left, &bufs[2 * i + 1]),
        asio::detached);
  }
  runBoth(a, b);
  return t.gbps(each * n);
}

// Wakes one waiter when the last of n tasks is done, without polling (a
// polling loop would add wake-ups that raw TCP does not pay).
struct Countdown {
  Countdown(const asio::any_io_executor& ex, int n) : left(n), timer(ex, asio::steady_timer::time_point::max()) {}
  void Done() {
    if (--left == 0) {
      timer.cancel();
    }
  }
  asio::awaitable<void> Wait() {
    if (left > 0) {
      std::error_code ec;  // cancelled: the count reached zero
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  int left;
  asio::steady_timer timer;
};

struct MuxResult {
  double gbps = 0;
  double allocsPerFrame = 0;
};

// `streams` streams opened by the client side (b) each carry total/streams
// bytes to the server side (a).
MuxResult muxTCP(std::size_t total, int streams, std::size_t chunk) {
  asio::io_context a, b;
  auto [sa, sb] = tcpPair(a, b);
  mux::Settings settings;
  settings.enableKeepAlive = false;
  auto server = mux::Server(a.get_executor(), std::move(sa), settings);
  auto client = mux::Client(b.get_executor(), std::move(sb), settings);
  if (!server || !client) {
    std::fprintf(stderr, "session: %s\n", (server ? client.error() : server.error()).Text().c_str());
    std::exit(1);
  }
  const std::size_t each = total / static_cast<std::size_t>(streams);
  std::atomic<std::size_t> got{0};
  Timing t;
  std::atomic<std::uint64_t> allocsAtStart{0};
  auto readBufs = makeBuffers(static_cast<std::size_t>(streams), chunk);
  auto writeBufs = makeBuffers(static_cast<std::size_t>(streams), chunk);

  asio::co_spawn(
      a,
      [](mux::Session s, int streams, std::size_t each, std::atomic<std::size_t>* got, Timing* t,
         Buffers* bufs) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Countdown done(ex, streams);
        for (int i = 0; i < streams; ++i) {
          auto st = co_await s.Accept();
          if (!st) {
            std::fprintf(stderr, "accept: %s\n", st.error().Text().c_str());
            co_return;
          }
          asio::co_spawn(
              ex,
              [](mux::StreamPtr st, std::size_t each, std::atomic<std::size_t>* got, Countdown* done,
                 std::vector<std::byte>* buf) -> awaitable<void> {
                co_await readN(st.get(), each, got, *buf);
                done->Done();
              }(*st, each, got, &done, &(*bufs)[static_cast<std::size_t>(i)]),
              asio::detached);
        }
        co_await done.Wait();
        t->end = Clock::now();
        base::Ignore(s.Close());
      }(*server, streams, each, &got, &t, &readBufs),
      asio::detached);

  asio::co_spawn(
      b,
      [](mux::Session s, int streams, std::size_t each, std::size_t chunk, Timing* t,
         std::atomic<std::uint64_t>* allocs, Buffers* bufs) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<mux::StreamPtr> opened;
        for (int i = 0; i < streams; ++i) {
          auto st = co_await s.Open();
          if (!st) {
            std::fprintf(stderr, "open: %s\n", st.error().Text().c_str());
            co_return;
          }
          opened.push_back(*st);
        }
        allocs->store(gAllocs.load());
        t->start = Clock::now();
        Countdown done(ex, streams);
        for (std::size_t i = 0; i < opened.size(); ++i) {
          asio::co_spawn(
              ex,
              [](mux::StreamPtr st, std::size_t each, std::size_t chunk, Countdown* done,
                 std::vector<std::byte>* buf) -> awaitable<void> {
                co_await writeN(st.get(), each, chunk, nullptr, true, *buf);
                done->Done();
              }(opened[i], each, chunk, &done, &(*bufs)[i]),
              asio::detached);
        }
        co_await done.Wait();
        // Keep the session until the peer is done reading, then close.
        co_await s.Wait();
      }(*client, streams, each, chunk, &t, &allocsAtStart, &writeBufs),
      asio::detached);

  runBoth(a, b);
  MuxResult r;
  r.gbps = t.gbps(each * static_cast<std::size_t>(streams));
  // DATA frames carry at most a window (256 KiB) each; count at least that many.
  const double frames = static_cast<double>(total) / (256.0 * 1024);
  r.allocsPerFrame = static_cast<double>(gAllocs.load() - allocsAtStart.load()) / frames;
  return r;
}

// Heap held per idle stream (both ends of each stream live in this process):
// open n streams, move 100 bytes each way on each and read them, then measure.
double idleStreamBytes(int n) {
  asio::io_context ioc;
  auto [sa, sb] = tcpPair(ioc, ioc);
  mux::Settings settings;
  settings.enableKeepAlive = false;
  auto server = mux::Server(ioc.get_executor(), std::move(sa), settings);
  auto client = mux::Client(ioc.get_executor(), std::move(sb), settings);
  std::vector<mux::StreamPtr> keep;
  double perStream = 0;
  asio::co_spawn(
      ioc,
      [](mux::Session c, mux::Session s, int n, std::vector<mux::StreamPtr>* keep,
         double* perStream) -> awaitable<void> {
        std::vector<std::byte> msg(100, std::byte{1});
        std::vector<std::byte> buf(100);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer settle(ex);
        // A first round warms up the pools and tables, so the measurement sees streams only.
        for (int round = 0; round < 2; ++round) {
          keep->clear();
          settle.expires_after(std::chrono::milliseconds(100));  // closing handshakes finish
          co_await settle.async_wait(asio::use_awaitable);
          const auto before = mallinfo2().uordblks;
          for (int i = 0; i < n; ++i) {
            auto a = co_await c.Open();
            auto b = co_await s.Accept();
            if (!a || !b) {
              std::fprintf(stderr, "open/accept failed\n");
              co_return;
            }
            auto e1 = co_await (*a)->Write(msg);
            auto e2 = co_await (*b)->Write(msg);
            auto r1 = co_await base::ReadFull(**a, buf);
            auto r2 = co_await base::ReadFull(**b, buf);
            if (e1 || e2 || r1 || r2) {
              std::fprintf(stderr, "exchange failed\n");
              co_return;
            }
            keep->push_back(*a);
            keep->push_back(*b);
          }
          const auto after = mallinfo2().uordblks;
          *perStream = (static_cast<double>(after) - static_cast<double>(before)) / (2.0 * n);
        }
        keep->clear();
        base::Ignore(c.Close());
        base::Ignore(s.Close());
      }(*client, *server, n, &keep, &perStream),
      asio::detached);
  ioc.run();
  return perStream;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t total = mib * 1024 * 1024;
  if (argc > 3) {  // profiling one case: MiB streams chunk-KiB; negative streams: that many raw TCP connections
    const int streams = std::atoi(argv[2]);
    const std::size_t chunk = std::strtoull(argv[3], nullptr, 10) * 1024;
    if (streams < 0) {
      std::printf("raw TCP, %d connections, chunk %zu KiB: %.2f GB/s\n", -streams, chunk / 1024,
                  rawTCP(total, -streams, chunk));
      return 0;
    }
    const auto r = muxTCP(total, streams, chunk);
    std::printf("%d streams, chunk %zu KiB: %.2f GB/s, %.2f allocations per 256 KiB\n", streams, chunk / 1024, r.gbps,
                r.allocsPerFrame);
    return 0;
  }
  constexpr int kRuns = 3;
  // 256 KiB: bulk writes as large as a window; 32 KiB: the proxy's copy buffer.
  constexpr std::size_t kChunks[] = {256 * 1024, 32 * 1024};
  const double gb = static_cast<double>(total) / 1e9;
  std::printf("loopback TCP, %zu MiB per run, best of %d runs; writes and reads of the chunk size\n", mib, kRuns);
  std::printf(
      "each multiplexed case beside as many plain TCP connections, each stream or connection with its own buffers\n");
  for (std::size_t chunk : kChunks) {
    Figure raw1, raw100, one, hundred;
    double allocs = 1e9;
    for (int i = 0; i < kRuns; ++i) {
      double c0 = cpuSeconds();
      const double r1 = rawTCP(total, 1, chunk);
      double c1 = cpuSeconds();
      raw1.keepBest(r1, (c1 - c0) / gb);
      auto m1 = muxTCP(total, 1, chunk);
      double c2 = cpuSeconds();
      one.keepBest(m1.gbps, (c2 - c1) / gb);
      allocs = std::min(allocs, m1.allocsPerFrame);
      const double r100 = rawTCP(total, 100, chunk);
      double c3 = cpuSeconds();
      raw100.keepBest(r100, (c3 - c2) / gb);
      const double h = muxTCP(total, 100, chunk).gbps;
      double c4 = cpuSeconds();
      hundred.keepBest(h, (c4 - c3) / gb);
    }
    auto row = [](const char* name, const Figure& f, const Figure* base) {
      if (base == nullptr) {
        std::printf("  %-24s %6.2f GB/s            %5.2f\n", name, f.gbps, f.cpuPerGB);
      } else {
        std::printf("  %-24s %6.2f GB/s (%.2f x)   %5.2f (%.2f x)\n", name, f.gbps, f.gbps / base->gbps, f.cpuPerGB,
                    f.cpuPerGB / base->cpuPerGB);
      }
    };
    std::printf("chunk %zu KiB                   throughput          CPU s per GB\n", chunk / 1024);
    row("raw TCP, 1 connection", raw1, nullptr);
    row("mux, 1 stream", one, &raw1);
    row("raw TCP, 100 connections", raw100, nullptr);
    row("mux, 100 streams", hundred, &raw100);
    std::printf("  heap allocations per 256 KiB of DATA (1 stream, both ends): %.2f\n", allocs);
  }
  const double idle = idleStreamBytes(2000);
  std::printf("heap per idle stream (one end, buffers drained): %.0f bytes\n", idle);
  return 0;
}
