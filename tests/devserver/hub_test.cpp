/*
 * Tests the Hub, which grants tunnels to authenticated clients and relays public connections to
 * them, against a real Server on loopback ports. withServer starts both, runs a test body as a
 * coroutine and checks afterwards that nothing is left over. Most bodies use dialRaw, which gives
 * a bare multiplexer session and its control stream, send register_tunnel frames and look at the
 * replies; the last test puts the complete client engine in that place. Everything runs on one
 * io_context per server, so bodies must await and never block.
 */
#include "devserver/hub.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/client.h"
#include "mux/session.h"
#include "net/conn_fixture.h"
#include "protocol/frame.h"
#include "support/run.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using testing_support::Eventually;
using testing_support::FakeEnv;
using testing_support::RunCoro;
using testing_support::Sleep;

namespace devserver {
namespace {

using namespace net::testing;

// Two tokens stand for two different clients; the secret is for the engine test, which logs in
// without a token.
const std::string kToken = "tok-hub-0123456789";
const std::string kOtherToken = "tok-hub-9876543210";
const std::string kSecret = "hub-dev-secret";

// The logger's callback holds a share of the sink, so the text stays valid as long as either the
// logger or the test needs it.
std::shared_ptr<base::Logger> captureLog(std::shared_ptr<std::string> sink) {
  return std::make_shared<base::Logger>(base::Logger::Format::Text, base::Level::Debug,
                                        [sink](std::string_view r) { sink->append(r); });
}

// Port 0 gives each server free ports of its own. Plain mode goes with TLSDisable in the client
// configurations below.
Options baseOptions() {
  Options o;
  o.listenAddr = "127.0.0.1:0";
  o.httpAddr = "127.0.0.1:0";
  o.plain = true;
  o.tokens = {kToken, kOtherToken};
  o.sharedSecret = kSecret;
  o.handshakeTimeout = 2s;
  return o;
}

// What a test body gets: the running server's addresses and its parts.
struct Env {
  // A plain bundle copied into the body. The hub pointer is borrowed from withServer and must not
  // be used once the body has returned.
  asio::any_io_executor ex;
  std::string addr;      // tunnel listener
  std::string httpAddr;  // HTTP router
  Hub* hub = nullptr;
  std::shared_ptr<std::string> log;
};

// Runs body against a fresh Server + Hub; closes both once body returns and
// waits until they have wound down.
template <class Body>
void withServer(const Options& opts, Body& body, std::chrono::seconds limit = 30s) {
  // Declared first and so destroyed last, after the server and the hub that were built on its
  // executor.
  asio::io_context ioc;
  auto sink = std::make_shared<std::string>();
  Server server(ioc.get_executor(), opts, captureLog(sink));
  auto hub = Hub::Create(ioc.get_executor(), opts, captureLog(sink));
  // Both must listen before their addresses are read, since port 0 becomes a real number only
  // then.
  ASSERT_FALSE(server.Listen());
  ASSERT_FALSE(hub->Listen());
  // Joins the two halves: connections that pass the server's handshake go on to the hub. It has to
  // be in place before Serve runs.
  server.OnAuthenticated(hub->Hook());
  Env env{ioc.get_executor(), server.Addr(), hub->HTTPAddr(), hub.get(), sink};
  RunCoro(
      ioc,
      [&](asio::any_io_executor) -> asio::awaitable<bool> {
        auto serve = [](Server& s, Hub& h) -> asio::awaitable<void> { co_await (s.Serve() && h.ServeHTTP()); };
        // Closing both is what lets Serve and ServeHTTP return. Without it the wait for both sides
        // below would last until the limit, even though the body is done.
        auto run = [](Server& s, Hub& h, Body& body, Env env) -> asio::awaitable<void> {
          co_await body(env);
          h.Close();
          s.Close();
        };
        co_await (serve(server, *hub) && run(server, *hub, body, env));
        co_return true;
      },
      limit);
  // Runs after every test body, so a session or tunnel that outlives its connection fails
  // whichever test caused it.
  EXPECT_EQ(hub->Sessions(), 0u);
  EXPECT_TRUE(hub->Tunnels().empty());
}

// A client made of the engine's handshake and a bare multiplexer, so tests
// see exactly what the server sends.
struct RawClient {
  // The control stream is the first one opened on the session; registrations, pings and their
  // answers travel on it.
  mux::Session session;
  mux::StreamPtr control;
};

// Goes through the same steps as a real client: connect and shake hands, put a multiplexer client
// on the connection, then open the first stream as the control stream. The first step that fails
// gives its error to the caller.
asio::awaitable<base::Result<RawClient>> dialRaw(std::string addr, std::string token, mux::Settings settings = {}) {
  auto ex = co_await asio::this_coro::executor;
  config::ClientConfig cfg;
  cfg.ServerAddr = addr;
  cfg.TLSDisable = true;
  cfg.Token = token;
  // The same ID for every raw client, so when a test tells two of them apart, only their tokens
  // can make the difference.
  cfg.ClientID = "raw";
  cfg.HandshakeTimeout = 2s;
  // No proxy from the environment: the client dials tunneld directly.
  engine::Client c(cfg, nullptr, {.getenv = FakeEnv()});
  auto conn = co_await c.Connect();
  if (!conn) {
    co_return std::unexpected(conn.error());
  }
  auto session = mux::Client(ex, std::move(*conn), settings);
  if (!session) {
    co_return std::unexpected(session.error());
  }
  auto control = co_await session->Open();
  if (!control) {
    co_return std::unexpected(control.error());
  }
  RawClient out;
  out.session = *session;
  out.control = *control;
  co_return out;
}

// Reads one frame within `within`; an error frame type "error: ..." otherwise.
asio::awaitable<protocol::Frame> readWithin(base::ByteStream& s, base::Duration within) {
  // The deadline belongs to the stream and not to this one read. It is taken off again below, or a
  // later read on the same stream would fail for no visible reason.
  base::Ignore(s.SetReadDeadline(base::Clock::now() + within));
  auto frame = co_await protocol::ReadFrame(s);
  base::Ignore(s.SetReadDeadline(base::kNoDeadline));
  if (!frame) {
    protocol::Frame f;
    // Folding the failure into the type lets a test compare one string, whether it expects a
    // frame, a time-out or the end of the session.
    f.Type = "error: " + frame.error().Text();
    co_return f;
  }
  co_return *frame;
}

// Takes the next frame on the stream for the reply, so no other answer may be outstanding when it
// is called.
asio::awaitable<protocol::Frame> askFor(base::ByteStream& control, protocol::RegisterTunnel req) {
  auto err = co_await protocol::WriteMessage(control, req);
  EXPECT_FALSE(err) << err.Text();
  auto reply = co_await readWithin(control, 2s);
  co_return reply;
}

// Reads up to the end of the stream, with one deadline for the whole of it. Any other error is
// appended in angle brackets, so a broken read shows up in the comparison next to the data that
// did arrive.
asio::awaitable<std::string> readAll(base::ByteStream& s, base::Duration within = 3s) {
  base::Ignore(s.SetReadDeadline(base::Clock::now() + within));
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      if (n.error() != base::ErrEOF) {
        out += "<" + n.error().Text() + ">";
      }
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// A port nothing listens on right now.
int freePort(const asio::any_io_executor& ex) {
  // Listening makes the system pick a port; the listener goes away on return, so the port is free
  // again but not reserved.
  Listener l(ex);
  return l.Port();
}

constexpr int kForeignPort = -1000;  // a port another program listens on
constexpr int kOfferedPort = -1001;  // the alternate port of the previous reply
constexpr int kFreePort = -1002;     // a port nobody holds
const std::string kOfferedHost = "<offered>";

// One request and what its reply must say. The defaults suit a plain acceptance, so a step spells
// out only what differs.
struct Step {
  protocol::RegisterTunnel req;
  std::string type;  // "tunnel_accepted" or "tunnel_rejected"
  std::string code{};
  bool alternate = false;
  int retryAfter = 0;
  // Accepted: the public address, with $port and $http replaced.
  std::string wantPublic{};
};

// LocalAddr is only passed along as text: the raw client never connects to it, so nothing has to
// listen there.
protocol::RegisterTunnel tcpReq(std::string id, int port) {
  return {.ID = std::move(id), .Kind = "tcp", .PublicPort = port, .LocalAddr = "127.0.0.1:22"};
}
protocol::RegisterTunnel httpReq(std::string id, std::string host) {
  return {.ID = std::move(id), .Kind = "http", .PublicHost = std::move(host), .LocalAddr = "127.0.0.1:3000"};
}

// Each case gets a server of its own, while its steps share one session and build on each other.
TEST(Hub, Registration) {
  struct Case {
    std::string name;
    std::function<void(Options&)> setup;
    std::vector<Step> steps;
  };
  const auto none = [](Options&) {};
  // A refused request does not use up its ID: "web" fails three times on its host and is then
  // granted, and only the request after that is a duplicate. With suggestAlternate the first
  // request of each kind is refused in favour of another port or host, and asking for the offered
  // one succeeds.
  const std::vector<Case> cases = {
      {"free tcp port and an http host, normalised",
       none,
       {{tcpReq("ssh", kFreePort), "tunnel_accepted", "", false, 0, "127.0.0.1:$port"},
        {httpReq("web", "Demo.Localhost."), "tunnel_accepted", "", false, 0, "http://demo.localhost:$http"}}},
      {"port held by another program: an alternate that is then granted",
       none,
       {{tcpReq("ssh", kForeignPort), "tunnel_rejected", "port_unavailable", true},
        {tcpReq("ssh", kOfferedPort), "tunnel_accepted", "", false, 0, "127.0.0.1:$port"}}},
      {"ports out of range",
       none,
       {{tcpReq("a", 0), "tunnel_rejected", "bad_port", true},
        {tcpReq("b", 65536), "tunnel_rejected", "bad_port", true},
        {tcpReq("c", -5), "tunnel_rejected", "bad_port", true}}},
      {"bad requests",
       none,
       {{httpReq("web", ""), "tunnel_rejected", "bad_host"},
        {httpReq("web", "under_score.localhost"), "tunnel_rejected", "bad_host"},
        {httpReq("web", "-lead.localhost"), "tunnel_rejected", "bad_host"},
        {httpReq("", "demo.localhost"), "tunnel_rejected", "bad_request"},
        {{.ID = "u", .Kind = "udp", .LocalAddr = "127.0.0.1:53"}, "tunnel_rejected", "bad_kind"},
        {{.ID = "x", .Kind = "tcp", .PublicPort = 4000}, "tunnel_rejected", "bad_request"},
        {httpReq("web", "one.localhost"), "tunnel_accepted", "", false, 0, "http://one.localhost:$http"},
        {httpReq("web", "two.localhost"), "tunnel_rejected", "duplicate_id"}}},
      {"tunnels refused",
       [](Options& o) { o.faults.rejectTunnels = "maintenance"; },
       {{tcpReq("ssh", kFreePort), "tunnel_rejected", "rejected"}}},
      {"retry later",
       [](Options& o) { o.faults.retryAfter = std::chrono::seconds(7); },
       {{httpReq("web", "demo.localhost"), "tunnel_rejected", "retry_later", false, 7}}},
      {"alternates suggested once, then granted",
       [](Options& o) { o.faults.suggestAlternate = true; },
       {{tcpReq("ssh", kFreePort), "tunnel_rejected", "port_unavailable", true},
        {tcpReq("ssh", kOfferedPort), "tunnel_accepted", "", false, 0, "127.0.0.1:$port"},
        {httpReq("web", "demo.localhost"), "tunnel_rejected", "host_unavailable", true},
        {httpReq("web", kOfferedHost), "tunnel_accepted", "", false, 0, "http://demo-2.localhost:$http"}}},
      {"at most maxTunnels",
       [](Options& o) { o.tune.maxTunnels = 1; },
       {{httpReq("a", "a.localhost"), "tunnel_accepted", "", false, 0, "http://a.localhost:$http"},
        {httpReq("b", "b.localhost"), "tunnel_rejected", "too_many_tunnels"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto opts = baseOptions();
    tc.setup(opts);
    auto body = [&tc](Env env) -> asio::awaitable<void> {
      // Held open for the whole body, so that its port really is taken when the hub tries to bind
      // it.
      Listener foreign(env.ex);
      auto raw = co_await dialRaw(env.addr, kToken);
      // The usual ASSERT macros leave with a plain return, which a coroutine may not contain.
      CO_ASSERT(raw.has_value());
      // The router's port was chosen by the system, so it is cut out of the address after the last
      // colon for use in the expected URLs.
      const auto httpPort = env.httpAddr.substr(env.httpAddr.rfind(':') + 1);
      // Outlives the single step, because the next one may ask for the alternate this rejection
      // offered.
      protocol::TunnelRejected last;
      for (std::size_t i = 0; i < tc.steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& step = tc.steps[i];
        auto req = step.req;
        if (req.PublicPort == kForeignPort) {
          req.PublicPort = foreign.Port();
        } else if (req.PublicPort == kOfferedPort) {
          req.PublicPort = last.AlternatePublicPort;
        } else if (req.PublicPort == kFreePort) {
          req.PublicPort = freePort(env.ex);
        }
        if (req.PublicHost == kOfferedHost) {
          req.PublicHost = last.AlternatePublicHost;
        }
        auto reply = co_await askFor(*raw->control, req);
        EXPECT_EQ(reply.Type, step.type);
        if (reply.Type == "tunnel_accepted") {
          protocol::TunnelAccepted ok;
          EXPECT_FALSE(reply.Decode(ok));
          EXPECT_EQ(ok.ID, req.ID);
          auto want = step.wantPublic;
          // By now req holds the real port, so the expected address is built from what was sent.
          // Both markers are 5 characters long.
          if (auto p = want.find("$port"); p != std::string::npos) {
            want.replace(p, 5, std::to_string(req.PublicPort));
          }
          if (auto p = want.find("$http"); p != std::string::npos) {
            want.replace(p, 5, httpPort);
          }
          EXPECT_EQ(ok.PublicAddr, want);
          if (req.Kind == "tcp") {
            // The public port takes connections now.
            auto dialed = co_await net::DialTCP(ok.PublicAddr, 2s);
            EXPECT_TRUE(dialed.has_value());
          }
        } else if (reply.Type == "tunnel_rejected") {
          // Cleared first, so that a field missing from this reply does not keep its value from an
          // earlier rejection.
          last = {};
          EXPECT_FALSE(reply.Decode(last));
          EXPECT_EQ(last.ID, req.ID);
          EXPECT_FALSE(last.Reason.empty());
          EXPECT_EQ(last.Code, step.code);
          EXPECT_EQ(last.RetryAfterSec, step.retryAfter);
          // The alternate is looked for in the field that fits the kind of tunnel; zero or an
          // empty host means that none was offered.
          const bool offered = req.Kind == "tcp" ? last.AlternatePublicPort != 0 : !last.AlternatePublicHost.empty();
          EXPECT_EQ(offered, step.alternate) << last.Reason;
        }
      }
      base::Ignore(raw->session.Close());
    };
    withServer(opts, body);
  }
}

// Follows three sessions through a conflict. The first owns a port and a host, the second belongs
// to another token and is turned away, and the third has the first one's token and takes over.
TEST(Hub, OwnersOfPortsAndHosts) {
  // Another client gets alternates; the same client connecting again takes
  // its tunnels over from the session it left behind.
  auto body = [](Env env) -> asio::awaitable<void> {
    const int port = freePort(env.ex);
    auto first = co_await dialRaw(env.addr, kToken);
    auto other = co_await dialRaw(env.addr, kOtherToken);
    CO_ASSERT(first && other);
    auto a = co_await askFor(*first->control, tcpReq("ssh", port));
    auto b = co_await askFor(*first->control, httpReq("web", "demo.localhost"));
    EXPECT_EQ(a.Type, "tunnel_accepted");
    EXPECT_EQ(b.Type, "tunnel_accepted");

    auto c = co_await askFor(*other->control, tcpReq("ssh", port));
    auto d = co_await askFor(*other->control, httpReq("web", "demo.localhost"));
    protocol::TunnelRejected rc, rd;
    EXPECT_FALSE(c.Decode(rc));
    EXPECT_FALSE(d.Decode(rd));
    EXPECT_EQ(rc.Code, "port_taken");
    EXPECT_NE(rc.AlternatePublicPort, 0);
    EXPECT_NE(rc.AlternatePublicPort, port);
    EXPECT_EQ(rd.Code, "host_taken");
    // The suggestion keeps the domain and numbers the first label: demo.localhost becomes
    // demo-2.localhost.
    EXPECT_EQ(rd.AlternatePublicHost, "demo-2.localhost");

    auto again = co_await dialRaw(env.addr, kToken);
    CO_ASSERT(again.has_value());
    // The port is still held by the first session at this point, so this can succeed only if the
    // hub ends that session.
    auto e = co_await askFor(*again->control, tcpReq("ssh", port));
    EXPECT_EQ(e.Type, "tunnel_accepted");
    // The earlier session was ended to free the port.
    auto gone = co_await readWithin(*first->control, 2s);
    EXPECT_EQ(gone.Type, "error: session shutdown: EOF");
    auto f = co_await askFor(*again->control, httpReq("web", "demo.localhost"));
    EXPECT_EQ(f.Type, "tunnel_accepted");

    const auto tunnels = env.hub->Tunnels();
    // Two and not four: the tunnels of the ended session must be gone and not just hidden behind
    // the new ones.
    EXPECT_EQ(tunnels.size(), 2u);
    const auto live = env.hub->Live(kToken);
    EXPECT_EQ(live.clientID, "raw");
    EXPECT_GT(live.lastSeenAt, 0);
    CO_ASSERT(live.tunnels.size() == 2u);
    EXPECT_EQ(live.tunnels[0].kind, "tcp");
    EXPECT_EQ(live.tunnels[0].publicAddr, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(live.tunnels[0].localAddr, "127.0.0.1:22");
    // A find result of 0 means that the address starts with this text; the port behind it differs
    // from run to run.
    EXPECT_EQ(live.tunnels[1].publicAddr.find("http://demo.localhost:"), 0u);
    EXPECT_TRUE(env.hub->Live(kOtherToken).tunnels.empty());

    // Leaving releases everything: the port refuses, the host is unknown.
    base::Ignore(again->session.Close());
    base::Ignore(other->session.Close());
    // The hub notices a closed session a little later, so the count is polled before looking for
    // what must have been released.
    EXPECT_TRUE(co_await Eventually([&] { return env.hub->Sessions() == 0; }));
    auto refused = co_await net::DialTCP("127.0.0.1:" + std::to_string(port), 2s);
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE(env.hub->Live(kToken).tunnels.empty());
    // The time of last contact outlives the session, unlike the tunnels.
    EXPECT_GT(env.hub->Live(kToken).lastSeenAt, 0);
  };
  withServer(baseOptions(), body);
}

// Sends a stray frame, a registration that does not decode and a ping over one control stream,
// which must survive the first two.
TEST(Hub, ControlStream) {
  struct Case {
    std::string name;
    bool noPongs;
  };
  for (const auto& tc : {Case{"answers pings", false}, Case{"no pongs", true}}) {
    SCOPED_TRACE(tc.name);
    auto opts = baseOptions();
    opts.faults.noPongs = tc.noPongs;
    auto body = [&tc](Env env) -> asio::awaitable<void> {
      auto raw = co_await dialRaw(env.addr, kToken);
      CO_ASSERT(raw.has_value());
      auto& ctl = *raw->control;
      // Unknown frames are ignored; a malformed registration is refused.
      protocol::Hello stray;
      // No answer may come to this one. If one did, the next read would get it in place of the
      // rejection and the test would fail.
      base::Ignore(co_await protocol::WriteMessage(ctl, stray));
      protocol::Frame bad;
      bad.Type = "register_tunnel";
      // The port is a string where a number belongs, so the payload is valid JSON but cannot be
      // decoded.
      bad.Payload = R"({"id":"x","public_port":"not a number"})";
      base::Ignore(co_await protocol::WriteFrame(ctl, bad));
      auto refused = co_await readWithin(ctl, 2s);
      protocol::TunnelRejected r;
      EXPECT_FALSE(refused.Decode(r));
      EXPECT_EQ(r.Code, "bad_request");

      protocol::Ping ping;
      ping.Seq = 41;
      base::Ignore(co_await protocol::WriteMessage(ctl, ping));
      // When silence is the expected outcome the full wait is always spent, so it is kept short. A
      // real answer gets two seconds.
      auto answer = co_await readWithin(ctl, tc.noPongs ? 300ms : 2s);
      if (tc.noPongs) {
        EXPECT_EQ(answer.Type, "error: i/o deadline reached");
      } else {
        protocol::Pong pong;
        EXPECT_FALSE(answer.Decode(pong));
        // The pong must carry the ping's number back, which is how a client can match the two.
        EXPECT_EQ(pong.Seq, 41u);
      }
      base::Ignore(raw->session.Close());
    };
    withServer(opts, body);
  }
}

// Each fault is observed from the client's side by two sessions, one after the other on the same
// server, which shows whether it strikes every session or only the first.
TEST(Hub, SessionFaults) {
  struct Case {
    std::string name;
    std::function<void(SessionFaults&)> setup;
    // What the first and the second session observe within a second.
    std::string first;
    std::string second;
  };
  // The expected text is put together as the body goes: "go away, " if a new stream is refused,
  // then either the type of the next frame or "ended: " and the cause. With sessions set to 1 the
  // second session gets a normal pong.
  const std::vector<Case> cases = {
      {"bye", [](SessionFaults& f) { f.byeAfter = 100ms; }, "bye", "bye"},
      {"bye for the first session only",
       [](SessionFaults& f) {
         f.byeAfter = 100ms;
         f.sessions = 1;
       },
       "bye", "pong"},
      {"GO_AWAY normal: no new streams, the session goes on", [](SessionFaults& f) { f.goAwayAfter = 100ms; },
       "go away, pong", "go away, pong"},
      {"GO_AWAY protocol error ends the session",
       [](SessionFaults& f) {
         f.goAwayAfter = 100ms;
         f.goAwayCode = 1;
       },
       "ended: remote end reported a protocol error", "ended: remote end reported a protocol error"},
      {"dropped connection", [](SessionFaults& f) { f.dropAfter = 100ms; }, "ended: EOF", "ended: EOF"},
      {"stall: pings go unanswered, keep-alive gives up", [](SessionFaults& f) { f.stallAfter = 100ms; },
       "ended: keepalive timeout", "ended: keepalive timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto opts = baseOptions();
    tc.setup(opts.faults);
    auto body = [&tc](Env env) -> asio::awaitable<void> {
      for (const auto& want : {tc.first, tc.second}) {
        mux::Settings quick;
        // Accept further down waits until keep-alive gives up on the stalled session, so this
        // interval affects how long that case takes.
        quick.keepAliveInterval = 300ms;
        quick.connectionWriteTimeout = 1s;
        auto raw = co_await dialRaw(env.addr, kToken, quick);
        CO_ASSERT(raw.has_value());
        // The faults strike 100 ms into the session.
        co_await Sleep(500ms);
        std::string seen;
        // After a normal GO_AWAY only new streams are refused. The control stream is already open,
        // and the ping sent on it must still be answered.
        auto opened = co_await raw->session.Open();
        if (!opened && base::Is(opened.error(), mux::ErrRemoteGoAway)) {
          seen = "go away, ";
        }
        protocol::Ping ping;
        ping.Seq = 1;
        base::Ignore(co_await protocol::WriteMessage(*raw->control, ping));
        // A bye sent 100 ms into the session is already waiting here, so it is read ahead of any
        // pong.
        auto frame = co_await readWithin(*raw->control, 1s);
        if (frame.Type == "bye" || frame.Type == "pong") {
          seen += frame.Type;
        } else {
          // Returns once the session is over, and only then is its cause settled. If a stream
          // arrived instead, the result would read "ended: no" and fail the comparison.
          auto waited = co_await raw->session.Accept();
          seen += "ended: " + (waited ? std::string("no") : raw->session.Cause().Text());
        }
        EXPECT_EQ(seen, want);
        base::Ignore(raw->session.Close());
      }
    };
    withServer(opts, body);
  }
}

// The raw client plays the service at the far end of the tunnel, so the test sees the relayed
// bytes themselves.
TEST(Hub, RelaysPublicConnections) {
  // Through a tcp tunnel and through the HTTP router: the client's stream
  // starts with the new_stream header, then carries the visitor's bytes
  // (for HTTP including the head the router read), with half-close both ways.
  auto body = [](Env env) -> asio::awaitable<void> {
    auto raw = co_await dialRaw(env.addr, kToken);
    CO_ASSERT(raw.has_value());
    const int port = freePort(env.ex);
    auto a = co_await askFor(*raw->control, tcpReq("ssh", port));
    auto b = co_await askFor(*raw->control, httpReq("web", "demo.localhost"));
    CO_ASSERT(a.Type == "tunnel_accepted" && b.Type == "tunnel_accepted");

    struct Case {
      std::string to;
      std::string request;
      std::string tunnel;
      std::string local;
    };
    // The Host header differs from the registered name in case, final dot and port, and must still
    // find the tunnel. The body follows in the same write, so bytes read beyond the head must be
    // passed on too.
    const std::string get = "GET /x HTTP/1.1\r\nhost: DEMO.localhost.:8080\r\nContent-Length: 4\r\n\r\nbody";
    const Case cases[] = {{"127.0.0.1:" + std::to_string(port), "raw bytes", "ssh", "127.0.0.1:22"},
                          {env.httpAddr, get, "web", "127.0.0.1:3000"}};
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.tunnel);
      auto visitor = co_await net::DialTCP(tc.to, 2s);
      CO_ASSERT(visitor.has_value());
      base::Ignore(co_await (*visitor)->Write(asBytes(tc.request)));
      // Ends the visitor's sending side but leaves it able to read. The client's readAll below
      // finishes only because this end is passed on through the tunnel.
      base::Ignore((*visitor)->CloseWrite());

      auto stream = co_await raw->session.Accept();
      CO_ASSERT(stream.has_value());
      // Reading the header frame must take no byte beyond it, as everything after it is the
      // visitor's data and is compared in full.
      auto first = co_await readWithin(**stream, 2s);
      protocol::NewStream header;
      EXPECT_FALSE(first.Decode(header)) << first.Type;
      EXPECT_EQ(header.TunnelID, tc.tunnel);
      EXPECT_EQ(header.StreamID, std::to_string((*stream)->ID()));
      // This stream was opened by the server, and such streams have even IDs.
      EXPECT_EQ((*stream)->ID() % 2, 0u);
      EXPECT_EQ(header.RemoteIP, "127.0.0.1");
      EXPECT_EQ(header.LocalAddr, tc.local);
      auto got = co_await readAll(**stream);
      EXPECT_EQ(got, tc.request);
      base::Ignore(co_await (*stream)->Write(asBytes("answer")));
      base::Ignore((*stream)->Close());
      auto answer = co_await readAll(**visitor);
      EXPECT_EQ(answer, "answer");
    }
    base::Ignore(raw->session.Close());
    // The line looked for below is written when the tunnel closes, so the session has to be gone
    // first.
    EXPECT_TRUE(co_await Eventually([&] { return env.hub->Sessions() == 0; }));
    // The counters cover the visitor's data alone: 9 for "raw bytes" and 6 for "answer", without
    // the header frame put in front of them.
    EXPECT_NE(env.log->find("msg=\"tunnel closed\" id=ssh public=127.0.0.1:" + std::to_string(port) +
                            " connections=1 bytes_in=9 bytes_out=6"),
              std::string::npos)
        << *env.log;
  };
  withServer(baseOptions(), body);
}

// A visitor whose request cannot be routed must get a complete HTTP error and a closed connection,
// and the client must not hear of it.
TEST(Hub, RouterRefusals) {
  struct Case {
    std::string name;
    std::string send;  // then the visitor waits
    std::string status;
    std::string body{};
  };
  // 20480 characters against the head limit of 8192 set below.
  const std::string big(20 * 1024, 'a');
  const Case cases[] = {
      {"unknown host", "GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n", "HTTP/1.1 404 Not Found",
       "tunneld: no tunnel for nobody.localhost\n"},
      {"no Host header", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: demo.localhost\r\nHost: other.localhost\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"host that is no host name", "GET / HTTP/1.1\r\nHost: demo.localhost\x01\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"not a request line", "HELLO\r\nHost: demo.localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"head too large", "GET / HTTP/1.1\r\nX-Big: " + big + "\r\nHost: demo.localhost\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"head never finished", "GET / HTTP/1.1\r\nHost: demo.loc", "HTTP/1.1 408 Request Timeout"},
  };
  auto opts = baseOptions();
  // Short enough for the 408 to arrive within the three seconds that readAll allows.
  opts.tune.headTimeout = 300ms;
  opts.tune.maxHeadSize = 8 * 1024;
  auto body = [&cases](Env env) -> asio::awaitable<void> {
    auto raw = co_await dialRaw(env.addr, kToken);
    CO_ASSERT(raw.has_value());
    // The host named in most of the bad requests has a tunnel, so they are refused for their form
    // and not because the host is unknown.
    auto reg = co_await askFor(*raw->control, httpReq("web", "demo.localhost"));
    EXPECT_EQ(reg.Type, "tunnel_accepted");
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto visitor = co_await net::DialTCP(env.httpAddr, 2s);
      CO_ASSERT(visitor.has_value());
      base::Ignore(co_await (*visitor)->Write(asBytes(tc.send)));
      // The visitor never closes its sending side, so reaching the end of the stream shows that
      // the router closed the connection by itself.
      auto got = co_await readAll(**visitor);
      EXPECT_EQ(got.substr(0, got.find("\r\n")), tc.status);
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
      if (!tc.body.empty()) {
        // Skips the 4 characters of the blank line that ends the head.
        EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), tc.body);
      }
    }
    // None of them reached the client.
    base::Ignore(raw->session.Close());
    EXPECT_EQ(env.log->find("msg=\"public connection\""), std::string::npos);
  };
  withServer(opts, body);
}

// A local service that reads its request to the end, then answers with it
// reversed and closes.
asio::awaitable<void> reverseService(Listener& l) {
  // The reversed text starts with the last byte received, so no answer can be given before the
  // visitor's half-close has come through the tunnel. The listener must outlive the loop's last
  // accept.
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await l.Acceptor().async_accept(kAsValue);
    // Closing the acceptor makes the pending accept fail, which is how the test ends this loop.
    if (ec) {
      co_return;
    }
    // Each connection gets a coroutine of its own, so a slow visitor does not hold up the next.
    // The connection is passed as a parameter because parameters live in the coroutine, while
    // captures would go with the temporary lambda.
    base::SpawnDetached(ex, [](std::unique_ptr<net::Conn> c) -> asio::awaitable<void> {
      auto got = co_await readAll(*c);
      std::reverse(got.begin(), got.end());
      base::Ignore(co_await c->Write(asBytes(got)));
      base::Ignore(c->Close());
    }(net::Conn::FromTCP(std::move(socket))));
  }
}

TEST(Hub, WithTheClientEngine) {
  // The real client engine behind a tcp and an http tunnel; many visitors at
  // once; when the client stops, its tunnels go.
  auto body = [](Env env) -> asio::awaitable<void> {
    Listener local(env.ex);
    base::SpawnDetached(env.ex, reverseService(local));
    const int port = freePort(env.ex);
    config::ClientConfig cfg;
    cfg.ServerAddr = env.addr;
    cfg.TLSDisable = true;
    // Logs in with the shared secret that baseOptions gives the server; no token is set.
    cfg.Dev = true;
    cfg.SharedSecret = kSecret;
    cfg.ClientID = "engine";
    cfg.HandshakeTimeout = 2s;
    cfg.MinBackoff = 50ms;
    cfg.MaxBackoff = 100ms;
    cfg.Tunnels = {{.Name = "raw", .Kind = "tcp", .PublicHost = "", .PublicPort = port, .LocalAddr = local.Addr()},
                   {.Name = "web", .Kind = "http", .PublicHost = "rev.localhost", .LocalAddr = local.Addr()}};
    // Shared with the detached coroutine below, which keeps the client alive until Run has
    // returned.
    auto client = std::make_shared<engine::Client>(cfg, captureLog(env.log), engine::Settings{.getenv = FakeEnv()});
    auto stop = base::Context::WithCancel(base::Context::Background());
    base::SpawnDetached(env.ex, [](std::shared_ptr<engine::Client> c, base::ContextPtr ctx) -> asio::awaitable<void> {
      base::Ignore(co_await c->Run(ctx));
    }(client, stop));
    // Visitors may come only after both registrations, or the first ones would find a closed port
    // or an unknown host.
    CO_ASSERT(co_await Eventually([&] { return env.hub->Tunnels().size() == 2u; }));

    constexpr int kVisitors = 24;
    int good = 0;
    auto visit = [](std::string to, std::string send, std::string want, int& good) -> asio::awaitable<base::Error> {
      auto c = co_await net::DialTCP(to, 2s);
      if (!c) {
        co_return c.error();
      }
      base::Ignore(co_await (*c)->Write(asBytes(send)));
      base::Ignore((*c)->CloseWrite());
      auto got = co_await readAll(**c, 5s);
      // Comparing the sizes keeps a failure message short, where the texts can reach about 69000
      // characters. Equality itself is counted in the next line.
      EXPECT_EQ(got.size(), want.size());
      good += got == want;
      co_return base::Error{};
    };
    base::TaskGroup group(env.ex, base::Context::Background());
    for (int i = 0; i < kVisitors; ++i) {
      // Sizes grow from 9 bytes for the first visitor by roughly 3000 each, so small and large
      // transfers overlap in time.
      std::string payload = "visitor " + std::to_string(i) + std::string(static_cast<std::size_t>(i) * 3000, 'x');
      std::string to = "127.0.0.1:" + std::to_string(port);
      // Odd visitors go through the HTTP router and even ones to the tcp port, 12 of each. The
      // request head is part of the expected reversal, because the router passes it on unchanged.
      if (i % 2 == 1) {
        payload = "POST / HTTP/1.1\r\nHost: rev.localhost\r\n\r\n" + payload;
        to = env.httpAddr;
      }
      std::string want(payload.rbegin(), payload.rend());
      group.Spawn(visit(to, payload, want, good));
    }
    // The visits write to good through a reference, so all of them must be finished before it is
    // read or goes out of scope.
    base::Ignore(co_await group.Wait());
    EXPECT_EQ(good, kVisitors);

    // Stopping the client must be enough to release its session and its port; the server itself
    // keeps running until the body returns.
    stop->Cancel();
    EXPECT_TRUE(co_await Eventually([&] { return env.hub->Sessions() == 0; }));
    auto refused = co_await net::DialTCP("127.0.0.1:" + std::to_string(port), 2s);
    EXPECT_FALSE(refused.has_value());
    // Ends reverseService through its failing accept, after which it no longer touches the
    // listener.
    local.Acceptor().close();
  };
  withServer(baseOptions(), body);
}

}  // namespace
}  // namespace devserver
