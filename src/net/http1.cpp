// HTTP/1 heads, reason phrases and short answers.
#include "net/http1.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "base/text.h"

namespace net::http1 {

// Turns HTTP/1 bytes into heads, and answers back into bytes. On the way in, ReadHead collects a
// stream until HeadEnd finds the empty line; ParseRequestHead or ParseResponseHead then checks the
// first line and leaves the rest to ParseHeaderLines. On the way out, Respond sends the text
// RenderResponse builds and closes the connection. Parsed heads hold their own strings, so the
// input may go away afterwards. The functions share no state but the constant errors.
const base::Error ErrHeadTooLarge = base::New("request head too large");
const base::Error ErrBadRequestLine = base::New("malformed request line");
const base::Error ErrBadStatusLine = base::New("malformed status line");
const base::Error ErrBadHeader = base::New("malformed header line");

namespace {

// These three must stay below ErrBadRequestLine: within one source file, objects are initialised
// in the order they are defined, and each of these wraps that one.
const base::Error ErrBadMethod = base::Wrapping("malformed method", {ErrBadRequestLine});
const base::Error ErrBadTarget = base::Wrapping("malformed target", {ErrBadRequestLine});
const base::Error ErrBadVersion = base::Wrapping("unsupported HTTP version", {ErrBadRequestLine});

// Takes the first line off text, without its CRLF or bare LF.
std::string_view takeLine(std::string_view& text) {
  const auto eol = text.find('\n');
  auto line = text.substr(0, eol);
  // Without a line feed the whole text is the line, and text becomes empty; this is what ends the
  // loop in ParseHeaderLines.
  text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

// The check for empty is needed because all_of is true for an empty range.
bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool isVersion(std::string_view v) { return v == "HTTP/1.0" || v == "HTTP/1.1"; }

}  // namespace

// Headers parsed before a malformed line stay in the output, so a caller has to drop them on an
// error, as both head parsers do by returning only the error.
base::Error ParseHeaderLines(std::string_view text, Headers& headers) {
  while (!text.empty()) {
    const auto line = takeLine(text);
    if (line.empty()) {
      break;
    }
    const auto colon = line.find(':');
    // A folded line would let one header hide inside another; a blank
    // before the colon would let two parties read two different names.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return ErrBadHeader;
    }
    // Only the first colon splits: "Host: a:80" gives the name "Host" and the value "a:80".
    headers.emplace_back(line.substr(0, colon), base::TrimBlanks(line.substr(colon + 1)));
  }
  return {};
}

// The view returned points into headers and is valid only while that entry is neither changed nor
// moved.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (base::EqualFoldASCII(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

// Plain ranges instead of std::isalnum, so the locale has no say and bytes from 0x80 up are
// refused. A NUL is refused too, since the string_view leaves out the literal's terminator.
bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// For "A\r\n\r\nB" the match is at 1 and the result 5, the index of B; for "A\n\nB" it is 1 and 3.
std::size_t HeadEnd(std::string_view s) {
  const auto crlf = s.find("\r\n\r\n");
  const auto lf = s.find("\n\n");
  if (crlf == std::string_view::npos) {
    // npos is passed on as it is: adding 2 to it would wrap round to 1 and look like a real
    // position.
    return lf == std::string_view::npos ? lf : lf + 2;
  }
  // With both kinds present the earlier one ends the head; the later one may already lie in the
  // body.
  if (lf == std::string_view::npos || crlf < lf) {
    return crlf + 4;
  }
  return lf + 2;
}

base::Result<RequestHead> ParseRequestHead(std::string_view head) {
  const auto line = takeLine(head);
  const auto sp1 = line.find(' ');
  // Hands on a missing first space as npos; searching from sp1 + 1 would wrap to 0 and start over
  // at the front.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::unexpected(ErrBadRequestLine);
  }
  RequestHead req;
  // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6: the method is 3 bytes from 0, the target 2 bytes
  // from 4, the version all from 7.
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (!isToken(req.method)) {
    return std::unexpected(ErrBadMethod);
  }
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as control characters.
  if (req.target.empty() || std::any_of(req.target.begin(), req.target.end(),
                                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::unexpected(ErrBadTarget);
  }
  if (!isVersion(req.version)) {
    return std::unexpected(ErrBadVersion);
  }
  // takeLine has moved head past the request line, so only header lines are left in it.
  if (auto err = ParseHeaderLines(head, req.headers)) {
    return std::unexpected(err);
  }
  return req;
}

base::Result<ResponseHead> ParseResponseHead(std::string_view head) {
  const auto line = takeLine(head);
  // "HTTP/1.1 200 OK"; the reason may be empty, and the blank before it
  // missing then.
  ResponseHead resp;
  resp.version = line.substr(0, line.find(' '));
  // The shortest line accepted is the version, a blank and three digits, 12 bytes as in "HTTP/1.1
  // 200". This check comes first because the index and the substr calls below rely on that length.
  if (!isVersion(resp.version) || line.size() < resp.version.size() + 4) {
    return std::unexpected(ErrBadStatusLine);
  }
  const auto code = line.substr(resp.version.size() + 1, 3);
  const auto rest = line.substr(resp.version.size() + 4);
  // Whatever follows the three digits must start with a blank, so "HTTP/1.1 2000" fails: its rest
  // is "0".
  if (line[resp.version.size()] != ' ' ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (!rest.empty() && rest.front() != ' ')) {
    return std::unexpected(ErrBadStatusLine);
  }
  // "404" gives 4 * 100 + 0 * 10 + 4. The value is not limited to known codes; 000 to 999 all
  // pass.
  resp.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  resp.reason = rest.empty() ? rest : rest.substr(1);
  if (auto err = ParseHeaderLines(head, resp.headers)) {
    return std::unexpected(err);
  }
  return resp;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

asio::awaitable<base::Result<std::string>> ReadHead(base::ByteStream& conn, std::size_t limit) {
  std::string head;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await conn.ReadSome(buf);
    // The end of the stream before the empty line ends up here as well if the read reports it as
    // an error; the bytes collected so far are dropped.
    if (!n) {
      co_return std::unexpected(n.error());
    }
    // The empty line may straddle two reads.
    const auto from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
    auto end = HeadEnd(std::string_view(head).substr(from));
    if (end != std::string::npos) {
      // Back from a position in the searched tail to one in head. If head held 10 bytes ending in
      // "\r\n\r" and "\n" arrives, the search starts at 7, HeadEnd gives 4, and the end is 11.
      end += from;
    }
    // Without the empty line yet, the head is at least one byte longer.
    if ((end == std::string::npos ? head.size() + 1 : end) > limit) {
      co_return std::unexpected(ErrHeadTooLarge);
    }
    if (end != std::string::npos) {
      // The string can be longer than limit: only the head is measured, not the body bytes that
      // came with the same read.
      co_return head;
    }
  }
}

std::string RenderResponse(const Response& r) {
  const bool bodyless = r.status == 204 || r.status == 304;
  // A code without a standard phrase leaves the blank after it in place, a form ParseResponseHead
  // reads as an empty reason.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, ReasonPhrase(r.status));
  // For 204 and 304 a body set by the caller is dropped here and below, so no bytes follow the
  // empty line.
  if (!bodyless) {
    out += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", r.contentType, r.body.size());
  }
  if (r.noStore) {
    out += "Cache-Control: no-store\r\n";
  }
  for (const auto& [name, value] : r.headers) {
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += "Connection: close\r\n\r\n";
  if (!bodyless) {
    out += r.body;
  }
  return out;
}

asio::awaitable<void> Respond(base::ByteStream& conn, const Response& r) {
  const auto text = RenderResponse(r);
  // The span only points at text, which therefore has to be a local that outlives the write.
  auto err = co_await conn.Write(std::as_bytes(std::span(text.data(), text.size())));
  if (!err && conn.HasCloseWrite()) {
    // Half-close and let the client finish: closing with its bytes unread
    // would reset the connection, and the answer could be lost with it.
    base::Ignore(conn.CloseWrite());
    // This replaces the read deadline the caller had set.
    base::Ignore(conn.SetReadDeadline(base::Clock::now() + std::chrono::seconds(1)));
    std::array<std::byte, 4096> buf;
    // Bounded in bytes as well as in time: a client that keeps sending
    // cannot hold the connection.
    for (std::size_t drained = 0; drained < 64 * 1024;) {
      auto n = co_await conn.ReadSome(buf);
      // The client's end of stream and the one-second deadline both stop the draining this way;
      // neither matters any more, as the answer is already written.
      if (!n) {
        break;
      }
      drained += *n;
    }
  }
  // Reached after a failed write too, so the connection is closed whether or not the answer got
  // out.
  base::Ignore(conn.Close());
}

}  // namespace net::http1
