/*
 * Runs the client's Connect() against a scripted server on one io_context and compares what the
 * two ends saw. A good exchange goes hello, challenge, MAC response, result; the small server
 * coroutines perform one step apiece, and a script strings them together or breaks off between
 * them. connectTo() runs script and client concurrently and gathers both views in one Outcome: the
 * script fills in Seen, the dialing side records the error or the first bytes after the handshake.
 * The TLS tests reuse that harness with a server context, and the last test checks name derivation
 * without a network.
 */
#include "engine/client.h"

#include <functional>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/version.h"
#include "net/conn_fixture.h"
#include "protocol/base64.h"
#include "protocol/frame.h"
#include "support/env.h"
#include "support/handshake_server.h"
#include "support/run.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;
using testing_support::Sleep;

namespace engine {
namespace {

using namespace net::testing;
using protocol::Frame;

const std::string kToken = "tok-9f8e7d6c5b4a";
const std::string kSecret = "dev-shared-secret";
// The candidates checkResponse() hands to ReadResponse(), which reports the one that matches the
// client's MAC. The two values must differ, or the tests could not tell which key the client
// chose.
const std::vector<std::string> kKeys = {kToken, kSecret};

// An empty addr is filled in by connectTo() once its listener has a port. No Token is set, so the
// shared secret is the only key unless a test adds one.
config::ClientConfig plainConfig(const std::string& addr) {
  config::ClientConfig cfg;
  cfg.ServerAddr = addr;
  cfg.TLSDisable = true;
  cfg.ClientID = "box-1";
  cfg.SharedSecret = kSecret;
  // Short, because the timeout cases wait it out in full, and the success test's 400ms pause is
  // chosen to exceed it.
  cfg.HandshakeTimeout = 300ms;
  return cfg;
}

// What the scripted server saw.
struct Seen {
  // Keeps its default, empty Type if no hello was read, which is how a test can tell that the
  // client never got that far.
  Frame hello;
  std::string macKey;         // the key the client's MAC was made with: "token", "secret" or "?"
  bool clientClosed = false;  // the client closed the connection after failing
};

using Script = std::function<asio::awaitable<void>(net::Conn&, Seen&)>;

// The server's steps, one by one, so that a script can misbehave between them.
asio::awaitable<void> readHello(net::Conn& c, Seen& seen) {
  auto f = co_await testing_support::ReadHello(c);
  EXPECT_TRUE(f.has_value()) << f.error().Text();
  if (f) {
    seen.hello = *f;
  }
}

// The send helpers return an error that converts to false on success, hence EXPECT_FALSE around a
// call that should work.
asio::awaitable<void> sendChallenge(net::Conn& c, protocol::Bytes nonce) {
  EXPECT_FALSE(co_await testing_support::SendChallenge(c, std::move(nonce)));
}

asio::awaitable<void> checkResponse(net::Conn& c, Seen& seen, protocol::Bytes nonce) {
  auto key = co_await testing_support::ReadResponse(c, nonce, kKeys);
  EXPECT_TRUE(key.has_value()) << key.error().Text();
  // Both a failed read and an unknown key end as "?", so a test that expects "token" or "secret"
  // fails on either.
  seen.macKey = !key ? "?" : *key == kToken ? "token" : *key == kSecret ? "secret" : "?";
}

asio::awaitable<void> sendResult(net::Conn& c, bool ok, std::string reason) {
  EXPECT_FALSE(co_await testing_support::SendResult(c, ok, std::move(reason)));
}

// Takes the string by value so that the coroutine's own frame holds the bytes while the write is
// suspended.
asio::awaitable<void> writeRaw(net::Conn& c, std::string bytes) { EXPECT_FALSE(co_await c.Write(asBytes(bytes))); }

// Builds a frame by hand, so that scripts can send bodies the frame writer would not produce: a
// four-byte big-endian length, then the body. The 25-byte body {"type":"auth_challenge"} gets the
// prefix 00 00 00 19.
std::string wire(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(body);
}

// Waits (bounded) for the client to close its end.
asio::awaitable<bool> clientHungUp(net::Conn& c) {
  // The deadline is one point in time for the whole loop, so a client that keeps sending cannot
  // extend the wait past three seconds.
  base::Ignore(c.SetReadDeadline(base::Clock::now() + 3s));
  std::array<std::byte, 256> buf;
  for (;;) {
    auto n = co_await c.ReadSome(buf);
    if (!n) {
      // Data read before this is thrown away. Any error except a timeout counts as closed, so EOF
      // and a connection reset both give true.
      co_return !base::IsTimeout(n.error());
    }
  }
}

// A default err means that Connect() succeeded; after stays empty when it failed.
struct Outcome {
  base::Error err;
  Seen seen;
  std::string after;  // first bytes read on the returned connection
};

// Runs client.Connect() against one scripted server connection.
Outcome connectTo(config::ClientConfig cfg, const Script& script, std::shared_ptr<asio::ssl::context> tls = nullptr) {
  asio::io_context ioc;
  return RunCoro(ioc, [&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    Listener l(ex);
    // The listener must exist first, because its address is known only after it is bound.
    if (cfg.ServerAddr.empty()) {
      cfg.ServerAddr = l.Addr();
    }
    Outcome out;
    auto serve = [](Listener& l, std::shared_ptr<asio::ssl::context> tls, const Script& script,
                    Outcome& out) -> asio::awaitable<void> {
      auto c = co_await l.Accept(tls);
      if (!c) {
        co_return;  // a failed TLS handshake: the client reports it
      }
      co_await script(**c, out.seen);
      // Runs after a successful exchange too, so the dialing side has to close its connection or
      // this waits out its three seconds.
      out.seen.clientClosed = co_await clientHungUp(**c);
    };
    auto dial = [](Client& client, Outcome& out) -> asio::awaitable<void> {
      auto conn = co_await client.Connect();
      if (!conn) {
        out.err = conn.error();
        co_return;
      }
      std::array<std::byte, 64> buf;
      // A single read: after holds just what arrived first, not the whole stream.
      auto n = co_await (*conn)->ReadSome(buf);
      if (n) {
        out.after.assign(reinterpret_cast<const char*>(buf.data()), *n);
      }
      base::Ignore((*conn)->Close());
    };
    Client client(cfg, nullptr, {.getenv = testing_support::FakeEnv()});
    // The && waits for both coroutines, so out is complete, including clientClosed, before it is
    // returned. Client and listener are locals here and outlive both.
    co_await (serve(l, tls, script, out) && dial(client, out));
    co_return out;
  });
}

TEST(Handshake, SucceedsAndHandsOverTheRestOfTheStream) {
  const protocol::Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  auto cfg = plainConfig("");
  const auto out = connectTo(cfg, [nonce](net::Conn& c, Seen& seen) -> asio::awaitable<void> {
    co_await readHello(c, seen);
    co_await sendChallenge(c, nonce);
    co_await checkResponse(c, seen, nonce);
    // The result and the multiplexer's first bytes in one write: the client must
    // take only the frame. Then outlast the handshake's deadline.
    co_await writeRaw(c, wire(R"({"type":"auth_result","payload":{"ok":true}})") + "MUX");
    co_await Sleep(400ms);
    co_await writeRaw(c, "LATE");
  });
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_EQ(out.seen.hello.Type, "hello");
  // Compares the raw JSON text, so key order and the absence of optional keys are checked as well,
  // which decoding would hide.
  EXPECT_EQ(out.seen.hello.Payload,
            R"({"version":1,"client_id":"box-1","client_version":")" + ClientBinaryVersion() + R"("})")
      << "no token key without a token";
  // With no Token configured the client falls back to SharedSecret for the MAC.
  EXPECT_EQ(out.seen.macKey, "secret");
  EXPECT_EQ(out.after, "MUX");
}

// plainConfig() also sets SharedSecret, so this shows that a token takes precedence over it as the
// MAC key.
TEST(Handshake, TokenIsSentAndKeysTheMac) {
  const protocol::Bytes nonce = {};  // an empty nonce is signed like any other
  auto cfg = plainConfig("");
  cfg.Token = kToken;
  cfg.ClientID = "";
  const auto out = connectTo(cfg, [nonce](net::Conn& c, Seen& seen) -> asio::awaitable<void> {
    co_await readHello(c, seen);
    co_await sendChallenge(c, nonce);
    co_await checkResponse(c, seen, nonce);
    co_await sendResult(c, true, "");
    co_await writeRaw(c, "x");
  });
  ASSERT_FALSE(out.err) << out.err.Text();
  protocol::Hello hello;
  ASSERT_FALSE(out.seen.hello.Decode(hello));
  EXPECT_EQ(hello.Token, kToken);
  EXPECT_EQ(hello.ClientID, "");
  // Decoding gives an empty ClientID whether the key is missing or empty; only the raw text shows
  // that the key is sent even when empty.
  EXPECT_TRUE(out.seen.hello.Payload.find(R"("client_id":"")") != std::string::npos);
  EXPECT_EQ(out.seen.macKey, "token");
}

TEST(Handshake, MisbehavingServers) {
  const protocol::Bytes nonce = {9, 9, 9};
  // The err text must match in full; timeout and rejected say which error class it must also
  // belong to, and default to neither.
  struct Case {
    std::string name;
    Script script;
    std::string err;
    bool timeout = false;
    bool rejected = false;
  };
  // Builds a script that behaves up to the hello and then runs rest. The closure stores its own
  // copy of rest, and the cases array keeps the closure alive while its coroutine is suspended.
  auto helloThen = [](std::function<asio::awaitable<void>(net::Conn&)> rest) -> Script {
    return [rest](net::Conn& c, Seen& seen) -> asio::awaitable<void> {
      co_await readHello(c, seen);
      co_await rest(c);
    };
  };
  // Goes one stage further: the client has passed the challenge, so what rest does stands in place
  // of a proper auth result.
  auto challengedThen = [nonce](std::function<asio::awaitable<void>(net::Conn&)> rest) -> Script {
    return [nonce, rest](net::Conn& c, Seen& seen) -> asio::awaitable<void> {
      co_await readHello(c, seen);
      co_await sendChallenge(c, nonce);
      co_await checkResponse(c, seen, nonce);
      co_await rest(c);
    };
  };
  auto noop = [](net::Conn&) -> asio::awaitable<void> { co_return; };
  auto raw = [](std::string bytes) {
    return [bytes](net::Conn& c) -> asio::awaitable<void> { co_await writeRaw(c, bytes); };
  };
  // Shuts down only the sending direction: the client reads EOF after the bytes, while the server
  // can still read and notice the client closing.
  auto rawThenHangUp = [](std::string bytes) {
    return [bytes](net::Conn& c) -> asio::awaitable<void> {
      co_await writeRaw(c, bytes);
      base::Ignore(c.CloseWrite());
    };
  };
  auto hangUp = [](net::Conn& c) -> asio::awaitable<void> {
    base::Ignore(c.Close());
    co_return;
  };
  // The bytes are cut with care. Ten bytes of a frame are the four-byte prefix and six of the 25
  // body bytes, so EOF falls inside the body. The two zero bytes need an explicit length, since a
  // C string would end at the first. The prefix ff ff ff ff announces 4294967295 bytes and no body
  // follows: the client must refuse on the prefix alone, or it would time out instead.
  const Case cases[] = {
      {"never answers", helloThen(noop), "client: read challenge: i/o timeout", true},
      {"answers hello with a result",
       helloThen(raw(wire(R"({"type":"auth_result","payload":{"ok":false,"reason":"nope"}})"))),
       "client: decode challenge: protocol: message type mismatch: have auth_result want auth_challenge"},
      {"rejects with a reason", challengedThen([](net::Conn& c) { return sendResult(c, false, "revoked"); }),
       "client: auth rejected by server: revoked", false, true},
      {"rejects without a reason", challengedThen([](net::Conn& c) { return sendResult(c, false, ""); }),
       "client: auth rejected by server: ", false, true},
      {"never sends the result", challengedThen(noop), "client: read auth result: i/o timeout", true},
      {"hangs up after hello", helloThen(hangUp), "client: read challenge: EOF"},
      {"hangs up inside a frame", helloThen(rawThenHangUp(wire(R"({"type":"auth_challenge"})").substr(0, 10))),
       "client: read challenge: protocol: read body: unexpected EOF"},
      {"hangs up inside a prefix", helloThen(rawThenHangUp(std::string("\0\0", 2))),
       "client: read challenge: unexpected EOF"},
      {"announces a huge frame", helloThen(raw("\xff\xff\xff\xff")),
       "client: read challenge: protocol: frame too large: 4294967295 bytes"},
      {"sends a body that is not JSON", helloThen(raw(wire("{\"type\":"))),
       "client: read challenge: protocol: unmarshal frame: unexpected end of JSON input"},
      {"sends a nonce that is not Base64",
       helloThen(raw(wire(R"({"type":"auth_challenge","payload":{"nonce":"@@@@"}})"))),
       "client: decode challenge: protocol: unmarshal auth_challenge: illegal base64 data at input byte 0"},
      {"sends a nonce of the wrong type", helloThen(raw(wire(R"({"type":"auth_challenge","payload":{"nonce":12}})"))),
       "client: decode challenge: protocol: unmarshal auth_challenge: cannot unmarshal number into field "
       "AuthChallenge.nonce of type bytes"},
      {"sends ok as a huge number", challengedThen(raw(wire(R"({"type":"auth_result","payload":{"ok":1e999}})"))),
       "client: decode auth result: protocol: unmarshal auth_result: cannot unmarshal number into field "
       "AuthResult.ok of type bool"},
      {"sends a result of another type", challengedThen(raw(wire(R"({"type":"bye","payload":{}})"))),
       "client: decode auth result: protocol: message type mismatch: have bye want auth_result"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = plainConfig("");
    // Token and shared secret are both set, so the leak checks below have two values to look for.
    cfg.Token = kToken;
    const auto start = base::Clock::now();
    const auto out = connectTo(cfg, tc.script);
    const auto elapsed = base::Clock::now() - start;
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Text(), tc.err);
    EXPECT_EQ(base::IsTimeout(out.err), tc.timeout);
    EXPECT_EQ(base::Is(out.err, ErrAuthRejected), tc.rejected);
    // Wrapping must keep the error's identity, so that callers can add context and still recognise
    // a rejection.
    EXPECT_EQ(base::Is(base::Wrap(out.err, "session"), ErrAuthRejected), tc.rejected);
    EXPECT_TRUE(out.seen.clientClosed) << "the connection was left open";
    // The measured time includes the server's wait for the client to close. A connection left open
    // would cost three seconds there and exceed this limit too.
    EXPECT_LT(elapsed, 2s) << "the handshake outlived its deadline";
    EXPECT_EQ(out.err.Text().find(kToken), std::string::npos);
    EXPECT_EQ(out.err.Text().find(kSecret), std::string::npos);
  }
}

TEST(Connect, DialFailures) {
  std::string addr;
  {
    // Binds a listener only to learn a free port. It is destroyed at the end of this scope, so
    // nothing listens there when the client dials and the connection is refused.
    asio::io_context ioc;
    Listener l(ioc.get_executor());
    addr = l.Addr();
  }
  asio::io_context ioc;
  auto cfg = plainConfig(addr);
  auto err = RunCoro(ioc, [&cfg](asio::any_io_executor) -> asio::awaitable<base::Error> {
    Client client(cfg, nullptr, {.getenv = testing_support::FakeEnv()});
    auto c = co_await client.Connect();
    co_return c ? base::Error{} : c.error();
  });
  EXPECT_EQ(err.Text(), "client: dial: dial tcp " + addr + ": connect: Connection refused");
}

// The trust file is swapped through SSL_CERT_FILE, which OpenSSL reads for its default roots. The
// served certificate is self-signed, so it acts as its own root in trusted.pem, while the empty
// file leaves no root at all. With no server name configured the check uses the host part of the
// address, an IP the certificate lists.
TEST(Connect, TLS) {
  TempDir dir;
  auto served = net::MakeCertificate({.names = {"localhost", "127.0.0.1"}});
  ASSERT_TRUE(served.has_value());
  const auto trusted = dir.Write("trusted.pem", served->certPEM);
  const auto empty = dir.Write("empty.pem", "");
  auto okScript = [](net::Conn& c, Seen& seen) -> asio::awaitable<void> {
    const protocol::Bytes nonce = {7};
    co_await readHello(c, seen);
    co_await sendChallenge(c, nonce);
    co_await checkResponse(c, seen, nonce);
    co_await sendResult(c, true, "");
    co_await writeRaw(c, "ok");
  };
  struct Case {
    std::string name;
    std::string trust;
    std::string serverName;
    bool insecure;
    std::string err;
  };
  const Case cases[] = {
      {"verified against the address's IP", trusted, "", false, ""},
      {"verified against the configured name", trusted, "localhost", false, ""},
      {"name mismatch", trusted, "tunnel.example", false,
       "client: dial: tls: failed to verify certificate: hostname mismatch"},
      {"untrusted", empty, "", false, "client: dial: tls: failed to verify certificate: self-signed certificate"},
      {"untrusted but insecure", empty, "tunnel.example", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Must be set before connectTo() creates the client, which loads its roots during that call.
    ScopedEnv env("SSL_CERT_FILE", tc.trust);
    auto cfg = plainConfig("");
    cfg.TLSDisable = false;
    cfg.TLSServerName = tc.serverName;
    cfg.TLSInsecure = tc.insecure;
    const auto out = connectTo(cfg, okScript, ServerContext(*served));
    EXPECT_EQ(out.err.Text(), tc.err);
    if (tc.err.empty()) {
      EXPECT_EQ(out.after, "ok");
    }
  }
}

TEST(Connect, RefusesServersBelowTLS12) {
  auto old = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // OpenSSL's higher security levels can rule out these old protocol versions, so the level is
  // lowered here and in the cipher list to let the server offer them.
  SSL_CTX_set_security_level(old->native_handle(), 0);
  SSL_CTX_set_min_proto_version(old->native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old->native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(old->native_handle(), "DEFAULT@SECLEVEL=0");
  std::error_code ec;
  old->use_certificate_chain(asio::buffer(LoopbackCert().certPEM), ec);
  old->use_private_key(asio::buffer(LoopbackCert().keyPEM), asio::ssl::context::pem, ec);
  ASSERT_FALSE(ec);
  auto cfg = plainConfig("");
  cfg.TLSDisable = false;
  // Turns off certificate checks, so that the protocol version is what makes the handshake fail.
  cfg.TLSInsecure = true;
  const auto out = connectTo(
      cfg, [](net::Conn& c, Seen& seen) { return readHello(c, seen); }, old);
  // Whether or not this OpenSSL could speak TLS 1.1, the client must not get further.
  EXPECT_TRUE(out.err.Text().starts_with("client: dial: tls: handshake: ")) << out.err.Text();
  EXPECT_FALSE(base::IsTimeout(out.err)) << out.err.Text();
  // Nothing of the hello, client ID included, reached the server.
  EXPECT_EQ(out.seen.hello.Type, "");
}

// The TLS handshake itself completes here; the server reads the hello over it and then stays
// silent. The 300ms budget therefore has to cover reads on a TLS connection as well.
TEST(Connect, StalledTLSServerFailsOnTheHandshakeBudget) {
  auto cfg = plainConfig("");
  cfg.TLSDisable = false;
  cfg.TLSInsecure = true;
  const auto out = connectTo(
      cfg, [](net::Conn& c, Seen& seen) { return readHello(c, seen); }, ServerContext(LoopbackCert()));
  EXPECT_EQ(out.err.Text(), "client: read challenge: i/o timeout");
  EXPECT_TRUE(base::IsTimeout(out.err));
  EXPECT_TRUE(out.seen.clientClosed);
}

// A configured name wins over the address. Otherwise the host part is used, without the brackets
// of an IPv6 literal, and an address without a port yields an empty name.
TEST(TLSServerName, FromConfig) {
  struct Case {
    std::string addr, name, want;
  };
  const Case cases[] = {
      {"tunnel.example:7443", "", "tunnel.example"},
      {"[::1]:443", "", "::1"},
      {"127.0.0.1:7443", "", "127.0.0.1"},
      {"tunnel.example:7443", "edge.example", "edge.example"},
      {"no-port", "", ""},
  };
  for (const auto& tc : cases) {
    config::ClientConfig cfg;
    cfg.ServerAddr = tc.addr;
    cfg.TLSServerName = tc.name;
    EXPECT_EQ(TLSServerName(cfg), tc.want) << tc.addr;
  }
}

}  // namespace
}  // namespace engine
