/*
 * Drives the inspection API by handing requests straight to Handle, with no socket between. The
 * fixture shares one Store between the tests' own records and the Api, so a test can plant
 * exchanges, call an endpoint and then look in the store for what changed. The cases cover the
 * checks on Host and Content-Type, the JSON views, replays and the static page. RenderRequest is
 * tested on its own, as it needs neither store nor Api.
 */
#include "inspect/api.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "protocol/base64.h"

namespace inspect {
namespace {

using Json = nlohmann::json;

// Nothing here runs ioc_, so a replay is seen just as far as Handle itself takes it. The members
// are declared in order of dependence: api_ comes last and is destroyed first, before the store
// and the io_context whose executor it was given.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    // The one tunnel that has a recorder; exchanges may still be stored under other names, as
    // ListAndDetail does with "api".
    auto recorder = std::make_shared<Recorder>(TunnelInfo{"web", true, "127.0.0.1:1"}, store_, nullptr);
    api_ = std::make_unique<Api>(store_, std::map<std::string, std::shared_ptr<Recorder>>{{"web", recorder}},
                                 "192.0.2.10", ioc_.get_executor());
  }

  // A finished exchange of tunnel web, its request body as given.
  std::shared_ptr<Exchange> add(std::string body, bool truncated = false, std::string method = "POST") {
    auto ex = store_->Add("web", "203.0.113.9:4711", std::nullopt);
    ex->method = std::move(method);
    ex->target = "/hook";
    ex->proto = "HTTP/1.1";
    ex->requestHeaders = {{"Host", "demo.example"}, {"Content-Length", std::to_string(body.size())}};
    // A truncated body claims ten bytes more than were captured, as when a capture stopped early.
    ex->requestBody = {body, body.size() + (truncated ? 10 : 0), truncated};
    ex->requestDone = true;
    ex->status = 200;
    ex->state = State::Complete;
    ex->duration = std::chrono::milliseconds(3);
    return ex;
  }

  // Sends one request with defaults that pass the Host and Content-Type checks. An empty host or
  // type leaves the header out altogether, which is how the tests cover a missing header.
  net::http1::Response call(std::string method, std::string target, std::string body = "",
                            std::string host = "127.0.0.1:4040", std::string type = "application/json") {
    net::LocalRequest req;
    req.head.method = std::move(method);
    req.head.target = std::move(target);
    req.head.version = "HTTP/1.1";
    if (!host.empty()) {
      req.head.headers.emplace_back("Host", host);
    }
    if (!type.empty()) {
      req.head.headers.emplace_back("Content-Type", type);
    }
    req.body = std::move(body);
    auto r = api_->Handle(req);
    for (const auto& [name, value] : r.headers) {
      // Checked on each response made through here: a CORS header could let a page of another
      // origin read the answer.
      EXPECT_FALSE(name.starts_with("Access-Control")) << name;
    }
    return r;
  }

  asio::io_context ioc_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::unique_ptr<Api> api_;
};

// Only a Host that names this machine is answered, so that a page on
// another name cannot read the API through DNS rebinding.
TEST_F(ApiTest, HostMustNameThisMachine) {
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"localhost", 200},
      {"LocalHost:4040", 200},
      {"127.0.0.1:4040", 200},
      {"127.9.8.7", 200},
      {"[::1]:4040", 200},
      {"[::1]", 200},
      {"192.0.2.10:4040", 200},
      {"", 403},
      {"evil.example", 403},
      {"evil.example:4040", 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost.evil.example", 403},
      {"[::2]:4040", 403},
      {"0.0.0.0:4040", 403},
      {"[::1", 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    EXPECT_EQ(call("GET", "/api/requests", "", tc.host).status, tc.status);
  }
}

