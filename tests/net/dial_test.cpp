/*
 * Dials over TCP and TLS to servers running in the same process and checks the result, the error
 * text and the time a dial takes. Each network case goes through run, which drives a coroutine on
 * its own io_context and hands back plain values for the assertions. The certificate, IPv6 and
 * old-protocol cases add dialTLSOnce, which runs one served handshake beside one dial and reports
 * the client's error and the server name it offered. Where certificates are verified,
 * SSL_CERT_FILE selects the trusted ones and has to be set before the dial starts.
 */
#include "net/dial.h"

#include <openssl/ssl.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/host_port.h"
#include "net/conn_fixture.h"
#include "support/lookup.h"
#include "support/run.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;
using testing_support::Sleep;

namespace net {
namespace {

using namespace net::testing;

TEST(AttemptDeadline, SharesTheTimeLeft) {
  // The current time is an argument of AttemptDeadline, so a fixed point gives exact results
  // without reading the clock.
  const base::Deadline now = base::Clock::time_point(1h);
  struct Case {
    const char* name;
    base::Deadline until;
    std::size_t remaining;
    base::Deadline want;
  };
  // The time left is split evenly over the remaining addresses, with a floor of two seconds and
  // the overall deadline as a ceiling. For example, 6s over 4 addresses would be 1.5s each, so the
  // floor gives now + 2s; with 1s left for 3 addresses the floor would overshoot, so the result is
  // now + 1s. A deadline already passed comes back unchanged.
  const Case cases[] = {
      {"no bound", base::kNoDeadline, 3, base::kNoDeadline},
      {"last address gets all", now + 10s, 1, now + 10s},
      {"equal shares", now + 10s, 2, now + 5s},
      {"at least two seconds", now + 6s, 4, now + 2s},
      {"never past the deadline", now + 1s, 3, now + 1s},
      {"deadline passed", now - 1s, 2, now - 1s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(AttemptDeadline(now, tc.until, tc.remaining), tc.want);
  }
}

// A fresh io_context per call; returns the dial's result text ("" on success).
template <class Make>
auto run(Make make, std::chrono::seconds limit = 30s) {
  // The context ends with this call, so a coroutine must return plain data and not sockets or
  // streams that still depend on it.
  asio::io_context ioc;
  return RunCoro(ioc, make, limit);
}

TEST(DialTCP, Failures) {
  // The address is returned with the error text because the expected message contains it and the
  // port is only known once the listener exists.
  const auto [refusedAddr, text] =
      run([](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, std::string>> {
        // Declared outside the block so that the address outlives the listener that supplied it.
        std::string addr;
        {
          Listener l(ex);
          addr = l.Addr();
        }  // closed: nothing listens there any more
        auto c = co_await DialTCP(addr, 5s);
        co_return std::pair{addr, c ? std::string() : c.error().Text()};
      });
  EXPECT_EQ(text, "dial tcp " + refusedAddr + ": connect: Connection refused");

  const auto bad = run([](asio::any_io_executor) -> asio::awaitable<std::string> {
    auto c = co_await DialTCP("no-port-here", 5s);
    co_return c ? std::string() : c.error().Text();
  });
  // The address fails to split before any connection is tried, so the text has no address directly
  // after "dial tcp", unlike the refused case.
  EXPECT_EQ(bad, "dial tcp: address no-port-here: missing port in address");
}

// Names that are not literal addresses go through the system's lookup.
TEST(DialTCP, LooksNamesUp) {
  if (const auto& why = testing_support::LocalhostUnresolvable(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct Case {
    std::string host, port;  // "{port}": the listener's
    std::string want;        // the error text; empty: connected
  };
  // The second case has a literal address but a service name for its port, so it still goes
  // through the lookup and fails there although a listener is running.
  const Case cases[] = {
      {"localhost", "{port}", ""},
      {"127.0.0.1", "no-such-service", "dial tcp: lookup 127.0.0.1: Service not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host + ":" + tc.port);
    const auto got = run([&tc](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      Listener l(ex);
      // The placeholder is replaced here because the table is built before the listener has a
      // port.
      const auto port = tc.port == "{port}" ? std::to_string(l.Port()) : tc.port;
      auto c = co_await DialTCP(base::JoinHostPort(tc.host, port), 5s);
      co_return c ? std::string() : c.error().Text();
    });
    EXPECT_EQ(got, tc.want);
  }
}

TEST(DialTCP, ConnectTimeout) {
  // A listener whose backlog is full leaves further connection attempts unanswered.
  const auto [err, elapsed] =
      run([](asio::any_io_executor ex) -> asio::awaitable<std::pair<base::Error, base::Duration>> {
        Tcp::acceptor full(ex);
        full.open(Tcp::v4());
        full.bind({asio::ip::make_address("127.0.0.1"), 0});
        // Even with a backlog of 0 the kernel queues a connection, and nothing here ever accepts,
        // so one completed connection is enough to fill the queue.
        full.listen(0);
        const auto addr = EndpointText(full.local_endpoint());
        // Takes up the queue. If this dial failed, the second one would not be meeting a full
        // backlog and its time-out would prove nothing.
        auto first = co_await DialTCP(addr, 2s);
        EXPECT_TRUE(first.has_value());
        const auto start = base::Clock::now();
        auto second = co_await DialTCP(addr, 200ms);
        co_return std::pair{second ? base::Error{} : second.error(), base::Clock::now() - start};
      });
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsTimeout(err));
  EXPECT_TRUE(err.Text().ends_with(": i/o timeout")) << err.Text();
  // The lower bound sits a little under the 200ms limit to allow for timer slack. The upper one is
  // loose for slow machines, yet still shows that the limit given to the dial ended it and not the
  // system's much longer connect time-out.
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 2s);
}

// Certificates made with the openssl command, independent of our own generator:
// a CA and a leaf it signed for localhost, 127.0.0.1 and ::1.
struct OpenSSLCA {
  TempDir dir;
  // caFile is a path inside dir, ready for SSL_CERT_FILE, while the other two hold the PEM text
  // itself. Keep this object alive as long as caFile is in use.
  std::string caFile, leafCert, leafKey;
  // Becomes true only as the last step of the constructor. ADD_FAILURE does not stop a test, so
  // users must assert this before touching the other fields.
  bool ok = false;

  OpenSSLCA() {
    const auto d = dir.Path().string();
    // Read by the last command through -extfile. Addresses need IP entries because they are not
    // matched against DNS ones; "IP:::1" is the prefix "IP:" followed by "::1".
    dir.Write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n");
    const std::string quiet = " >/dev/null 2>&1";
    // The order matters, as each step feeds a later one: first the CA's key and certificate, then
    // the leaf's key and signing request, then the leaf certificate, signed with the CA's key.
    const std::string cmds[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=TestCA"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " -keyout " +
            d + "/ca.key -out " + d + "/ca.pem",
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
        " -keyout " +
            d + "/leaf.key -out " + d + "/leaf.csr",
        "openssl x509 -req -days 2 -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/leaf.pem",
    };
    for (const auto& c : cmds) {
      if (std::system((c + quiet).c_str()) != 0) {
        // The redirection is left out of the message, so the printed command can be run by hand to
        // see the output that was discarded.
        ADD_FAILURE() << "failed: " << c;
        return;
      }
    }
    caFile = d + "/ca.pem";
    leafCert = testing_support::SlurpFile(d + "/leaf.pem");
    leafKey = testing_support::SlurpFile(d + "/leaf.key");
    ok = true;
  }
};

// Records the SNI name each handshake offered ("" for none).
int recordSNI(SSL* ssl, int*, void* arg) {
  // Returns null when the client sent no server name, which must be handled before assigning to
  // the string.
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  static_cast<std::string*>(arg)->assign(name != nullptr ? name : "");
  // Accepts whatever name was offered, so a mismatch is left for the client's certificate check to
  // find.
  return SSL_TLSEXT_ERR_OK;
}

struct DialOutcome {
  std::string err;  // "" on success
  std::string sni;
};

// Serves one TLS handshake with ctx on host and dials it.
DialOutcome dialTLSOnce(std::shared_ptr<asio::ssl::context> ctx, const std::string& host, const std::string& serverName,
                        bool insecure) {
  // This value survives only if the callback did not run, which keeps that case apart from a
  // handshake that offered no name.
  std::string sni = "(none)";
  SSL_CTX_set_tlsext_servername_callback(ctx->native_handle(), recordSNI);
  // The context keeps a raw pointer to this local string, so it must not serve another handshake
  // after the function returns unless a new target is registered first.
  SSL_CTX_set_tlsext_servername_arg(ctx->native_handle(), &sni);
  auto err = run([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    Listener l(ex, host);
    // Both lambdas take what they need as parameters, which are stored in the coroutine frame,
    // whereas captures would live in the lambda object.
    auto serve = [](Listener& l, std::shared_ptr<asio::ssl::context> ctx) -> asio::awaitable<void> {
      auto s = co_await l.Accept(ctx);
      // A failed handshake simply ends the server side, since the outcome is judged from the
      // client's error.
      if (s) {
        base::Ignore((*s)->Close());
      }
    };
    auto dial = [](std::string addr, std::string name, bool insecure) -> asio::awaitable<std::string> {
      auto c = co_await DialTLS(addr, name, insecure, 5s);
      co_return c ? std::string() : c.error().Text();
    };
    // This is asio's awaitable operator, not a boolean test: both sides run concurrently and both
    // must finish. The server yields nothing, so the result is the dial's text alone.
    auto got = co_await (dial(l.Addr(), serverName, insecure) && serve(l, ctx));
    co_return got;
  });
  return {err, sni};
}

TEST(DialTLS, CertificateChecks) {
  OpenSSLCA ca;
  ASSERT_TRUE(ca.ok);
  auto other = MakeCertificate({.names = {"other.example"}});
  ASSERT_TRUE(other.has_value());
  TempDir dir;
  const auto emptyStore = dir.Write("empty.pem", "");

  struct Case {
    std::string name;
    // Points at a certificate declared outside the table, which must outlive the loop.
    const CertificateAndKey* served;  // null: the CA-signed leaf
    std::string trust;                // SSL_CERT_FILE
    std::string serverName;
    bool insecure;
    std::string err;
    std::string sni;
  };
  // The name travels in the first client message, before the certificate arrives, so the server
  // records it even when verification then fails. IP addresses are not sent as server names, hence
  // the empty sni for "wrong IP". Capitals go out as written but still match the certificate's
  // lower-case name.
  const Case cases[] = {
      {"IP address checked as an IP", nullptr, ca.caFile, "", false, "", ""},
      {"host name", nullptr, ca.caFile, "localhost", false, "", "localhost"},
      {"host name in capitals", nullptr, ca.caFile, "LOCALHOST", false, "", "LOCALHOST"},
      {"wrong name", nullptr, ca.caFile, "other.example", false, "tls: failed to verify certificate: hostname mismatch",
       "other.example"},
      {"wrong IP", nullptr, ca.caFile, "127.0.0.2", false, "tls: failed to verify certificate: IP address mismatch",
       ""},
      {"untrusted issuer", nullptr, emptyStore, "localhost", false,
       "tls: failed to verify certificate: unable to get local issuer certificate", "localhost"},
      {"insecure skips the name", nullptr, ca.caFile, "other.example", true, "", "other.example"},
      {"insecure skips the chain", nullptr, emptyStore, "", true, "", ""},
      {"self-signed for another name", &*other, ca.caFile, "", false,
       "tls: failed to verify certificate: self-signed certificate", ""},
      {"self-signed for another name, insecure", &*other, ca.caFile, "", true, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The trusted file changes from case to case within one process, so a trust store kept from an
    // earlier dial would make later cases fail.
    ScopedEnv trust("SSL_CERT_FILE", tc.trust);
    // Built anew for each case because dialTLSOnce leaves a pointer to its own local string in the
    // context.
    auto ctx = tc.served ? ServerContext(*tc.served) : ServerContext({ca.leafCert, ca.leafKey});
    auto got = dialTLSOnce(ctx, "127.0.0.1", tc.serverName, tc.insecure);
    EXPECT_EQ(got.err, tc.err);
    EXPECT_EQ(got.sni, tc.sni) << "server name indication";
  }
}

TEST(DialTLS, BracketedIPv6Address) {
  OpenSSLCA ca;
  ASSERT_TRUE(ca.ok);
  {
    // Tries to bind ::1 first. Opening fails where the system has no IPv6 and binding fails where
    // the address is absent; both end up in ec and skip the test. The block closes the probe
    // before the real listener starts.
    asio::io_context ioc;
    std::error_code ec;
    Tcp::acceptor probe(ioc);
    probe.open(Tcp::v6(), ec);
    if (!ec) {
      probe.bind({asio::ip::make_address("::1"), 0}, ec);
    }
    if (ec) {
      GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
    }
  }
  ScopedEnv trust("SSL_CERT_FILE", ca.caFile);
  // The name the client derives from "[::1]:port" is the bare address.
  auto bare = base::SplitHostPort("[::1]:7443");
  ASSERT_TRUE(bare.has_value());
  // Verification succeeds through the leaf's IP entry for ::1; a name that still had its brackets
  // would not match it.
  auto got = dialTLSOnce(ServerContext({ca.leafCert, ca.leafKey}), "::1", bare->first, false);
  EXPECT_EQ(got.err, "");
}

TEST(DialTLS, RefusesServersBelowTLS12) {
  // An in-process server that speaks nothing newer than TLS 1.1.
  auto old = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // OpenSSL 3 allows TLS 1.1 only at security level 0, so both the level and the cipher list have
  // to be lowered.
  SSL_CTX_set_security_level(old->native_handle(), 0);
  SSL_CTX_set_min_proto_version(old->native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old->native_handle(), TLS1_1_VERSION);
  SSL_CTX_set_cipher_list(old->native_handle(), "DEFAULT@SECLEVEL=0");
  const auto& ck = LoopbackCert();
  std::error_code ec;
  old->use_certificate_chain(asio::buffer(ck.certPEM), ec);
  old->use_private_key(asio::buffer(ck.keyPEM), asio::ssl::context::pem, ec);
  ASSERT_FALSE(ec);

  // First make sure this OpenSSL can speak TLS 1.1 at all.
  const bool canServe = run([old](asio::any_io_executor ex) -> asio::awaitable<bool> {
    Listener l(ex);
    // A hand-built client with the same lowered limits, used in place of DialTLS, whose refusal is
    // what the test is about.
    asio::ssl::context legacy(asio::ssl::context::tls_client);
    SSL_CTX_set_security_level(legacy.native_handle(), 0);
    SSL_CTX_set_min_proto_version(legacy.native_handle(), TLS1_VERSION);
    SSL_CTX_set_cipher_list(legacy.native_handle(), "DEFAULT@SECLEVEL=0");
    TLSStream client(ex, legacy);
    auto serve = [](Listener& l, std::shared_ptr<asio::ssl::context> ctx) -> asio::awaitable<bool> {
      auto s = co_await l.Accept(ctx, 5s);
      co_return s.has_value();
    };
    auto dial = [](TLSStream& c, Tcp::endpoint to) -> asio::awaitable<bool> {
      // kAsValue delivers the error as a value to unpack, so a failed connect turns into false and
      // not an exception.
      auto [cec] = co_await c.next_layer().async_connect(to, kAsValue);
      if (cec) {
        co_return false;
      }
      auto [hec] = co_await c.async_handshake(asio::ssl::stream_base::client, kAsValue);
      co_return !hec;
    };
    auto [served, dialed] = co_await (serve(l, old) && dial(client, l.Acceptor().local_endpoint()));
    co_return served&& dialed;
  });
  if (!canServe) {
    GTEST_SKIP() << "the local OpenSSL cannot serve TLS 1.1, so the refusal cannot be shown";
  }

  const auto start = base::Clock::now();
  // Certificate checks are off, so a bad certificate cannot be what makes the handshake fail.
  auto got = dialTLSOnce(old, "127.0.0.1", "", true);
  EXPECT_TRUE(got.err.starts_with("tls: handshake: ")) << got.err;
  EXPECT_EQ(got.err.find("timeout"), std::string::npos) << got.err;
  // Well below the 5s limit that dialTLSOnce passes, so the refusal must come from the handshake
  // itself.
  EXPECT_LT(base::Clock::now() - start, 3s);
}

TEST(DialTLS, HandshakeTimeout) {
  // A server that accepts and never speaks: the client gives up after its time-out
  // and leaves nothing open.
  const auto client =
      run([](asio::any_io_executor ex) -> asio::awaitable<std::tuple<base::Error, base::Duration, bool>> {
        Listener l(ex);
        auto mute = [](Listener& l) -> asio::awaitable<bool> {
          auto s = co_await l.AcceptRaw();
          std::array<char, 512> buf;
          // Swallow the ClientHello, then wait for the client to hang up.
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAsValue);
            if (ec) {
              // Either error means that the client closed its socket; other errors count as not
              // closed.
              co_return ec == asio::error::eof || ec == asio::error::connection_reset;
            }
          }
        };
        auto dial = [](std::string addr) -> asio::awaitable<std::pair<base::Error, base::Duration>> {
          const auto start = base::Clock::now();
          auto c = co_await DialTLS(addr, "", true, 200ms);
          co_return std::pair{c ? base::Error{} : c.error(), base::Clock::now() - start};
        };
        // Waits for the server side too, which returns only when its read fails. That is how a
        // socket left open by the client is noticed.
        auto [d, closed] = co_await (dial(l.Addr()) && mute(l));
        co_return std::tuple{d.first, d.second, closed};
      });
  const auto& [err, elapsed, closed] = client;
  EXPECT_TRUE(base::IsTimeout(err));
  EXPECT_EQ(err.Text(), "tls: handshake: i/o timeout");
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 2s);
  EXPECT_TRUE(closed) << "the client left its socket open";
}

TEST(DialTLS, PeersThatAreNotTLS) {
  // A plain TCP server that hangs up at once.
  const auto hangup = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    Listener l(ex);
    auto serve = [](Listener& l) -> asio::awaitable<void> {
      auto s = co_await l.AcceptRaw();
      // Read the ClientHello first, so the close is a clean one rather than a reset.
      std::array<char, 4096> buf;
      co_await s.async_read_some(asio::buffer(buf), kAsValue);
      s.close();
    };
    auto dial = [](std::string addr) -> asio::awaitable<std::string> {
      auto c = co_await DialTLS(addr, "", true, 5s);
      co_return c ? std::string() : c.error().Text();
    };
    co_return co_await (dial(l.Addr()) && serve(l));
  });
  EXPECT_EQ(hangup, "tls: handshake: connection closed by peer");

