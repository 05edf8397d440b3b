// The stream parser: heads, bodies by their framing, and the order of
// exchanges on one connection.
#include "inspect/http_parser.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "base/text.h"

namespace inspect {

namespace {

// A view of the same bytes, without a copy; it is valid just as long as the caller's data.
std::string_view asText(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// The longest chunk-size or trailer line taken for HTTP.
constexpr std::size_t kMaxChunkLine = 4096;

// Whether the comma-separated list value holds token (in any case).
bool listHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (base::EqualFoldASCII(base::TrimBlanks(value.substr(0, comma)), token)) {
      return true;
    }
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return false;
}

// The last element of a comma-separated list, trimmed.
std::string_view lastOf(std::string_view value) {
  const auto comma = value.rfind(',');
  return base::TrimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

bool parseDecimal(std::string_view s, std::uint64_t& out) {
  s = base::TrimBlanks(s);
  // Nineteen digits at most stay below 10^19 and so fit 64 bits, which hold up to about 1.8 *
  // 10^19. Leading zeros count towards the nineteen.
  if (s.empty() || s.size() > 19) {
    return false;
  }
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

StreamParser::StreamParser(ParserSink& sink, ParserLimits limits) : sink_(sink), limits_(limits) {}

void StreamParser::Request(std::span<const std::byte> data) {
  if (!done_ && !data.empty()) {
    request(asText(data));
  }
}

void StreamParser::Response(std::span<const std::byte> data) {
  if (!done_ && !data.empty()) {
    response(asText(data));
  }
}

void StreamParser::request(std::string_view data) {
  while (!data.empty() && !done_) {
    switch (req_.phase) {
      case Phase::Held:
        // Another protocol may have begun: keep it until the answer says.
        if (req_.held.size() + data.size() > limits_.maxHead) {
          unparsed();
          return;
        }
        req_.held.append(data);
        return;
      case Phase::Head:
        if (req_.head.empty()) {
          // Empty lines before a request line are allowed, and no request yet.
          const auto start = data.find_first_not_of("\r\n");
          if (start == std::string_view::npos) {
            return;
          }
          data.remove_prefix(start);
          // The exchange is opened at the first byte of a request, before its head is whole, so a
          // request cut off midway still shows up. Further pieces of the same head reuse it.
          if (!req_.ex) {
            req_.ex = sink_.Open();
            open_.push_back(req_.ex);
          }
        }
        if (!takeHead(req_, data)) {
          return;
        }
        requestHead();
        break;
      case Phase::Body: {
        bool ended = false;
        // Takes just what belongs to this body; what is left over goes round the loop as the next
        // request of the connection.
        data.remove_prefix(body(req_, req_.ex->requestBody, data, ended));
        if (ended) {
          requestEnded();
        }
        break;
      }
    }
  }
}

void StreamParser::response(std::string_view data) {
  while (!data.empty() && !done_) {
    if (resp_.phase == Phase::Body) {
      bool ended = false;
      data.remove_prefix(body(resp_, resp_.ex->responseBody, data, ended));
      if (ended) {
        responseComplete();
      }
      continue;
    }
    // A response head is begun only while some request waits for an answer, which is what lets
    // responseHead take the front of waiting_ without a check.
    if (resp_.head.empty() && waiting_.empty()) {
      // The answer passed before its request did (each direction is seen
      // once it has been passed on): keep it until the request is there.
      if (resp_.held.size() + data.size() > limits_.maxHead) {
        unparsed();
        return;
      }
      resp_.held.append(data);
      return;
    }
    if (!takeHead(resp_, data)) {
      return;
    }
    responseHead();
  }
}

bool StreamParser::takeHead(Dir& d, std::string_view& data) {
  // The empty line may be split between two pieces, so the search steps back three bytes: "\r\n\r"
  // may already be there with the last "\n" just arriving. Older bytes are not searched again.
  const auto from = d.head.size() < 3 ? 0 : d.head.size() - 3;
  const auto before = d.head.size();
  // Never more than one byte past the limit: a stream of bytes without an
  // empty line is not copied whole.
  const auto take = std::min(data.size(), limits_.maxHead + 1 - std::min(before, limits_.maxHead));
  d.head.append(data.substr(0, take));
  auto end = net::http1::HeadEnd(std::string_view(d.head).substr(from));
  if (end == std::string_view::npos) {
    if (d.head.size() > limits_.maxHead) {
      unparsed();
    }
    data = {};
    return false;
  }
  // HeadEnd counted from the point where the search began; from here on, end counts from the start
  // of the head.
  end += from;
  if (end > limits_.maxHead) {
    unparsed();
    data = {};
    return false;
  }
  // Drops the bytes of this piece that belong to the head. With 40 bytes held before and the end
  // at 50, ten go and the rest stays in data for the body.
  data.remove_prefix(end - before);
  d.head.resize(end);
  return true;
}

bool StreamParser::framingFrom(const net::http1::Headers& headers, bool request, Framing& f) {
  f = {};
  bool chunked = false;
  bool coded = false;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    if (base::EqualFoldASCII(name, "transfer-encoding")) {
      coded = true;
      // Each such header overwrites the last result, so the final coding of the final header
      // decides: "gzip, chunked" is chunked, "chunked, gzip" is not.
      chunked = base::EqualFoldASCII(lastOf(value), "chunked");
    } else if (base::EqualFoldASCII(name, "content-length")) {
      // Repeated lengths (in one header or several) must agree.
      std::string_view rest = value;
      while (true) {
        const auto comma = rest.find(',');
        std::uint64_t n = 0;
        // "5, 5" passes as 5, while "5, 6" or an empty element fails the whole head, even if a
        // transfer coding would have decided the framing.
        if (!parseDecimal(rest.substr(0, comma), n) || (length && *length != n)) {
          return false;
        }
        length = n;
        if (comma == std::string_view::npos) {
          break;
        }
        rest = rest.substr(comma + 1);
      }
    }
  }
  // A transfer coding takes precedence over any length, as HTTP/1.1 requires.
  if (coded) {
    // A request whose last coding is not chunked has no length anyone can
    // agree on; a response so coded runs until the close.
    if (chunked) {
      f.kind = Framing::Kind::Chunked;
      return true;
    }
    if (request) {
      return false;
    }
    f.kind = Framing::Kind::UntilClose;
    return true;
  }
  if (length) {
    f.kind = *length == 0 ? Framing::Kind::None : Framing::Kind::Length;
    f.remaining = *length;
    return true;
  }
  // With neither header a request has no body, but a response runs until the connection closes.
  f.kind = request ? Framing::Kind::None : Framing::Kind::UntilClose;
  return true;
}

void StreamParser::requestHead() {
  auto head = net::http1::ParseRequestHead(req_.head);
  req_.head.clear();
  if (!head) {
    unparsed();
    return;
  }
  auto& ex = *req_.ex;
  ex.method = std::move(head->method);
  ex.target = std::move(head->target);
  ex.proto = std::move(head->version);
  ex.requestHeaders = std::move(head->headers);
  sink_.Changed(ex);
  if (!framingFrom(ex.requestHeaders, true, req_.framing)) {
    unparsed();
    return;
  }
  const auto connection = net::http1::FindHeader(ex.requestHeaders, "connection");
  // After such a request the stream may change protocol. This must be noted before requestEnded
  // runs, which compares against it to choose between Held and Head.
  if (ex.method == "CONNECT" ||
      (net::http1::FindHeader(ex.requestHeaders, "upgrade") && connection && listHas(*connection, "upgrade"))) {
    upgradeEx_ = req_.ex;
  }
  // Answers come in the order of the requests, so this queue pairs them up. The push has to
  // precede the replay of held response bytes below, or these would be held again.
  waiting_.push_back(req_.ex);
  if (req_.framing.kind == Framing::Kind::None) {
    requestEnded();
  } else {
    req_.phase = Phase::Body;
  }
  if (!resp_.held.empty() && !done_) {
    // The exchange empties held first, since response may hold leftover bytes there anew for a
    // later request. The moved-out string lives until the call returns.
    response(std::exchange(resp_.held, {}));
  }
}

void StreamParser::requestEnded() {
  req_.ex->requestDone = true;
  // Held when the answer to this request decides the protocol. If that answer was a refusal and
  // came before the body ended, upgradeEx_ is already reset and the next head is read as usual.
  const bool held = upgradeEx_ == req_.ex;
  req_.ex.reset();
  req_.framing = {};
  req_.phase = held ? Phase::Held : Phase::Head;
}

void StreamParser::responseHead() {
  auto head = net::http1::ParseResponseHead(resp_.head);
  resp_.head.clear();
  if (!head) {
    unparsed();
    return;
  }
  // Not taken off the queue yet: an interim answer leaves the request waiting for its final one.
  auto ex = waiting_.front();
  if (head->status >= 100 && head->status < 200 && head->status != 101) {
    return;  // an interim answer (100 Continue): the final one follows
  }
  waiting_.pop_front();
  ex->status = head->status;
  ex->reason = std::move(head->reason);
  ex->responseHeaders = std::move(head->headers);
  sink_.Changed(*ex);
  if (head->status == 101 || (ex->method == "CONNECT" && head->status / 100 == 2)) {
    // finish takes this exchange off open_ first, so the stop that follows does not mark it as
    // aborted.
    finish(*ex, State::Upgraded);
    stop(State::Aborted);  // whatever else waits is never answered in HTTP
    return;
  }
  resp_.ex = ex;
  // These have no body whatever their headers say. A HEAD answer with Content-Length: 1000 would
  // otherwise swallow the next 1000 bytes, later answers included.
  if (ex->method == "HEAD" || head->status == 204 || head->status == 304) {
    resp_.framing = {};
  } else if (!framingFrom(ex->responseHeaders, false, resp_.framing)) {
    unparsed();
    return;
  }
  if (const auto type = net::http1::FindHeader(ex->responseHeaders, "content-type");
      type && base::ToLowerASCII(base::TrimBlanks(*type)).starts_with("text/event-stream")) {
    ex->state = State::Streaming;
  }
  if (resp_.framing.kind == Framing::Kind::None) {
    responseComplete();
  } else {
    resp_.phase = Phase::Body;
  }
  // Just the answer to the upgrade request itself settles the matter; answers to earlier requests
  // on the connection leave the hold in place.
  if (upgradeEx_ == ex) {
    // Refused: what the visitor sent meanwhile is HTTP again.
    upgradeEx_.reset();
    if (req_.phase == Phase::Held) {
      req_.phase = Phase::Head;
      if (!req_.held.empty()) {
        request(std::exchange(req_.held, {}));
      }
    }
  }
}

void StreamParser::responseComplete() {
  // The local pointer keeps the exchange alive while finish drops it from open_. The response side
  // is made ready for the next head before the sink is told.
  auto ex = std::move(resp_.ex);
  resp_.phase = Phase::Head;
  resp_.framing = {};
  finish(*ex, State::Complete);
}

// Consumes a part of data by the current framing and returns how much. Sizes count every byte
// consumed, captures just the content: "5\r\nhello\r\n0\r\n\r\n" adds 15 to the size and captures
// 5.
std::size_t StreamParser::body(Dir& d, Body& b, std::string_view data, bool& ended) {
  auto& f = d.framing;
  auto& ex = *d.ex;
  switch (f.kind) {
    case Framing::Kind::None: ended = true; return 0;
    case Framing::Kind::UntilClose:
      // ended stays false here, as no byte marks the end; Finish closes such a body.
      b.size += data.size();
      capture(ex, b, data);
      return data.size();
    case Framing::Kind::Length: {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(f.remaining, data.size()));
      b.size += n;
      f.remaining -= n;
      capture(ex, b, data.substr(0, n));
      ended = f.remaining == 0;
      return n;
    }
    case Framing::Kind::Chunked: break;
  }
  std::size_t used = 0;
  while (used < data.size() && !ended && !done_) {
    const auto rest = data.substr(used);
    if (f.chunk == Framing::Chunk::Data) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(f.remaining, rest.size()));
      capture(ex, b, rest.substr(0, n));
      used += n;
      f.remaining -= n;
      // A chunk's data may span many calls, with remaining carrying the count over. Size zero goes
      // straight to Trailer, so Data starts with at least one byte to come.
      if (f.remaining == 0) {
        f.chunk = Framing::Chunk::DataEnd;
      }
      continue;
    }
    // A line: the chunk's size, the line end after its data, or a trailer.
    const auto eol = rest.find('\n');
    const auto piece = rest.substr(0, eol == std::string_view::npos ? rest.size() : eol + 1);
    used += piece.size();
    // A line may arrive in pieces and is gathered in f.line, so the limit is checked against the
    // sum, before the piece is added.
    if (f.line.size() + piece.size() > kMaxChunkLine) {
      unparsed();
      break;
    }
    f.line.append(piece);
    if (eol == std::string_view::npos) {
      break;
    }
    std::string_view line = f.line;
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    switch (f.chunk) {
      case Framing::Chunk::Size: {
        // Hex digits, then extensions after a semicolon.
        const auto digits = base::TrimBlanks(line.substr(0, line.find(';')));
        std::uint64_t size = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        // Fifteen hex digits stay below 2^60, so the size cannot overflow. For "1a;x=y" the digits
        // are "1a" and the size is 26.
        if (digits.empty() || digits.size() > 15 || ec != std::errc() || p != digits.data() + digits.size()) {
          unparsed();
          break;
        }
        f.remaining = size;
        f.chunk = size == 0 ? Framing::Chunk::Trailer : Framing::Chunk::Data;
        break;
      }
      case Framing::Chunk::DataEnd:
        if (!line.empty()) {
          unparsed();
          break;
        }
        f.chunk = Framing::Chunk::Size;
        break;
      // Trailer lines are read and dropped; the empty line after them ends the body.
      case Framing::Chunk::Trailer: ended = line.empty(); break;
      case Framing::Chunk::Data: break;
    }
    // Cleared last, because line is a view into it.
    f.line.clear();
  }
  b.size += used;
  return used;
}

