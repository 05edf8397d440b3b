// The tunnel runs, through the built executable: argument checks and their
// messages, the banner, the configuration each run builds (as a scripted
// server sees it), signals, and the engine's own exit.
#include "cli/run_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/as_value.h"
#include "cli/tunnel_process.h"
#include "engine/client.h"
#include "halfmac/halfmac.h"
#include "mux/session.h"
#include "net/accept.h"
#include "net/conn.h"
#include "net/conn_cert.h"
#include "protocol/frame.h"
#include "support/handshake_server.h"
#include "support/wait.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::RunTunnel;
using testing_support::TempDir;
using testing_support::TunnelCommand;

using base::kAsValue;
const std::string kToken = "tok-cli-run-test";
const std::string kSecret = "cli-run-secret";

// A private HOME, also the working directory, with an optional credentials
// file. The child gets none of the variables the program reads from this
// process (see ProcessOptions), nor a .env from where the tests run.
class Home {
 public:
  Home() { std::filesystem::create_directories(dir_.Str() + "/.config/tunnel"); }
  const TempDir& Dir() const { return dir_; }
  void Credentials(const std::string& yaml) const { dir_.Write(".config/tunnel/credentials.yaml", yaml); }
  ProcessOptions Options() const {
    ProcessOptions o;
    o.env = {{"HOME", dir_.Str()}};
    o.cwd = dir_.Str();
    return o;
  }

 private:
  TempDir dir_;
};

// The flag listings that go before the "expected:" messages.
const std::string kHTTPListing =
    "Usage of http:\n  -hostname string\n    \tpublic subdomain to request (default: halfmac of NIC)\n";
const std::string kTCPListing = "Usage of tcp:\n  -port int\n    \tpublic TCP port on the server (required)\n";

struct ArgCase {
  // "{dir}" stands for the home directory, "{invalid}" for the folder of
  // invalid configuration files.
  std::vector<std::string> args;
  std::string creds;    // credentials file; empty: none
  std::string wantErr;  // the whole of standard error, or its start when prefix
  bool prefix = false;
};

TEST(RunCommands, ArgumentChecks) {
  const std::string full = "server_addr: 127.0.0.1:1\ntoken: " + kToken + "\n";
  const std::string notConfigured = "tunnel: credentials: not configured \u2014 run `tunnel login` first\n";
  const ArgCase cases[] = {
      {{"http"}, full, kHTTPListing + "tunnel: expected: tunnel http <local-port>\n"},
      {{"http", "abc"}, full, "tunnel: invalid local port \"abc\"\n"},
      {{"http", "0"}, full, "tunnel: invalid local port \"0\"\n"},
      {{"http", "65536"}, full, "tunnel: invalid local port \"65536\"\n"},
      {{"http", "--", "-80"}, full, "tunnel: invalid local port \"-80\"\n"},
      {{"http", "99999999999999999999999"}, full, "tunnel: invalid local port \"99999999999999999999999\"\n"},
      {{"http", "8080x"}, full, "tunnel: invalid local port \"8080x\"\n"},
      {{"http", "3000"}, "", notConfigured},
      {{"http", "3000"}, "server_addr: 127.0.0.1:1\n", "tunnel: credentials: token is required\n"},
      {{"http", "3000"}, "token: x\n", "tunnel: credentials: server_addr is required\n"},
      {{"tcp"}, full, kTCPListing + "tunnel: expected: tunnel tcp <local-port> --port <public-port>\n"},
      {{"tcp", "22"}, full, "tunnel: --port is required (the public TCP port on the server)\n"},
      {{"tcp", "22", "--port", "0"}, full, "tunnel: --port is required (the public TCP port on the server)\n"},
      {{"tcp", "--port", "2222", "ssh"}, full, "tunnel: invalid local port \"ssh\"\n"},
      {{"tcp", "22", "--port", "5000000000"}, full, "tunnel: invalid --port 5000000000\n"},
      // Any other public port reaches the credentials check.
      {{"tcp", "22", "--port", "-5"}, "", notConfigured},
      {{"ssh", "--port", "0"}, full, "tunnel: invalid --port 0\n"},
      {{"ssh", "--port", "65536", "--local", "0"}, full, "tunnel: invalid --port 65536\n"},
      {{"ssh", "--local", "0"}, full, "tunnel: invalid --local 0\n"},
      {{"ssh"}, "", notConfigured},
      {{"run"}, full, "tunnel: expected: tunnel run --config <FILE>\n"},
      {{"run", "--server", "127.0.0.1:1"}, full, "tunnel: expected: tunnel run --config <FILE>\n"},
      {{"run", "--config", "{dir}/missing.yaml"}, full, "tunnel: config: read {dir}/missing.yaml: ", true},
      {{"--config", "{dir}/missing.yaml"}, full, "tunnel: config: read {dir}/missing.yaml: ", true},
      {{"-config", "{invalid}/no_tunnels.yaml"}, full, "tunnel: config: at least one tunnel must be configured\n"},
      {{"run", "--config", "{invalid}/tls_disable_without_dev.yaml"},
       full,
       "tunnel: config: tls_disable/tls_insecure require dev: true\n"},
      {{"run", "--config", "{invalid}/tls_disable_without_dev.yaml", "--dev=false"},
       full,
       "tunnel: config: tls_disable/tls_insecure require dev: true\n"},
      {{"run", "--config", "{invalid}/no_token.yaml"},
       full,
       "tunnel: config: token is required (or shared_secret + dev: true)\n"},
  };
  for (const auto& tc : cases) {
    Home home;
    if (!tc.creds.empty()) {
      home.Credentials(tc.creds);
    }
    auto subst = [&home](std::string s) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{dir}", home.Dir().Str()},
                                     {"{invalid}", TUNNEL_TESTDATA "/config/invalid"}}) {
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from)) {
          s.replace(at, from.size(), to);
        }
      }
      return s;
    };
    std::vector<std::string> args;
    std::string shown;
    for (const auto& a : tc.args) {
      args.push_back(subst(a));
      shown += " " + a;
    }
    SCOPED_TRACE("tunnel" + shown);
    auto r = RunTunnel(args, home.Options());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const auto want = subst(tc.wantErr);
    if (tc.prefix) {
      EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
    } else {
      EXPECT_EQ(r.err, want);
    }
  }
}

