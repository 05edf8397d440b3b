/*
 * Runs the development server and a client in one process, on one io_context, and checks what both
 * ends see and what the server logs. In a session, Listen binds a free loopback port, Serve runs
 * beside a client coroutine, and that coroutine calls Close at the end so that Serve can return.
 * The handshake table uses the real client engine, while the hostile table sends hand-built frames
 * over plain TCP. The last two tests cover shutdown with a connection still open and the errors of
 * Listen. Listen has to succeed before Addr is read, because port 0 becomes a real port only then.
 */
#include "devserver/server.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/client.h"
#include "engine/version.h"
#include "net/conn_fixture.h"
#include "protocol/frame.h"
#include "support/run.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;

namespace devserver {
namespace {

using namespace net::testing;

// Two different tokens, so the one handed to the hook shows which credential was used. The log is
// searched for these values.
const std::string kToken = "tok-0123456789abcdef";
const std::string kOtherToken = "tok-fedcba9876543210";
const std::string kSecret = "shh-dev-secret";

// The callback holds its own reference to the sink, so the string lives as long as the logger
// does. Debug level lets the searches for secrets cover the detailed records too.
std::shared_ptr<base::Logger> captureLog(std::shared_ptr<std::string> sink) {
  return std::make_shared<base::Logger>(base::Logger::Format::Text, base::Level::Debug,
                                        [sink](std::string_view r) { sink->append(r); });
}

// What one connectOnce run leaves behind. An untouched clientErr has empty text, which success
// rows compare with "", and an empty peer means the hook never ran.
struct Outcome {
  base::Error clientErr;
  std::string greeting;      // what the client read after connecting
  std::optional<Peer> peer;  // what the hook was given
  std::string log;           // the server's records
};

// One client connect against a fresh server; the hook greets the client.
Outcome connectOnce(Options opts, config::ClientConfig cfg) {
  // Declared before the server, so it is destroyed after it; the server works on its executor.
  asio::io_context ioc;
  auto sink = std::make_shared<std::string>();
  Server server(ioc.get_executor(), opts, captureLog(sink));
  Outcome out;
  // An error that tests true is a failure. ASSERT macros need a function returning void, so the
  // failure is recorded by hand and an empty outcome returned.
  if (auto err = server.Listen()) {
    ADD_FAILURE() << err.Text();
    return out;
  }
  TempDir dir;
  // The client finds the server's own certificate through SSL_CERT_FILE, so TLS verification stays
  // on. The variable and the file must last until the client has run.
  ScopedEnv trust("SSL_CERT_FILE", dir.Write("served.pem", server.CertificatePEM()));
  server.OnAuthenticated([&out](std::unique_ptr<net::Conn> conn, Peer peer) -> asio::awaitable<void> {
    out.peer = peer;
    co_await conn->Write(asBytes("welcome"));
    std::array<std::byte, 64> buf;
    // The coroutine owns conn and would destroy it on return, so it keeps reading until the client
    // closes and ReadSome fails.
    while (co_await conn->ReadSome(buf)) {
    }
  });
  cfg.ServerAddr = server.Addr();
  RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
    // The lambda captures nothing and takes what it needs as parameters, because a coroutine's
    // parameters live in its frame while captures live in the lambda object. The references point
    // to locals that outlast the run.
    auto client = [](Server& server, config::ClientConfig cfg, Outcome& out) -> asio::awaitable<void> {
      // No proxy from the environment: the client dials tunneld directly.
      engine::Client c(cfg, nullptr, {.getenv = testing_support::FakeEnv()});
      auto conn = co_await c.Connect();
      if (!conn) {
        out.clientErr = conn.error();
      } else {
        // Seven bytes, the length of "welcome". A failed read puts its error text in greeting, so
        // the mismatch explains itself.
        std::string got(7, '\0');
        auto err = co_await base::ReadFull(**conn, std::as_writable_bytes(std::span(got)));
        out.greeting = err ? err.Text() : got;
        base::Ignore((*conn)->Close());
      }
      // Reached after a failed connect as well; without it Serve would keep running and the &&
      // below, which waits for both sides, would not finish.
      server.Close();
    };
    co_await (server.Serve() && client(server, cfg, out));
    co_return true;
  });
  out.log = *sink;
  return out;
}

