/*
 * Exercises the /api/me client at two levels: DecodeMeResponse on raw body strings, and FetchMe
 * against a scripted loopback server. The decoding table pins down how much of a damaged or oddly
 * typed body survives, with a default MeResponse as the result when nothing does. The fetch tests
 * then cover status codes, headers, certificates, timeouts and redirects, checking both the
 * returned value and the requests the server recorded. Tests that rely on the CA-signed
 * certificate set SSL_CERT_FILE before calling FetchMe.
 */
#include "diag/me_client.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "diag/http_get.h"
#include "diag/test_https_server.h"
#include "support/result.h"

namespace diag {
namespace {

using testing_support::GetTestPKI;
using testing_support::HttpReply;
using testing_support::Reply;
using testing_support::ScopedEnv;
using testing_support::SeenRequest;
using testing_support::TestHttpServer;
using Tls = TestHttpServer::Tls;
using namespace std::chrono_literals;

struct DecodeCase {
  std::string name;
  std::string body;
  MeResponse want;
};

// Expected values start from a default MeResponse and set just the fields that should decode, so
// the comparison also catches a field that was filled by mistake.
std::vector<DecodeCase> decodeCases() {
  MeResponse full;
  full.OK = true;
  full.ClientID = "c-1";
  full.ClientName = "laptop";
  full.ClientEmail = "me@example.test";
  full.LastSeenAt = 1700000000;
  full.Revoked = true;
  full.Tunnels = {{7, "tcp", "example.test:2222", "127.0.0.1:22", 1700000100}};
  full.Error = "none";

  // OK stays false and both tunnel addresses stay empty because the body has no such keys; the
  // case of the key names must make no difference.
  MeResponse upper;
  upper.ClientID = "c-2";
  upper.ClientName = "n";
  upper.Revoked = true;
  upper.Tunnels = {{3, "http", "", "", 0}};

  MeResponse only_name;
  only_name.ClientName = "kept";

  MeResponse negative;
  negative.LastSeenAt = -5;

  MeResponse mixed_list;
  // The 5 and the null each keep a zero element, so the list still has four entries and later ones
  // do not shift. The last element loses its string id but keeps the address.
  mixed_list.Tunnels = {{1, "tcp", "", "", 0}, {}, {}, {0, "", "p", "", 0}};

  MeResponse bad_utf8;
  // The bytes EF BF BD are U+FFFD, the replacement for the lone E9 in the body. E9 would begin a
  // three-byte UTF-8 sequence, so the decoder must not swallow the closing quote; client_id coming
  // through after it proves that.
  bad_utf8.ClientName = "caf\xEF\xBF\xBD";
  bad_utf8.ClientID = "c";

  // The later CLIENT_ID beats an exact client_id, so an exact spelling gets no preference over
  // position in the document.
  MeResponse last_wins;
  last_wins.ClientID = "second";

  MeResponse nested;
  // The inner array becomes a zero element instead of being flattened, and the second tunnel keeps
  // its id although its kind and local_addr are containers. A client_id found inside an object
  // must not leak to the top level.
  nested.Tunnels = {{}, {2, "", "", "", 0}};

  MeResponse third;
  third.ClientID = "third";

  // A megabyte of distinct keys: reading it must cost its bytes, not the
  // square of its keys.
  std::string many_keys = "{";
  // The loop stops within 64 bytes of the limit. One more key takes about a dozen bytes and the
  // closing client_id entry takes 20, so the body stays under kMeBodyLimit and is not cut.
  for (int i = 0; many_keys.size() < kMeBodyLimit - 64; ++i) {
    many_keys += fmt::format("\"k{}\":0,", i);
  }
  many_keys += R"("client_id":"third"})";

  // Integers must be written plainly: 1e3 equals 1000 yet reads as zero, and 9223372036854775808
  // is one above the int64 maximum. Rows with broken syntax expect a wholly default value, even
  // where client_id was readable before the break. The 200000 open brackets would exhaust the
  // stack of a decoder that recursed once per level.
  return {
      {"every field",
       R"({"ok":true,"client_id":"c-1","client_name":"laptop","client_email":"me@example.test",
           "last_seen_at":1700000000,"revoked":true,"error":"none",
           "tunnels":[{"id":7,"kind":"tcp","public_addr":"example.test:2222",
                       "local_addr":"127.0.0.1:22","started_at":1700000100}]})",
       full},
      {"keys in any case", R"({"CLIENT_ID":"c-2","Client_Name":"n","REVOKED":true,"Tunnels":[{"ID":3,"KIND":"http"}]})",
       upper},
      {"wrong types leave fields zero, others decode",
       R"({"client_id":5,"client_name":"kept","last_seen_at":"yesterday","revoked":"yes",
           "tunnels":{"id":1},"ok":1,"error":["x"]})",
       only_name},
      {"fraction, exponent and overflow are no integers", R"({"last_seen_at":1.5})", {}},
      {"exponent", R"({"last_seen_at":1e3})", {}},
      {"beyond int64", R"({"last_seen_at":9223372036854775808})", {}},
      {"negative integer", R"({"last_seen_at":-5})", negative},
      {"list elements of the wrong type stay zero",
       R"({"tunnels":[{"id":1,"kind":"tcp"},5,null,{"id":"x","PUBLIC_ADDR":"p"}]})", mixed_list},
      {"null list", R"({"tunnels":null})", {}},
      {"containers where values belong are skipped whole",
       R"({"tunnels":[[{"id":1}],{"id":2,"kind":{"kind":"x"},"local_addr":["y"]}],"client_id":{"client_id":"z"}})",
       nested},
      {"invalid UTF-8 inside a string", "{\"client_name\":\"caf\xE9\",\"client_id\":\"c\"}", bad_utf8},
      {"a later key wins", R"({"client_id":"first","CLIENT_ID":"second"})", last_wins},
      {"in document order", R"({"client_id":"first","CLIENT_ID":"second","client_id":"third"})", third},
      {"many keys", many_keys, third},
      {"unknown keys ignored", R"({"extra":{"client_id":"no"},"more":[1,2]})", {}},
      {"empty", "", {}},
      {"not JSON", "<html>oops</html>", {}},
      {"top-level array", R"([{"client_id":"x"}])", {}},
      {"trailing garbage", R"({"client_id":"x"} junk)", {}},
      {"cut off", R"({"client_id":"x","client_name":"y)", {}},
      {"deep nesting", std::string(200000, '['), {}},
  };
}