TEST(RunCommands, Helpers) {
  for (const auto* ok : {"1", "22", "03000", "+8080", "65535"}) {
    EXPECT_TRUE(validLocalPort(ok)) << ok;
  }
  for (const auto* bad : {"", "+", "-", "0", "-0", "-22", "65536", "1e3", " 80", "80 ", "0x50"}) {
    EXPECT_FALSE(validLocalPort(bad)) << bad;
  }

  config::Credentials creds;
  creds.ServerAddr = "tunnel.example.net:7443";
  creds.Token = "tok";
  creds.PublicHostApex = "tunnels.example.net";
  creds.ClientID = "laptop";
  creds.TLSInsecure = true;
  config::TunnelSpec t;
  t.Name = "ssh-2222";
  t.Kind = "tcp";
  t.PublicPort = 2222;
  t.LocalAddr = "127.0.0.1:22";
  auto cfg = credsToClientConfig(creds, {t});
  auto want = config::DefaultClientConfig();
  want.ServerAddr = creds.ServerAddr;
  want.Token = "tok";
  want.TLSInsecure = true;
  want.Dev = true;
  want.ClientID = "laptop";
  want.PublicHostApex = "tunnels.example.net";
  want.Tunnels = {t};
  EXPECT_TRUE(cfg == want);
  creds.TLSInsecure = false;
  EXPECT_FALSE(credsToClientConfig(creds, {t}).Dev);
  EXPECT_FALSE(credsToClientConfig(creds, {t}).TLSDisable);
}

// --- A tunnel server on a thread of its own, for runs of the executable. ---

asio::awaitable<void> drain(base::ByteStream& s) {
  std::array<std::byte, 4096> buf;
  base::Ignore(s.SetReadDeadline(base::Clock::now() + 20s));
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      co_return;
    }
  }
}

class ServerThread {
 public:
  enum class Mode {
    // First connection: the registration is recorded and rejected (no retry);
    // every later one: the credentials are refused with "revoked".
    RejectThenRevoke,
    // Every connection: the registration is recorded and accepted, and one
    // connection is forwarded through each tcp tunnel to the echo service
    // here; the session then stays up.
    Accept,
    // Every connection is taken and never answered (after the TLS handshake
    // for a TLS server).
    Stall,
    // Every connection: the registration is accepted, and then the server
    // opens streams announcing headers it never sends (see flood).
    Flood,
  };

