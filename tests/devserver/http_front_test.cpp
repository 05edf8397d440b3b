#include "devserver/http_front.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/conn_fixture.h"
#include "support/run.h"

using testing_support::RunCoro;

namespace devserver {
namespace {

using namespace net::testing;

TEST(ParseRequestHead, Cases) {
  struct Case {
    std::string head;
    base::Error err;  // empty: parsed
    std::string method{}, target{};
  };
  const Case cases[] = {
      {"GET /api/me?x=1 HTTP/1.1\r\nHost: a\r\n\r\nbody", {}, "GET", "/api/me?x=1"},
      {"GET / HTTP/1.0\nHost: a\n\n", {}, "GET", "/"},
      {"GET /a b HTTP/1.1\r\n\r\n", ErrBadRequestLine},
      {"GET / HTTP/2\r\n\r\n", ErrBadRequestLine},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", ErrBadHeader},
      {"GET / HTTP/1.1\r\n: no name\r\n\r\n", ErrBadHeader},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    auto got = ParseRequestHead(tc.head);
    ASSERT_EQ(got.has_value(), !tc.err);
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), tc.err)) << got.error().Text();
      continue;
    }
    EXPECT_EQ(got->method, tc.method);
    EXPECT_EQ(got->target, tc.target);
  }
}

TEST(ParseRequestHead, Headers) {
  auto got = ParseRequestHead(
      "GET / HTTP/1.1\r\nAUTHORIZATION:  Bearer one \t\r\nauthorization: Bearer two\r\n\r\nHost: body\r\n");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Header("Authorization"), "Bearer one");  // the first one, blanks trimmed
  EXPECT_EQ(got->Header("host"), std::nullopt);           // what follows the head is no header
}

// Writes `sent` into one end of a connection, then reads a head on the other.
base::Result<std::string> readHead(const std::string& sent, std::size_t limit) {
  asio::io_context ioc;
  return RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<base::Result<std::string>> {
    auto [client, server] = co_await ConnectedPair(false);
    co_await client->Write(asBytes(sent));
    base::Ignore(client->CloseWrite());
    co_return co_await ReadRequestHead(*server, limit);
  });
}

TEST(ReadRequestHead, LimitCountsTheWholeHead) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  auto fits = readHead(head + "and a body", head.size());
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(*fits, head + "and a body");  // what followed the head comes along

  auto over = readHead(head, head.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrHeadTooLarge));

  // The blank line never comes: too large once the limit is reached, not
  // only once the peer gives up.
  auto endless = readHead(std::string(100, 'a'), 100);
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(base::Is(endless.error(), ErrHeadTooLarge));

  auto cut = readHead("GET / HTTP/1.1\r\n", 100);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), base::ErrEOF)) << cut.error().Text();
}

TEST(HostOfRequest, Cases) {
  struct Case {
    std::string head;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: demo.localhost\r\n", "demo.localhost"},
      {"GET / HTTP/1.1\r\nhOsT:   Demo.LocalHost:8080  \r\n", "demo.localhost"},
      {"GET / HTTP/1.1\r\nHost: demo.localhost.\r\n", "demo.localhost"},
      {"GET / HTTP/1.1\nHost: bare-lf.test\n", "bare-lf.test"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost:\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a.test\r\nHost: a.test\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a.test:80x\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX: y\r\n folded\r\nHost: a.test\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a b.test\r\n", std::nullopt},
      // The request line is never a header, whatever it looks like.
      {"Host: fake.test\r\nHost: real.test\r\n", "real.test"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    EXPECT_EQ(HostOfRequest(tc.head), tc.want);
  }
}

TEST(ValidHostName, Cases) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string label63 = std::string(63, 'a');
  const std::string label64 = std::string(64, 'a');
  const Case cases[] = {
      {"demo", true},          {"demo.localhost", true}, {"a-b.c-d.test", true},     {"x1.y2", true},
      {"", false},             {".demo", false},         {"demo..test", false},      {"demo.", false},
      {"-demo.test", false},   {"demo-.test", false},    {"dem_o.test", false},      {"dëmo.test", false},
      {label63 + ".test", true},                         {label64 + ".test", false},
      {std::string(250, 'a'), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ValidHostName(tc.name), tc.ok);
  }
}

}  // namespace
}  // namespace devserver
