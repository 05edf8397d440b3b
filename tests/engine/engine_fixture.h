// Loopback stand-ins for the engine's tests: a scripted tunnel server (the
// server half of the handshake, the multiplexer in the server role and the
// control stream), a captured logger, a local echo service, and helpers to
// run a session or a whole supervised run against a script.
#pragma once

#include <dirent.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/logger.h"
#include "engine/client.h"
#include "mux/session.h"
#include "net/conn_fixture.h"
#include "protocol/frame.h"
#include "support/env.h"
#include "support/handshake_server.h"
#include "support/run.h"
#include "support/wait.h"

namespace engine::testing {

using namespace std::chrono_literals;
using namespace net::testing;
using testing_support::Eventually;
using testing_support::FakeEnv;
using testing_support::RunCoro;
using testing_support::Sleep;

inline const std::string kSecret = "engine-test-secret";

// Log records of one logger, kept in memory. Everything runs on one thread.
class LogCapture {
 public:
  explicit LogCapture(base::Logger::Format format = base::Logger::Format::JSON)
      : lines_(std::make_shared<std::vector<std::string>>()), format_(format) {
    auto lines = lines_;
    logger_ = std::make_shared<base::Logger>(format, base::Level::Debug,
                                             [lines](std::string_view rec) { lines->emplace_back(rec); });
  }

  const std::shared_ptr<base::Logger>& Logger() const { return logger_; }
  const std::vector<std::string>& Lines() const { return *lines_; }

  // The JSON records with this message, in order.
  std::vector<nlohmann::json> With(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    if (format_ != base::Logger::Format::JSON) {
      ADD_FAILURE() << "With() needs JSON records";
      return out;
    }
    for (const auto& line : *lines_) {
      auto rec = nlohmann::json::parse(line, nullptr, false);
      if (!rec.is_discarded() && rec.value("msg", "") == msg) {
        out.push_back(std::move(rec));
      }
    }
    return out;
  }

  std::string All() const {
    std::string s;
    for (const auto& l : *lines_) {
      s += l;
    }
    return s;
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  base::Logger::Format format_;
  std::shared_ptr<base::Logger> logger_;
};

// A configuration for a plain-TCP session authenticated with kSecret; the
// server address is filled in by the runners below.
inline config::ClientConfig TestConfig(std::vector<config::TunnelSpec> tunnels) {
  auto cfg = config::DefaultClientConfig();
  cfg.TLSDisable = true;
  cfg.Dev = true;
  cfg.SharedSecret = kSecret;
  cfg.ClientID = "engine-test";
  cfg.HandshakeTimeout = 2s;
  cfg.MinBackoff = 10ms;
  cfg.MaxBackoff = 20ms;
  cfg.Tunnels = std::move(tunnels);
  return cfg;
}

inline config::TunnelSpec TCPTunnel(std::string name, std::int32_t port, std::string local) {
  config::TunnelSpec t;
  t.Name = std::move(name);
  t.Kind = "tcp";
  t.PublicPort = port;
  t.LocalAddr = std::move(local);
  return t;
}

inline config::TunnelSpec HTTPTunnel(std::string name, std::string host, std::string local) {
  config::TunnelSpec t;
  t.Name = std::move(name);
  t.Kind = "http";
  t.PublicHost = std::move(host);
  t.LocalAddr = std::move(local);
  return t;
}

// Settings for a client under test: as given, but the proxy variables come
// from an empty environment unless the test gives its own, so that a
// developer's proxy never steers the client.
inline Settings Isolated(Settings s = {}) {
  if (!s.getenv) {
    s.getenv = FakeEnv();
  }
  return s;
}

// Reads s until it ends or fails (or the limit passes); returns what was
// read and the error that ended it.
struct Drained {
  std::string data;
  base::Error err;
};
inline asio::awaitable<Drained> Drain(base::ByteStream& s, base::Duration limit = 5s) {
  Drained out;
  base::Ignore(s.SetReadDeadline(base::Clock::now() + limit));
  std::array<std::byte, 16 * 1024> buf;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      out.err = n.error();
      co_return out;
    }
    out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// One client as the scripted server sees it after the handshake.
struct Peer {
  mux::Session session;
  mux::StreamPtr control;

  template <protocol::Message T>
  asio::awaitable<base::Error> Send(T msg) {
    auto err = co_await protocol::WriteMessage(*control, msg);
    co_return err;
  }

  asio::awaitable<base::Result<protocol::RegisterTunnel>> ReadRegister() {
    auto f = co_await protocol::ReadFrame(*control);
    if (!f) {
      co_return std::unexpected(f.error());
    }
    protocol::RegisterTunnel reg;
    if (auto err = f->Decode(reg)) {
      co_return std::unexpected(err);
    }
    co_return reg;
  }

