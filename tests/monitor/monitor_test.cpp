#include "monitor/monitor.h"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "monitor/exposition.h"
#include "monitor/notify_fixture.h"
#include "net/conn_fixture.h"
#include "support/env.h"
#include "support/result.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using testing::FakeManager;

using testing_support::FakeEnv;

config::TunnelSpec tunnel(std::string name, std::string local) {
  config::TunnelSpec t;
  t.Name = std::move(name);
  t.Kind = "tcp";
  t.PublicPort = 1;
  t.LocalAddr = std::move(local);
  return t;
}

std::shared_ptr<engine::RunStatus> twoTunnels() {
  return std::make_shared<engine::RunStatus>(
      std::vector<config::TunnelSpec>{tunnel("web", "127.0.0.1:3000"), tunnel("ssh", "127.0.0.1:22")});
}

// Connected and registered, as a session that has come up.
void comeUp(engine::RunStatus& st) {
  st.SessionStarting();
  st.Connected(3ms);
  st.TunnelRegistered("web", "https://web.example");
  st.TunnelRegistered("ssh", "example:2222");
  st.AllRegistered();
}

std::shared_ptr<base::Logger> quietLogger(std::shared_ptr<std::string> into) {
  return std::make_shared<base::Logger>(base::Logger::Format::Text, base::Level::Debug,
                                        [into](std::string_view rec) { *into += rec; });
}

