/*
 * Runs an HTTPServer on a loopback port and sends it raw bytes over TCP, so parsing, limits and
 * closing are tested as a client sees them. Server and client coroutines share one io_context,
 * which RunCoro drives. A test dials, passes the connection to exchange, which sends a request and
 * reads to the end, and compares the result with the exact bytes from answer or with an empty
 * string where no reply is due.
 */
#include "monitor/http_server.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/conn_fixture.h"
#include "support/run.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using net::testing::asBytes;
using testing_support::RunCoro;

// Port 0 lets the system pick a free port, so each test asks the server's Addr() for the real one.
const config::ListenAddr kAnyLoopbackPort{"127.0.0.1", 0};

// Answers with the method and path it was given.
HTTPResponse echoHandler(std::string_view method, std::string_view path) {
  return {200, "text/plain", fmt::format("{} {}", method, path)};
}

// Sends request, reads until the server closes; what came back, and how
// the reading ended.
struct Exchange {
  std::string got;
  base::Error end;
};
// An empty request sends nothing and only waits for what the server does. The loop ends only
// through a read error; a normal close counts as one, reported as ErrEOF, and the caller judges
// it.
asio::awaitable<Exchange> exchange(net::Conn& c, std::string request) {
  Exchange out;
  if (!request.empty()) {
    auto err = co_await c.Write(asBytes(request));
    // EXPECT rather than ASSERT, since the fatal macros use a plain return, which a coroutine may
    // not contain.
    EXPECT_FALSE(err) << err.Text();
  }
  // One deadline covers the whole reading, so a server that keeps the connection open gives a
  // time-out in end instead of a hanging test.
  base::Ignore(c.SetReadDeadline(base::Clock::now() + 10s));
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await c.ReadSome(buf);
    if (!n) {
      out.end = n.error();
      co_return out;
    }
    out.got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<std::unique_ptr<net::Conn>> dial(const std::string& addr) {
  auto c = co_await net::DialTCP(addr, 5s);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  co_return c ? std::move(*c) : nullptr;
}

// Header order and spelling matter, because whole replies are compared. Content-Length is the
// body's size in bytes, 10 for "GET /ready".
std::string answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, type, body.size(), body);
}

TEST(HTTPServer, AnswersOneRequestPerConnection) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  const std::string tooLarge = "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n";
  // An empty want marks the one case sent in pieces; its expected reply is chosen after the
  // exchange. The control byte case is split into two literals because the hex escape would
  // otherwise take in the "ad" that follows.
  const Case cases[] = {
      {"plain GET", "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n", answer(200, "OK", "text/plain", "GET /ready")},
      {"query dropped, HTTP/1.0", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n",
       answer(200, "OK", "text/plain", "GET /metrics")},
      {"bare line feeds", "GET /ready HTTP/1.1\nHost: x\n\n", answer(200, "OK", "text/plain", "GET /ready")},
      {"any method reaches the handler", "DELETE /ready HTTP/1.1\r\n\r\n",
       answer(200, "OK", "text/plain", "DELETE /ready")},
      {"head in pieces is read whole", "GET /re", ""},  // the rest is sent below
      {"no version", "GET /ready\r\n\r\n",
       answer(400, "Bad Request", "text/plain; charset=utf-8", "malformed request line\n")},
      {"two spaces", "GET  /ready HTTP/1.1\r\n\r\n",
       answer(400, "Bad Request", "text/plain; charset=utf-8", "malformed request line\n")},
      {"HTTP/2", "GET /ready HTTP/2.0\r\n\r\n",
       answer(400, "Bad Request", "text/plain; charset=utf-8", "unsupported HTTP version\n")},
      {"control byte in the target", "GET /re\x01" "ady HTTP/1.1\r\n\r\n",
       answer(400, "Bad Request", "text/plain; charset=utf-8", "malformed target\n")},
      {"method not a token", "G(T /ready HTTP/1.1\r\n\r\n",
       answer(400, "Bad Request", "text/plain; charset=utf-8", "malformed method\n")},
      {"head too large", tooLarge,
       answer(431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "request too large\n")},
  };
  asio::io_context ioc;
  auto server = HTTPServer::Listen(ioc.get_executor(), kAnyLoopbackPort, echoHandler);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  (*server)->Start();
  const auto addr = (*server)->Addr();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<Exchange> {
      auto c = co_await dial(addr);
      if (!c) {
        co_return Exchange{};
      }
      if (tc.want.empty()) {
        // Piece by piece: the server must wait for the empty line.
        co_await c->Write(asBytes(tc.request));
        // The pieces join to "GET /ready HTTP/1.1" and an empty line, with the first CR LF pair
        // itself split between this write and the next.
        co_await c->Write(asBytes("ady HTTP/1.1\r"));
        auto rest = co_await exchange(*c, "\n\r\n");
        co_return rest;
      }
      auto out = co_await exchange(*c, tc.request);
      co_return out;
    });
    const auto want = tc.want.empty() ? answer(200, "OK", "text/plain", "GET /ready") : tc.want;
    EXPECT_EQ(got.got, want);
    // A clean end, not a reset, even when the request was not read whole.
    EXPECT_TRUE(base::Is(got.end, base::ErrEOF)) << got.end.Text();
  }
  (*server)->Close();
}

