#include "engine/client.h"

#include <map>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "net/resolve_fixture.h"

namespace engine {
namespace {

using namespace engine::testing;

// What the server does with the i-th connection of a run; the context is the
// client's, so a behaviour can stop the run.
using Behaviour = std::function<asio::awaitable<void>(ScriptedServer&, int, base::ContextPtr)>;

struct SupervisedRun {
  base::Error err;
  base::Duration took{};
  std::vector<int> exits;       // codes passed to the exit hook
  std::size_t linesAtExit = 0;  // log lines written when the hook was called
};

// Runs Client::Run against a server that treats each connection by behaviour
// (none when cfg names a server address already).
SupervisedRun RunSupervised(config::ClientConfig cfg, const LogCapture& log, Settings settings, Behaviour behaviour) {
  SupervisedRun out;
  settings.exitProcess = [&out, &log](int code) {
    out.exits.push_back(code);
    out.linesAtExit = log.Lines().size();
  };
  asio::io_context ioc;
  RunCoro(ioc, [&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    ScriptedServer server(ex);
    if (cfg.ServerAddr.empty()) {
      cfg.ServerAddr = server.Addr();
    }
    Client client(cfg, log.Logger(), Isolated(settings));
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto serve = [](ScriptedServer& server, Behaviour& behaviour, base::ContextPtr ctx) -> asio::awaitable<void> {
      for (int i = 0;; ++i) {
        co_await behaviour(server, i, ctx);
      }
    };
    auto run = [](Client& client, base::ContextPtr ctx, SupervisedRun& out) -> asio::awaitable<void> {
      const auto start = base::Clock::now();
      out.err = co_await client.Run(ctx);
      out.took = base::Clock::now() - start;
    };
    if (behaviour) {
      co_await (serve(server, behaviour, ctx) || run(client, ctx, out));
    } else {
      co_await run(client, ctx, out);
    }
    co_return true;
  });
  return out;
}

// Behaviours.
asio::awaitable<void> hangUp(ScriptedServer& server, std::vector<base::Clock::time_point>* arrivals = nullptr) {
  auto c = co_await server.AcceptConn();
  if (!c) {
    co_return;  // the run has ended
  }
  if (arrivals != nullptr) {
    arrivals->push_back(base::Clock::now());
  }
  base::Ignore(c->Close());
}

asio::awaitable<void> admitAndStop(ScriptedServer& server, base::ContextPtr ctx,
                                   std::vector<base::Clock::time_point>* arrivals = nullptr) {
  auto peer = co_await server.Accept();
  CO_ASSERT(peer.has_value());
  if (arrivals != nullptr) {
    arrivals->push_back(base::Clock::now());
  }
  co_await peer->AcceptTunnels(1);
  ctx->Cancel();
  co_await peer->FramesUntilGone();
}

// Registration refused with a retry delay; then wait until the client goes.
asio::awaitable<void> askToRetryLater(ScriptedServer& server, int seconds) {
  auto peer = co_await server.Accept();
  CO_ASSERT(peer.has_value());
  auto reg = co_await peer->ReadRegister();
  CO_ASSERT(reg.has_value());
  protocol::TunnelRejected no;
  no.ID = reg->ID;
  no.Reason = "busy";
  no.RetryAfterSec = seconds;
  auto err = co_await peer->Send(no);
  CO_ASSERT(!err);
  co_await peer->FramesUntilGone();
}

std::size_t countContaining(const std::vector<std::string>& lines, std::string_view what) {
  std::size_t n = 0;
  for (const auto& l : lines) {
    n += l.find(what) != std::string::npos ? 1 : 0;
  }
  return n;
}

config::ClientConfig oneTunnel() { return TestConfig({TCPTunnel("ssh", 2222, "127.0.0.1:22")}); }

TEST(Supervisor, RefusedCredentialsEndTheRunAtOnce) {
  LogCapture log;
  int connections = 0;
  auto out = RunSupervised(oneTunnel(), log, {},
                           [&connections](ScriptedServer& server, int, base::ContextPtr) -> asio::awaitable<void> {
                             ++connections;
                             co_await server.Refuse("revoked");
                           });
  EXPECT_TRUE(base::Is(out.err, ErrAuthRejected)) << out.err.Text();
  EXPECT_EQ(out.err.Text(), "client: auth rejected by server: revoked");
  EXPECT_EQ(connections, 1);
  EXPECT_TRUE(log.Lines().empty()) << log.All();
  EXPECT_TRUE(out.exits.empty());
}

// The proxy variables reach the dial: an unusable one ends the run before
// any attempt, NO_PROXY sends the server direct, and a dead proxy is the hop
// named in the failure.
TEST(Supervisor, ProxySettingsFromTheEnvironment) {
  const auto deadAddr = ClosedAddr();
  const auto deadProxy = "http://" + deadAddr;
  const auto withEnv = [](std::map<std::string, std::string> env) {
    Settings s;
    s.getenv = FakeEnv(std::move(env));
    return s;
  };

  LogCapture bad;
  int connections = 0;
  auto out = RunSupervised(oneTunnel(), bad, withEnv({{"HTTPS_PROXY", "ftp://proxy.example"}}),
                           [&connections](ScriptedServer& server, int, base::ContextPtr) -> asio::awaitable<void> {
                             std::vector<base::Clock::time_point> arrived;
                             co_await hangUp(server, &arrived);
                             connections += static_cast<int>(arrived.size());
                           });
  EXPECT_EQ(out.err.Text(), "client: HTTPS_PROXY: unsupported scheme \"ftp\" (use http, socks5 or socks5h)");
  EXPECT_EQ(connections, 0);
  EXPECT_TRUE(bad.Lines().empty()) << bad.All();

  LogCapture bypassed;
  out = RunSupervised(oneTunnel(), bypassed, withEnv({{"HTTPS_PROXY", deadProxy}, {"NO_PROXY", "127.0.0.0/8"}}),
                      [](ScriptedServer& server, int i, base::ContextPtr ctx) -> asio::awaitable<void> {
                        if (i == 0) {
                          co_await admitAndStop(server, ctx);
                          co_return;
                        }
                        co_await hangUp(server);
                      });
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(countContaining(bypassed.Lines(), "session ended"), 0u) << bypassed.All();

  LogCapture dead;
  auto cfg = oneTunnel();
  cfg.ServerAddr = "127.0.0.1:7443";
  auto settings = withEnv({{"ALL_PROXY", deadProxy}});
  settings.failureLimit = 1;
  out = RunSupervised(cfg, dead, settings, nullptr);
  ASSERT_EQ(out.exits, std::vector<int>{1});
  EXPECT_EQ(countContaining(dead.Lines(),
                            "client: dial: proxy connect: dial tcp " + deadAddr + ": connect: Connection refused"),
            1u)
      << dead.All();
}

TEST(Supervisor, FiveQuickFailuresEndTheProcess) {
  LogCapture log(base::Logger::Format::Text);
  auto cfg = oneTunnel();
  cfg.ServerAddr = ClosedAddr();
  auto out = RunSupervised(cfg, log, {}, nullptr);
  EXPECT_EQ(out.exits, std::vector<int>{1});
  const auto& lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u) << log.All();
  EXPECT_EQ(countContaining(lines, R"(level=WARN msg="session ended; reconnecting" err="client: dial: dial tcp )"), 5u)
      << log.All();
  EXPECT_NE(
      lines[5].find(
          R"(level=ERROR msg="client: too many reconnect failures, exiting for service-manager restart" failures=5 window=2m0s)"),
      std::string::npos)
      << lines[5];
  EXPECT_EQ(out.linesAtExit, 6u) << "the process must end after the error line is written";
  const auto* code = base::As<base::ExitError>(out.err);
  ASSERT_NE(code, nullptr) << out.err.Text();
  EXPECT_EQ(code->code, 1);
}

// The server's retry delay is waited exactly, is not a failure, and starts
// the back-off afresh.
TEST(Supervisor, RetryLaterWaitsAndResetsTheBackoff) {
  LogCapture log;
  auto cfg = oneTunnel();
  cfg.MinBackoff = 200ms;
  cfg.MaxBackoff = 10s;
  std::vector<base::Clock::time_point> at;  // when each connection arrived
  base::Clock::time_point rejectedAt{};
  auto out = RunSupervised(
      cfg, log, {}, [&at, &rejectedAt](ScriptedServer& server, int i, base::ContextPtr ctx) -> asio::awaitable<void> {
        // Three failures grow the back-off to 1.6 s; then retry-later;
        // then a failure whose back-off is back at 200 ms.
        if (i == 3) {
          co_await askToRetryLater(server, 1);
          rejectedAt = base::Clock::now();  // the client has just gone
          co_return;
        }
        if (i == 5) {
          co_await admitAndStop(server, ctx, &at);
          co_return;
        }
        co_await hangUp(server, &at);
      });
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(out.exits.empty()) << "a retry-later was counted as a failure";
  ASSERT_EQ(at.size(), 5u);
  // at: sessions 0, 1, 2, 4, 5 (3 recorded its own time in rejectedAt).
  const auto afterRetry = at[3] - rejectedAt;
  EXPECT_GE(afterRetry, 950ms);
  EXPECT_LT(afterRetry, 1500ms) << "a back-off wait followed the retry-later wait";
  // 100 to 200 ms after a reset; 800 ms at least without one.
  EXPECT_LT(at[4] - at[3], 700ms) << "the back-off was not reset";
  EXPECT_TRUE(HasRecord(
      log, {{"level", "INFO"}, {"msg", "client: server requested retry-later; sleeping"}, {"after", 1000000000}}));
  EXPECT_TRUE(HasRecord(
      log, {{"level", "WARN"}, {"msg", "session ended; reconnecting"}, {"err", "client: tunnel rejected: ssh: busy"}}));
  EXPECT_EQ(log.With("session ended; reconnecting").size(), 5u) << "the stopped session is not logged";
}

// A session that outlived the healthy threshold forgets earlier failures; a
// dead tunnel is logged at error level, other ends at warning level.
TEST(Supervisor, HealthySessionForgetsFailures) {
  LogCapture log;
  Settings settings;
  settings.healthySession = 300ms;
  settings.failureWindow = 1min;
  settings.heartbeatInterval = 120ms;
  auto out = RunSupervised(oneTunnel(), log, settings,
                           [](ScriptedServer& server, int i, base::ContextPtr ctx) -> asio::awaitable<void> {
                             if (i == 4) {
                               // Healthy for a while, then silent: the heartbeat gives up.
                               auto peer = co_await server.Accept();
                               CO_ASSERT(peer.has_value());
                               co_await peer->AcceptTunnels(1);
                               co_await peer->FramesUntilGone();
                               co_return;
                             }
                             if (i == 9) {
                               co_await admitAndStop(server, ctx);
                               co_return;
                             }
                             co_await hangUp(server);
                           });
  EXPECT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(out.exits.empty()) << "failures before the healthy session still counted";
  const auto ended = log.With("session ended; reconnecting");
  ASSERT_EQ(ended.size(), 9u) << log.All();
  for (std::size_t i = 0; i < ended.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ended[i]["level"], i == 4 ? "ERROR" : "WARN");
  }
  EXPECT_EQ(ended[4]["err"], "client: tunnel appears dead \u2014 no pong response");
  EXPECT_GT(ended[4]["ran_for"].get<std::int64_t>(), 300'000'000);
}

TEST(Supervisor, StoppingDuringAWaitReturnsAtOnce) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(ScriptedServer&)> first;
    std::string waitingLog;
  };
  const Case cases[] = {
      {"back-off", [](ScriptedServer& s) { return hangUp(s); }, "session ended; reconnecting"},
      {"retry-later", [](ScriptedServer& s) { return askToRetryLater(s, 30); },
       "client: server requested retry-later; sleeping"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    auto cfg = oneTunnel();
    cfg.MinBackoff = 30s;
    cfg.MaxBackoff = 30s;
    auto out = RunSupervised(cfg, log, {},
                             [&tc, &log](ScriptedServer& server, int i, base::ContextPtr ctx) -> asio::awaitable<void> {
                               if (i > 0) {
                                 ADD_FAILURE() << "reconnected instead of waiting";
                                 co_await hangUp(server);
                                 co_return;
                               }
                               co_await tc.first(server);
                               auto waiting = co_await Eventually([&] { return !log.With(tc.waitingLog).empty(); });
                               EXPECT_TRUE(waiting);
                               ctx->Cancel();
                               co_await hangUp(server);  // parks here; the run ends first
                             });
    EXPECT_FALSE(out.err) << out.err.Text();
    EXPECT_LT(out.took, 5s);
  }
}