TEST(DecodeMeResponse, Cases) {
  for (const auto& tc : decodeCases()) {
    SCOPED_TRACE(tc.name);
    // Decoding has no error result to inspect: unusable input shows up as a default MeResponse.
    EXPECT_EQ(DecodeMeResponse(tc.body), tc.want);
  }
}

// Replies of the server and what FetchMe makes of them; the server is the CA
// signed one, trusted through SSL_CERT_FILE.
struct FetchCase {
  std::string name;
  Reply reply;
  std::string want_err;  // empty: success with want
  MeResponse want;
};

std::vector<FetchCase> fetchCases() {
  MeResponse named;
  named.OK = true;
  named.ClientID = "c-9";
  named.Tunnels = {{1, "http", "a.example.test", "127.0.0.1:3000", 5}};

  // The body is 17 bytes long where the reply announces 500, and it happens to be complete JSON,
  // so its client_id is kept.
  MeResponse partial;
  partial.ClientID = "x";

  // The padding alone is 2 MiB, so the cut falls inside the pad string and leaves unterminated
  // JSON. Having client_id in front shows that nothing is salvaged from the part before the cut.
  std::string huge = R"({"client_id":"x","pad":")" + std::string(2 << 20, 'a') + R"("})";

  // A 200 or 204 counts as success even when the body is empty or unreadable. For the error codes,
  // the message takes the server's error string if there is one, else the standard phrase for the
  // code; 599 has none, so the text ends in a colon and a space.
  return {
      {"identity",
       {HttpReply(200, "OK", R"({"ok":true,"client_id":"c-9","tunnels":[
            {"id":1,"kind":"http","public_addr":"a.example.test","local_addr":"127.0.0.1:3000",
             "started_at":5}]})")},
       "",
       named},
      {"empty 200", {HttpReply(200, "OK", "")}, "", {}},
      {"204 is success", {HttpReply(204, "No Content", "")}, "", {}},
      {"200 not JSON", {HttpReply(200, "OK", "hello")}, "", {}},
      {"body over 1 MiB is cut, so no JSON", {HttpReply(200, "OK", huge)}, "", {}},
      {"body shorter than announced: what arrived is used",
       {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n"
        R"({"client_id":"x"})"},
       "",
       partial},
      {"server error text",
       {HttpReply(401, "Unauthorized", R"({"ok":false,"error":"token revoked"})")},
       "diag: /api/me returned 401: token revoked",
       {}},
      {"reason phrase from the table, not the wire",
       {HttpReply(404, "Nothing Here", "")},
       "diag: /api/me returned 404: Not Found",
       {}},
      {"code without a phrase", {HttpReply(599, "Weird", "")}, "diag: /api/me returned 599: ", {}},
      {"error text of the wrong type",
       {HttpReply(500, "Oops", R"({"error":42})")},
       "diag: /api/me returned 500: Internal Server Error",
       {}},
  };
}

