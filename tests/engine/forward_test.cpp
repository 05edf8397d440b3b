#include "engine/client.h"

#include <map>
#include <random>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace engine {
namespace {

using namespace engine::testing;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

// Opens a stream to addr, sends payload, half-closes, and checks that exactly
// payload comes back before the end of data.
asio::awaitable<void> roundTrip(Peer& peer, std::string addr, std::string payload,
                                std::string remoteIP = "203.0.113.9") {
  auto s = co_await peer.OpenStream(addr, remoteIP);
  CO_ASSERT(s != nullptr);
  auto err = co_await s->Write(asBytes(payload));
  EXPECT_FALSE(err) << err.Text();
  base::Ignore(s->Close());
  auto back = co_await Drain(*s);
  EXPECT_TRUE(base::Is(back.err, base::ErrEOF)) << back.err.Text();
  EXPECT_EQ(back.data.size(), payload.size());
  EXPECT_TRUE(back.data == payload) << "echo differs";
}

// What the server does on one bad stream before giving up on it.
using BadStream = std::function<asio::awaitable<void>(mux::Stream&)>;

struct BadStreamCase {
  std::string name;
  std::string localAddr;  // "echo", "refused", "unlisted": which address the header names
  BadStream misbehave;    // null: a well-formed header naming localAddr
  std::string wantMsg;
  std::string wantErr;  // the err attribute (empty: none)
  SetupFailure wantCounted;
  bool wantTimeout = false;
};

// One misbehaving stream is closed after a warning; the session and the other
// streams carry on.
TEST(Forwarding, BadStreamsEndAloneWithAWarning) {
  constexpr base::Duration kHeaderWait = 500ms;
  const auto refused = ClosedAddr();
  const auto silent = [](mux::Stream&) -> asio::awaitable<void> { co_return; };
  const auto raw = [](std::string bytes, bool hangUp) -> BadStream {
    return [bytes, hangUp](mux::Stream& s) -> asio::awaitable<void> {
      auto err = co_await s.Write(asBytes(bytes));
      EXPECT_FALSE(err);
      if (hangUp) {
        base::Ignore(s.Close());
      }
    };
  };
  const auto pingFirst = [](mux::Stream& s) -> asio::awaitable<void> {
    protocol::Ping ping;
    ping.Seq = 1;
    auto err = co_await protocol::WriteMessage(s, ping);
    EXPECT_FALSE(err);
  };
  const BadStreamCase cases[] = {
      {"first frame is a ping", "", pingFirst, "decode new_stream",
       "protocol: message type mismatch: have ping want new_stream", SetupFailure::BadHeader},
      {"nothing sent", "", silent, "read new_stream", "i/o deadline reached", SetupFailure::HeaderTimeout, true},
      {"header announces a huge frame", "", raw("\xff\xff\xff\xff", false), "read new_stream",
       "protocol: frame too large: 4294967295 bytes", SetupFailure::BadHeader},
      {"header longer than any real one", "", raw(std::string("\0\0\x10\x01", 4), false), "read new_stream",
       "protocol: frame too large: 4097 bytes", SetupFailure::BadHeader},
      {"header cut short", "", raw(std::string("\0\0\0\x40{\"type\"", 11), true), "read new_stream",
       "protocol: read body: unexpected EOF", SetupFailure::BadHeader},
      {"local service refuses", "refused", nullptr, "dial local",
       "dial tcp " + refused + ": connect: Connection refused", SetupFailure::DialLocalFailed},
      {"address of no tunnel", "unlisted", nullptr, "refusing local_addr", "", SetupFailure::RefusedLocalAddr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    asio::io_context ioc;
    EchoService echo(ioc.get_executor());
    EchoService unlisted(ioc.get_executor());
    auto cfg = TestConfig({TCPTunnel("echo", 7001, echo.Addr()), TCPTunnel("gone", 7002, refused)});
    cfg.HandshakeTimeout = kHeaderWait;
    const std::string named = tc.localAddr == "refused"    ? refused
                              : tc.localAddr == "unlisted" ? unlisted.Addr()
                                                           : echo.Addr();
    base::Duration badTook{};
    auto run = RunSession(ioc, cfg, log.Logger(), [&](Peer& peer, base::ContextPtr ctx) -> asio::awaitable<void> {
      co_await peer.AcceptTunnels(2);
      const auto start = base::Clock::now();
      mux::StreamPtr bad;
      if (tc.misbehave) {
        auto s = co_await peer.session.Open();
        CO_ASSERT(s.has_value());
        bad = *s;
        co_await tc.misbehave(*bad);
      } else {
        bad = co_await peer.OpenStream(named);
        CO_ASSERT(bad != nullptr);
      }
      // The client resets the stream without a byte back.
      auto got = co_await Drain(*bad);
      badTook = base::Clock::now() - start;
      EXPECT_TRUE(base::Is(got.err, mux::ErrConnectionReset)) << got.err.Text();
      EXPECT_EQ(got.data, "");
      co_await roundTrip(peer, echo.Addr(), "still forwarding");
      ctx->Cancel();
    });
    EXPECT_TRUE(base::Is(run.err, base::ErrCanceled)) << run.err.Text();
    const auto warnings = log.With(tc.wantMsg);
    ASSERT_EQ(warnings.size(), 1u) << log.All();
    EXPECT_EQ(warnings[0]["level"], "WARN");
    if (!tc.wantErr.empty()) {
      EXPECT_EQ(warnings[0]["err"], tc.wantErr);
    }
    if (tc.wantMsg == "dial local" || tc.wantMsg == "refusing local_addr") {
      EXPECT_EQ(warnings[0]["addr"], named);
    }
    EXPECT_EQ(unlisted.Accepted(), 0) << "dialled an address the server made up";
    EXPECT_EQ(echo.Accepted(), 1);
    // Counted once, under its reason; a stream that got as far as its
    // tunnel counts as accepted there too.
    for (std::size_t f = 0; f < kSetupFailureCount; ++f) {
      const auto failure = static_cast<SetupFailure>(f);
      EXPECT_EQ(run.status->SetupFailures(failure), failure == tc.wantCounted ? 1u : 0u) << SetupFailureName(failure);
    }
    const auto& tunnels = run.status->Tunnels();
    ASSERT_EQ(tunnels.size(), 2u);
    EXPECT_EQ(tunnels[0]->streamsAccepted, 1u);  // the round trip
    EXPECT_EQ(tunnels[1]->streamsAccepted, tc.localAddr == "refused" ? 1u : 0u);
    EXPECT_EQ(tunnels[1]->bytes.BytesIn() + tunnels[1]->bytes.BytesOut(), 0);
    if (tc.wantTimeout) {
      EXPECT_GE(badTook, kHeaderWait);
    } else {
      EXPECT_LT(badTook, kHeaderWait) << "closed only by the header time-out";
    }
    EXPECT_EQ(log.With("stream ended").size(), 0u);
  }
}

// Streams waiting for their header are bounded: beyond the bound new ones are
// reset at once, with one warning for a burst of them, and once the waiting
// ones are gone there is room again.
TEST(Forwarding, StreamsWaitingForTheirHeaderAreBounded) {
  LogCapture log;
  asio::io_context ioc;
  EchoService echo(ioc.get_executor());
  auto cfg = TestConfig({TCPTunnel("echo", 7001, echo.Addr())});
  cfg.HandshakeTimeout = 30s;
  Settings settings;
  settings.maxWaitingStreams = 3;
  auto run = RunSession(
      ioc, cfg, log.Logger(),
      [&](Peer& peer, base::ContextPtr ctx) -> asio::awaitable<void> {
        co_await peer.AcceptTunnels(1);
        // Each announces a header and sends none of it.
        auto announce = [&peer]() -> asio::awaitable<mux::StreamPtr> {
          auto s = co_await peer.session.Open();
          if (!s) {
            co_return nullptr;
          }
          auto err = co_await (*s)->Write(asBytes(std::string("\0\0\x01\0", 4)));
          EXPECT_FALSE(err) << err.Text();
          co_return *s;
        };
        std::vector<mux::StreamPtr> waiting;
        for (int i = 0; i < 3; ++i) {
          waiting.push_back(co_await announce());
          CO_ASSERT(waiting.back() != nullptr);
        }
        for (int i = 0; i < 2; ++i) {
          auto extra = co_await announce();
          CO_ASSERT(extra != nullptr);
          auto got = co_await Drain(*extra);
          EXPECT_TRUE(base::Is(got.err, mux::ErrConnectionReset)) << got.err.Text();
        }
        // The waiting ones were left alone; ending them makes room.
        for (auto& s : waiting) {
          base::Ignore(s->Close());
          auto got = co_await Drain(*s);
          EXPECT_TRUE(base::Is(got.err, mux::ErrConnectionReset)) << got.err.Text();
        }
        co_await roundTrip(peer, echo.Addr(), "room again");
        ctx->Cancel();
      },
      settings);
  EXPECT_TRUE(base::Is(run.err, base::ErrCanceled)) << run.err.Text();
  EXPECT_EQ(log.With("read new_stream").size(), 3u) << log.All();
  const auto resets = log.With("too many streams waiting for their header; resetting new ones");
  ASSERT_EQ(resets.size(), 1u) << log.All();
  EXPECT_EQ(resets[0]["level"], "WARN");
  EXPECT_EQ(resets[0]["waiting"], 3);
  EXPECT_EQ(resets[0]["reset"], 1);
  EXPECT_EQ(run.status->SetupFailures(SetupFailure::TooManyWaiting), 2u) << "each reset counted, reported or not";
  EXPECT_EQ(echo.Accepted(), 1);
}

// Many streams at once, each with its own local connection, byte for byte,
// with the end of data passed on both ways.
TEST(Forwarding, ParallelStreamsAreByteExact) {
  LogCapture log;
  asio::io_context ioc;
  EchoService echo(ioc.get_executor());
  constexpr int kStreams = 40;
  auto run =
      RunSession(ioc, TestConfig({TCPTunnel("echo", 7001, echo.Addr())}), log.Logger(),
                 [&echo](Peer& peer, base::ContextPtr ctx) -> asio::awaitable<void> {
                   co_await peer.AcceptTunnels(1);
                   std::vector<asio::awaitable<void>> tasks;
                   for (int i = 0; i < kStreams; ++i) {
                     // Sizes from empty to several receive windows.
                     const std::size_t n = i == 0 ? 0 : (static_cast<std::size_t>(i) * 21017) % 700000;
                     tasks.push_back(roundTrip(peer, echo.Addr(), randomBytes(n, i), i == 1 ? "" : "198.51.100.7"));
                   }
                   co_await RunAll(std::move(tasks));
                   ctx->Cancel();
                 });
  EXPECT_TRUE(base::Is(run.err, base::ErrCanceled)) << run.err.Text();
  EXPECT_EQ(echo.Accepted(), kStreams);
  const auto opened = log.With("stream open");
  EXPECT_EQ(opened.size(), static_cast<std::size_t>(kStreams));
  EXPECT_TRUE(HasRecord(
      log,
      {{"level", "DEBUG"}, {"msg", "stream open"}, {"tunnel_id", "t0"}, {"remote_ip", ""}, {"local", echo.Addr()}}));
  for (const auto& rec : opened) {
    EXPECT_TRUE(rec["stream_id"].is_string());
  }
  EXPECT_EQ(log.With("stream ended").size(), 0u) << log.All();

  // Every byte is counted under the tunnel of its local address (the
  // headers all name t0, which is no tunnel of ours), each way once.
  std::int64_t sent = 0;
  for (int i = 1; i < kStreams; ++i) {
    sent += (static_cast<std::int64_t>(i) * 21017) % 700000;
  }
  ASSERT_EQ(run.status->Tunnels().size(), 1u);
  const auto& echoed = *run.status->Tunnels()[0];
  EXPECT_EQ(echoed.id, "echo");
  EXPECT_EQ(echoed.streamsAccepted, static_cast<std::uint64_t>(kStreams));
  EXPECT_EQ(echoed.bytes.BytesOut(), sent) << "through the tunnel to the local service";
  EXPECT_EQ(echoed.bytes.BytesIn(), sent) << "from the local service back";
  auto closed = RunCoro(ioc, [&echoed](asio::any_io_executor) -> asio::awaitable<bool> {
    auto ok = co_await Eventually([&echoed] { return echoed.streamsOpen == 0; });
    co_return ok;
  });
  EXPECT_TRUE(closed) << echoed.streamsOpen << " streams still counted open";
}

// A tunnel with proxy_protocol starts every local connection with a PROXY
// header for the visitor, ahead of the visitor's bytes; the echo service
// sends back exactly what it received. The destination is the address dialled.
TEST(Forwarding, ProxyHeaderGoesFirst) {
  struct Case {
    std::string name;
    std::string proxyProtocol;
    std::string tunnelID;  // the header's; the configured tunnel is "web"
    std::string remoteIP;
    std::function<std::string(std::uint16_t port)> want;  // what precedes the payload
  };
  const Case cases[] = {
      {"v1", "v1", "web", "203.0.113.9",
       [](std::uint16_t port) { return fmt::format("PROXY TCP4 203.0.113.9 127.0.0.1 0 {}\r\n", port); }},
      {"v1, visitor with a port, tunnel found by address", "v1", "t0", "[2001:db8::7]:4711",
       [](std::uint16_t port) { return fmt::format("PROXY TCP6 2001:db8::7 ::ffff:127.0.0.1 4711 {}\r\n", port); }},
      {"v1, no visitor address", "v1", "web", "", [](std::uint16_t) { return std::string("PROXY UNKNOWN\r\n"); }},
      {"v2", "v2", "web", "203.0.113.9:4711",
       [](std::uint16_t port) {
         std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0C\xCB\x00\x71\x09\x7F\x00\x00\x01\x12\x67", 26);
         h.push_back(static_cast<char>(port >> 8));
         h.push_back(static_cast<char>(port & 0xff));
         return h;
       }},
      {"off", "", "web", "203.0.113.9", [](std::uint16_t) { return std::string(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    asio::io_context ioc;
    EchoService echo(ioc.get_executor());
    auto tunnel = TCPTunnel("web", 7001, echo.Addr());
    tunnel.ProxyProtocol = tc.proxyProtocol;
    const auto port = static_cast<std::uint16_t>(std::stoi(echo.Addr().substr(echo.Addr().rfind(':') + 1)));
    const std::string payload = "GET / HTTP/1.0\r\n\r\n";
    std::string got;
    auto run = RunSession(ioc, TestConfig({tunnel}), log.Logger(),
                          [&](Peer& peer, base::ContextPtr ctx) -> asio::awaitable<void> {
                            co_await peer.AcceptTunnels(1);
                            auto s = co_await peer.OpenStream(echo.Addr(), tc.remoteIP, tc.tunnelID);
                            CO_ASSERT(s != nullptr);
                            auto err = co_await s->Write(asBytes(payload));
                            CO_ASSERT(!err);
                            base::Ignore(s->Close());
                            auto back = co_await Drain(*s);
                            EXPECT_TRUE(base::Is(back.err, base::ErrEOF)) << back.err.Text();
                            got = back.data;
                            ctx->Cancel();
                          });
    EXPECT_TRUE(base::Is(run.err, base::ErrCanceled)) << run.err.Text();
    EXPECT_EQ(got, tc.want(port) + payload);
  }
}

// Tunnels that share a local address but not the PROXY setting: the
// header's tunnel id decides, and a stream naming neither is refused rather
// than forwarded with a guess.
TEST(Forwarding, SharedLocalAddressFollowsTheTunnelID) {
  LogCapture log;
  asio::io_context ioc;
  EchoService echo(ioc.get_executor());
  auto plain = TCPTunnel("plain", 7001, echo.Addr());
  auto marked = TCPTunnel("marked", 7002, echo.Addr());
  marked.ProxyProtocol = "v1";
  std::map<std::string, std::string> got;
  auto run = RunSession(ioc, TestConfig({plain, marked}), log.Logger(),
                        [&](Peer& peer, base::ContextPtr ctx) -> asio::awaitable<void> {
                          co_await peer.AcceptTunnels(2);
                          for (std::string id : {"plain", "marked", "t9"}) {
                            auto s = co_await peer.OpenStream(echo.Addr(), "192.0.2.1", id);
                            CO_ASSERT(s != nullptr);
                            auto err = co_await s->Write(asBytes("x"));
                            CO_ASSERT(!err);
                            base::Ignore(s->Close());
                            auto back = co_await Drain(*s);
                            got[id] = base::Is(back.err, base::ErrEOF) ? back.data : "error: " + back.err.Text();
                          }
                          ctx->Cancel();
                        });
  EXPECT_TRUE(base::Is(run.err, base::ErrCanceled)) << run.err.Text();
  EXPECT_EQ(got["plain"], "x");
  EXPECT_TRUE(got["marked"].starts_with("PROXY TCP4 192.0.2.1 127.0.0.1 0 ")) << got["marked"];
  EXPECT_TRUE(got["t9"].starts_with("error: ")) << got["t9"];
  EXPECT_EQ(echo.Accepted(), 2);
  const auto refused = log.With("refusing stream of unknown tunnel");
  ASSERT_EQ(refused.size(), 1u) << log.All();
  EXPECT_EQ(refused[0]["tunnel_id"], "t9");
}

// When the session ends, streams in the middle of forwarding are closed at
// once, on both ends, and nothing is logged for them.
TEST(Forwarding, SessionEndClosesStreamsPromptly) {
  struct Case {
    std::string name;
    bool clientStops;  // else the server drops the connection
  };
  const Case cases[] = {{"client stops", true}, {"server goes away", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    asio::io_context ioc;
    EchoService echo(ioc.get_executor());
    constexpr int kStreams = 3;
    std::vector<mux::StreamPtr> streams;
    auto run = RunSession(ioc, TestConfig({TCPTunnel("echo", 7001, echo.Addr())}), log.Logger(),
                          [&](Peer& peer, base::ContextPtr ctx) -> asio::awaitable<void> {
                            co_await peer.AcceptTunnels(1);
                            for (int i = 0; i < kStreams; ++i) {
                              auto s = co_await peer.OpenStream(echo.Addr());
                              CO_ASSERT(s != nullptr);
                              auto err = co_await s->Write(asBytes("ping"));
                              CO_ASSERT(!err);
                              std::array<std::byte, 4> buf;
                              err = co_await base::ReadFull(*s, buf);
                              CO_ASSERT(!err);
                              streams.push_back(s);
                            }
                            if (tc.clientStops) {
                              ctx->Cancel();
                            } else {
                              base::Ignore(peer.session.Close());
                            }
                          });
    EXPECT_TRUE(run.err);
    EXPECT_EQ(base::Is(run.err, base::ErrCanceled), tc.clientStops) << run.err.Text();
    EXPECT_LT(run.took, 3s);
    // The local connections see their end soon after the session's.
    auto closed = RunCoro(ioc, [&echo](asio::any_io_executor) -> asio::awaitable<bool> {
      auto ok = co_await Eventually([&echo] { return echo.Ended() == kStreams; }, 2s);
      co_return ok;
    });
    EXPECT_TRUE(closed) << echo.Ended() << " of " << kStreams << " local connections closed";
    EXPECT_EQ(log.With("stream ended").size(), 0u) << log.All();
    EXPECT_EQ(log.With("read new_stream").size(), 0u) << log.All();
  }
}

// A server that floods the client with streams, good and bad: every bad one
// ends alone, every good one is forwarded, and once it is all over no socket
// or stream is left open.
TEST(Forwarding, FloodOfStreamsLeavesNothingOpen) {
  const int before = OpenFDs();
  {
    LogCapture log;
    asio::io_context ioc;
    EchoService echo(ioc.get_executor());
    auto cfg = TestConfig({TCPTunnel("echo", 7001, echo.Addr())});
    cfg.HandshakeTimeout = 300ms;
    constexpr int kEach = 70;
    auto run = RunSession(ioc, cfg, log.Logger(), [&echo](Peer& peer, base::ContextPtr ctx) -> asio::awaitable<void> {
      co_await peer.AcceptTunnels(1);
      auto silentStream = [](Peer& peer) -> asio::awaitable<void> {
        auto s = co_await peer.session.Open();
        CO_ASSERT(s.has_value());
        auto got = co_await Drain(**s);
        EXPECT_TRUE(base::Is(got.err, mux::ErrConnectionReset)) << got.err.Text();
      };
      auto pingStream = [](Peer& peer) -> asio::awaitable<void> {
        auto s = co_await peer.session.Open();
        CO_ASSERT(s.has_value());
        protocol::Ping ping;
        auto err = co_await protocol::WriteMessage(**s, ping);
        CO_ASSERT(!err);
        auto got = co_await Drain(**s);
        EXPECT_TRUE(base::Is(got.err, mux::ErrConnectionReset)) << got.err.Text();
      };
      std::vector<asio::awaitable<void>> tasks;
      for (int i = 0; i < kEach; ++i) {
        tasks.push_back(silentStream(peer));
        tasks.push_back(pingStream(peer));
        tasks.push_back(roundTrip(peer, echo.Addr(), randomBytes(5000 + i, i)));
      }
      co_await RunAll(std::move(tasks));
      ctx->Cancel();
    });
    EXPECT_TRUE(base::Is(run.err, base::ErrCanceled)) << run.err.Text();
    EXPECT_EQ(log.With("read new_stream").size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(log.With("decode new_stream").size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(echo.Accepted(), kEach);
    echo.Stop();
    testing_support::RunToEnd(ioc);
  }
  EXPECT_EQ(OpenFDs(), before);
}

}  // namespace
}  // namespace engine
