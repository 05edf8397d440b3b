#include "net/accept.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/conn_fixture.h"
#include "support/run.h"

using namespace std::chrono_literals;
using testing_support::RunCoro;

namespace net {
namespace {

using namespace net::testing;

TEST(NewServerTLSContext, Inputs) {
  auto other = MakeCertificate({.names = {"localhost"}});
  ASSERT_TRUE(other.has_value());
  const auto& ck = LoopbackCert();
  struct Case {
    const char* name;
    std::string cert, key;
    std::string err;  // "" for success, else how the text begins
  };
  const Case cases[] = {
      {"matching pair", ck.certPEM, ck.keyPEM, ""},
      {"not a certificate", "garbage", ck.keyPEM, "tls: load certificate: "},
      {"not a key", ck.certPEM, "garbage", "tls: load private key: "},
      // OpenSSL compares the key with the certificate as it loads the key.
      {"key of another certificate", ck.certPEM, other->keyPEM, "tls: load private key: key values mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = NewServerTLSContext(tc.cert, tc.key);
    if (tc.err.empty()) {
      EXPECT_TRUE(ctx.has_value()) << ctx.error().Text();
      continue;
    }
    ASSERT_FALSE(ctx.has_value());
    EXPECT_TRUE(ctx.error().Text().starts_with(tc.err)) << ctx.error().Text();
  }
}

// A client that connects and never speaks: the server gives up at its time-out.
TEST(AcceptTLS, HandshakeTimeout) {
  asio::io_context ioc;
  const auto err = RunCoro(ioc, [](asio::any_io_executor ex) -> asio::awaitable<base::Error> {
    Listener l(ex);
    Tcp::socket silent(ex);
    co_await silent.async_connect(l.Acceptor().local_endpoint(), kAsValue);
    auto s = co_await l.Accept(ServerContext(LoopbackCert()), 200ms);
    co_return s ? base::Error{} : s.error();
  });
  EXPECT_TRUE(base::IsTimeout(err));
  EXPECT_EQ(err.Text(), "tls: handshake: i/o timeout");
}

}  // namespace
}  // namespace net