  // Reads n registrations and accepts each; returns the requests.
  asio::awaitable<std::vector<protocol::RegisterTunnel>> AcceptTunnels(std::size_t n) {
    std::vector<protocol::RegisterTunnel> seen;
    for (std::size_t i = 0; i < n; ++i) {
      auto reg = co_await ReadRegister();
      if (!reg) {
        ADD_FAILURE() << "register: " << reg.error().Text();
        co_return seen;
      }
      protocol::TunnelAccepted ok;
      ok.ID = reg->ID;
      ok.PublicAddr = "public-" + reg->ID;
      auto err = co_await Send(ok);
      EXPECT_FALSE(err) << err.Text();
      seen.push_back(*reg);
    }
    co_return seen;
  }

  // Opens a stream towards the client and writes its header.
  asio::awaitable<mux::StreamPtr> OpenStream(std::string localAddr, std::string remoteIP = "203.0.113.9",
                                             std::string tunnelID = "t0") {
    auto s = co_await session.Open();
    if (!s) {
      ADD_FAILURE() << "open: " << s.error().Text();
      co_return nullptr;
    }
    protocol::NewStream h;
    h.TunnelID = std::move(tunnelID);
    h.StreamID = std::to_string((*s)->ID());
    h.RemoteIP = std::move(remoteIP);
    h.LocalAddr = std::move(localAddr);
    auto err = co_await protocol::WriteMessage(**s, h);
    EXPECT_FALSE(err) << err.Text();
    co_return *s;
  }

  // Every control frame until the client has gone.
  asio::awaitable<std::vector<protocol::Frame>> FramesUntilGone(base::Duration limit = 10s) {
    std::vector<protocol::Frame> frames;
    base::Ignore(control->SetReadDeadline(base::Clock::now() + limit));
    for (;;) {
      auto f = co_await protocol::ReadFrame(*control);
      if (!f) {
        EXPECT_FALSE(base::IsTimeout(f.error())) << "the client did not go away";
        co_return frames;
      }
      frames.push_back(*f);
    }
  }
};

// Made outside the coroutine: GCC 12 cannot compile a braced list inside one.
inline testing_support::HandshakeScript SecretScript(bool admit, std::string reason) {
  return {.keys = {kSecret}, .admit = admit, .reason = std::move(reason)};
}

// The server half of the handshake: a challenge, the MAC checked against
// kSecret, then the result (ok, or refused with reason).
inline asio::awaitable<base::Error> ServeHandshake(base::ByteStream& c, bool admit, std::string reason) {
  const auto script = SecretScript(admit, std::move(reason));
  auto seen = co_await testing_support::ServeHandshake(c, script);
  if (!seen) {
    co_return seen.error();
  }
  EXPECT_EQ(seen->macKey, kSecret) << "MAC not keyed with the shared secret";
  co_return base::Error{};
}

class ScriptedServer {
 public:
  explicit ScriptedServer(const asio::any_io_executor& ex) : listener_(ex) {}

  std::string Addr() const { return listener_.Addr(); }

  asio::awaitable<std::unique_ptr<net::Conn>> AcceptConn() {
    auto [ec, s] = co_await listener_.Acceptor().async_accept(kAsValue);
    if (ec) {
      co_return nullptr;
    }
    co_return net::Conn::FromTCP(std::move(s));
  }

  // The next client, admitted, with its control stream.
  asio::awaitable<base::Result<Peer>> Accept(mux::Settings settings = {}) {
    auto conn = co_await AcceptConn();
    if (!conn) {
      co_return std::unexpected(base::New("accept failed"));
    }
    if (auto err = co_await ServeHandshake(*conn, true, "")) {
      co_return std::unexpected(err);
    }
    auto ex = co_await asio::this_coro::executor;
    auto session = mux::Server(ex, std::move(conn), settings);
    if (!session) {
      co_return std::unexpected(session.error());
    }
    auto control = co_await session->Accept();
    if (!control) {
      co_return std::unexpected(control.error());
    }
    co_return Peer{*session, *control};
  }

  // The next client, refused at the handshake.
  asio::awaitable<void> Refuse(std::string reason) {
    auto conn = co_await AcceptConn();
    if (conn) {
      co_await ServeHandshake(*conn, false, std::move(reason));
      co_await Drain(*conn, 2s);
    }
  }

 private:
  Listener listener_;
};

// Runs every task to its end.
inline asio::awaitable<void> RunAll(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::size_t>(tasks.size());
  auto done = std::make_shared<base::Event>(ex);
  if (tasks.empty()) {
    co_return;
  }
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t), [left, done](std::exception_ptr ep) {
      if (ep) {
        ADD_FAILURE() << base::ErrorFromException(ep).Text();
      }
      if (--*left == 0) {
        done->Set();
      }
    });
  }
  co_await done->Wait();
}

