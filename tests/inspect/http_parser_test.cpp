/*
 * Feeds StreamParser the two directions of a connection and checks the exchanges it reports
 * through its sink. Each table case lists pieces of bytes with their direction, how the stream
 * ended and one summary line per expected exchange. The same case is then replayed with its bytes
 * cut differently, which must not change the result. The remaining tests take up what the
 * summaries leave out: an answer that arrives early, and headers with their order and repeats.
 */
#include "inspect/http_parser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace inspect {
namespace {

// Keeps every record the parser opens and checks each is finished once.
class RecordingSink : public ParserSink {
 public:
  std::shared_ptr<Exchange> Open() override {
    auto ex = std::make_shared<Exchange>();
    // The sink numbers the records, from 1 in the order of opening; the finished set relies on
    // these numbers being distinct.
    ex->seq = all.size() + 1;
    ex->startMono = base::Clock::now();
    all.push_back(ex);
    return ex;
  }
  void Changed(Exchange&) override {}
  void Finished(Exchange& ex) override {
    // insert reports false for a number already in the set, which catches a second call for the
    // same exchange.
    EXPECT_TRUE(finished.insert(ex.seq).second) << "finished twice: " << ex.seq;
    EXPECT_TRUE(ex.duration.has_value());
  }

  std::vector<std::shared_ptr<Exchange>> all;
  std::set<std::uint64_t> finished;
};

// One line per exchange, with what matters of it.
std::string summary(const Exchange& ex) {
  // A "-" stands for no status. Bodies read as size, colon, captured text, and "+" if truncated:
  // "req=12:01234567+" means twelve bytes passed and eight were kept. An exchange whose head was
  // never parsed has three empty fields, hence the expected lines that start with three spaces.
  auto out = fmt::format("{} {} {} -> {} {}", ex.method, ex.target, ex.proto,
                         ex.status ? std::to_string(*ex.status) : "-", StateName(ex.state));
  out += fmt::format(" req={}:{}{}", ex.requestBody.size, ex.requestBody.captured, ex.requestBody.truncated ? "+" : "");
  out += fmt::format(" resp={}:{}{}", ex.responseBody.size, ex.responseBody.captured,
                     ex.responseBody.truncated ? "+" : "");
  return out;
}

// Bytes in one direction: true from the visitor, false from the service.
struct Piece {
  bool request;
  std::string bytes;
};

struct Case {
  const char* name;
  std::vector<Piece> pieces;
  bool clean;  // how the stream ended
  std::vector<std::string> want;
  // Small enough that "hello" fits whole while ten digits are cut to "01234567".
  std::size_t bodyCap = 8;
};

// Runs a fresh parser over the given pieces and returns the summaries in order of opening. The
// pieces come separately from the case so that a recut version can be held against the same
// expectations.
std::vector<std::string> run(const Case& tc, const std::vector<Piece>& pieces) {
  RecordingSink sink;
  // The head limit of 256 lets the case with a 300-letter path exceed it, while the ordinary heads
  // stay below.
  StreamParser p(sink, {.bodyCap = tc.bodyCap, .maxHead = 256});
  for (const auto& piece : pieces) {
    const auto bytes = std::as_bytes(std::span(piece.bytes.data(), piece.bytes.size()));
    piece.request ? p.Request(bytes) : p.Response(bytes);
  }
  // Comes before the results are read, since a body without a length is settled only when the
  // stream ends.
  p.Finish(tc.clean);
  std::vector<std::string> got;
  for (const auto& ex : sink.all) {
    got.push_back(summary(*ex));
    // After Finish, no exchange may be left open, however the stream broke off.
    EXPECT_TRUE(sink.finished.contains(ex->seq)) << "never finished: " << got.back();
  }
  return got;
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

const Case kCases[] = {
    {"one exchange", {{true, kGet}, {false, kOK}}, true, {"GET /a HTTP/1.1 -> 200 complete req=0: resp=5:hello"}},
    {"keep-alive, bare line feeds, empty lines between requests",
     {{true, kGet},
      {false, kOK},
      {true, "\r\nPOST /b HTTP/1.0\nContent-Length: 3\n\nabc"},
      {false, "HTTP/1.0 201 Created\n\n"},
      {false, "body until close"}},
     true,
     {"GET /a HTTP/1.1 -> 200 complete req=0: resp=5:hello",
      "POST /b HTTP/1.0 -> 201 complete req=3:abc resp=16:body unt+"}},
    {"pipelined, answers in order",
     {{true, kGet + "GET /b HTTP/1.1\r\n\r\n"}, {false, kOK + kOK}},
     true,
     {"GET /a HTTP/1.1 -> 200 complete req=0: resp=5:hello", "GET /b HTTP/1.1 -> 200 complete req=0: resp=5:hello"}},
    {"chunked both ways, decoded for display, counted as sent",
     {{true, "PUT /c HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n"}},
     true,
     {"PUT /c HTTP/1.1 -> 200 complete req=24:abcde resp=28:01234567+"}},
    {"Expect: 100-continue",
     {{true, "POST /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"},
      {false, "HTTP/1.1 100 Continue\r\n\r\n"},
      {true, "hi"},
      {false, "HTTP/1.1 204 No Content\r\n\r\n"}},
     true,
     {"POST /u HTTP/1.1 -> 204 complete req=2:hi resp=0:"}},
    {"HEAD, 204 and 304 carry no body despite their headers",
     {{true, "HEAD / HTTP/1.1\r\n\r\nGET /n HTTP/1.1\r\n\r\nGET /m HTTP/1.1\r\n\r\n"},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"},
      {false, "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"},
      {false, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"}},
     true,
     {"HEAD / HTTP/1.1 -> 200 complete req=0: resp=0:", "GET /n HTTP/1.1 -> 204 complete req=0: resp=0:",
      "GET /m HTTP/1.1 -> 304 complete req=0: resp=0:"}},
    {"a body beyond the cap is counted, captured up to it",
     {{true, "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n0123456789ab"}, {false, kOK}},
     true,
     {"POST / HTTP/1.1 -> 200 complete req=12:01234567+ resp=5:hello"}},
    {"upgrade: the rest passes unparsed",
     {{true, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n\x81\x02hi"},
      {false, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02ho"},
      {true, "GET / HTTP/1.1"}},
     true,
     {"GET /ws HTTP/1.1 -> 101 upgraded req=0: resp=0:"}},
    {"an upgrade refused goes on as HTTP",
     {{true, "GET /ws HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\nGET /next HTTP/1.1\r\n\r\n"},
      {false, kOK},
      {false, kOK}},
     true,
     {"GET /ws HTTP/1.1 -> 200 complete req=0: resp=5:hello",
      "GET /next HTTP/1.1 -> 200 complete req=0: resp=5:hello"}},
    {"CONNECT accepted is a tunnel",
     {{true, "CONNECT a:443 HTTP/1.1\r\n\r\n\x16\x03"}, {false, "HTTP/1.1 200 OK\r\n\r\n"}},
     true,
     {"CONNECT a:443 HTTP/1.1 -> 200 upgraded req=0: resp=0:"}},
    {"server-sent events stream on, and are cut by the end",
     {{true, kGet}, {false, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\ndata: 2\n\n"}},
     false,
     {"GET /a HTTP/1.1 -> 200 aborted req=0: resp=18:data: 1\n+"}},
    {"a response until the close is complete only on a clean end",
     {{true, kGet}, {false, "HTTP/1.1 200 OK\r\n\r\npartial"}},
     false,
     {"GET /a HTTP/1.1 -> 200 aborted req=0: resp=7:partial"}},
    {"no answer yet when the stream ends",
     {{true, kGet + "GET /half"}},
     true,
     {"GET /a HTTP/1.1 -> - aborted req=0: resp=0:", "   -> - aborted req=0: resp=0:"}},
    {"bytes that are no HTTP end inspection",
     {{true, "SSH-2.0-OpenSSH_9.2\r\n\r\n"}, {false, kOK}},
     true,
     {"   -> - unparsed req=0: resp=0:"}},
    {"a malformed answer marks its exchange unparsed",
     {{true, kGet + kGet}, {false, kOK + "HTTP/1.1 abc\r\n\r\n"}},
     true,
     {"GET /a HTTP/1.1 -> 200 complete req=0: resp=5:hello", "GET /a HTTP/1.1 -> - unparsed req=0: resp=0:"}},
    {"a bad chunk size",
     {{true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}},
     true,
     {"POST / HTTP/1.1 -> - unparsed req=4: resp=0:"}},
    {"lengths that disagree",
     {{true, "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}},
     true,
     {"POST / HTTP/1.1 -> - unparsed req=0: resp=0:"}},
    {"a head beyond the limit",
     {{true, "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n"}},
     true,
     {"   -> - unparsed req=0: resp=0:"}},
    {"an answer nobody asked for", {{false, kOK}}, true, {}},
};

// Every case whole, byte by byte, and with each piece cut in two at every
// byte boundary: the exchanges must not depend on how the bytes arrive.
TEST(StreamParser, ExchangesWhateverTheSplit) {
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(run(tc, tc.pieces), tc.want);

    // One byte per piece puts a boundary inside each token, line end and chunk header at once.
    std::vector<Piece> bytewise;
    for (const auto& p : tc.pieces) {
      for (char c : p.bytes) {
        bytewise.push_back({p.request, std::string(1, c)});
      }
    }
    EXPECT_EQ(run(tc, bytewise), tc.want) << "byte by byte";

    for (std::size_t i = 0; i < tc.pieces.size(); ++i) {
      // Runs from 1 to size - 1, so neither half is empty; the 28 bytes of kGet give 27 runs.
      for (std::size_t k = 1; k < tc.pieces[i].bytes.size(); ++k) {
        auto split = tc.pieces;
        // Refers to the case's own piece, not the copy in split, which the next two steps
        // overwrite and may move in memory.
        const auto& whole = tc.pieces[i];
        split[i].bytes = whole.bytes.substr(0, k);
        // The second half goes right behind the first with the same direction, so the order
        // between the directions stays as it was.
        split.insert(split.begin() + static_cast<std::ptrdiff_t>(i) + 1, {whole.request, whole.bytes.substr(k)});
        const auto got = run(tc, split);
        if (got != tc.want) {
          ADD_FAILURE() << "split piece " << i << " at " << k;
          EXPECT_EQ(got, tc.want);
          // Leaves the loop over k only: one report for this piece is enough, and the other pieces
          // are still tried.
          break;
        }
      }
    }
  }
}

// The answer can pass before the request it answers has been seen: it is
// held until the request is there.
TEST(StreamParser, AnswerSeenBeforeItsRequest) {
  RecordingSink sink;
  StreamParser p(sink, {});
  // Views the string's memory without copying, so the string has to outlive the call that uses the
  // view.
  const auto bytes = [](const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); };
  p.Response(bytes(kOK));
  p.Request(bytes(kGet));
  p.Finish(true);
  // The early answer must not open a record of its own; it joins the one its request opens.
  ASSERT_EQ(sink.all.size(), 1u);
  EXPECT_EQ(summary(*sink.all[0]), "GET /a HTTP/1.1 -> 200 complete req=0: resp=5:hello");
}

TEST(StreamParser, HeadersKeptInOrderAsSent) {
  RecordingSink sink;
  StreamParser p(sink, {});
  // X-B appears twice with a differently cased x-a in between, so sorting, merging or changing
  // case would each be noticed.
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nX-B: 2\r\nx-a: 1\r\nX-B: 3\r\n\r\n";
  const std::string resp = "HTTP/1.1 404 Not Here\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n";
  p.Request(std::as_bytes(std::span(req.data(), req.size())));
  p.Response(std::as_bytes(std::span(resp.data(), resp.size())));
  // Read without calling Finish: the Content-Length of 0 already ends the answer, and with it the
  // exchange.
  ASSERT_EQ(sink.all.size(), 1u);
  const auto& ex = *sink.all[0];
  const net::http1::Headers wantReq = {{"Host", "a"}, {"X-B", "2"}, {"x-a", "1"}, {"X-B", "3"}};
  const net::http1::Headers wantResp = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Length", "0"}};
  EXPECT_EQ(ex.requestHeaders, wantReq);
  EXPECT_EQ(ex.responseHeaders, wantResp);
  EXPECT_EQ(ex.reason, "Not Here");
  EXPECT_EQ(ex.state, State::Complete);
  // A completed exchange doesn't end the stream; another request may follow.
  EXPECT_TRUE(p.Done() == false);
}

}  // namespace
}  // namespace inspect