config::ClientConfig clientConfig() {
  config::ClientConfig cfg;
  cfg.ClientID = "laptop";
  cfg.HandshakeTimeout = 2s;
  return cfg;
}

TEST(Server, HandshakeWithTheClientEngine) {
  struct Case {
    std::string name;
    std::function<void(Options&, config::ClientConfig&)> setup;
    std::string err;  // "" for success
    // Separates a refusal sent by the server from failures the client finds itself, such as a
    // timeout, a wrong message type or a hostname mismatch.
    bool rejected = false;
    std::string peerToken{};
  };
  // Each setup changes a working pair, so a row shows only what it alters. The refusal,
  // result-first and stall rows keep a valid token, which pins the failure on the server's mode.
  const Case cases[] = {
      {"token over verified TLS", [](Options&, config::ClientConfig& c) { c.Token = kToken; }, "", false, kToken},
      {"shared secret without a token", [](Options&, config::ClientConfig& c) { c.SharedSecret = kSecret; }, "", false,
       ""},
      {"token wins over the shared secret",
       [](Options&, config::ClientConfig& c) {
         // The second configured token, so this row also shows that a later list entry is
         // accepted.
         c.Token = kOtherToken;
         c.SharedSecret = kSecret;
       },
       "", false, kOtherToken},
      {"plain TCP",
       [](Options& o, config::ClientConfig& c) {
         o.plain = true;
         c.TLSDisable = true;
         c.Token = kToken;
       },
       "", false, kToken},
      {"unknown token", [](Options&, config::ClientConfig& c) { c.Token = "tok-guess"; },
       "client: auth rejected by server: invalid credentials", true},
      {"wrong shared secret", [](Options&, config::ClientConfig& c) { c.SharedSecret = "not-it"; },
       "client: auth rejected by server: invalid credentials", true},
      {"no shared secret configured",
       [](Options& o, config::ClientConfig& c) {
         o.sharedSecret.clear();
         c.SharedSecret = kSecret;
       },
       "client: auth rejected by server: a token is required", true},
      {"refusal with a reason",
       [](Options& o, config::ClientConfig& c) {
         o.mode = HandshakeMode::Reject;
         o.rejectReason = "revoked";
         c.Token = kToken;
       },
       "client: auth rejected by server: revoked", true},
      {"result instead of a challenge",
       [](Options& o, config::ClientConfig& c) {
         o.mode = HandshakeMode::ResultFirst;
         c.Token = kToken;
       },
       "client: decode challenge: protocol: message type mismatch: have auth_result want auth_challenge"},
      {"stalled server",
       [](Options& o, config::ClientConfig& c) {
         o.mode = HandshakeMode::Stall;
         c.Token = kToken;
         // Shorter than the server's 2s, so the client's timer is the one that fires.
         c.HandshakeTimeout = 300ms;
       },
       "client: read challenge: i/o timeout"},
      {"name the certificate does not carry",
       [](Options&, config::ClientConfig& c) {
         c.Token = kToken;
         c.TLSServerName = "tunnel.example";
       },
       "client: dial: tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options opts;
    opts.listenAddr = "127.0.0.1:0";
    opts.tokens = {kToken, kOtherToken};
    opts.sharedSecret = kSecret;
    opts.handshakeTimeout = 2s;
    auto cfg = clientConfig();
    tc.setup(opts, cfg);
    const auto out = connectOnce(opts, cfg);
    EXPECT_EQ(out.clientErr.Text(), tc.err);
    EXPECT_EQ(base::Is(out.clientErr, engine::ErrAuthRejected), tc.rejected);
    if (tc.err.empty()) {
      EXPECT_EQ(out.greeting, "welcome");
      ASSERT_TRUE(out.peer.has_value());
      EXPECT_EQ(out.peer->clientID, "laptop");
      EXPECT_EQ(out.peer->clientVersion, engine::ClientBinaryVersion());
      EXPECT_EQ(out.peer->token, tc.peerToken);
      // The client's port is picked by the system, so only the address part is compared.
      EXPECT_TRUE(out.peer->remoteAddr.starts_with("127.0.0.1:"));
      EXPECT_NE(out.log.find("client authenticated"), std::string::npos) << out.log;
    } else {
      // A handshake that fails must not reach the hook.
      EXPECT_FALSE(out.peer.has_value());
    }
    for (const auto& secret : {kToken, kOtherToken, kSecret}) {
      EXPECT_EQ(out.log.find(secret), std::string::npos) << "secret in the log: " << out.log;
    }
  }
}

// A raw client that writes bytes and reports how the server answered.
struct RawOutcome {
  std::string reply;    // everything the server sent before closing
  bool closed = false;  // the server closed the connection
  base::Duration took{};
  std::string log;
};

// Sends the bytes once over plain TCP and then only reads. serverTimeout is the server's handshake
// limit, which is what ends a session where the client falls silent.
RawOutcome rawSession(const std::string& send, base::Duration serverTimeout) {
  asio::io_context ioc;
  auto sink = std::make_shared<std::string>();
  Options opts;
  opts.listenAddr = "127.0.0.1:0";
  opts.plain = true;
  opts.tokens = {kToken};
  opts.handshakeTimeout = serverTimeout;
  Server server(ioc.get_executor(), opts, captureLog(sink));
  EXPECT_FALSE(server.Listen());
  RawOutcome out;
  RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
    auto client = [](Server& server, std::string send, RawOutcome& out) -> asio::awaitable<void> {
      const auto start = base::Clock::now();
      auto c = co_await net::DialTCP(server.Addr(), 2s);
      if (c) {
        co_await (*c)->Write(asBytes(send));
        // Keeps the test from hanging if the server holds the connection open.
        base::Ignore((*c)->SetReadDeadline(base::Clock::now() + 5s));
        std::array<std::byte, 4096> buf;
        for (;;) {
          auto n = co_await (*c)->ReadSome(buf);
          if (!n) {
            // A timeout is this client's own deadline, so the server did not close; other read
            // errors count as its close. A failed dial leaves closed false, which the caller
            // reports.
            out.closed = !base::IsTimeout(n.error());
            break;
          }
          out.reply.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        out.took = base::Clock::now() - start;
      }
      server.Close();
    };
    co_await (server.Serve() && client(server, send, out));
    co_return true;
  });
  out.log = *sink;
  return out;
}