// A loopback TCP service that echoes every connection and passes the end of
// data on as a half-close. Counts what it saw.
class EchoService {
 public:
  struct State {
    explicit State(const asio::any_io_executor& ex)
        : acceptor(ex, net::Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    net::Tcp::acceptor acceptor;
    std::vector<std::shared_ptr<net::Conn>> conns;
    int accepted = 0;
    int ended = 0;  // connections whose echo loop has finished
  };

  explicit EchoService(const asio::any_io_executor& ex) : st_(std::make_shared<State>(ex)) {
    base::SpawnDetached(ex, acceptLoop(st_));
  }
  ~EchoService() { Stop(); }

  std::string Addr() const { return net::EndpointText(st_->acceptor.local_endpoint()); }
  int Accepted() const { return st_->accepted; }
  int Ended() const { return st_->ended; }

  // Closes the listener and every connection; their tasks then end.
  void Stop() {
    std::error_code ec;
    st_->acceptor.close(ec);
    for (auto& c : st_->conns) {
      base::Ignore(c->Close());
    }
  }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, s] = co_await st->acceptor.async_accept(kAsValue);
      if (ec) {
        co_return;
      }
      st->accepted++;
      std::shared_ptr<net::Conn> c = net::Conn::FromTCP(std::move(s));
      st->conns.push_back(c);
      base::SpawnDetached(ex, echo(st, c));
    }
  }

  static asio::awaitable<void> echo(std::shared_ptr<State> st, std::shared_ptr<net::Conn> c) {
    std::array<std::byte, 32 * 1024> buf;
    for (;;) {
      auto n = co_await c->ReadSome(buf);
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) {
          base::Ignore(c->CloseWrite());
        }
        break;
      }
      auto err = co_await c->Write(std::span(buf).first(*n));
      if (err) {
        break;
      }
    }
    st->ended++;
    base::Ignore(c->Close());
  }

  std::shared_ptr<State> st_;
};

// An address on which nothing listens.
inline std::string ClosedAddr() {
  asio::io_context ioc;
  Listener l(ioc.get_executor());
  return l.Addr();
}

// Open file descriptors of this process.
inline int OpenFDs() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) {
      ++n;
    }
    ::closedir(d);
  }
  return n;
}

using Script = std::function<asio::awaitable<void>(Peer&, base::ContextPtr)>;

struct SessionRun {
  base::Error err;
  base::Duration took{};
  std::shared_ptr<RunStatus> status;  // the client's, as the session left it
};

// One RunOnce of a client made from cfg against one scripted connection, on
// ioc. The script gets the admitted peer and the client's context (to cancel
// it); once the script returns, the server holds on until the client has gone.
inline SessionRun RunSession(asio::io_context& ioc, config::ClientConfig cfg, std::shared_ptr<base::Logger> log,
                             Script script, Settings settings = {}) {
  return RunCoro(ioc, [&](asio::any_io_executor ex) -> asio::awaitable<SessionRun> {
    ScriptedServer server(ex);
    cfg.ServerAddr = server.Addr();
    Client client(cfg, log, Isolated(settings));
    auto ctx = base::Context::WithCancel(base::Context::Background());
    SessionRun out;
    out.status = client.Status();
    auto serve = [](ScriptedServer& server, Script& script, base::ContextPtr ctx) -> asio::awaitable<void> {
      auto peer = co_await server.Accept();
      if (!peer) {
        ADD_FAILURE() << "server side: " << peer.error().Text();
        co_return;
      }
      co_await script(*peer, ctx);
      co_await peer->FramesUntilGone();
    };
    auto run = [](Client& client, base::ContextPtr ctx, SessionRun& out) -> asio::awaitable<void> {
      const auto start = base::Clock::now();
      out.err = co_await client.RunOnce(ctx);
      out.took = base::Clock::now() - start;
    };
    co_await (serve(server, script, ctx) && run(client, ctx, out));
    co_return out;
  });
}

}  // namespace engine::testing

namespace engine::testing {

// Writes a control frame given as its type and raw JSON payload.
inline asio::awaitable<base::Error> SendRaw(base::ByteStream& s, std::string type, std::string payload) {
  protocol::Frame frame;
  frame.Type = std::move(type);
  frame.Payload = std::move(payload);
  auto err = co_await protocol::WriteFrame(s, frame);
  co_return err;
}

// True when some record holds every key of want with the same value.
inline bool HasRecord(const LogCapture& log, const nlohmann::json& want) {
  for (const auto& line : log.Lines()) {
    auto rec = nlohmann::json::parse(line, nullptr, false);
    if (rec.is_discarded()) {
      continue;
    }
    bool all = true;
    for (const auto& [k, v] : want.items()) {
      if (!rec.contains(k) || rec[k] != v) {
        all = false;
        break;
      }
    }
    if (all) {
      return true;
    }
  }
  return false;
}

}  // namespace engine::testing