  ServerThread(Mode mode, bool tls, std::string key)
      : mode_(mode),
        key_(std::move(key)),
        acceptor_(ioc_, net::Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        echo_(ioc_, net::Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls) {
      auto ck = net::MakeCertificate({.names = {"127.0.0.1"}});
      EXPECT_TRUE(ck.has_value());
      auto ctx = net::NewServerTLSContext(ck->certPEM, ck->keyPEM);
      EXPECT_TRUE(ctx.has_value());
      tls_ = *ctx;
    }
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    asio::co_spawn(ioc_, echoLoop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ServerThread() {
    ioc_.stop();
    thread_.join();
  }

  std::string Addr() const { return net::EndpointText(acceptor_.local_endpoint()); }
  std::string EchoAddr() const { return net::EndpointText(echo_.local_endpoint()); }

  static constexpr std::string_view kGreeting = "through the tunnel and back";

  // Waits until n connections have arrived; returns how many have.
  int Connections(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return connections_ >= n; });
    return connections_;
  }

  // What came back through each forwarded connection, once there is one.
  std::vector<std::string> Echoed(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !echoed_.empty(); });
    return echoed_;
  }

  // Waits until n TLS handshakes have completed; returns how many have.
  int TLSHandshakes(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return tlsDone_ >= n; });
    return tlsDone_;
  }

  static constexpr int kFloodStreams = 10000;

  // Whether the flood has been sent and dealt with, waiting up to limit.
  bool Flooded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return flooded_; });
  }

  // Waits for the n-th recorded registration request; returns them all.
  std::vector<std::string> Registrations(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return registrations_.size() >= n; });
    return registrations_;
  }

 private:
  asio::awaitable<void> echoLoop() {
    for (;;) {
      auto [ec, s] = co_await echo_.async_accept(kAsValue);
      if (ec) {
        co_return;
      }
      asio::co_spawn(ioc_, echoOne(net::Conn::FromTCP(std::move(s))), asio::detached);
    }
  }

  static asio::awaitable<void> echoOne(std::unique_ptr<net::Conn> c) {
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = co_await c->ReadSome(buf);
      if (!n) {
        break;
      }
      auto err = co_await c->Write(std::span(buf).first(*n));
      if (err) {
        break;
      }
    }
    base::Ignore(c->CloseWrite());
    base::Ignore(c->Close());
  }

  // A public connection as the server would relay it: header, bytes, end of
  // data, and everything that comes back.
  asio::awaitable<void> forwardOnce(mux::Session session, std::string localAddr) {
    auto s = co_await session.Open();
    if (!s) {
      co_return;
    }
    protocol::NewStream h;
    h.TunnelID = "t1";
    h.StreamID = "1";
    h.RemoteIP = "203.0.113.5";
    h.LocalAddr = localAddr;
    auto err = co_await protocol::WriteMessage(**s, h);
    if (!err) {
      err = co_await (*s)->Write(std::as_bytes(std::span(kGreeting.data(), kGreeting.size())));
    }
    base::Ignore((*s)->Close());
    std::string back;
    std::array<std::byte, 4096> buf;
    base::Ignore((*s)->SetReadDeadline(base::Clock::now() + 5s));
    for (;;) {
      auto n = co_await (*s)->ReadSome(buf);
      if (!n) {
        break;
      }
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    {
      std::lock_guard lock(mu_);
      echoed_.push_back(back);
    }
    cv_.notify_all();
  }

  // kFloodStreams streams each announcing a 1 MiB header, then as many
  // announcing the longest header a client takes; none sends a byte of its
  // header, and all are held open. Flooded() reports once the client has
  // dealt with each: closed it (a header it refuses), reset it or accepted it.
  asio::awaitable<void> flood(mux::Session session) {
    std::vector<mux::StreamPtr> refused;
    std::vector<mux::StreamPtr> waiting;
    for (const std::uint32_t announced : {std::uint32_t{1} << 20, engine::kMaxStreamHeaderSize}) {
      for (int i = 0; i < kFloodStreams; ++i) {
        auto s = co_await session.Open();
        if (!s) {
          co_return;
        }
        const std::array<std::byte, 4> prefix{std::byte(announced >> 24), std::byte(announced >> 16),
                                              std::byte(announced >> 8), std::byte(announced)};
        // A stream the client has reset already fails this write, which is fine.
        co_await (*s)->Write(prefix);
        (announced > engine::kMaxStreamHeaderSize ? refused : waiting).push_back(*s);
      }
    }
    auto ended = [](const mux::StreamPtr& s) {
      const auto st = s->State();
      return st == mux::StreamState::RemoteClose || st == mux::StreamState::Closed || st == mux::StreamState::Reset;
    };
    auto settled = [&] {
      return std::all_of(refused.begin(), refused.end(), ended) &&
             std::all_of(waiting.begin(), waiting.end(), [&](const mux::StreamPtr& s) {
               return ended(s) || s->State() == mux::StreamState::Established;
             });
    };
    // Checking 20,000 streams takes a while: not every millisecond.
    co_await testing_support::Eventually([&] { return settled() || session.IsClosed(); }, 5min, 10ms);
    {
      std::lock_guard lock(mu_);
      flooded_ = !session.IsClosed();
    }
    cv_.notify_all();
    co_await session.Wait();
  }

  // Made outside the coroutine: GCC 12 cannot compile a braced list inside one.
  testing_support::HandshakeScript handshakeScript(bool admit) const { return {.keys = {key_}, .admit = admit}; }

  asio::awaitable<void> acceptLoop() {
    for (int i = 0;; ++i) {
      auto [ec, s] = co_await acceptor_.async_accept(kAsValue);
      if (ec) {
        co_return;
      }
      asio::co_spawn(ioc_, handle(std::move(s), i), asio::detached);
    }
  }

  asio::awaitable<void> handle(net::Tcp::socket s, int index) {
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    cv_.notify_all();
    std::unique_ptr<net::Conn> conn;
    if (tls_) {
      auto c = co_await net::AcceptTLS(std::move(s), tls_, 5s);
      if (!c) {
        co_return;
      }
      conn = std::move(*c);
      {
        std::lock_guard lock(mu_);
        ++tlsDone_;
      }
      cv_.notify_all();
    } else {
      conn = net::Conn::FromTCP(std::move(s));
    }
    if (mode_ == Mode::Stall) {
      co_await drain(*conn);
      co_return;
    }
    const auto script = handshakeScript(mode_ == Mode::Accept || index == 0);
    auto seen = co_await testing_support::ServeHandshake(*conn, script);
    if (!seen || !seen->admitted) {
      co_await drain(*conn);
      co_return;
    }
    auto session = mux::Server(ioc_.get_executor(), std::move(conn));
    if (!session) {
      co_return;
    }
    auto control = co_await session->Accept();
    if (!control) {
      co_return;
    }
    // Answers registrations and pings until the client has gone.
    for (;;) {
      auto f = co_await protocol::ReadFrame(**control);
      if (!f) {
        break;
      }
      if (f->Type == "ping") {
        protocol::Pong pong;
        co_await protocol::WriteMessage(**control, pong);
        continue;
      }
      protocol::RegisterTunnel reg;
      if (f->Decode(reg)) {
        break;
      }
      if (mode_ == Mode::Accept || mode_ == Mode::Flood) {
        protocol::TunnelAccepted ok;
        ok.ID = reg.ID;
        ok.PublicAddr = "public";
        co_await protocol::WriteMessage(**control, ok);
        if (mode_ == Mode::Flood) {
          asio::co_spawn(ioc_, flood(*session), asio::detached);
        } else if (reg.Kind == "tcp") {
          asio::co_spawn(ioc_, forwardOnce(*session, reg.LocalAddr), asio::detached);
        }
      } else {
        protocol::TunnelRejected no;
        no.ID = reg.ID;
        no.Reason = "not today";
        co_await protocol::WriteMessage(**control, no);
      }
      {
        std::lock_guard lock(mu_);
        registrations_.push_back(f->Payload);
      }
      cv_.notify_all();
    }
    base::Ignore(session->Close());
  }

  Mode mode_;
  std::string key_;
  asio::io_context ioc_;
  net::Tcp::acceptor acceptor_;
  net::Tcp::acceptor echo_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registrations_;
  std::vector<std::string> echoed_;
  int connections_ = 0;
  int tlsDone_ = 0;
  bool flooded_ = false;
};

