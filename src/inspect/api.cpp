// The inspector's API and page.
#include "inspect/api.h"

#include <charconv>

#include <asio/ip/address.hpp>

#include "base/text.h"
#include "base/time.h"
#include "inspect/page.h"
#include "protocol/base64.h"

namespace inspect {

namespace {

using Json = nlohmann::ordered_json;
using net::http1::Response;

// Headers every answer carries: nothing is cached, nothing sniffed, and the
// page runs only its own code (captured bodies are shown as data).
const net::http1::Headers kSafety = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
};

// Captured text may hold any bytes; the JSON keeps them readable.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// The one place that builds JSON answers, so errors and results alike carry the safety headers and
// the no-store mark. Text that is not valid UTF-8 is replaced by dump instead of making it throw.
Response json(int status, const Json& body) {
  return {.status = status, .contentType = "application/json", .body = dump(body), .noStore = true, .headers = kSafety};
}

Response problem(int status, std::string text) { return json(status, Json{{"error", std::move(text)}}); }

std::string base64(const std::string& s) {
  return protocol::Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A list of pairs rather than an object, so the order of the headers and repeated names, such as
// two Set-Cookie lines, survive.
Json headersJSON(const net::http1::Headers& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) {
    out.push_back(Json::array({name, value}));
  }
  return out;
}

// Takes the whole text or nothing: "12" is accepted, while "", "-1", "12x" and a number beyond 64
// bits are refused. On false, id must not be used.
bool parseID(std::string_view s, std::uint64_t& id) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A query value with %XX and + decoded; nullopt for a malformed escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. Both digits must lie inside the text, so
      // a value ending in "%4" is malformed.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool isJSON(const net::http1::RequestHead& head) {
  const auto type = head.Header("content-type");
  if (!type) {
    return false;
  }
  // Parameters do not count: "application/json; charset=utf-8" passes. Without a semicolon, find
  // gives npos and substr takes the whole value.
  const auto media = base::TrimBlanks(type->substr(0, type->find(';')));
  return base::EqualFoldASCII(media, "application/json");
}

// What may go on a request line or into a header without changing what
// the request says.
bool cleanTarget(std::string_view s) {
  // The cast matters where char is signed: a byte from 0x80 up would otherwise be negative and
  // count as a control character.
  return !s.empty() &&
         std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}
bool cleanValue(std::string_view s) {
  // A CR or LF would end the header line and let the rest of the value pass as another header. An
  // empty value is fine.
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}
bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), net::http1::IsTokenChar); }

}  // namespace

Json ExchangeJSON(const Exchange& ex, bool bodies) {
  Json j;
  // Ids go out as text, since a JavaScript number holds whole numbers exactly only up to 2^53.
  // parseID turns them back when they return in a path.
  j["id"] = std::to_string(ex.seq);
  j["tunnel"] = ex.tunnel;
  j["started_at"] = base::FormatRFC3339Millis(ex.startedAt);
  // Null until the exchange has ended; otherwise milliseconds with a fraction, so 1500
  // microseconds give 1.5.
  j["duration_ms"] = ex.duration ? Json(std::chrono::duration<double, std::milli>(*ex.duration).count()) : Json();
  j["remote_addr"] = ex.remoteAddr;
  j["method"] = ex.method;
  j["target"] = ex.target;
  j["proto"] = ex.proto;
  j["request_headers"] = headersJSON(ex.requestHeaders);
  j["response_headers"] = headersJSON(ex.responseHeaders);
  j["request_body_size"] = ex.requestBody.size;
  j["response_body_size"] = ex.responseBody.size;
  j["status"] = ex.status ? Json(*ex.status) : Json();
  j["reason"] = ex.reason;
  j["state"] = StateName(ex.state);
  j["replay_of"] = ex.replayOf ? Json(std::to_string(*ex.replayOf)) : Json();
  // Bodies may hold any bytes, hence base64. Lists leave them out and give just the sizes, which
  // count framing and so can exceed the decoded length.
  if (bodies) {
    j["request_body"] = base64(ex.requestBody.captured);
    j["response_body"] = base64(ex.responseBody.captured);
    j["request_body_truncated"] = ex.requestBody.truncated;
    j["response_body_truncated"] = ex.responseBody.truncated;
  }
  return j;
}