// Builds a frame: the body length as four bytes, highest first, then the body. For "{{{{" the
// header is 00 00 00 04, and a 300-byte body would get 00 00 01 2c.
std::string wire(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  // The braces build the string from single characters, so zero bytes in the header are kept.
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         std::string(body);
}

TEST(Server, HostileClients) {
  struct Case {
    std::string name;
    std::string send;
    std::string reply;  // substring of what the server must send ("" for nothing)
    std::string logged;
  };
  // The huge frame is a header alone, 0xffffffff = 4294967295, so it must be refused on its length
  // without waiting for a body. The last row gets as far as the challenge; its expected reply
  // stops where the nonce begins, so the nonce is not compared.
  const Case cases[] = {
      {"silent", "", "", "read hello: i/o timeout"},
      {"huge frame", "\xff\xff\xff\xff", "", "read hello: protocol: frame too large: 4294967295 bytes"},
      {"not JSON", wire("{{{{"), "", "read hello: protocol: unmarshal frame"},
      {"wrong first message", wire(R"({"type":"ping","payload":{"seq":1}})"), "",
       "decode hello: protocol: message type mismatch: have ping want hello"},
      {"future protocol version", wire(R"({"type":"hello","payload":{"version":2,"token":")" + kToken + "\"}}"),
       R"({"type":"auth_result","payload":{"ok":false,"reason":"unsupported protocol version"}})",
       "unsupported protocol version 2"},
      {"hello, then silence", wire(R"({"type":"hello","payload":{"version":1,"token":")" + kToken + "\"}}"),
       R"({"type":"auth_challenge","payload":{"nonce":")", "read auth response: i/o timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto out = rawSession(tc.send, 300ms);
    EXPECT_TRUE(out.closed) << "the server kept the connection";
    // With a 300ms server limit, 2s leaves slack yet stays below the client's 5s read deadline.
    EXPECT_LT(out.took, 2s);
    if (tc.reply.empty()) {
      EXPECT_EQ(out.reply, "");
    } else {
      EXPECT_NE(out.reply.find(tc.reply), std::string::npos) << out.reply;
    }
    EXPECT_NE(out.log.find(tc.logged), std::string::npos) << out.log;
    EXPECT_EQ(out.log.find(kToken), std::string::npos) << out.log;
  }
}

