/*
 * Drives single client sessions against a scripted server and checks how each one ends. RunSession
 * gets a config, a captured logger and a coroutine playing the server, and hands back the
 * session's final error and how long it took. Tests then compare that error's text and identity,
 * the frames the server collected and the logged records. The scripts share locals with the test
 * body by reference, and those are read only after RunSession has returned. Registration comes
 * first in the session, so scripts for later behaviour accept the tunnel before they do anything
 * else.
 */
#include "engine/client.h"

#include <algorithm>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "halfmac/halfmac.h"

namespace engine {
namespace {

using namespace engine::testing;
using nlohmann::json;

// Computes the expected host by the same halfmac derivation, so expectations hold on whatever
// machine runs the tests. A failed derivation is recorded with EXPECT, since ASSERT cannot be used
// in a function that returns a value, and the empty string is returned.
std::string derivedHost(const std::string& apex) {
  auto label = halfmac::Derive();
  EXPECT_TRUE(label.has_value());
  return label ? label->Subdomain(apex) : "";
}

// The table fills this struct by position, so reordering or inserting fields silently shifts
// values in the cases. Fields with initializers may be left off the end of a case.
struct RegistrationCase {
  std::string name;
  std::vector<config::TunnelSpec> tunnels;
  std::string apex;
  // Raw replies (type, payload), one per request, in order.
  std::vector<std::pair<std::string, std::string>> replies;
  // The payloads of every request the server saw; "{derived}" stands for the
  // machine's default host under the apex.
  std::vector<std::string> wantRequests;
  std::string wantErr;  // empty: registered, and the server's bye ends the session with EOF
  // Checked in both directions: false means the error must not match ErrTunnelRejected.
  bool wantRejected = false;
  base::Duration wantRetryAfter{};  // non-zero: a retry-later error of this length
  bool wantTimeout = false;
  // In these records a "public_host" key is overwritten with the derived host before matching,
  // whatever value the case gives it.
  std::vector<json> wantLogs{};  // records that must be among the logged ones (by subset)
};

TEST(Registration, Replies) {
  const std::string L = "127.0.0.1:8080";
  // accepted("t3") yields {"id":"t3","public_addr":"pub-t3"}, which is why the expected "tunnel
  // registered" record has "pub-t3" as its public address.
  const auto accepted = [](std::string id) {
    return std::pair<std::string, std::string>{"tunnel_accepted",
                                               R"({"id":")" + id + R"(","public_addr":"pub-)" + id + R"("})"};
  };
  // The payload is passed through as raw text, so a case can combine fields freely, leave some
  // out, or return an id that differs from the one requested.
  const auto rejected = [](std::string payload) {
    return std::pair<std::string, std::string>{"tunnel_rejected", payload};
  };

  // A tunnel without an id is named after its position in the whole list, not among the unnamed
  // ones: in the first case "web" sits at index 1, so the next unnamed tunnel is t2. Tunnels are
  // registered one at a time, and a final rejection stops the rest, so "never" must not appear
  // among the requests.
  const RegistrationCase cases[] = {
      {"ids, derived hosts and the fields as configured",
       {HTTPTunnel("", "", L), HTTPTunnel("web", "w.example.org", L), HTTPTunnel("", "", L),
        TCPTunnel("", 7000, "127.0.0.1:22")},
       "tunnels.test",
       {accepted("t0"), accepted("web"), accepted("t2"), accepted("t3")},
       {R"({"id":"t0","kind":"http","public_host":"{derived}","local_addr":"127.0.0.1:8080"})",
        R"({"id":"web","kind":"http","public_host":"w.example.org","local_addr":"127.0.0.1:8080"})",
        R"({"id":"t2","kind":"http","public_host":"{derived}","local_addr":"127.0.0.1:8080"})",
        R"({"id":"t3","kind":"tcp","public_port":7000,"local_addr":"127.0.0.1:22"})"},
       "EOF",
       false,
       {},
       false,
       {{{"level", "INFO"}, {"msg", "derived public host"}, {"tunnel", "t0"}, {"public_host", "{derived}"}},
        {{"level", "INFO"}, {"msg", "derived public host"}, {"tunnel", "t2"}, {"public_host", "{derived}"}},
        {{"level", "INFO"},
         {"msg", "tunnel registered"},
         {"id", "t3"},
         {"public", "pub-t3"},
         {"local", "127.0.0.1:22"}}}},
      {"alternate host adopted",
       {HTTPTunnel("web", "web.t.test", L)},
       "",
       {rejected(R"({"id":"web","reason":"taken","code":"host_taken","alternate_public_host":"web-2.t.test"})"),
        accepted("web")},
       {R"({"id":"web","kind":"http","public_host":"web.t.test","local_addr":"127.0.0.1:8080"})",
        R"({"id":"web","kind":"http","public_host":"web-2.t.test","local_addr":"127.0.0.1:8080"})"},
       "EOF",
       false,
       {},
       false,
       {{{"level", "WARN"},
         {"msg", "server suggested alternate public host; retrying"},
         {"tunnel", "web"},
         {"requested", "web.t.test"},
         {"alternate", "web-2.t.test"},
         {"reason", "taken"}}}},
      {"only one alternate per tunnel",
       {HTTPTunnel("web", "web.t.test", L), TCPTunnel("never", 1, L)},
       "",
       {rejected(R"({"id":"web","reason":"taken","alternate_public_host":"web-2.t.test"})"),
        rejected(R"({"id":"web","reason":"taken again","alternate_public_host":"web-3.t.test"})")},
       {R"({"id":"web","kind":"http","public_host":"web.t.test","local_addr":"127.0.0.1:8080"})",
        R"({"id":"web","kind":"http","public_host":"web-2.t.test","local_addr":"127.0.0.1:8080"})"},
       "client: tunnel rejected: web: taken again",
       true},
      {"alternate port adopted",
       {TCPTunnel("ssh", 2222, "127.0.0.1:22")},
       "",
       {rejected(R"({"id":"ssh","reason":"port in use","alternate_public_port":2223})"), accepted("ssh")},
       {R"({"id":"ssh","kind":"tcp","public_port":2222,"local_addr":"127.0.0.1:22"})",
        R"({"id":"ssh","kind":"tcp","public_port":2223,"local_addr":"127.0.0.1:22"})"},
       "EOF",
       false,
       {},
       false,
       {{{"level", "WARN"},
         {"msg", "server suggested alternate public port; retrying"},
         {"tunnel", "ssh"},
         {"requested", 2222},
         {"alternate", 2223},
         {"reason", "port in use"}}}},
      {"tcp is not retried with a host",
       {TCPTunnel("ssh", 2222, "127.0.0.1:22")},
       "",
       {rejected(R"({"id":"ssh","reason":"port in use","alternate_public_host":"x.t.test"})")},
       {R"({"id":"ssh","kind":"tcp","public_port":2222,"local_addr":"127.0.0.1:22"})"},
       "client: tunnel rejected: ssh: port in use",
       true},
      {"http is not retried with a port",
       {HTTPTunnel("web", "web.t.test", L)},
       "",
       {rejected(R"({"id":"web","reason":"taken","alternate_public_port":8443})")},
       {R"({"id":"web","kind":"http","public_host":"web.t.test","local_addr":"127.0.0.1:8080"})"},
       "client: tunnel rejected: web: taken",
       true},
      {"retry later, with the id as the server sent it",
       {HTTPTunnel("web", "web.t.test", L)},
       "",
       {rejected(R"({"id":"web#srv","reason":"busy","retry_after_sec":30})")},
       {R"({"id":"web","kind":"http","public_host":"web.t.test","local_addr":"127.0.0.1:8080"})"},
       "client: tunnel rejected: web#srv: busy",
       true,
       30s},
      {"an alternate rejected with retry later",
       {TCPTunnel("ssh", 2222, L)},
       "",
       {rejected(R"({"id":"ssh","reason":"in use","alternate_public_port":2223})"),
        rejected(R"({"id":"ssh","reason":"busy","retry_after_sec":1})")},
       {R"({"id":"ssh","kind":"tcp","public_port":2222,"local_addr":"127.0.0.1:8080"})",
        R"({"id":"ssh","kind":"tcp","public_port":2223,"local_addr":"127.0.0.1:8080"})"},
       "client: tunnel rejected: ssh: busy",
       true,
       1s},
      {"unexpected reply type",
       {HTTPTunnel("web", "web.t.test", L)},
       "",
       {{"pong", R"({"seq":1})"}},
       {R"({"id":"web","kind":"http","public_host":"web.t.test","local_addr":"127.0.0.1:8080"})"},
       R"(client: unexpected reply type "pong")"},
      {"undecodable acceptance",
       {HTTPTunnel("web", "web.t.test", L)},
       "",
       {{"tunnel_accepted", R"({"id":7})"}},
       {R"({"id":"web","kind":"http","public_host":"web.t.test","local_addr":"127.0.0.1:8080"})"},
       "protocol: unmarshal tunnel_accepted: cannot unmarshal number into field TunnelAccepted.id of type string"},
      {"no host and no apex: earlier tunnels registered, nothing sent for it",
       {TCPTunnel("", 7000, L), HTTPTunnel("", "", L), TCPTunnel("", 7001, L)},
       "",
       {accepted("t0")},
       {R"({"id":"t0","kind":"tcp","public_port":7000,"local_addr":"127.0.0.1:8080"})"},
       R"(client: tunnel "t1" has no public_host and public_host_apex is unset)"},
      {"no reply",
       {HTTPTunnel("web", "web.t.test", L)},
       "",
       {},
       {R"({"id":"web","kind":"http","public_host":"web.t.test","local_addr":"127.0.0.1:8080"})"},
       "client: read register reply: i/o deadline reached",
       false,
       {},
       true},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = TestConfig(tc.tunnels);
    cfg.PublicHostApex = tc.apex;
    // The "no reply" case ends only when this deadline passes, so the value is kept short to keep
    // the test quick.
    cfg.HandshakeTimeout = 300ms;
    // The derivation runs only for cases with an apex; the others do not depend on it.
    const auto derived = tc.apex.empty() ? "" : derivedHost(tc.apex);
    LogCapture log;
    std::vector<std::string> requests;
    asio::io_context ioc;
    auto run =
        RunSession(ioc, cfg, log.Logger(), [&tc, &requests](Peer& peer, base::ContextPtr) -> asio::awaitable<void> {
          // Requests and replies run in lockstep: each reply goes out only after another request
          // has been read. If the client sends fewer requests than there are replies, the read
          // fails and the assertion reports it.
          for (const auto& [type, payload] : tc.replies) {
            auto f = co_await protocol::ReadFrame(*peer.control);
            CO_ASSERT(f.has_value());
            requests.push_back(f->Payload);
            auto err = co_await SendRaw(*peer.control, type, payload);
            CO_ASSERT(!err);
          }
          // The text "EOF" doubles as the switch for a successful registration. Such a session
          // would go on running, so the script ends it with a bye; in the other cases the client
          // must end the session by itself.
          if (tc.wantErr == "EOF") {
            protocol::Bye bye;
            bye.Reason = "done";
            auto err = co_await peer.Send(bye);
            CO_ASSERT(!err);
          }
          // Collects whatever the client sends beyond the scripted replies, so a surplus request
          // makes the comparison below fail. It is also where the single request of the "no reply"
          // case is picked up, as the loop above does not run for it.
          auto rest = co_await peer.FramesUntilGone();
          for (const auto& f : rest) {
            requests.push_back(f.Payload);
          }
        });
    auto want = tc.wantRequests;
    // The 9 is the length of "{derived}", and one occurrence per request is replaced. The
    // comparison is on exact payload text, so the order of JSON fields matters too.
    for (auto& r : want) {
      if (auto at = r.find("{derived}"); at != std::string::npos) {
        r.replace(at, 9, derived);
      }
    }
    EXPECT_EQ(requests, want);
    // The checks below inspect the error, so a session without one stops the whole test here,
    // including the cases still to come.
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err.Text(), tc.wantErr);
    EXPECT_EQ(base::Is(run.err, ErrTunnelRejected), tc.wantRejected);
    EXPECT_EQ(base::IsTimeout(run.err), tc.wantTimeout);
    if (tc.wantErr == "EOF") {
      EXPECT_TRUE(base::Is(run.err, base::ErrEOF));
    }
    // The pointer is null unless a retry-later error is somewhere in the chain. Comparing both
    // sides as booleans also catches a delay reported where the case expects none.
    const auto* retry = base::As<retryLaterError>(run.err);
    EXPECT_EQ(retry != nullptr, tc.wantRetryAfter != base::Duration::zero());
    if (retry != nullptr) {
      EXPECT_EQ(retry->after, tc.wantRetryAfter);
      // One more layer of wrapping must not hide the rejection from callers that test for it.
      EXPECT_TRUE(base::Is(base::Wrap(run.err, "outer"), ErrTunnelRejected));
    }
    // Taken by value because the placeholder is replaced in the copy; the table itself is const.
    for (auto want : tc.wantLogs) {
      if (want.contains("public_host")) {
        want["public_host"] = derived;
      }
      EXPECT_TRUE(HasRecord(log, want)) << want.dump() << "\nin:\n" << log.All();
    }
  }
}

// RetryLater adds a delay to an error without changing its text, and both the delay and the
// rejection stay reachable through a further Wrap. The last check is the converse: a plain
// rejection must not pass for a retry-later.
TEST(RetryLater, KeepsTheRejectionsTextAndIdentity) {
  const auto inner = base::Wrapping("client: tunnel rejected: web: busy", {ErrTunnelRejected});
  const auto err = base::Wrap(RetryLater(30s, inner), "session");
  EXPECT_EQ(err.Text(), "session: client: tunnel rejected: web: busy");
  EXPECT_TRUE(base::Is(err, ErrTunnelRejected));
  ASSERT_NE(base::As<retryLaterError>(err), nullptr);
  EXPECT_EQ(base::As<retryLaterError>(err)->after, 30s);
  EXPECT_EQ(base::As<retryLaterError>(inner), nullptr);
}

// The server's pings and frames of unknown types are logged and ignored (the
// client answers nothing); bye ends the session with EOF.
TEST(ControlReader, IgnoresWhatItDoesNotKnowAndEndsOnBye) {
  LogCapture log;
  asio::io_context ioc;
  std::vector<std::string> afterBye;
  auto run = RunSession(ioc, TestConfig({TCPTunnel("ssh", 2222, "127.0.0.1:22")}), log.Logger(),
                        [&afterBye](Peer& peer, base::ContextPtr) -> asio::awaitable<void> {
                          // The tunnel has to be accepted first; until then the client is waiting
                          // for a registration reply and would treat a ping as an unexpected one.
                          co_await peer.AcceptTunnels(1);
                          protocol::Ping ping;
                          ping.Seq = 7;
                          auto err = co_await peer.Send(ping);
                          CO_ASSERT(!err);
                          err = co_await SendRaw(*peer.control, "weather_report", R"({"sunny":true})");
                          CO_ASSERT(!err);
                          err = co_await SendRaw(*peer.control, "bye", R"({"reason":"maintenance"})");
                          CO_ASSERT(!err);
                          // The script has read nothing since the registration, so this also
                          // gathers any answer to the ping or the unknown frame, not just frames
                          // sent after the bye.
                          auto rest = co_await peer.FramesUntilGone();
                          for (const auto& f : rest) {
                            afterBye.push_back(f.Type);
                          }
                        });
  EXPECT_TRUE(base::Is(run.err, base::ErrEOF)) << run.err.Text();
  EXPECT_EQ(run.err.Text(), "EOF");
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(afterBye.empty()) << "the client answered: " << afterBye.front();
  // Exactly two: the bye must be acted on and not logged as ignored.
  EXPECT_EQ(log.With("ignoring control frame").size(), 2u);
  EXPECT_TRUE(HasRecord(log, {{"level", "DEBUG"}, {"msg", "ignoring control frame"}, {"type", "ping"}}));
  EXPECT_TRUE(HasRecord(log, {{"level", "DEBUG"}, {"msg", "ignoring control frame"}, {"type", "weather_report"}}));
}

struct HeartbeatCase {
  std::string name;
  std::vector<std::uint64_t> answered;  // ping numbers the server answers with a pong
  std::vector<std::uint64_t> wantPings;
  // The second number counts pongs received and is not a ping number: when only ping 2 is
  // answered, it is 1.
  std::vector<std::pair<std::int64_t, std::uint64_t>> wantWarnings;  // consecutive_missed, last_seen_pongs
};

// Each tick first checks for a pong since the previous tick, then sends the next ping. With only
// ping 2 answered: tick 1 sends ping 1; tick 2 warns (1, 0) and sends 2; tick 3 sees the pong,
// clears the count and sends 3; tick 4 warns (1, 1) and sends 4; tick 5 warns (2, 1) and ends the
// session without a fifth ping.
TEST(Heartbeat, DeclaresTheServerDeadAtTheSecondSilentTick) {
  // Long enough for a pong to come back before the next tick on a busy machine.
  const base::Duration tick = 200ms;
  const HeartbeatCase cases[] = {
      {"never answered", {}, {1, 2}, {{1, 0}, {2, 0}}},
      {"an answer resets the count", {2}, {1, 2, 3, 4}, {{1, 0}, {1, 1}, {2, 1}}},
      {"answered until it stops", {1, 2, 3}, {1, 2, 3, 4, 5}, {{1, 3}, {2, 3}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    asio::io_context ioc;
    Settings settings;
    settings.heartbeatInterval = tick;
    std::vector<std::uint64_t> pings;
    auto run = RunSession(
        ioc, TestConfig({TCPTunnel("ssh", 2222, "127.0.0.1:22")}), log.Logger(),
        [&tc, &pings](Peer& peer, base::ContextPtr) -> asio::awaitable<void> {
          co_await peer.AcceptTunnels(1);
          for (;;) {
            auto f = co_await protocol::ReadFrame(*peer.control);
            // A failed read means the client has gone, which is the normal way out of this loop.
            if (!f) {
              co_return;
            }
            protocol::Ping ping;
            // Decode returns an error that is true on failure, hence the negation.
            CO_ASSERT(!f->Decode(ping));
            pings.push_back(ping.Seq);
            if (std::find(tc.answered.begin(), tc.answered.end(), ping.Seq) != tc.answered.end()) {
              protocol::Pong pong;
              pong.Seq = ping.Seq;
              auto err = co_await peer.Send(pong);
              CO_ASSERT(!err);
            }
          }
        },
        settings);
    EXPECT_TRUE(base::Is(run.err, ErrTunnelDead)) << run.err.Text();
    EXPECT_EQ(run.err.Text(), "client: tunnel appears dead \u2014 no pong response");
    EXPECT_EQ(pings, tc.wantPings);
    const auto warnings = log.With("heartbeat: no pong");
    std::vector<std::pair<std::int64_t, std::uint64_t>> got;
    for (const auto& w : warnings) {
      EXPECT_EQ(w["level"], "WARN");
      got.emplace_back(w["consecutive_missed"].get<std::int64_t>(), w["last_seen_pongs"].get<std::uint64_t>());
    }
    EXPECT_EQ(got, tc.wantWarnings);
    // Dead at the tick after the last ping: one tick per ping, plus that one.
    EXPECT_GE(run.took, tick * static_cast<int>(tc.wantPings.size() + 1));
  }
}

// A server that answers but stops granting window on the control stream
// cannot stall the heartbeat: a ping not written within a tick is a dead
// tunnel, pongs or not.
TEST(Heartbeat, APingNotWrittenWithinATickIsADeadTunnel) {
  LogCapture log;
  asio::io_context ioc;
  Settings settings;
  settings.heartbeatInterval = 100ms;
  // The registration takes all but a few bytes of the control stream's
  // initial window of 256 KiB, and the server never reads it, so no window
  // comes back and the first ping cannot be written.
  const std::string shell =
      R"({"type":"register_tunnel","payload":{"id":"web","kind":"http","public_host":"","local_addr":"127.0.0.1:8080"}})";
  // With the shell and the four bytes added back, the request comes to 262,134 of 262,144 bytes.
  // The ten left are too few for a ping, whose JSON is longer than that. The shell must match what
  // the client writes byte for byte: a longer request would not fit in the window and registration
  // would stall, while a much shorter one would leave room for the ping.
  const std::string host(256 * 1024 - 4 - shell.size() - 10, 'h');
  auto run = RunSession(
      ioc, TestConfig({HTTPTunnel("web", host, "127.0.0.1:8080")}), log.Logger(),
      [](Peer& peer, base::ContextPtr) -> asio::awaitable<void> {
        // The acceptance is sent without reading the request, because reading it would give window
        // back to the client.
        protocol::TunnelAccepted ok;
        ok.ID = "web";
        ok.PublicAddr = "public-web";
        CO_ASSERT(!(co_await peer.Send(ok)));
        // Pongs keep coming, so no tick goes without one.
        const auto until = base::Clock::now() + 10s;
        // Normally the loop ends when a send fails because the client has gone; the ten seconds
        // only bound it if the client never gives up.
        while (base::Clock::now() < until) {
          protocol::Pong pong;
          if (co_await peer.Send(pong)) {
            break;
          }
          // Several pongs fall into each 100 ms tick, so a late one does not count as a miss.
          co_await Sleep(20ms);
        }
      },
      settings);
  EXPECT_TRUE(base::Is(run.err, ErrTunnelDead)) << run.err.Text();
  // The time-out identity and the "send ping" text tell this ending apart from two missed pongs,
  // which yields the same ErrTunnelDead.
  EXPECT_TRUE(base::IsTimeout(run.err)) << run.err.Text();
  EXPECT_TRUE(run.err.Text().starts_with("client: tunnel appears dead \u2014 no pong response: send ping: "))
      << run.err.Text();
  // No warning may appear, which shows that the blocked write ended the session and not the count
  // of missed pongs.
  EXPECT_EQ(log.With("heartbeat: no pong").size(), 0u) << log.All();
}

// Stopping the run ends the session promptly with the context's error, also
// while a registration reply is outstanding.
TEST(Session, CancellationEndsItPromptly) {
  struct Case {
    std::string name;
    bool registered;
  };
  const Case cases[] = {{"while running", true}, {"while registering", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    asio::io_context ioc;
    auto cfg = TestConfig({TCPTunnel("ssh", 2222, "127.0.0.1:22")});
    // Far above the 3 s limit checked below, so an expiring handshake deadline cannot pass for a
    // prompt cancellation.
    cfg.HandshakeTimeout = 20s;
    auto run = RunSession(ioc, cfg, log.Logger(), [&tc](Peer& peer, base::ContextPtr ctx) -> asio::awaitable<void> {
      if (tc.registered) {
        co_await peer.AcceptTunnels(1);
      } else {
        // Reads the request and leaves it unanswered, so the client is waiting for the reply when
        // the context is cancelled.
        co_await peer.ReadRegister();
      }
      ctx->Cancel();
    });
    EXPECT_TRUE(base::Is(run.err, base::ErrCanceled)) << run.err.Text();
    EXPECT_LT(run.took, 3s);
  }
}

// Without an apex the error names the tunnel, so the id matters only for the message. With one,
// the result is the machine's label, a dot and the apex.
TEST(DerivePublicHost, NeedsAnApex) {
  auto host = DerivePublicHost("", "web");
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().Text(), R"(client: tunnel "web" has no public_host and public_host_apex is unset)");

  // A leading dot on the apex is dropped: ".tunnels.test" must give the same host as
  // "tunnels.test", not one with two dots.
  auto derived = DerivePublicHost(".tunnels.test", "web");
  ASSERT_TRUE(derived.has_value()) << derived.error().Text();
  EXPECT_EQ(*derived, derivedHost("tunnels.test"));
  // Pins the label at six characters: 6 + 1 + 12 = 19 for this apex. The comparison above could
  // not notice a change in label length, as both sides come from the same derivation.
  EXPECT_EQ(derived->size(), std::string("abcdef.tunnels.test").size());
}

}  // namespace
}  // namespace engine
