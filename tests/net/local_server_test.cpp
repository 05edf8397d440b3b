/*
 * Drives a LocalServer over loopback TCP and compares what comes back byte for byte.
 * listenLoopback() binds one to a port the system picks, with echoHandler() behind it; dial()
 * connects a client, and exchange() sends a request and reads until the connection ends. answer()
 * builds the expected bytes. Client and server share one io_context, so the server makes progress
 * while RunCoro() drives the client's coroutine. Start() has to come before a test expects a
 * reply.
 */
#include "net/local_server.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/conn_fixture.h"
#include "net/dial.h"
#include "support/run.h"
#include "support/wait.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using net::testing::asBytes;
using testing_support::Eventually;
using testing_support::RunCoro;

// Answers with the method and path it was given, and the body when there is one.
http1::Response echoHandler(const LocalRequest& req) {
  // Path() leaves the query out: a target of /metrics?name[]=x comes back as /metrics, which the
  // HTTP/1.0 case relies on.
  auto body = fmt::format("{} {}", req.head.method, req.head.Path());
  if (!req.body.empty()) {
    body += " " + req.body;
  }
  // noStore and contentType show up as the Cache-Control and Content-Type lines that answer()
  // expects.
  return {.status = 200, .contentType = "text/plain", .body = std::move(body), .noStore = true};
}

// Port 0 asks the system for a free port, so parallel runs do not collide; a test must read the
// real one from Addr().
base::Result<std::shared_ptr<LocalServer>> listenLoopback(asio::io_context& ioc, LocalServerLimits limits = {}) {
  return LocalServer::Listen(ioc.get_executor(), "127.0.0.1", 0, echoHandler, limits);
}

// Sends request, reads until the server closes; what came back, and how
// the reading ended.
struct Exchange {
  std::string got;
  base::Error end;
};
// An empty request sends nothing and just listens, which shows how an idle connection ends. A read
// error is the loop's one exit, so end is set whenever this returns; an orderly close appears
// there as ErrEOF.
asio::awaitable<Exchange> exchange(net::Conn& c, std::string request) {
  Exchange out;
  if (!request.empty()) {
    auto err = co_await c.Write(asBytes(request));
    EXPECT_FALSE(err) << err.Text();
  }
  // Bounds the reading as a whole, not one read: a server that keeps the connection open ends the
  // loop with a time-out after 10 seconds instead of hanging the test.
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

// A failed dial marks the test as failed and gives null, so that the caller can tell.
asio::awaitable<std::unique_ptr<net::Conn>> dial(const std::string& addr) {
  auto c = co_await net::DialTCP(addr, 5s);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  co_return c ? std::move(*c) : nullptr;
}

// Field order and spelling are part of the expectation, because whole strings are compared.
// Content-Length is counted from body: "GET /ready" gives 10.
std::string answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, type, body.size(), body);
}