std::string label() {
  auto l = halfmac::Derive();
  EXPECT_TRUE(l.has_value());
  return l ? l->value : "";
}

struct QuickCase {
  std::vector<std::string> args;
  std::string apex;
  std::string wantBanner;
  std::string wantRegister;  // payload; "{label}" is this machine's halfmac label; empty: none sent
  std::string wantLog;       // text that must appear in the log
};

// Each quick tunnel against a TLS server that rejects its registration and
// then refuses its credentials: the banner, the request the server saw, the
// reconnect and the final "client exited".
TEST(RunCommands, QuickTunnelsBannerAndRegistration) {
  const QuickCase cases[] = {
      {{"http", "3000"},
       "tunnels.test",
       "  \u2192 https://<halfmac>.tunnels.test/  forwards to  http://127.0.0.1:3000\n\n",
       R"({"id":"http-3000","kind":"http","public_host":"{label}.tunnels.test","local_addr":"127.0.0.1:3000"})",
       R"(level=INFO msg="derived public host" tunnel=http-3000 public_host={label}.tunnels.test)"},
      {{"http", "03000", "--hostname", "demo"},
       "tunnels.test",
       "  \u2192 https://demo.tunnels.test/  forwards to  http://127.0.0.1:03000\n\n",
       R"({"id":"http-03000","kind":"http","public_host":"demo.tunnels.test","local_addr":"127.0.0.1:03000"})",
       R"(msg="session ended; reconnecting" err="client: tunnel rejected: http-03000: not today")"},
      {{"http", "--hostname", "demo.example.org", "8080"},
       "tunnels.test",
       "  \u2192 https://demo.example.org/  forwards to  http://127.0.0.1:8080\n\n",
       R"({"id":"http-8080","kind":"http","public_host":"demo.example.org","local_addr":"127.0.0.1:8080"})",
       ""},
      {{"http", "8080", "--hostname", "demo"},
       "",
       "  \u2192 https://demo/  forwards to  http://127.0.0.1:8080\n\n",
       R"({"id":"http-8080","kind":"http","public_host":"demo","local_addr":"127.0.0.1:8080"})",
       ""},
      {{"http", "3000"},
       "",
       "  \u2192 https://<halfmac>./  forwards to  http://127.0.0.1:3000\n\n",
       "",
       R"(err="client: tunnel \"http-3000\" has no public_host and public_host_apex is unset")"},
      {{"tcp", "--port", "2222", "22"},
       "tunnels.test",
       "  \u2192 127.0.0.1:2222  forwards to  127.0.0.1:22\n\n",
       R"({"id":"tcp-2222","kind":"tcp","public_port":2222,"local_addr":"127.0.0.1:22"})",
       ""},
      {{"ssh"},
       "",
       "  \u2192 127.0.0.1:2222  forwards to  127.0.0.1:22\n\n",
       R"({"id":"ssh-2222","kind":"tcp","public_port":2222,"local_addr":"127.0.0.1:22"})",
       ""},
      {{"ssh", "--port", "2200", "--local", "2022"},
       "",
       "  \u2192 127.0.0.1:2200  forwards to  127.0.0.1:2022\n\n",
       R"({"id":"ssh-2200","kind":"tcp","public_port":2200,"local_addr":"127.0.0.1:2022"})",
       ""},
  };
  const auto machine = label();
  auto withLabel = [&machine](std::string s) {
    if (auto at = s.find("{label}"); at != std::string::npos) {
      s.replace(at, 7, machine);
    }
    return s;
  };
  for (const auto& tc : cases) {
    std::string shown;
    for (const auto& a : tc.args) {
      shown += " " + a;
    }
    SCOPED_TRACE("tunnel" + shown + " apex=" + tc.apex);
    ServerThread server(ServerThread::Mode::RejectThenRevoke, true, kToken);
    Home home;
    std::string creds = "server_addr: " + server.Addr() + "\ntoken: " + kToken + "\ntls_insecure: true\n";
    if (!tc.apex.empty()) {
      creds += "public_host_apex: " + tc.apex + "\n";
    }
    home.Credentials(creds);
    auto r = RunTunnel(tc.args, home.Options());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, tc.wantBanner);
    const auto seen = server.Registrations(tc.wantRegister.empty() ? 0 : 1, 0ms);
    if (tc.wantRegister.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], withLabel(tc.wantRegister));
    }
    if (!tc.wantLog.empty()) {
      EXPECT_NE(r.err.find(withLabel(tc.wantLog)), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find(R"(level=WARN msg="session ended; reconnecting")"), std::string::npos) << r.err;
    // tls_insecure: said once, at start, though the run connected twice.
    const std::string unverified =
        R"(level=WARN msg="TLS verification is off: the server's certificate is not verified" server=)" +
        server.Addr() + "\n";
    const auto at = r.err.find(unverified);
    EXPECT_TRUE(at != std::string::npos && r.err.find(unverified, at + 1) == std::string::npos) << r.err;
    EXPECT_NE(r.err.find(R"(level=ERROR msg="client exited" err="client: auth rejected by server: revoked" ran_for=)"),
              std::string::npos)
        << r.err;
    const std::string last = "tunnel: client: auth rejected by server: revoked\n";
    EXPECT_TRUE(r.err.size() >= last.size() && r.err.substr(r.err.size() - last.size()) == last) << r.err;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << "the token reached the log";
  }
}

