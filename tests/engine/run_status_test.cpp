/*
 * Drives Client::Run through scripted connections and checks what its RunStatus reports on the
 * way. runThrough() starts server and client together, gives the server one Step per connection,
 * and records an entry whenever the phase changes. Steps look at the live status in the middle of
 * a session, while the tests check the recorded phases, reasons and counters once the run is over.
 * A run ends when a step cancels the shared context or when the client gives up by itself.
 */
#include "engine/run_status.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace engine {
namespace {

using namespace engine::testing;

// Each phase as the run entered it, with the reason it gave then.
struct Change {
  Phase phase;
  std::string reason;
};

// What the server does with one connection of the run.
using Step = std::function<asio::awaitable<void>(ScriptedServer&, const RunStatus&, base::ContextPtr)>;

struct Observed {
  base::Error err;                    // Run's result
  std::vector<Change> changes;        // a new entry at each change of phase
  std::shared_ptr<RunStatus> status;  // as the run left it
};

// Runs Client::Run from cfg against a server that takes one step per
// connection, then waits.
Observed runThrough(config::ClientConfig cfg, const LogCapture& log, std::vector<Step> steps, Settings settings = {}) {
  Observed out;
  asio::io_context ioc;
  ScriptedServer server(ioc.get_executor());
  cfg.ServerAddr = server.Addr();
  Client client(cfg, log.Logger(), Isolated(settings));
  // The status is shared, so it can still be read after the client is gone.
  out.status = client.Status();
  client.Status()->OnChange([&out] {
    const auto& st = *out.status;
    // The callback also fires when the phase has not moved, so repeats are dropped and an entry
    // keeps the reason from the moment of entry. A later "1 of 3 registered" adds nothing while
    // the phase stays Registering.
    if (out.changes.empty() || out.changes.back().phase != st.phase()) {
      out.changes.push_back({st.phase(), st.Reason()});
    }
  });
  RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto serve = [](ScriptedServer& server, const RunStatus& st, std::vector<Step>& steps,
                    base::ContextPtr ctx) -> asio::awaitable<void> {
      for (auto& step : steps) {
        co_await step(server, st, ctx);
      }
      // Keeps the server side from finishing first, which would cancel the run under the || below.
      // The sleep is itself cancelled when Run returns.
      co_await Sleep(std::chrono::hours(1));
    };
    auto run = [](Client& client, base::ContextPtr ctx, base::Error& err) -> asio::awaitable<void> {
      err = co_await client.Run(ctx);
    };
    co_await (serve(server, *out.status, steps, ctx) || run(client, ctx, out.err));
    co_return true;
  });
  // The callback refers to the local out, while the status lives on in the caller's hands, so it
  // has to be detached before returning.
  out.status->OnChange(nullptr);
  return out;
}