TEST(EndpointHandler, ServesReadyAndMetricsOnly) {
  auto st = twoTunnels();
  const auto handler = EndpointHandler(st);

  auto ready = handler("GET", "/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.contentType, "application/json");
  EXPECT_EQ(ready.body, "{\"status\":\"connecting\",\"tunnels\":0,\"reason\":\"starting\"}\n");

  st->SessionStarting();
  st->Connected(3ms);
  st->TunnelRegistered("web", "https://web.example");
  ready = handler("GET", "/ready");
  EXPECT_EQ(ready.status, 503) << "one tunnel of two is not ready";
  EXPECT_EQ(ready.body,
            "{\"status\":\"registering\",\"tunnels\":1,\"reason\":\"registering tunnels: 1 of 2 registered\"}\n");

  st->TunnelRegistered("ssh", "example:2222");
  st->AllRegistered();
  ready = handler("GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\",\"tunnels\":2}\n");

  // Server text goes into the reason: quotes, control bytes and bad UTF-8
  // all leave one line of valid JSON.
  st->SessionEnded(engine::SessionEnd::Disconnected, base::New("bye \"now\"\n\xff"));
  st->Reconnecting(std::nullopt);
  ready = handler("GET", "/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body.find('\n'), ready.body.size() - 1);
  auto parsed = nlohmann::json::parse(ready.body);
  EXPECT_EQ(parsed["status"], "reconnecting");
  EXPECT_EQ(parsed["reason"], "reconnecting after: bye \"now\"\n\xEF\xBF\xBD");

  const auto metrics = handler("GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4");
  EXPECT_EQ(metrics.body, RenderMetrics(*st));

  const std::pair<const char*, const char*> elsewhere[] = {
      {"POST", "/metrics"}, {"HEAD", "/ready"}, {"GET", "/"}, {"GET", "/ready/"}, {"GET", "/Metrics"},
  };
  for (const auto& [method, path] : elsewhere) {
    SCOPED_TRACE(std::string(method) + " " + path);
    const auto got = handler(method, path);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, "404 page not found\n");
  }
}

// The manager hears READY=1 once, when every tunnel is first registered;
// STATUS= whenever the run's state changes, with the public addresses while
// ready; STOPPING=1 once.
TEST(Monitor, TellsTheManagerAsTheRunGoes) {
  FakeManager manager(true);
  asio::io_context ioc;
  auto st = twoTunnels();
  auto logged = std::make_shared<std::string>();
  auto m = Monitor::Start(ioc.get_executor(), "", st, quietLogger(logged), FakeEnv({{"NOTIFY_SOCKET", manager.Name()}}),
                          ::getpid());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ((*m)->MetricsAddr(), "");
  // Each change is told at once: what is queued now is all there is.
  auto told = [&manager] { return manager.Next(0ms); };

  EXPECT_EQ(told(), "STATUS=starting\n");
  st->SessionStarting();
  EXPECT_EQ(told(), "STATUS=connecting to the server\n");
  st->Connected(3ms);
  EXPECT_EQ(told(), "STATUS=registering tunnels: 0 of 2 registered\n");
  st->TunnelRegistered("web", "https://web.example");
  EXPECT_EQ(told(), "STATUS=registering tunnels: 1 of 2 registered\n");
  st->TunnelRegistered("ssh", "example:2222");
  st->AllRegistered();
  EXPECT_EQ(told(), "STATUS=registering tunnels: 2 of 2 registered\n");
  EXPECT_EQ(told(), "READY=1\nSTATUS=ready: web https://web.example, ssh example:2222\n");

  st->SessionEnded(engine::SessionEnd::Disconnected, base::New("lost\nREADY=1"));
  st->Reconnecting(std::nullopt);
  EXPECT_EQ(told(), "STATUS=reconnecting after: lost\\x0aREADY=1\n");
  comeUp(*st);
  EXPECT_EQ(told(), "STATUS=connecting to the server (last session ended: lost\\x0aREADY=1)\n");
  told();  // registering, 0 of 2
  told();  // 1 of 2
  told();  // 2 of 2
  EXPECT_EQ(told(), "STATUS=ready: web https://web.example, ssh example:2222\n") << "READY=1 only once";

  (*m)->Stopping();
  EXPECT_EQ(told(), "STOPPING=1\nSTATUS=stopping\n");
  st->Stopping();
  (*m)->Stop();
  EXPECT_EQ(told(), "") << "stopping told twice";
  EXPECT_EQ(*logged, "");
}

// Refused credentials end the run; the status keeps saying why.
TEST(Monitor, RefusalStaysTheStatus) {
  FakeManager manager(false);
  asio::io_context ioc;
  auto st = twoTunnels();
  auto m = Monitor::Start(ioc.get_executor(), "", st, quietLogger(std::make_shared<std::string>()),
                          FakeEnv({{"NOTIFY_SOCKET", manager.Name()}}), ::getpid());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(manager.Next(0ms), "STATUS=starting\n");
  st->SessionStarting();
  st->SessionEnded(engine::SessionEnd::AuthRejected, base::New("client: auth rejected by server: revoked"));
  st->Refused(base::New("client: auth rejected by server: revoked"));
  (*m)->Stop();
  EXPECT_EQ(manager.Next(0ms), "STATUS=connecting to the server\n");
  EXPECT_EQ(manager.Next(0ms), "STATUS=refused: client: auth rejected by server: revoked\n");
  EXPECT_EQ(manager.Next(0ms), "STOPPING=1\n");
}

// A monitor that notifies manager and pings a watchdog of 40 ms.
base::Result<std::unique_ptr<Monitor>> startWatched(asio::io_context& ioc, FakeManager& manager,
                                                    const std::shared_ptr<engine::RunStatus>& st) {
  return Monitor::Start(ioc.get_executor(), "", st, quietLogger(std::make_shared<std::string>()),
                        FakeEnv({{"NOTIFY_SOCKET", manager.Name()}, {"WATCHDOG_USEC", "40000"}}), ::getpid());
}

// One short turn of the loop, for waiting on what its timers send.
auto turnOf(asio::io_context& ioc) {
  return [&ioc] {
    ioc.restart();
    ioc.run_for(2ms);
  };
}

TEST(Monitor, WatchdogPingsUntilStopped) {
  FakeManager manager(false);
  asio::io_context ioc;
  auto st = twoTunnels();
  auto m = startWatched(ioc, manager, st);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  const auto turn = turnOf(ioc);
  EXPECT_EQ(manager.Next(), "STATUS=starting\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(manager.Next(5s, turn), "WATCHDOG=1\n");
  }
  (*m)->Stop();
  // Pings sent before the stop may still be queued ahead of it.
  std::string last;
  for (auto d = manager.Next(0ms); !d.empty(); d = manager.Next(0ms)) {
    last = d;
  }
  EXPECT_EQ(last, "STOPPING=1\nSTATUS=stopping\n");
  // Several intervals later, still nothing.
  EXPECT_EQ(manager.Next(100ms, turn), "");
}

// A manager whose queue is full for a moment refuses the datagram (EAGAIN).
// What it refused stays due: READY=1 goes out with the next ready status,
// STOPPING=1 with the stop, and either only once.
TEST(Monitor, RefusedNotificationsStayDue) {
  FakeManager manager(true);
  asio::io_context ioc;
  auto st = twoTunnels();
  auto logged = std::make_shared<std::string>();
  auto m = Monitor::Start(ioc.get_executor(), "", st, quietLogger(logged), FakeEnv({{"NOTIFY_SOCKET", manager.Name()}}),
                          ::getpid());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(manager.Next(0ms), "STATUS=starting\n");

  ASSERT_TRUE(manager.Fill());
  comeUp(*st);
  EXPECT_EQ(manager.Drain(), std::vector<std::string>{}) << "sent into a full queue";
  EXPECT_NE(logged->find("service manager notification failed"), std::string::npos) << *logged;
  EXPECT_NE(logged->find("Resource temporarily unavailable"), std::string::npos) << *logged;

  // Not ready now: READY=1 waits for the next time the run is.
  st->SessionEnded(engine::SessionEnd::Disconnected, base::New("lost"));
  st->Reconnecting(std::nullopt);
  EXPECT_EQ(manager.Next(0ms), "STATUS=reconnecting after: lost\n");
  comeUp(*st);
  EXPECT_EQ(manager.Next(0ms), "STATUS=connecting to the server (last session ended: lost)\n");
  manager.Next(0ms);  // registering, 0 of 2
  manager.Next(0ms);  // 1 of 2
  manager.Next(0ms);  // 2 of 2
  EXPECT_EQ(manager.Next(0ms), "READY=1\nSTATUS=ready: web https://web.example, ssh example:2222\n");
  st->SessionEnded(engine::SessionEnd::Disconnected, base::New("lost"));
  comeUp(*st);
  std::string later;
  for (auto d = manager.Next(0ms); !d.empty(); d = manager.Next(0ms)) {
    later += d;
  }
  EXPECT_EQ(later.find("READY=1"), std::string::npos) << later;

  ASSERT_TRUE(manager.Fill());
  (*m)->Stopping();
  EXPECT_EQ(manager.Drain(), std::vector<std::string>{});
  (*m)->Stop();
  EXPECT_EQ(manager.Next(0ms), "STOPPING=1\nSTATUS=stopping\n");
  EXPECT_EQ(manager.Next(0ms), "");
}

// With a watchdog, the next ping carries what was refused, so a unit becomes
// ready although no status changes after the refusal.
TEST(Monitor, WatchdogCarriesWhatWasRefused) {
  FakeManager manager(false);
  asio::io_context ioc;
  auto st = twoTunnels();
  auto m = startWatched(ioc, manager, st);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  const auto turn = turnOf(ioc);
  EXPECT_EQ(manager.Next(0ms), "STATUS=starting\n");
  ASSERT_TRUE(manager.Fill());
  comeUp(*st);  // the loop does not turn: no ping gets in between
  EXPECT_EQ(manager.Drain(), std::vector<std::string>{});
  EXPECT_EQ(manager.Next(5s, turn), "READY=1\nSTATUS=ready: web https://web.example, ssh example:2222\nWATCHDOG=1\n");
  EXPECT_EQ(manager.Next(5s, turn), "WATCHDOG=1\n");
  (*m)->Stop();
}

// Nothing configured, nothing started; a taken address or a malformed
// variable fails the start with its reason.
TEST(Monitor, StartsOnlyWhatIsAskedFor) {
  asio::io_context ioc;
  auto st = twoTunnels();
  auto logger = quietLogger(std::make_shared<std::string>());
  auto none = Monitor::Start(ioc.get_executor(), "", st, logger, FakeEnv({}), ::getpid());
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ((*none)->MetricsAddr(), "");
  comeUp(*st);  // nobody to tell, nothing breaks
  (*none)->Stop();

  net::testing::Listener taken(ioc.get_executor());
  const std::string addr = taken.Addr();
  struct Case {
    std::string metricsAddr;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {addr, {}, "metrics_addr \"" + addr + "\": listen on " + addr + ": Address already in use"},
      {"",
       {{"NOTIFY_SOCKET", "notify"}},
       "NOTIFY_SOCKET \"notify\": want an absolute path or @ and an abstract socket name"},
      {"",
       {{"NOTIFY_SOCKET", "@x"}, {"WATCHDOG_USEC", "soon"}},
       "WATCHDOG_USEC \"soon\": not a positive decimal number"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto got = Monitor::Start(ioc.get_executor(), tc.metricsAddr, st, logger, FakeEnv(tc.env), ::getpid());
    EXPECT_TRUE(testing_support::ErrorIs(got, tc.want));
  }
}

}  // namespace
}  // namespace monitor