// The flags of run override the file, a public connection is forwarded to
// its local service, and an interrupt or termination ends the run cleanly.
TEST(RunCommands, ConfigRunForwardsAndEndsOnASignal) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int sig;
  };
  const Case cases[] = {
      {"run, SIGINT", {"run", "--config", "{file}", "--server", "{addr}", "--shared-secret", kSecret, "--dev"}, SIGINT},
      {"--config shortcut, SIGTERM",
       {"--config", "{file}", "--dev", "--server", "{addr}", "--shared-secret", kSecret},
       SIGTERM},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerThread server(ServerThread::Mode::Accept, false, kSecret);
    Home home;
    // A wrong address and secret, and no dev mode: the flags put them right.
    home.Dir().Write("tunnels.yaml",
                     "server_addr: 127.0.0.1:1\nshared_secret: wrong\ntls_disable: true\n"
                     "public_host_apex: tunnels.test\ntunnels:\n"
                     "  - name: web\n    kind: http\n    public_host: web.tunnels.test\n"
                     "    local_addr: 127.0.0.1:8080\n"
                     "  - kind: tcp\n    public_port: 2201\n    local_addr: " +
                         server.EchoAddr() + "\n");
    std::vector<std::string> args;
    for (auto a : tc.args) {
      if (a == "{file}") {
        a = home.Dir().Join("tunnels.yaml");
      } else if (a == "{addr}") {
        a = server.Addr();
      }
      args.push_back(a);
    }
    Process run(TunnelCommand(args), home.Options());
    const auto seen = server.Registrations(2);
    ASSERT_EQ(seen.size(), 2u) << "never registered";
    EXPECT_EQ(seen[0], R"({"id":"web","kind":"http","public_host":"web.tunnels.test","local_addr":"127.0.0.1:8080"})");
    EXPECT_EQ(seen[1], R"({"id":"t1","kind":"tcp","public_port":2201,"local_addr":")" + server.EchoAddr() + R"("})");
    EXPECT_EQ(server.Echoed(), std::vector<std::string>{std::string(ServerThread::kGreeting)});
    run.Signal(tc.sig);
    auto r = run.Wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "  \u2192 https://web.tunnels.test/  forwards to  http://127.0.0.1:8080\n"
              "  \u2192 127.0.0.1:2201  forwards to  " +
                  server.EchoAddr() + "\n\n");
    EXPECT_EQ(r.err.find("client exited"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tunnel: "), std::string::npos) << r.err;
    // Plain TCP (tls_disable): there is no certificate to speak of.
    EXPECT_EQ(r.err.find("certificate"), std::string::npos) << r.err;
  }
}