TEST(Server, CloseEndsConnectionsAndServe) {
  asio::io_context ioc;
  Options opts;
  opts.listenAddr = "127.0.0.1:0";
  opts.plain = true;
  opts.sharedSecret = kSecret;
  Server server(ioc.get_executor(), opts, captureLog(std::make_shared<std::string>()));
  ASSERT_FALSE(server.Listen());
  const auto took = RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<base::Duration> {
    auto client = [](Server& server) -> asio::awaitable<base::Duration> {
      auto cfg = clientConfig();
      cfg.ServerAddr = server.Addr();
      cfg.TLSDisable = true;
      cfg.SharedSecret = kSecret;
      engine::Client c(cfg, nullptr, {.getenv = testing_support::FakeEnv()});
      auto conn = co_await c.Connect();
      // EXPECT rather than ASSERT, whose plain return is not allowed in a coroutine; hence the
      // later check of conn.
      EXPECT_TRUE(conn.has_value());
      EXPECT_EQ(server.Active(), 1);  // held by the default handler
      const auto start = base::Clock::now();
      // Closes the server while the client still holds its connection. The read below must then
      // end with EOF, and the time covers that wait.
      server.Close();
      if (conn) {
        std::array<std::byte, 8> buf;
        auto n = co_await (*conn)->ReadSome(buf);
        EXPECT_TRUE(!n && n.error() == base::ErrEOF);
      }
      co_return base::Clock::now() - start;
    };
    // Getting past this line proves that Serve returned. Serve yields no value, so the result is
    // the client's duration alone.
    auto took = co_await (server.Serve() && client(server));
    EXPECT_EQ(server.Active(), 0);
    co_return took;
  });
  EXPECT_LT(took, 2s);
}

TEST(Server, ListenFailures) {
  asio::io_context ioc;
  Options opts;
  opts.listenAddr = "127.0.0.1";
  Server a(ioc.get_executor(), opts, captureLog(std::make_shared<std::string>()));
  EXPECT_EQ(a.Listen().Text(), "tunneld: listen: address 127.0.0.1: missing port in address");

  opts.listenAddr = "127.0.0.1:0";
  // The address is valid now, so the certificate name is what fails.
  opts.certNames = {"bad name!"};
  Server b(ioc.get_executor(), opts, captureLog(std::make_shared<std::string>()));
  EXPECT_EQ(b.Listen().Text(), "tunneld: self-signed certificate: certificate: invalid name \"bad name!\"");

  opts.certNames = {"localhost"};
  Server c(ioc.get_executor(), opts, captureLog(std::make_shared<std::string>()));
  ASSERT_FALSE(c.Listen());
  // c stays alive and keeps its port bound, so d asks for an address already taken.
  opts.listenAddr = c.Addr();
  Server d(ioc.get_executor(), opts, captureLog(std::make_shared<std::string>()));
  EXPECT_EQ(d.Listen().Text(), "tunneld: listen on " + c.Addr() + ": Address already in use");
}

}  // namespace
}  // namespace devserver
