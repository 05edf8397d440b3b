/*
 * Tests the devserver's HTTP API from the inside out. HandleApiRequest is first called directly
 * with a backend that knows two fixed tokens, then BackendFromOptions is checked as the source of
 * such a backend, and at the end an ApiServer answers raw requests over a real TLS connection. The
 * backend's identify callback joins the layers: it turns a token into an identity, and what it
 * returns decides between success, a revoked client and a refusal.
 */
#include "devserver/api.h"

#include <chrono>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/accept.h"
#include "net/conn_cert.h"
#include "net/dial.h"
#include "support/run.h"

namespace devserver {
namespace {

using testing_support::RunCoro;
using namespace std::chrono_literals;

// Knows "good", a client with one tunnel, and "old", a revoked one; any other token gives nullopt,
// which the API answers with 401. The revoked identity leaves its name, time and tunnels unset,
// and the expected JSON then leaves those keys out.
ApiBackend testBackend() {
  ApiBackend b;
  b.identify = [](std::string_view token) -> std::optional<ApiIdentity> {
    if (token == "good") {
      ApiIdentity id;
      id.clientID = "c-1";
      id.clientName = "laptop";
      id.lastSeenAt = 1700000000;
      id.tunnels = {{7, "tcp", "127.0.0.1:40000", "127.0.0.1:22", 1700000100}};
      return id;
    }
    if (token == "old") {
      ApiIdentity id;
      id.clientID = "c-2";
      id.revoked = true;
      return id;
    }
    return std::nullopt;
  };
  return b;
}

TEST(HandleApiRequest, Cases) {
  struct Case {
    const char* name;
    std::string method, target, auth, host;
    int status;
    std::string body;  // exact, unless it starts with "prefix:"
  };
  // A revoked token may still ask who it is and gets 200 with a flag, but is refused a dashboard
  // link with 403. The scheme is matched in any case, blanks around the token are dropped and a
  // query does not change the path. Errors of the link endpoint are plain text, those of the
  // others JSON. A Host that cannot stand in a URL is replaced by localhost.
  const Case cases[] = {
      {"identity", "GET", "/api/me", "Bearer good", "h", 200,
       R"({"ok":true,"client_id":"c-1","client_name":"laptop","last_seen_at":1700000000,)"
       R"("tunnels":[{"id":7,"kind":"tcp","public_addr":"127.0.0.1:40000","local_addr":"127.0.0.1:22","started_at":1700000100}]})"
       "\n"},
      {"revoked still identifies", "GET", "/api/me?x=1", "bearer   old ", "h", 200,
       "{\"ok\":true,\"client_id\":\"c-2\",\"revoked\":true}\n"},
      {"no header", "GET", "/api/me", "", "h", 401, "{\"ok\":false,\"error\":\"missing bearer token\"}\n"},
      {"other scheme", "GET", "/api/me", "Basic Z29vZA==", "h", 401,
       "{\"ok\":false,\"error\":\"missing bearer token\"}\n"},
      {"unknown token", "GET", "/api/me", "Bearer nope", "h", 401, "{\"ok\":false,\"error\":\"invalid token\"}\n"},
      {"wrong method", "POST", "/api/me", "Bearer good", "h", 405, "{\"ok\":false,\"error\":\"method not allowed\"}\n"},
      {"unknown path", "GET", "/api/mee", "Bearer good", "h", 404, "{\"ok\":false,\"error\":\"not found\"}\n"},
      {"link", "GET", "/api/dashboard-link", "Bearer good", "h.example:8443", 200,
       "prefix:{\"ok\":true,\"url\":\"https://h.example:8443/dashboard/"},
      {"link with a strange host", "GET", "/api/dashboard-link", "Bearer good", "a b/c", 200,
       "prefix:{\"ok\":true,\"url\":\"https://localhost/dashboard/"},
      {"link, revoked", "GET", "/api/dashboard-link", "Bearer old", "h", 403, "token revoked\n"},
      {"link, unknown", "GET", "/api/dashboard-link", "Bearer nope", "h", 401, "invalid token\n"},
      {"link, no token", "GET", "/api/dashboard-link", "Bearer ", "h", 401, "missing bearer token\n"},
  };
  const ApiBackend backend = testBackend();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = HandleApiRequest(tc.method, tc.target, tc.auth, tc.host, backend);
    EXPECT_EQ(r.status, tc.status);
    // A link ends in a part that differs from call to call, so only its beginning can be compared.
    // The marker "prefix:" is 7 characters long and is cut off first.
    if (tc.body.starts_with("prefix:")) {
      EXPECT_TRUE(r.body.starts_with(tc.body.substr(7))) << r.body;
    } else {
      EXPECT_EQ(r.body, tc.body);
    }
  }
}

TEST(HandleApiRequest, DashboardLinksDiffer) {
  const ApiBackend backend = testBackend();
  auto a = HandleApiRequest("GET", "/api/dashboard-link", "Bearer good", "h", backend);
  auto b = HandleApiRequest("GET", "/api/dashboard-link", "Bearer good", "h", backend);
  auto urlA = nlohmann::json::parse(a.body)["url"].get<std::string>();
  auto urlB = nlohmann::json::parse(b.body)["url"].get<std::string>();
  // Exactly 32 characters follow the fixed part of the link, and two requests from the same client
  // must not get the same ones.
  EXPECT_EQ(urlA.size(), std::string("https://h/dashboard/").size() + 32);
  EXPECT_NE(urlA, urlB);
}

TEST(BackendFromOptions, TokensRevocationAndLiveTunnels) {
  auto opts = ParseArgs({"--token", "good", "--revoked-token", "old", "--api-addr", "127.0.0.1:0"});
  ASSERT_TRUE(opts.has_value()) << opts.error().Text();
  EXPECT_EQ(opts->apiAddr, "127.0.0.1:0");

  auto plain = BackendFromOptions(*opts);
  EXPECT_FALSE(plain.identify("nope").has_value());
  // A mere beginning of a valid token must not match.
  EXPECT_FALSE(plain.identify("goo").has_value());
  auto good = plain.identify("good");
  ASSERT_TRUE(good.has_value());
  EXPECT_FALSE(good->revoked);
  EXPECT_TRUE(good->clientID.starts_with("client-"));
  // The client ID made up for a token must not contain the token, since the API sends the ID out
  // in its answers.
  EXPECT_EQ(good->clientID.find("good"), std::string::npos);
  EXPECT_TRUE(good->tunnels.empty());
  auto old = plain.identify("old");
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->revoked);

