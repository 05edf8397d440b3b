/*
 * Checks how HTTP/1 heads are found, parsed and read from a connection, and how responses are
 * rendered. The parsers and HeadEnd get their text directly, while the limit tests use readHead to
 * send bytes through a connected pair and collect what ReadHead makes of them. Error cases compare
 * the kind of error or its text, because an oversized head and a connection that ends early must
 * stay distinguishable.
 */
#include "net/http1.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/conn_fixture.h"
#include "support/run.h"

namespace net::http1 {
namespace {

using net::testing::asBytes;
using net::testing::ConnectedPair;
using testing_support::RunCoro;

TEST(ParseRequestHead, Cases) {
  struct Case {
    std::string head;
    std::string err;  // empty: parsed; else the error's text (all wrap ErrBadRequestLine or are ErrBadHeader)
    std::string method{}, target{};
  };
  // A request line needs exactly one space between its three parts, so both an extra word and a
  // doubled space are rejected. Lines may end in CRLF or a bare LF. The literal with \x01 is split
  // because the "ad" after it would otherwise be read as more hex digits.
  const Case cases[] = {
      {"GET /api/me?x=1 HTTP/1.1\r\nHost: a\r\n\r\nbody", "", "GET", "/api/me?x=1"},
      {"GET / HTTP/1.0\nHost: a\n\n", "", "GET", "/"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "", "OPTIONS", "*"},
      {"GET /a b HTTP/1.1\r\n\r\n", "malformed request line"},
      {"GET  /ready HTTP/1.1\r\n\r\n", "malformed request line"},
      {"GET /ready\r\n\r\n", "malformed request line"},
      {"GET / HTTP/2\r\n\r\n", "unsupported HTTP version"},
      {"GET / http/1.1\r\n\r\n", "unsupported HTTP version"},
      {"G(T / HTTP/1.1\r\n\r\n", "malformed method"},
      {"GET /re\x01"
       "ady HTTP/1.1\r\n\r\n",
       "malformed target"},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "malformed header line"},
      {"GET / HTTP/1.1\r\n: no name\r\n\r\n", "malformed header line"},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", "malformed header line"},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", "malformed header line"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    auto got = ParseRequestHead(tc.head);
    ASSERT_EQ(got.has_value(), tc.err.empty());
    if (!got) {
      EXPECT_EQ(got.error().Text(), tc.err);
      EXPECT_TRUE(base::Is(got.error(), ErrBadRequestLine) || base::Is(got.error(), ErrBadHeader));
      // A failed parse holds no request, so the field checks below must be skipped.
      continue;
    }
    EXPECT_EQ(got->method, tc.method);
    EXPECT_EQ(got->target, tc.target);
  }
}

TEST(ParseRequestHead, HeadersInOrder) {
  auto got = ParseRequestHead(
      "GET /p?q HTTP/1.1\r\nAUTHORIZATION:  Bearer one \t\r\nauthorization: Bearer two\r\nX-Empty:\r\n\r\n"
      "Host: body\r\n");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Order, duplicates and the spelling of names are all kept; only the blanks around values go.
  // Lookup by name ignores case instead.
  const Headers want = {{"AUTHORIZATION", "Bearer one"}, {"authorization", "Bearer two"}, {"X-Empty", ""}};
  EXPECT_EQ(got->headers, want);
  EXPECT_EQ(got->Header("Authorization"), "Bearer one");  // the first one, blanks trimmed
  EXPECT_EQ(got->Header("host"), std::nullopt);           // what follows the head is no header
  // The query is cut off at the question mark: "/p?q" gives "/p".
  EXPECT_EQ(got->Path(), "/p");
}

TEST(ParseResponseHead, Cases) {
  struct Case {
    std::string head;
    bool ok;
    int status = 0;
    std::string reason{};
  };
  // The status must have exactly three digits, so 20 and 2000 both fail. The reason may be
  // missing, with or without the space before it, and blanks inside it are preserved.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, "OK"},
      {"HTTP/1.0 404 Not  Found\n\n", true, 404, "Not  Found"},
      {"HTTP/1.1 204\r\n\r\n", true, 204, ""},
      {"HTTP/1.1 204 \r\n\r\n", true, 204, ""},
      {"HTTP/1.1 20 OK\r\n\r\n", false},
      {"HTTP/1.1 2000 OK\r\n\r\n", false},
      {"HTTP/2 200 OK\r\n\r\n", false},
      {"HTTP/1.1  200 OK\r\n\r\n", false},
      {"SSH-2.0-OpenSSH_9.2\r\n", false},
      {"HTTP/1.1 200 OK\r\nbad header\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    auto got = ParseResponseHead(tc.head);
    ASSERT_EQ(got.has_value(), tc.ok) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(got->status, tc.status);
      EXPECT_EQ(got->reason, tc.reason);
    }
  }
}

TEST(HeadEnd, FirstEmptyLineOfEitherKind) {
  // The result is the offset just past the empty line: 14 bytes of request line plus 4 for two
  // CRLFs make 18, or plus 2 for two LFs make 16.
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\r\n\r\nrest"), 18u);
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\n\nrest"), 16u);
  // The earliest empty line wins whatever its kind, here after 3 bytes, although a CRLF pair
  // follows.
  EXPECT_EQ(HeadEnd("A\n\nB\r\n\r\n"), 3u);
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"), std::string_view::npos);
}

// Writes `sent` into one end of a connection, then reads a head on the other.
base::Result<std::string> readHead(const std::string& sent, std::size_t limit) {
  asio::io_context ioc;
  return RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<base::Result<std::string>> {
    auto [client, server] = co_await ConnectedPair(false);
    // The write finishes before anything reads, so the text has to fit into the connection's
    // buffers; keep it short.
    co_await client->Write(asBytes(sent));
    // Ends the stream, so a head without its empty line leads to an error and not to a read that
    // waits for more.
    base::Ignore(client->CloseWrite());
    co_return co_await ReadHead(*server, limit);
  });
}

TEST(ReadHead, LimitCountsTheWholeHead) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  // The head is 32 bytes long, and a limit of exactly 32 passes even though a body follows, so
  // only the head counts. The next case shows that 31 is too small.
  auto fits = readHead(head + "and a body", head.size());
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(*fits, head + "and a body");  // what followed the head comes along

  auto over = readHead(head, head.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), ErrHeadTooLarge));

  auto bareLF = readHead("GET / HTTP/1.1\nHost: a\n\n", 100);
  ASSERT_TRUE(bareLF.has_value()) << bareLF.error().Text();

  // The empty line never comes: too large once the limit is reached, not
  // only once the peer gives up.
  auto endless = readHead(std::string(100, 'a'), 100);
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(base::Is(endless.error(), ErrHeadTooLarge));

  // Only 16 of the 100 allowed bytes arrive before the stream ends, so the error is end of file
  // and not a head that is too large.
  auto cut = readHead("GET / HTTP/1.1\r\n", 100);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), base::ErrEOF)) << cut.error().Text();
}

TEST(RenderResponse, BodylessStatusesCarryNoBody) {
  // Content-Length is taken from the body, 2 bytes here. Extra headers come after the built-in
  // ones, with Connection: close last.
  EXPECT_EQ(
      RenderResponse(
          {.status = 202, .contentType = "application/json", .body = "{}", .noStore = true, .headers = {{"X-A", "1"}}}),
      "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Cache-Control: no-store\r\nX-A: 1\r\nConnection: close\r\n\r\n{}");
  // A 204 response must not have content, so the length header is left out together with the body.
  EXPECT_EQ(RenderResponse({.status = 204, .body = "dropped"}), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace net::http1