// A run through a dropped session, a failed connect, a refused registration
// and a stop: the phases, their reasons and the counters follow it, and only
// a session with every tunnel registered is ready.
TEST(RunStatus, FollowsTheRunThroughFailures) {
  LogCapture log;
  // Two tunnels share the name web; the third goes by its position, t1.
  auto cfg = TestConfig({TCPTunnel("web", 7001, "127.0.0.1:1"), TCPTunnel("", 7002, "127.0.0.1:2"),
                         TCPTunnel("web", 7003, "127.0.0.1:3")});
  Settings settings;
  // Keep-alives come quickly, so that the last step soon has a round-trip time to wait for.
  settings.mux.keepAliveInterval = 20ms;

  auto readyThenDrop = [](ScriptedServer& server, const RunStatus& st, base::ContextPtr) -> asio::awaitable<void> {
    auto peer = co_await server.Accept();
    CO_ASSERT(peer.has_value());
    co_await peer->AcceptTunnels(3);
    // The server has sent its answers, but the client handles them in its own time, so the status
    // is polled.
    EXPECT_TRUE(co_await Eventually([&st] { return st.IsReady(); }));
    // Counts registrations, three, whereas Tunnels() below has one entry per id, two: both web
    // tunnels share one. The unnamed tunnel has index 1, counted from zero, hence t1.
    EXPECT_EQ(st.Registered(), 3u);
    const auto& tunnels = st.Tunnels();
    CO_ASSERT(tunnels.size() == 2u);
    EXPECT_EQ(tunnels[0]->id, "web");
    EXPECT_EQ(tunnels[0]->publicAddr, "public-web");
    EXPECT_EQ(tunnels[1]->id, "t1");
    EXPECT_TRUE(tunnels[1]->registered);
    base::Ignore(peer->session.Close());
  };
  // Closes before any handshake message, so the client counts a failed connect and not a lost
  // session.
  auto hangUpAtOnce = [](ScriptedServer& server, const RunStatus&, base::ContextPtr) -> asio::awaitable<void> {
    auto c = co_await server.AcceptConn();
    CO_ASSERT(c != nullptr);
    base::Ignore(c->Close());
  };
  auto refuseSecond = [](ScriptedServer& server, const RunStatus& st, base::ContextPtr) -> asio::awaitable<void> {
    auto peer = co_await server.Accept();
    CO_ASSERT(peer.has_value());
    // Accepts one tunnel and then reads the second request without answering it, which holds the
    // client at one of three while the status is checked.
    co_await peer->AcceptTunnels(1);
    auto reg = co_await peer->ReadRegister();
    CO_ASSERT(reg.has_value());
    // One of three is not ready.
    EXPECT_EQ(st.phase(), Phase::Registering);
    EXPECT_EQ(st.Registered(), 1u);
    EXPECT_EQ(st.Reason(), "registering tunnels: 1 of 3 registered");
    protocol::TunnelRejected no;
    no.ID = reg->ID;
    no.Reason = "taken";
    auto err = co_await peer->Send(no);
    CO_ASSERT(!err);
    co_await peer->FramesUntilGone();
  };
  auto readyThenStop = [](ScriptedServer& server, const RunStatus& st, base::ContextPtr ctx) -> asio::awaitable<void> {
    auto peer = co_await server.Accept();
    CO_ASSERT(peer.has_value());
    co_await peer->AcceptTunnels(3);
    // Waits for a round-trip time as well as readiness, because the final checks need one and
    // cancelling at once could come before the first keep-alive.
    EXPECT_TRUE(co_await Eventually([&st] { return st.IsReady() && st.LastKeepAliveRTT().has_value(); }));
    ctx->Cancel();
    co_await peer->FramesUntilGone();
  };

  const auto out = runThrough(cfg, log, {readyThenDrop, hangUpAtOnce, refuseSecond, readyThenStop}, settings);
  EXPECT_FALSE(out.err) << out.err.Text();

  // Indexes into this list are used below: 2 is the first Ready, 3 follows the dropped session, 4
  // the connect attempt after it, 8 follows the refused tunnel and 12 is the stop.
  const std::vector<Phase> wantPhases = {
      Phase::Connecting,   Phase::Registering, Phase::Ready,                      // session 1
      Phase::Reconnecting, Phase::Connecting,                                     // session 2 fails to connect
      Phase::Reconnecting, Phase::Connecting,  Phase::Registering,                // session 3 is refused a tunnel
      Phase::Reconnecting, Phase::Connecting,  Phase::Registering, Phase::Ready,  // session 4
      Phase::Stopping,
  };
  const auto& changes = out.changes;
  std::vector<Phase> phases;
  for (const auto& c : changes) {
    phases.push_back(c.phase);
  }
  // Has to be an ASSERT, since the fixed indexes below are valid only if the list has the expected
  // length.
  ASSERT_EQ(phases, wantPhases) << log.All();
  EXPECT_EQ(changes[0].reason, "connecting to the server");
  EXPECT_EQ(changes[2].reason, "");
  EXPECT_TRUE(changes[3].reason.starts_with("reconnecting after: ")) << changes[3].reason;
  EXPECT_TRUE(changes[4].reason.starts_with("connecting to the server (last session ended: ")) << changes[4].reason;
  EXPECT_EQ(changes[8].reason, "reconnecting after: client: tunnel rejected: t1: taken");
  EXPECT_EQ(changes[12].reason, "stopping");

  const auto& st = *out.status;
  // The failed connect counts as a started session too. The four ends below, one each for
  // shutdown, failed connect, rejected tunnel and disconnect, add up to the same number.
  EXPECT_EQ(st.SessionsStarted(), 4u);
  const std::pair<SessionEnd, std::uint64_t> wantEnded[] = {
      {SessionEnd::Shutdown, 1},   {SessionEnd::AuthRejected, 0},   {SessionEnd::ConnectFailed, 1},
      {SessionEnd::RetryLater, 0}, {SessionEnd::TunnelRejected, 1}, {SessionEnd::RegistrationFailed, 0},
      {SessionEnd::TunnelDead, 0}, {SessionEnd::Disconnected, 1},
  };
  for (const auto& [why, n] : wantEnded) {
    EXPECT_EQ(st.SessionsEnded(why), n) << SessionEndName(why);
  }
  // Stopping clears the registrations but keeps the tunnel entries, and the last measured
  // handshake and round-trip times remain readable.
  EXPECT_EQ(st.Registered(), 0u);
  EXPECT_FALSE(st.Tunnels()[0]->registered);
  ASSERT_TRUE(st.LastHandshake().has_value());
  EXPECT_GT(*st.LastHandshake(), base::Duration::zero());
  ASSERT_TRUE(st.LastKeepAliveRTT().has_value());
  EXPECT_GE(*st.LastKeepAliveRTT(), base::Duration::zero());
}