// A connection attempt is not cut short by a stop request, so the shutdown
// lasts until the handshake times out; signals arriving meanwhile are
// absorbed, and the attempt's failure is not reported as a session failure.
TEST(RunCommands, SignalsDuringShutdownAreAbsorbed) {
  ServerThread server(ServerThread::Mode::Stall, false, kSecret);
  Home home;
  home.Dir().Write("c.yaml", "server_addr: " + server.Addr() +
                                 "\nshared_secret: s\ndev: true\ntls_disable: true\nhandshake_timeout: 1s\n"
                                 "tunnels:\n  - kind: tcp\n    public_port: 2222\n    local_addr: 127.0.0.1:22\n");
  Process run(TunnelCommand({"run", "--config", home.Dir().Join("c.yaml")}), home.Options());
  ASSERT_EQ(server.Connections(1), 1);
  const auto start = std::chrono::steady_clock::now();
  run.Signal(SIGINT);
  run.Signal(SIGINT);
  run.Signal(SIGTERM);
  auto r = run.Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(server.Connections(2, 0ms), 1) << "reconnected after the stop request";
}

// Resident memory of a process in KiB, or -1 once it is gone.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// A server announcing long stream headers and sending none of them costs the
// client next to nothing: refused headers are not allocated, and the streams
// left waiting are few and small.
TEST(RunCommands, HeadersAnnouncedButNeverSentCostNoMemory) {
  // Resident growth allowed over the client's own after registering, and the
  // point at which the client is stopped rather than left to eat the machine.
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory and red zones about double what the heap costs.
  constexpr long kAllowedKiB = 16 * 1024;
#else
  constexpr long kAllowedKiB = 8 * 1024;
#endif
  constexpr long kGiveUpKiB = 256 * 1024;
  ServerThread server(ServerThread::Mode::Flood, false, kSecret);
  Home home;
  home.Dir().Write("c.yaml", "server_addr: " + server.Addr() + "\nshared_secret: " + kSecret +
                                 "\ndev: true\ntls_disable: true\nhandshake_timeout: 5m\n"
                                 "tunnels:\n  - kind: tcp\n    public_port: 2222\n    local_addr: 127.0.0.1:1\n");
  auto opts = home.Options();
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks back from reuse (up to 256 MiB) to
  // catch use after free; that would read as growth here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  opts.env["ASAN_OPTIONS"] = (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "quarantine_size_mb=0";
#endif
  Process run(TunnelCommand({"run", "--config", home.Dir().Join("c.yaml")}), opts);
  ASSERT_EQ(server.Registrations(1).size(), 1u) << "never registered";
  const long start = residentKiB(run.Pid());
  ASSERT_GT(start, 0);
  long peak = start;
  auto sample = [&] {
    const long now = residentKiB(run.Pid());
    peak = std::max(peak, now);
    return now > 0 && now - start < kGiveUpKiB;
  };
  // Watched while the flood lasts, then for a while after the client has
  // dealt with every stream.
  bool alive = true;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (alive && !server.Flooded(20ms) && std::chrono::steady_clock::now() < until) {
    alive = sample();
  }
  for (int i = 0; i < 25 && alive; ++i) {
    std::this_thread::sleep_for(20ms);
    alive = sample();
  }
  if (!alive) {
    run.Signal(SIGKILL);
    FAIL() << "stopped the client at " << peak << " KiB resident, from " << start;
  }
  EXPECT_TRUE(server.Flooded(0ms)) << "the flood was not dealt with";
  EXPECT_LE(peak - start, kAllowedKiB) << "resident KiB: " << start << " at the start, " << peak << " at the peak";
  RecordProperty("resident_growth_kib", std::to_string(peak - start));
  run.Signal(SIGTERM);
  auto r = run.Wait(30s);
  EXPECT_EQ(r.code, 0);
  // Refused headers are reported one by one; resets for want of room now and then.
  std::size_t refused = 0;
  const std::string refusal = "msg=\"read new_stream\" err=\"protocol: frame too large: 1048576 bytes\"";
  for (std::size_t at = 0; (at = r.err.find(refusal, at)) != std::string::npos; ++at) {
    ++refused;
  }
  EXPECT_EQ(refused, static_cast<std::size_t>(ServerThread::kFloodStreams));
  const auto resetLine =
      r.err.find("msg=\"too many streams waiting for their header; resetting new ones\" waiting=1024");
  EXPECT_NE(resetLine, std::string::npos) << r.err.substr(r.err.size() - std::min<std::size_t>(r.err.size(), 2000));
}

