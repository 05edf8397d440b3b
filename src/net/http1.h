// HTTP/1 as our local endpoints and tunneld's front speak it: request and
// response heads parsed within bounds, the standard reason phrases, and
// short answers after which the connection is closed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"

namespace net::http1 {

// The head, its blank line included, would be longer than the limit.
extern const base::Error ErrHeadTooLarge;
// The request line is not "METHOD TARGET HTTP/1.x". The errors for a bad
// method, target or version wrap it and say which part it was.
extern const base::Error ErrBadRequestLine;
// The status line is not "HTTP/1.x NNN reason".
extern const base::Error ErrBadStatusLine;
// A header line is folded, has no colon or has a name that is no token.
extern const base::Error ErrBadHeader;

// Header fields in the order sent; values without the blanks around them.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (in any case), or nullopt.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  Headers headers;

  std::optional<std::string_view> Header(std::string_view name) const { return FindHeader(headers, name); }
  // The target without its query.
  std::string_view Path() const { return std::string_view(target).substr(0, target.find('?')); }
};

struct ResponseHead {
  std::string version;
  int status = 0;
  std::string reason;
  Headers headers;

  std::optional<std::string_view> Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Where a head ends in s: just past its first empty line, with CRLF or bare
// LF line ends; npos while s holds no empty line yet.
std::size_t HeadEnd(std::string_view s);

// Parses a request head (the request line, then header lines up to the
// empty line or the end of head). Fails with an error that is or wraps
// ErrBadRequestLine ("malformed method", "malformed target", "unsupported
// HTTP version", "malformed request line"), or ErrBadHeader.
base::Result<RequestHead> ParseRequestHead(std::string_view head);
// The same for a response head: ErrBadStatusLine or ErrBadHeader.
base::Result<ResponseHead> ParseResponseHead(std::string_view head);

// The header lines of text (each ended by CRLF or a bare LF) up to the
// empty line or the end of text, appended to headers: ErrBadHeader for a
// malformed one.
base::Error ParseHeaderLines(std::string_view text, Headers& headers);

// Whether c may be part of a token (methods, header names).
bool IsTokenChar(char c);

// The standard reason phrase of a status code ("Not Found" for 404); empty
// for a code that has none.
std::string_view ReasonPhrase(int status);

// Reads from conn until the empty line that ends a head and returns all
// that was read: the head and whatever followed it. Fails with
// ErrHeadTooLarge once the head cannot fit in limit bytes, or with the read's
// own error (a time-out is IsTimeout); deadlines are the caller's.
asio::awaitable<base::Result<std::string>> ReadHead(base::ByteStream& conn, std::size_t limit);

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body{};
  bool noStore = false;  // adds "Cache-Control: no-store"
  // Further header fields, written after the standard ones.
  Headers headers{};
};

// The response as sent, with Content-Length and "Connection: close". A 204
// or 304 carries neither body nor Content-Type.
std::string RenderResponse(const Response& r);

// Writes the response, then closes conn. In between, a plain connection's
// reading side is drained briefly, so that unread request bytes do not turn
// the close into a reset that could destroy the answer in flight. Write
// deadlines are the caller's.
asio::awaitable<void> Respond(base::ByteStream& conn, const Response& r);

}  // namespace net::http1