TEST(FetchMe, ServerReplies) {
  ScopedEnv ca("SSL_CERT_FILE", GetTestPKI().ca_cert);
  for (const auto& tc : fetchCases()) {
    SCOPED_TRACE(tc.name);
    // The handler refers to tc, which is fine because the server is destroyed, and its thread
    // joined, before the loop moves on.
    TestHttpServer srv(Tls::CASigned, [&](const SeenRequest&) { return tc.reply; });
    EXPECT_TRUE(testing_support::ResultIs(FetchMe(srv.hostPort(), "tok", false), tc.want, tc.want_err));
  }
}

TEST(FetchMe, SendsOneGetWithTokenAndIgnoresProxies) {
  ScopedEnv ca("SSL_CERT_FILE", GetTestPKI().ca_cert);
  // A proxy that does not exist: using it would fail the request.
  ScopedEnv p1("https_proxy", "http://127.0.0.1:1");
  ScopedEnv p2("HTTPS_PROXY", "http://127.0.0.1:1");
  ScopedEnv p3("ALL_PROXY", "http://127.0.0.1:1");
  ScopedEnv p4("all_proxy", "http://127.0.0.1:1");
  ScopedEnv p5("no_proxy", std::nullopt);
  ScopedEnv p6("NO_PROXY", std::nullopt);
  TestHttpServer srv(Tls::CASigned, [](const SeenRequest&) { return Reply{HttpReply(200, "OK", "{}")}; });
  auto got = FetchMe(srv.hostPort(), "secret-token", false);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The server records a request before it replies, so after a successful FetchMe the list already
  // contains it.
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/me");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
}

TEST(FetchMe, CertificateVerification) {
  struct Case {
    const char* name;
    Tls tls;
    bool trust_ca;
    bool insecure;
    bool ok;
  };
  // The self-signed row that must be refused still has the test CA loaded, so the refusal comes
  // from the certificate and not from an empty bundle. The insecure row has no usable roots at all
  // and must succeed regardless.
  const Case cases[] = {
      {"CA trusted through SSL_CERT_FILE", Tls::CASigned, true, false, true},
      {"CA not trusted", Tls::CASigned, false, false, false},
      {"self-signed refused", Tls::SelfSigned, true, false, false},
      {"self-signed accepted when insecure", Tls::SelfSigned, false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An empty bundle stands for "the system's roots" without depending on them.
    ScopedEnv ca("SSL_CERT_FILE", tc.trust_ca ? GetTestPKI().ca_cert : "/dev/null");
    TestHttpServer srv(tc.tls, [](const SeenRequest&) { return Reply{HttpReply(200, "OK", "{}")}; });
    auto got = FetchMe(srv.hostPort(), "tok", tc.insecure);
    EXPECT_EQ(got.has_value(), tc.ok) << (got ? "" : got.error().Text());
    if (!got) {
      EXPECT_TRUE(got.error().Text().starts_with(fmt::format("diag: GET https://{}/api/me: ", srv.hostPort())))
          << got.error().Text();
    }
  }
}

TEST(FetchMe, ArgumentErrors) {
  struct Case {
    const char* apex;
    const char* token;
    const char* want_prefix;
  };
  // With both arguments empty, the apex is the one reported. The host with a space fails while the
  // URL is being built, so its message has the build prefix; the token with a line break is
  // reported under the GET prefix instead.
  const Case cases[] = {
      {"", "", "diag: apex is required"},
      {"", "t", "diag: apex is required"},
      {"example.test", "", "diag: token is required"},
      {"bad host", "t", "diag: build request: parse \"https://bad host/api/me\": "},
      {"127.0.0.1:1", "a\r\nX-Injected: 1", "diag: GET https://127.0.0.1:1/api/me: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.apex);
    auto got = FetchMe(tc.apex, tc.token, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with(tc.want_prefix)) << got.error().Text();
  }
}

TEST(FetchMe, PlainHTTPScheme) {
  // The server speaks no TLS, so this succeeds only if the fourth argument really replaces the
  // https scheme.
  TestHttpServer srv(Tls::None,
                     [](const SeenRequest&) { return Reply{HttpReply(200, "OK", R"({"client_id":"plain"})")}; });
  auto got = FetchMe(srv.hostPort(), "tok", false, "http");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->ClientID, "plain");
}

TEST(FetchMe, ConnectionRefused) {
  std::uint16_t port;
  {
    TestHttpServer gone(Tls::None, [](const SeenRequest&) { return Reply{}; });
    // The port is read while the server is alive. Leaving the block closes the listener, so the
    // connection below finds nobody there.
    port = gone.port();
  }
  auto got = FetchMe(fmt::format("127.0.0.1:{}", port), "tok", false);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with(fmt::format("diag: GET https://127.0.0.1:{}/api/me: ", port)))
      << got.error().Text();
}