  // A plain-text client talking to a TLS server fails quickly, not by time-out.
  const auto plain = run([](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    Listener l(ex);
    auto talk = [](Tcp::endpoint to) -> asio::awaitable<void> {
      Tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect(to, kAsValue);
      const std::string req = "GET / HTTP/1.0\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(req), kAsValue);
      std::array<char, 512> buf;
      // Keeps the connection open until the server answers or closes, so the failure comes from
      // the bytes sent and not from an early hang-up.
      co_await s.async_read_some(asio::buffer(buf), kAsValue);
    };
    auto accept = [](Listener& l) -> asio::awaitable<std::string> {
      // Here the server's own handshake error is returned, as the client under test speaks no TLS.
      auto s = co_await l.Accept(ServerContext(LoopbackCert()), 5s);
      co_return s ? std::string("accepted") : s.error().Text();
    };
    auto got = co_await (accept(l) && talk(l.Acceptor().local_endpoint()));
    co_return got;
  });
  EXPECT_TRUE(plain.starts_with("tls: handshake: ")) << plain;
  EXPECT_EQ(plain.find("timeout"), std::string::npos) << plain;
}

TEST(DialTLS, CancelledDialStopsAtOnce) {
  const auto elapsed = run([](asio::any_io_executor ex) -> asio::awaitable<base::Duration> {
    Listener l(ex);
    auto hold = [](Listener& l) -> asio::awaitable<void> {
      auto s = co_await l.AcceptRaw();
      // Holds the socket open without a word for longer than the 1s bound checked at the end, so
      // the server cannot be what ends the dial early.
      co_await Sleep(2s);
    };
    asio::co_spawn(ex, hold(l), asio::detached);
    const auto start = base::Clock::now();
    // The operator cancels the loser and waits for it to finish, so a dial that ignored
    // cancellation would show up in the elapsed time. Index 1 means the sleep won; a 0s limit that
    // expired at once would give index 0.
    auto raced = co_await (DialTLS(l.Addr(), "", true, 0s) || Sleep(50ms));
    EXPECT_EQ(raced.index(), 1u);
    co_return base::Clock::now() - start;
  });
  EXPECT_LT(elapsed, 1s);
}

}  // namespace
}  // namespace net