TEST(LocalServer, AnswersOneRequestPerConnection) {
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  // The padding alone is 9000 bytes, enough to pass the default limit on the head.
  const std::string tooLarge = "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n";
  // Refusals carry a charset in their Content-Type, unlike the answers of echoHandler(), so the
  // two cannot be mistaken for each other.
  const auto bad = [](int status, std::string_view reason, std::string_view body) {
    return answer(status, reason, "text/plain; charset=utf-8", body);
  };
  // Requests that reach the handler want 200; the others are refused before it. The control-byte
  // literal is split after \x01 because the "ad" that follows are hex digits and would otherwise
  // join the escape.
  const Case cases[] = {
      {"plain GET", "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n", answer(200, "OK", "text/plain", "GET /ready")},
      {"query dropped, HTTP/1.0", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n",
       answer(200, "OK", "text/plain", "GET /metrics")},
      {"bare line feeds", "GET /ready HTTP/1.1\nHost: x\n\n", answer(200, "OK", "text/plain", "GET /ready")},
      {"any method reaches the handler", "DELETE /ready HTTP/1.1\r\n\r\n",
       answer(200, "OK", "text/plain", "DELETE /ready")},
      {"head in pieces is read whole", "GET /re", ""},  // the rest is sent below
      {"no version", "GET /ready\r\n\r\n", bad(400, "Bad Request", "malformed request line\n")},
      {"two spaces", "GET  /ready HTTP/1.1\r\n\r\n", bad(400, "Bad Request", "malformed request line\n")},
      {"HTTP/2", "GET /ready HTTP/2.0\r\n\r\n", bad(400, "Bad Request", "unsupported HTTP version\n")},
      {"control byte in the target",
       "GET /re\x01"
       "ady HTTP/1.1\r\n\r\n",
       bad(400, "Bad Request", "malformed target\n")},
      {"method not a token", "G(T /ready HTTP/1.1\r\n\r\n", bad(400, "Bad Request", "malformed method\n")},
      {"head too large", tooLarge, bad(431, "Request Header Fields Too Large", "request too large\n")},
      {"a body is refused where none is taken", "POST /x HTTP/1.1\r\nContent-Length: 1\r\n\r\na",
       bad(413, "Request Entity Too Large", "request body too large\n")},
      {"a chunked body is refused", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       bad(411, "Length Required", "send the body with a Content-Length\n")},
      {"a malformed length", "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       bad(400, "Bad Request", "malformed Content-Length\n")},
  };
  // One server takes the cases in turn, so a refusal that left it unable to accept would fail the
  // next case.
  asio::io_context ioc;
  auto server = listenLoopback(ioc);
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
      // An empty want marks the split case; its real expectation is filled in after the exchange.
      if (tc.want.empty()) {
        // Piece by piece: the server must wait for the empty line.
        co_await c->Write(asBytes(tc.request));
        // The pieces join to "GET /ready HTTP/1.1\r\n\r\n". This one stops between \r and \n, so a
        // line end may be spread over two reads of the server.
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

// A body comes whole, also when it arrives after the head and in pieces.
TEST(LocalServer, ReadsBodiesUpToTheLimit) {
  asio::io_context ioc;
  // With a limit of 10 the first body fits exactly: 4 bytes come with the head, then 3 and 3.
  auto server = listenLoopback(ioc, {.maxBodyBytes = 10});
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  (*server)->Start();
  const auto addr = (*server)->Addr();
  RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
    auto c = co_await dial(addr);
    co_await c->Write(asBytes("POST /replay HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123"));
    co_await c->Write(asBytes("456"));
    auto got = co_await exchange(*c, "789");
    EXPECT_EQ(got.got, answer(200, "OK", "text/plain", "POST /replay 0123456789"));

    auto over = co_await dial(addr);
    // One byte over the limit, on a new connection because the server closed the first after its
    // answer.
    got = co_await exchange(*over, "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890");
    EXPECT_EQ(got.got,
              answer(413, "Request Entity Too Large", "text/plain; charset=utf-8", "request body too large\n"));
    co_return true;
  });
  (*server)->Close();
}

// Connections that send nothing are dropped after the head's time-out, and
// while they hold every slot a new connection takes the place of the one
// that has waited longest: a probe always gets its answer.
TEST(LocalServer, IdleConnectionsCannotHoldTheSlots) {
  asio::io_context ioc;
  // The three held connections reach the limit by themselves, so the first probe finds no free
  // slot.
  auto server = listenLoopback(ioc, {.headTimeout = 1s, .maxConnections = 3});
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  (*server)->Start();
  const auto addr = (*server)->Addr();
  RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 3; ++i) {
      // Dialled one after another, so the index follows age: held[0] has waited longest.
      held.push_back(co_await dial(addr));
    }
    co_await held[2]->Write(asBytes("GET /ready HTTP/1.1\r\n"));  // a head begun counts as idle too
    // Two probes in a row: each replaces the oldest idle one.
    for (int i = 0; i < 2; ++i) {
      auto probe = co_await dial(addr);
      auto served = co_await exchange(*probe, "GET /ready HTTP/1.1\r\n\r\n");
      EXPECT_EQ(served.got, answer(200, "OK", "text/plain", "GET /ready"));
      // The one it replaced learns it at once, without an answer.
      auto dropped = co_await exchange(*held[static_cast<std::size_t>(i)], "");
      EXPECT_EQ(dropped.got, "");
      // An end of stream and a reset both pass; what must not happen is exchange() running into
      // its own 10-second deadline.
      EXPECT_FALSE(base::IsTimeout(dropped.end)) << dropped.end.Text();
    }
    // The last one sent half a head and nothing since: the time-out ends it.
    auto timedOut = co_await exchange(*held[2], "");
    EXPECT_EQ(timedOut.got, "");
    // Stricter than the check in the loop: a head that timed out must end in an orderly close.
    EXPECT_TRUE(base::Is(timedOut.end, base::ErrEOF)) << timedOut.end.Text();
    // Polled, since the client may see its connection end before the server has taken it off the
    // count.
    EXPECT_TRUE(co_await Eventually([&] { return (*server)->OpenConnections() == 0; }))
        << (*server)->OpenConnections() << " connections left open";
    co_return true;
  });
  (*server)->Close();
}

TEST(LocalServer, ListenFailsOnATakenAddressAndCloseEndsConnections) {
  asio::io_context ioc;
  auto first = listenLoopback(ioc);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const auto addr = (*first)->Addr();
  // The digits after the last colon of the address are the port the system picked.
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // The first server holds the port from Listen() on, even before Start(), so this must fail at
  // once and name the address.
  auto second = LocalServer::Listen(ioc.get_executor(), "127.0.0.1", port, echoHandler);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), fmt::format("listen on {}: Address already in use", addr));

  (*first)->Start();
  RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<bool> {
    auto c = co_await dial(addr);
    // A dial can complete in the system's backlog before the server has accepted it. Without this
    // wait, Close() might run with no open connection to end.
    co_await Eventually([&] { return (*first)->OpenConnections() > 0; });
    if ((*first)->OpenConnections() != 1u) {
      ADD_FAILURE() << "the server did not take the connection in";
      co_return false;
    }
    (*first)->Close();
    auto ended = co_await exchange(*c, "");
    EXPECT_EQ(ended.got, "");
    EXPECT_FALSE(base::IsTimeout(ended.end)) << "the connection outlived the server";
    // A fresh dial checks the listening socket as well, not just the connection that was open.
    auto refused = co_await net::DialTCP(addr, 5s);
    EXPECT_FALSE(refused.has_value()) << "still accepting after Close";
    co_return true;
  });
}

}  // namespace
}  // namespace net
