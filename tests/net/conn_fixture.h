// Loopback listeners, connected pairs and temporary files for the
// connection and dialing tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <gtest/gtest.h>

#include "base/as_value.h"
#include "net/accept.h"
#include "net/conn.h"
#include "net/conn_cert.h"
#include "net/dial.h"
#include "support/env.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace net::testing {

// A TLS peer built on Asio's own stream, independent of the Conn under test.
using TLSStream = asio::ssl::stream<Tcp::socket>;

using namespace asio::experimental::awaitable_operators;
using base::kAsValue;

inline std::span<const std::byte> asBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A listener on a loopback port chosen by the system.
class Listener {
 public:
  explicit Listener(const asio::any_io_executor& ex, const std::string& host = "127.0.0.1")
      : acceptor_(ex, Tcp::endpoint(asio::ip::make_address(host), 0)) {}

  std::string Addr() const { return EndpointText(acceptor_.local_endpoint()); }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  Tcp::acceptor& Acceptor() { return acceptor_; }

  asio::awaitable<Tcp::socket> AcceptRaw() {
    auto [ec, s] = co_await acceptor_.async_accept(kAsValue);
    EXPECT_FALSE(ec) << ec.message();
    co_return std::move(s);
  }

  // One connection: plain when ctx is null, else after the TLS handshake.
  asio::awaitable<base::Result<std::unique_ptr<Conn>>> Accept(std::shared_ptr<asio::ssl::context> ctx = nullptr,
                                                              base::Duration timeout = std::chrono::seconds(10)) {
    auto s = co_await AcceptRaw();
    if (!ctx) {
      co_return Conn::FromTCP(std::move(s));
    }
    co_return co_await AcceptTLS(std::move(s), ctx, timeout);
  }

 private:
  Tcp::acceptor acceptor_;
};

inline std::shared_ptr<asio::ssl::context> ServerContext(const CertificateAndKey& ck) {
  auto ctx = NewServerTLSContext(ck.certPEM, ck.keyPEM);
  EXPECT_TRUE(ctx.has_value()) << ctx.error().Text();
  return ctx.value_or(nullptr);
}

inline const CertificateAndKey& LoopbackCert() {
  static const CertificateAndKey ck = [] {
    auto c = MakeCertificate({.names = {"localhost", "127.0.0.1", "::1"}});
    EXPECT_TRUE(c.has_value());
    return c.value_or(CertificateAndKey{});
  }();
  return ck;
}

using ConnPair = std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>;

// A connected (client, server) pair over loopback, TLS or plain TCP.
inline asio::awaitable<ConnPair> ConnectedPair(bool tls) {
  auto ex = co_await asio::this_coro::executor;
  Listener l(ex);
  if (!tls) {
    auto [c, s] = co_await (DialTCP(l.Addr(), std::chrono::seconds(5)) && l.Accept());
    EXPECT_TRUE(c.has_value() && s.has_value());
    co_return ConnPair{c ? std::move(*c) : nullptr, s ? std::move(*s) : nullptr};
  }
  auto [c, s] =
      co_await (DialTLS(l.Addr(), "", true, std::chrono::seconds(5)) && l.Accept(ServerContext(LoopbackCert())));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  co_return ConnPair{c ? std::move(*c) : nullptr, s ? std::move(*s) : nullptr};
}

using testing_support::TempDir;

using testing_support::ScopedEnv;

}  // namespace net::testing