// A DNS server on a loopback address of its own that takes queries and never
// answers; it counts what it got.
class SilentDNS {
 public:
  SilentDNS() {
    for (int i = 0; i < 20 && fd_ < 0; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      addr_ = fmt::format("127.53.{}.{}", (::getpid() + i) % 250 + 1, (::getpid() / 250 + 7 * i) % 250 + 1);
      ::inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentDNS() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& Addr() const { return addr_; }
  // Queries received so far.
  int Queries() {
    char buf[1500];
    while (::recv(fd_, buf, sizeof buf, 0) >= 0) {
      ++queries_;
    }
    return queries_;
  }

 private:
  int fd_ = -1;
  std::string addr_;
  int queries_ = 0;
};

// The name lookup is part of a connection attempt and bounded with it: a
// DNS server that never answers (the system's resolver would wait minutes
// for it) costs each attempt no more than the handshake time-out.
TEST(RunCommands, ServerNameLookupIsBoundedByTheHandshakeTimeout) {
  SilentDNS dns;
  if (!dns.ok()) {
    GTEST_SKIP() << "cannot listen on port 53 of a loopback address here";
  }
  Home home;
  // The resolver's longest wait: 30 s per try, 5 tries.
  home.Dir().Write("resolv.conf", "nameserver " + dns.Addr() + "\noptions timeout:30 attempts:5\n");
  home.Dir().Write("c.yaml",
                   "server_addr: tunnel-lookup.test:443\ntoken: tok-lookup\nhandshake_timeout: 1s\n"
                   "min_backoff: 5ms\nmax_backoff: 10ms\n"
                   "tunnels:\n  - kind: tcp\n    public_port: 2222\n    local_addr: 127.0.0.1:22\n");
  auto opts = home.Options();
  const std::string mount = testing_support::FindOnPath("mount");
  {
    ProcessOptions probe;
    probe.limit = 10s;
    auto p = testing_support::RunProcess(
        {"unshare", "--mount", "--", mount, "--bind", home.Dir().Join("resolv.conf"), "/etc/resolv.conf"}, probe);
    if (p.code != 0) {
      GTEST_SKIP() << "no private mount namespace here (needs root or user namespaces): "
                   << p.err.substr(0, p.err.find('\n'));
    }
  }
  opts.prefix = {"unshare",
                 "--mount",
                 "--",
                 "/bin/sh",
                 "-c",
                 mount + " --bind \"$0\" /etc/resolv.conf || exit 99; exec \"$@\"",
                 home.Dir().Join("resolv.conf")};
  opts.limit = 60s;
  auto r = RunTunnel({"run", "--config", home.Dir().Join("c.yaml")}, opts);
  if (r.code == 99) {
    GTEST_SKIP() << "no private mount namespace here (needs root or user namespaces)";
  }
  EXPECT_GT(dns.Queries(), 0) << "the lookup never reached the silent server";
  // Five attempts, each ended by the time-out, then the engine's own exit.
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string ended =
      R"(msg="session ended; reconnecting" err="client: dial: dial tcp tunnel-lookup.test:443: i/o timeout")";
  std::size_t n = 0;
  for (std::size_t at = 0; (at = r.err.find(ended, at)) != std::string::npos; ++at) {
    ++n;
  }
  EXPECT_EQ(n, 5u) << r.err;
  EXPECT_NE(r.err.find("client: too many reconnect failures"), std::string::npos) << r.err;
}

// With no handshake time-out, a server that completes TLS and then never
// says a word cannot hold a stop request: the handshake ends with the run,
// later signals are still absorbed, and the process ends cleanly.
TEST(RunCommands, StopEndsAnUnboundedHandshake) {
  ServerThread server(ServerThread::Mode::Stall, true, kToken);
  Home home;
  home.Dir().Write("c.yaml", "server_addr: " + server.Addr() + "\ntoken: " + kToken +
                                 "\ndev: true\ntls_insecure: true\nhandshake_timeout: 0s\n"
                                 "tunnels:\n  - kind: tcp\n    public_port: 2222\n    local_addr: 127.0.0.1:22\n");
  Process run(TunnelCommand({"run", "--config", home.Dir().Join("c.yaml")}), home.Options());
  ASSERT_EQ(server.TLSHandshakes(1), 1);
  run.Signal(SIGTERM);
  run.Signal(SIGINT);
  auto r = run.Wait(20s);
  EXPECT_EQ(r.code, 0) << r.err;
  // Only the warning that tls_insecure gives at start: no session failure.
  const std::string unverified =
      R"(level=WARN msg="TLS verification is off: the server's certificate is not verified" server=)" + server.Addr() +
      "\n";
  EXPECT_TRUE(r.err.ends_with(unverified) && r.err.find('\n') == r.err.size() - 1) << r.err;
  EXPECT_EQ(server.Connections(2, 0ms), 1) << "reconnected after the stop request";
}

// Five sessions failing within the window end the process from inside the
// engine, after the reason is logged.
TEST(RunCommands, RepeatedFailuresEndTheProcess) {
  Home home;
  home.Dir().Write("c.yaml",
                   "server_addr: 127.0.0.1:1\nshared_secret: s\ndev: true\ntls_disable: true\n"
                   "min_backoff: 5ms\nmax_backoff: 10ms\nlog_format: json\n"
                   "tunnels:\n  - kind: tcp\n    public_port: 2222\n    local_addr: 127.0.0.1:22\n");
  auto r = RunTunnel({"run", "--config", home.Dir().Join("c.yaml"), "--dev=false"}, home.Options());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "  \u2192 127.0.0.1:2222  forwards to  127.0.0.1:22\n\n");
  std::vector<std::string> lines;
  std::stringstream ss(r.err);
  for (std::string l; std::getline(ss, l);) {
    lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 6u) << r.err;
  EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"session ended; reconnecting","err":"client: dial: )"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(
      lines[5].find(
          R"("level":"ERROR","msg":"client: too many reconnect failures, exiting for service-manager restart","failures":5,"window":120000000000})"),
      std::string::npos)
      << lines[5];
}

}  // namespace
}  // namespace cli