Api::Api(std::shared_ptr<Store> store, std::map<std::string, std::shared_ptr<Recorder>> recorders,
         std::string listenHost, asio::any_io_executor ex)
    : store_(std::move(store)),
      recorders_(std::move(recorders)),
      listenHost_(std::move(listenHost)),
      ex_(std::move(ex)) {}

// Reduces the Host value to a bare name or address and compares that; the port plays no part. A
// missing or empty Host is refused.
bool Api::hostAllowed(const net::http1::RequestHead& head) const {
  const auto value = head.Header("host");
  if (!value || value->empty()) {
    return false;
  }
  std::string_view host = *value;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    // An IPv6 address stands in brackets because it has colons of its own: "[::1]:4040" becomes
    // "::1".
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  const auto lower = base::ToLowerASCII(host);
  if (lower == "localhost" || lower == listenHost_) {
    return true;
  }
  std::error_code ec;
  const auto addr = asio::ip::make_address(lower, ec);
  return !ec && addr.is_loopback();
}

Response Api::Handle(const net::LocalRequest& req) {
  const auto& head = req.head;
  // Comes before any routing, so that a foreign Host can neither read captured data nor change
  // anything, and the page files are covered too.
  if (!hostAllowed(head)) {
    return problem(403, "the Host header must name this machine (localhost or a loopback address)");
  }
  const auto path = head.Path();
  // The query starts one character after the path. For "/api/requests?limit=5" the path has 13
  // characters and the query begins at offset 14; a target no longer than its path has an empty
  // query.
  const auto query =
      head.target.size() > path.size() ? std::string_view(head.target).substr(path.size() + 1) : std::string_view{};
  const bool changes = head.method == "POST" || head.method == "DELETE";
  if (changes && !isJSON(head)) {
    return problem(415, "state-changing requests need Content-Type: application/json");
  }
  if (path == "/api/requests") {
    if (head.method == "GET") {
      return list(query);
    }
    if (head.method == "DELETE") {
      store_->Clear();
      return {.status = 204, .noStore = true, .headers = kSafety};
    }
    return problem(405, "use GET or DELETE");
  }
  if (path.starts_with("/api/requests/")) {
    auto rest = path.substr(std::string_view("/api/requests/").size());
    // "7/replay" leaves "7" for the id. The id is checked before the method, so a bad id gives 404
    // whatever the method is.
    const bool isReplay = rest.ends_with("/replay");
    if (isReplay) {
      rest.remove_suffix(std::string_view("/replay").size());
    }
    std::uint64_t id = 0;
    if (!parseID(rest, id)) {
      return problem(404, "no such request");
    }
    if (isReplay) {
      return head.method == "POST" ? replay(id, req.body) : problem(405, "use POST");
    }
    return head.method == "GET" ? detail(id) : problem(405, "use GET");
  }
  if (path.starts_with("/api/")) {
    return problem(404, "no such endpoint");
  }
  if (head.method != "GET") {
    return problem(405, "use GET");
  }
  // The path is compared with a fixed list of built-in files, so no request path reaches the file
  // system.
  for (const auto& f : PageFiles()) {
    if (path == f.path || (path == "/" && f.path == "/index.html")) {
      return {.status = 200,
              .contentType = std::string(f.contentType),
              .body = std::string(f.data),
              .noStore = true,
              .headers = kSafety};
    }
  }
  return problem(404, "not found");
}

Response Api::list(std::string_view query) {
  std::size_t limit = 0;
  std::string tunnel;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // The rest of the query is cut off before the pair is looked at, so every pass shortens it and
    // the loop ends. When a key is repeated, the last one wins.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = pair.substr(0, eq);
    // The value is decoded before the key is known, so a malformed escape is refused even under a
    // key that is otherwise ignored. Keys are compared as sent, without decoding.
    const auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) {
      return problem(400, "malformed query");
    }
    if (key == "limit") {
      std::uint64_t n = 0;
      if (!parseID(*value, n)) {
        return problem(400, "limit must be a whole number");
      }
      // Where size_t is narrower than 64 bits, a huge limit becomes the largest size instead of
      // wrapping round to a small one.
      limit = static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX));
    } else if (key == "tunnel") {
      tunnel = *value;
    }
  }
  Json items = Json::array();
  for (const auto& ex : store_->List(limit, tunnel)) {
    items.push_back(ExchangeJSON(*ex, false));
  }
  return json(200, Json{{"requests", std::move(items)}});
}