void StreamParser::capture(Exchange& ex, Body& b, std::string_view decoded) {
  if (decoded.empty()) {
    return;
  }
  // The inner min keeps the subtraction from going below zero. With a cap of 10 and 8 bytes held,
  // room is 2: a piece of 5 adds 2 and marks the body truncated, while a piece of 2 fits exactly
  // and does not.
  const auto room = limits_.bodyCap - std::min(limits_.bodyCap, b.captured.size());
  if (decoded.size() > room) {
    b.truncated = true;
  }
  // Once the cap is reached, further data changes no captured bytes and the sink is not told.
  if (room > 0) {
    b.captured.append(decoded.substr(0, room));
    sink_.Changed(ex);
  }
}

void StreamParser::finish(Exchange& ex, State state) {
  // State and duration are set before the sink hears of the end. The caller must hold its own
  // pointer to ex, since the erase drops the one in open_.
  ex.state = state;
  ex.duration = base::Clock::now() - ex.startMono;
  std::erase_if(open_, [&ex](const auto& e) { return e.get() == &ex; });
  sink_.Finished(ex);
}

void StreamParser::stop(State rest) {
  done_ = true;
  // The list is moved out first because finish erases from open_, which would upset a loop running
  // over it. The local copy also keeps each exchange alive through its callback.
  for (auto open = std::move(open_); auto& ex : open) {
    finish(*ex, rest);
  }
  open_.clear();
  waiting_.clear();
  upgradeEx_.reset();
}

void StreamParser::Finish(bool clean) {
  // A second call, or one after the inspection has already stopped, changes nothing.
  if (done_) {
    return;
  }
  // For a body without a stated length a clean close is its proper end. Whatever is still open
  // after that, such as a body short of its Content-Length or a request without an answer, counts
  // as aborted.
  if (clean && resp_.phase == Phase::Body && resp_.framing.kind == Framing::Kind::UntilClose) {
    responseComplete();
  }
  stop(State::Aborted);
}

}  // namespace inspect