// Refused credentials leave the run refused, with the server's reason; a
// retry-later refusal says how long the wait is.
TEST(RunStatus, RefusalsSayWhy) {
  const auto cfg = TestConfig({TCPTunnel("ssh", 2222, "127.0.0.1:22")});
  {
    LogCapture log;
    auto refuse = [](ScriptedServer& server, const RunStatus&, base::ContextPtr) -> asio::awaitable<void> {
      co_await server.Refuse("revoked");
    };
    // No step cancels the context: Run has to return by itself, because rejected credentials are
    // not retried.
    const auto out = runThrough(cfg, log, {refuse});
    EXPECT_TRUE(base::Is(out.err, ErrAuthRejected)) << out.err.Text();
    ASSERT_FALSE(out.changes.empty());
    EXPECT_EQ(out.changes.back().phase, Phase::Refused);
    EXPECT_EQ(out.changes.back().reason, "refused: client: auth rejected by server: revoked");
    EXPECT_EQ(out.status->SessionsEnded(SessionEnd::AuthRejected), 1u);
  }
  {
    LogCapture log;
    auto retryLater = [](ScriptedServer& server, const RunStatus& st, base::ContextPtr ctx) -> asio::awaitable<void> {
      auto peer = co_await server.Accept();
      CO_ASSERT(peer.has_value());
      auto reg = co_await peer->ReadRegister();
      CO_ASSERT(reg.has_value());
      protocol::TunnelRejected no;
      no.ID = reg->ID;
      no.Reason = "busy";
      // A rejection with a wait is counted as RetryLater rather than TunnelRejected, and 90
      // seconds are shown as 1m30s.
      no.RetryAfterSec = 90;
      auto err = co_await peer->Send(no);
      CO_ASSERT(!err);
      // The reason is checked while the client is waiting, as the stop that follows replaces it.
      EXPECT_TRUE(co_await Eventually([&st] { return st.phase() == Phase::Reconnecting; }));
      EXPECT_EQ(st.Reason(),
                "reconnecting after: client: tunnel rejected: ssh: busy (waiting 1m30s as the server asked)");
      EXPECT_EQ(st.SessionsEnded(SessionEnd::RetryLater), 1u);
      // Cancelling cuts the 90-second wait short, and Run then returns without an error.
      ctx->Cancel();
    };
    const auto out = runThrough(cfg, log, {retryLater});
    EXPECT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.status->phase(), Phase::Stopping);
  }
}

}  // namespace
}  // namespace engine