Response Api::detail(std::uint64_t id) {
  const auto ex = store_->Find(id);
  if (!ex) {
    return problem(404, "no such request");
  }
  return json(200, ExchangeJSON(*ex, true));
}

// Starts from the recorded request, lays the edits in the JSON body over it, and hands the result
// to the recorder of the same tunnel. An empty body replays the request as captured.
Response Api::replay(std::uint64_t id, const std::string& body) {
  const auto ex = store_->Find(id);
  if (!ex) {
    return problem(404, "no such request");
  }
  const auto recorder = recorders_.find(ex->tunnel);
  if (recorder == recorders_.end() || ex->method.empty()) {
    return problem(409, "this request cannot be replayed: it was not parsed as HTTP");
  }
  // A copy, so edits leave the recorded exchange as it was.
  ReplayRequest req{ex->method, ex->target, ex->proto.empty() ? "HTTP/1.1" : ex->proto, ex->requestHeaders,
                    ex->requestBody.captured};
  bool bodyGiven = false;
  if (!base::TrimSpace(body).empty()) {
    Json edit;
    try {
      edit = Json::parse(body);
    } catch (const Json::exception& e) {
      return problem(400, std::string("the body is not JSON: ") + e.what());
    }
    if (!edit.is_object()) {
      return problem(400, "the body must be a JSON object");
    }
    // Fields absent from the edit keep their recorded values. A field of the wrong type makes get
    // throw, which the handler below turns into a 400; nothing has been sent by then.
    try {
      if (edit.contains("method")) {
        req.method = edit.at("method").get<std::string>();
        if (!isToken(req.method)) {
          return problem(400, "method must be a token such as GET or POST");
        }
      }
      if (edit.contains("target")) {
        req.target = edit.at("target").get<std::string>();
        if (!cleanTarget(req.target)) {
          return problem(400, "target must be non-empty, without blanks or control characters");
        }
      }
      if (edit.contains("headers")) {
        // Given headers replace the whole recorded list and are not merged into it; to change one,
        // the client sends them all.
        req.headers.clear();
        for (const auto& h : edit.at("headers")) {
          if (!h.is_array() || h.size() != 2) {
            return problem(400, "headers must be a list of [name, value] pairs");
          }
          auto name = h.at(0).get<std::string>();
          auto value = h.at(1).get<std::string>();
          if (!isToken(name) || !cleanValue(value)) {
            return problem(400, "a header name must be a token, and no value may hold CR, LF or NUL");
          }
          req.headers.emplace_back(std::move(name), std::move(value));
        }
      }
      if (edit.contains("body")) {
        auto decoded = protocol::Base64Decode(edit.at("body").get<std::string>());
        if (!decoded) {
          return problem(400, "body must be base64: " + decoded.error().Text());
        }
        req.body.assign(decoded->begin(), decoded->end());
        bodyGiven = true;
      }
    } catch (const Json::exception&) {
      return problem(400, "method, target and body must be strings, headers a list of pairs of strings");
    }
  }
  // A captured prefix would pass for the whole body. Supplying a body lifts both this check and
  // the next, even when it is empty, because bodyGiven records that the field was there and not
  // its length.
  if (!bodyGiven && ex->requestBody.truncated) {
    return problem(409, "the request body was larger than the capture limit; send the body to replay it");
  }
  if (!bodyGiven && !ex->requestDone) {
    return problem(409, "the request has not been received whole; send the body to replay it");
  }
  // The recorded number goes along so the replay can be tied to its original. The answer holds
  // just the new number, in the text form of an exchange id.
  const auto seq = recorder->second->Replay(ex_, req, ex->seq);
  return json(202, Json{{"id", std::to_string(seq)}});
}

}  // namespace inspect