// Without a handshake time-out, a server or proxy that never finishes its
// part of the dial (the TLS handshake, CONNECT, the SOCKS5 exchange), or a
// name lookup that never ends, cannot hold a stop request: the run ends at
// once, successfully, and nothing counts the attempt as a failure.
TEST(Supervisor, StopEndsAnUnboundedDial) {
  struct Case {
    std::string name;
    bool tls;
    std::string proxyScheme;  // "": direct to the silent peer
    std::string serverAddr;   // "": the silent peer's; else a name the resolver never answers for
  };
  const Case cases[] = {
      {"TLS server that never answers the hello", true, "", ""},
      {"HTTP proxy that never answers CONNECT", true, "http", ""},
      {"SOCKS5 proxy that never answers the greeting", false, "socks5h", ""},
      {"server name that never resolves", true, "", "tunnel.lookup.test:443"},
      {"server name that never resolves, looked up for a SOCKS5 proxy", false, "socks5", "tunnel.lookup.test:443"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    net::testing::HangingResolver resolver;
    LogCapture log;
    base::Error err;
    std::size_t accepted = 0;
    asio::io_context ioc;
    RunCoro(ioc, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Listener silent(ex);
      auto cfg = oneTunnel();
      cfg.HandshakeTimeout = base::Duration::zero();
      cfg.TLSDisable = !tc.tls;
      cfg.TLSInsecure = true;
      cfg.ServerAddr = tc.serverAddr.empty() ? silent.Addr() : tc.serverAddr;
      if (!tc.proxyScheme.empty()) {
        cfg.ProxyURL = tc.proxyScheme + "://" + silent.Addr();
      }
      Client client(cfg, log.Logger(), Isolated());
      auto ctx = base::Context::WithCancel(base::Context::Background());
      // Held until the run has ended: a peer that hangs up would end the dial by itself.
      std::vector<net::Tcp::socket> held;
      auto stopOnceStuck = [&]() -> asio::awaitable<void> {
        if (!tc.proxyScheme.empty() || tc.serverAddr.empty()) {
          held.push_back(co_await silent.AcceptRaw());
          accepted = held.size();
        }
        if (!tc.serverAddr.empty()) {
          const auto host = tc.serverAddr.substr(0, tc.serverAddr.rfind(':'));
          EXPECT_TRUE(co_await Eventually([&] { return resolver.EverAsked(host); }));
        }
        ctx->Cancel();
      };
      auto run = [&]() -> asio::awaitable<void> { err = co_await client.Run(ctx); };
      co_await (run() && stopOnceStuck());
      EXPECT_EQ(client.Status()->phase(), Phase::Stopping);
    });
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(accepted, tc.proxyScheme.empty() && !tc.serverAddr.empty() ? 0u : 1u);
    EXPECT_EQ(log.All(), "") << "the stop was logged as a failed session";
  }
}

}  // namespace
}  // namespace engine