  // The optional callback supplies what is known of a connected client. Its client ID takes the
  // place of the made-up one, and its tunnels appear in the identity.
  auto withLive = BackendFromOptions(*opts, [](std::string_view token) {
    ApiLive l;
    if (token == "good") {
      l.clientID = "laptop";
      l.tunnels = {{1, "tcp", "127.0.0.1:40000", "127.0.0.1:22", 5}};
    }
    return l;
  });
  auto live = withLive.identify("good");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->clientID, "laptop");
  ASSERT_EQ(live->tunnels.size(), 1u);
  EXPECT_EQ(live->tunnels[0].publicAddr, "127.0.0.1:40000");
}

// Sends raw bytes over TLS to a running ApiServer and returns all it answers.
std::string exchange(const std::string& request, Tuning tune = {}) {
  // Server and client share this one io_context, so the server makes progress while RunCoro drives
  // the client. The server and its context are declared outside the coroutine and outlive it.
  asio::io_context ioc;
  auto cert = net::MakeCertificate({.names = {"127.0.0.1"}});
  EXPECT_TRUE(cert.has_value());
  auto tls = net::NewServerTLSContext(cert->certPEM, cert->keyPEM);
  EXPECT_TRUE(tls.has_value());
  // Port 0 lets the system pick a free port; the client learns the real one from Addr().
  auto srv = ApiServer::Listen(ioc.get_executor(), "127.0.0.1:0", *tls, testBackend(), tune);
  EXPECT_TRUE(srv.has_value()) << srv.error().Text();
  ApiServer& server = **srv;
  auto ctx = base::Context::WithCancel(base::Context::Background());
  asio::co_spawn(ioc, server.Serve(ctx), asio::detached);
  return RunCoro(ioc, [&](asio::any_io_executor) -> asio::awaitable<std::string> {
    auto conn = co_await net::DialTLS(server.Addr(), "", true, std::chrono::seconds(5));
    if (!conn) {
      ADD_FAILURE() << conn.error().Text();
      co_return "";
    }
    auto& c = **conn;
    co_await c.Write(std::as_bytes(std::span(request.data(), request.size())));
    std::string got;
    std::array<std::byte, 4096> buf;
    // Bounds the wait if the server neither answers nor closes. It is set once, so the five
    // seconds cover the whole answer.
    base::Ignore(c.SetReadDeadline(base::Clock::now() + 5s));
    // The server closes the connection after its answer, so reading goes on until the first error,
    // and the end of the stream is the normal way out.
    for (;;) {
      auto n = co_await c.ReadSome(buf);
      if (!n) {
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    base::Ignore(c.Close());
    ctx->Cancel();
    co_return got;
  });
}

// The header name is sent in capitals and must still be found. The length of 45 counts the line
// feed after the JSON.
TEST(ApiServer, AnswersOverTLS) {
  auto got = exchange("GET /api/me HTTP/1.1\r\nHost: x\r\nAUTHORIZATION: Bearer old\r\n\r\n");
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 45\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n"
            "{\"ok\":true,\"client_id\":\"c-2\",\"revoked\":true}\n");
}

TEST(ApiServer, RefusesBadRequests) {
  EXPECT_TRUE(exchange("NONSENSE\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  Tuning small;
  // The header of 1000 characters goes well past the lowered limit of 256, so the answer is 431
  // and not 400.
  small.maxHeadSize = 256;
  EXPECT_TRUE(exchange("GET /api/me HTTP/1.1\r\nX: " + std::string(1000, 'a') + "\r\n\r\n", small)
                  .starts_with("HTTP/1.1 431 "));
  // A client that never finishes its request is cut off after the time-out.
  Tuning quick;
  quick.headTimeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange("GET /api/me HTTP/1.1\r\n", quick), "");
  // Three seconds is less than the five-second read deadline in exchange, so passing shows that
  // the server ended the connection and not the client's own deadline. The empty result above
  // means it did so without a response.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace devserver