// Servers that misbehave in time: each call ends within its time-out.
TEST(FetchMe, BoundedByTimeout) {
  ScopedEnv ca("SSL_CERT_FILE", GetTestPKI().ca_cert);
  struct Case {
    const char* name;
    std::function<Reply(const SeenRequest&)> handler;
    bool want_ok;
    std::string want_client;
    // Separates a failure caused by the time limit from one caused by bad data; both carry the
    // same GET prefix.
    bool want_timeout = false;
  };
  // Each reply stalls after its bytes, so the client has to end the call itself. The second row
  // sends 17 of 100 announced bytes and still succeeds with them. The SSH banner must fail as a
  // malformed reply and not as a timeout, although the connection stays open.
  const Case cases[] = {
      {"never answers",
       [](const SeenRequest&) {
         return Reply{"", true};
       },
       false, "", true},
      {"headers, then a stalled body: the part read is used",
       [](const SeenRequest&) {
         return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"client_id\":\"x\"}", true};
       },
       true, "x"},
      {"not HTTP at all",
       [](const SeenRequest&) {
         return Reply{"SSH-2.0-OpenSSH_9.2\r\n", true};
       },
       false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestHttpServer srv(Tls::CASigned, tc.handler);
    auto start = std::chrono::steady_clock::now();
    auto got = FetchMe(srv.hostPort(), "tok", false, "", 400ms);
    auto took = std::chrono::steady_clock::now() - start;
    // Far above the 400ms limit to leave room for a slow machine, yet far below the hour for which
    // the server stalls.
    EXPECT_LT(took, 3s);
    ASSERT_EQ(got.has_value(), tc.want_ok);
    if (got) {
      EXPECT_EQ(got->ClientID, tc.want_client);
    } else {
      EXPECT_TRUE(got.error().Text().starts_with("diag: GET https://")) << got.error().Text();
      EXPECT_EQ(base::IsTimeout(got.error()), tc.want_timeout);
    }
  }
}

TEST(FetchMe, Redirects) {
  ScopedEnv ca("SSL_CERT_FILE", GetTestPKI().ca_cert);
  {
    SCOPED_TRACE("one redirect is followed, with the token, on the same host");
    TestHttpServer srv(Tls::CASigned, [](const SeenRequest& r) {
      if (r.target == "/api/me") {
        // The extra header brings its own line ending, which HttpReply does not add.
        return Reply{HttpReply(302, "Found", "", "Location: /api/me2\r\n")};
      }
      return Reply{HttpReply(200, "OK", R"({"client_id":"moved"})")};
    });
    auto got = FetchMe(srv.hostPort(), "tok", false);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->ClientID, "moved");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/api/me2");
    EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
  }
  {
    SCOPED_TRACE("a redirect loop stops after ten");
    TestHttpServer srv(Tls::CASigned,
                       [](const SeenRequest&) { return Reply{HttpReply(302, "Found", "", "Location: /api/me\r\n")}; });
    auto got = FetchMe(srv.hostPort(), "tok", false);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Text().starts_with("diag: GET https://")) << got.error().Text();
    // The first request plus ten followed redirects makes eleven; the eleventh reply is a redirect
    // too and is not followed.
    EXPECT_EQ(srv.requests().size(), 11u);
  }
}

}  // namespace
}  // namespace diag