// Idle clients are dropped after the exchange time-out; beyond the limit new
// connections are reset at once, and a slot freed is taken again.
TEST(HTTPServer, BoundsConnectionsInTimeAndNumber) {
  asio::io_context ioc;
  HTTPLimits limits;
  limits.maxConnections = 2;
  // Has to outlast the dials and the turned-away read below, or a slot would be free too early.
  limits.exchangeTimeout = 300ms;
  auto server = HTTPServer::Listen(ioc.get_executor(), kAnyLoopbackPort, echoHandler, limits);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  (*server)->Start();
  const auto addr = (*server)->Addr();
  RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
    auto idle = co_await dial(addr);
    auto halfSent = co_await dial(addr);
    // Without the empty line the head stays incomplete, so this connection holds its slot just as
    // the silent one does.
    co_await halfSent->Write(asBytes("GET /ready HTTP/1.1\r\n"));
    // Both slots taken: the next one is turned away without an answer.
    auto extra = co_await dial(addr);
    auto turnedAway = co_await exchange(*extra, "");
    EXPECT_EQ(turnedAway.got, "");
    EXPECT_TRUE(base::Is(turnedAway.end, base::ErrEOF) || turnedAway.end.Text().find("reset") != std::string::npos)
        << turnedAway.end.Text();
    // The time-out ends both without an answer either.
    for (auto* c : {idle.get(), halfSent.get()}) {
      // Asking for ErrEOF tells the server's 300 ms limit from exchange's own 10 s deadline, which
      // would end in a time-out error.
      auto dropped = co_await exchange(*c, "");
      EXPECT_EQ(dropped.got, "");
      EXPECT_TRUE(base::Is(dropped.end, base::ErrEOF)) << dropped.end.Text();
    }
    // Room again.
    auto late = co_await dial(addr);
    auto served = co_await exchange(*late, "GET /ready HTTP/1.1\r\n\r\n");
    EXPECT_EQ(served.got, answer(200, "OK", "text/plain", "GET /ready"));
    co_return true;
  });
  (*server)->Close();
}

TEST(HTTPServer, ListenFailsOnATakenAddressAndCloseEndsConnections) {
  asio::io_context ioc;
  auto first = HTTPServer::Listen(ioc.get_executor(), kAnyLoopbackPort, echoHandler);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const auto addr = (*first)->Addr();
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // The address is already taken by first's Listen alone; its Start comes only later.
  auto second = HTTPServer::Listen(ioc.get_executor(), {"127.0.0.1", port}, echoHandler);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), fmt::format("listen on {}: Address already in use", addr));

  (*first)->Start();
  RunCoro(ioc, [&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto c = co_await dial(addr);
    const auto until = base::Clock::now() + 5s;
    // A dial can succeed once the kernel has queued the connection, before the server accepts it.
    // Close is meant to meet a connection the server already holds, so this polls every 2 ms for
    // up to 5 s, and each wait lets the server run.
    while ((*first)->OpenConnections() == 0 && base::Clock::now() < until) {
      asio::steady_timer t(ex, 2ms);
      co_await t.async_wait(net::testing::kAsValue);
    }
    if ((*first)->OpenConnections() != 1u) {
      ADD_FAILURE() << "the server did not take the connection in";
      co_return false;
    }
    (*first)->Close();
    auto ended = co_await exchange(*c, "");
    EXPECT_EQ(ended.got, "");
    // A clean end and a reset both pass; a time-out means the connection was still open after 10
    // s.
    EXPECT_FALSE(base::IsTimeout(ended.end)) << "the connection outlived the server";
    auto refused = co_await net::DialTCP(addr, 5s);
    EXPECT_FALSE(refused.has_value()) << "still accepting after Close";
    co_return true;
  });
}

}  // namespace
}  // namespace monitor