TEST_F(ApiTest, ListAndDetail) {
  const auto first = add("{\"a\":1}");
  // Left as Add made it, so it shows the fields of an exchange that has no answer yet.
  auto other = store_->Add("api", "", std::nullopt);
  auto r = call("GET", "/api/requests");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  auto list = Json::parse(r.body)["requests"];
  ASSERT_EQ(list.size(), 2u);
  // Newest first: the exchange added second leads the list. Ids travel as strings.
  EXPECT_EQ(list[0]["id"], std::to_string(other->seq));
  EXPECT_EQ(list[0]["status"], nullptr);
  EXPECT_EQ(list[0]["duration_ms"], nullptr);
  EXPECT_EQ(list[0]["state"], "pending");
  // Headers are an array of pairs, which keeps order and repeats where an object could not; 7 is
  // the length of {"a":1}.
  EXPECT_EQ(list[1]["request_headers"], Json::parse(R"([["Host","demo.example"],["Content-Length","7"]])"));
  EXPECT_EQ(list[1]["duration_ms"], 3.0);
  EXPECT_FALSE(list[1].contains("request_body")) << "bodies only in the detail";

  EXPECT_EQ(Json::parse(call("GET", "/api/requests?limit=1").body)["requests"].size(), 1u);
  // %65 is "e", so the filter is decoded to "web" before it is compared; a broken escape is an
  // error, not a filter without matches.
  EXPECT_EQ(Json::parse(call("GET", "/api/requests?tunnel=w%65b").body)["requests"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/requests?limit=x").status, 400);
  EXPECT_EQ(call("GET", "/api/requests?tunnel=%zz").status, 400);

  r = call("GET", "/api/requests/" + std::to_string(first->seq));
  ASSERT_EQ(r.status, 200);
  auto d = Json::parse(r.body);
  // Base64 of {"a":1}; JSON strings can't carry arbitrary bytes as they are.
  EXPECT_EQ(d["request_body"], "eyJhIjoxfQ==");
  EXPECT_EQ(d["request_body_truncated"], false);
  EXPECT_EQ(d["remote_addr"], "203.0.113.9:4711");
  for (const auto* missing : {"/api/requests/999", "/api/requests/abc", "/api/requests/", "/api/other"}) {
    EXPECT_EQ(call("GET", missing).status, 404) << missing;
  }
}

TEST_F(ApiTest, StateChangesNeedJSON) {
  add("x");
  // An HTML form on any site can send the last three types without a CORS preflight, whereas
  // application/json from a script triggers one. A missing type is refused too.
  for (const auto* type : {"", "text/plain", "application/x-www-form-urlencoded", "multipart/form-data"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(call("DELETE", "/api/requests", "", "localhost", type).status, 415);
    EXPECT_EQ(call("POST", "/api/requests/1/replay", "", "localhost", type).status, 415);
  }
  // Neither the refused deletions nor the refused replays touched the store.
  EXPECT_EQ(store_->Size(), 1u);
  // The media type matches in any case and with parameters after it.
  EXPECT_EQ(call("DELETE", "/api/requests", "", "localhost", "Application/JSON; charset=utf-8").status, 204);
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_EQ(call("PUT", "/api/requests").status, 405);
}

TEST_F(ApiTest, ReplaysThatAreRefused) {
  const auto cut = add("only the first part", true);
  const auto unparsed = add("", false, "");
  const auto fine = add("whole");
  const auto id = [](const auto& ex) { return "/api/requests/" + std::to_string(ex->seq) + "/replay"; };
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;  // part of it
  };
  // The first three fail because of the stored exchange, the others because of the overrides in
  // the body. The header value with CR LF would otherwise turn into a second header line, "X-B:
  // 2", and the method "GET /x" would shift the parts of the request line.
  const Case cases[] = {
      {"/api/requests/999/replay", "", 404, "no such request"},
      {id(cut), "{}", 409, "capture limit"},
      {id(unparsed), "", 409, "not parsed as HTTP"},
      {id(fine), "[1]", 400, "JSON object"},
      {id(fine), "{", 400, "not JSON"},
      {id(fine), R"({"method":"GET /x"})", 400, "method"},
      {id(fine), R"({"target":"/a b"})", 400, "target"},
      {id(fine), R"({"headers":[["X-A","1\r\nX-B: 2"]]})", 400, "CR, LF or NUL"},
      {id(fine), R"({"headers":[["X A","1"]]})", 400, "token"},
      {id(fine), R"({"headers":[["X-A"]]})", 400, "pairs"},
      {id(fine), R"({"body":"not base64!"})", 400, "base64"},
      {id(fine), R"({"method":7})", 400, "strings"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + tc.body);
    auto r = call("POST", tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_NE(Json::parse(r.body)["error"].get<std::string>().find(tc.error), std::string::npos) << r.body;
  }
  // The three are the exchanges added at the top.
  EXPECT_EQ(store_->Size(), 3u) << "nothing refused was replayed";
  // With the whole body given, the cut one can go again.
  auto r = call("POST", id(cut), R"({"body":"d2hvbGU="})");
  // The body is base64 for "whole" and takes the place of the truncated capture.
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(store_->Size(), 4u);
  auto replay = store_->Find(std::stoull(Json::parse(r.body)["id"].get<std::string>()));
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->replayOf, cut->seq);
  EXPECT_EQ(replay->requestBody.captured, "whole");
}

TEST(RenderRequest, FramingFollowsTheBody) {
  // The framing headers are rebuilt from the body: chunked gives way to a length of 3 for "abc",
  // and Expect is dropped since the body follows at once.
  EXPECT_EQ(RenderRequest({"POST",
                           "/a",
                           "HTTP/1.1",
                           {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Expect", "100-continue"}},
                           "abc"}),
            "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  // A stale length of 9 is replaced, and a POST states its length even when that is 0.
  EXPECT_EQ(RenderRequest({"POST", "/a", "HTTP/1.1", {{"Content-Length", "9"}}, ""}),
            "POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // A GET without a body gets no Content-Length.
  EXPECT_EQ(RenderRequest({"GET", "/", "HTTP/1.0", {{"Host", "h"}}, ""}), "GET / HTTP/1.0\r\nHost: h\r\n\r\n");
}

TEST_F(ApiTest, ServesThePage) {
  auto r = call("GET", "/", "", "localhost", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(call("GET", "/app.js", "", "localhost", "").contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(call("GET", "/style.css", "", "localhost", "").contentType, "text/css; charset=utf-8");
  EXPECT_EQ(call("GET", "/nothing.html", "", "localhost", "").status, 404);
  // The Host rule covers the page as well as the API.
  EXPECT_EQ(call("GET", "/", "", "evil.example", "").status, 403);
}

}  // namespace
}  // namespace inspect
