// tunneld's HTTP front, shared by the Host router and the API endpoints:
// reading a request's head within a size limit, what the head says, the host
// a request is for, and short answers after which the connection is closed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "net/conn.h"

namespace devserver {

// The head, its blank line included, would be longer than the limit.
extern const base::Error ErrHeadTooLarge;
// The request line is not "METHOD TARGET HTTP/1.x".
extern const base::Error ErrBadRequestLine;
// A header line is folded, has no colon or has an empty name.
extern const base::Error ErrBadHeader;

// Reads from conn until the blank line that ends a request's head (CRLF CRLF)
// and returns everything read: the head and whatever came after it. Fails with
// ErrHeadTooLarge once the head cannot fit in limit bytes, or with the read's
// own error (a time-out is IsTimeout); the caller sets the deadlines.
asio::awaitable<base::Result<std::string>> ReadRequestHead(net::Conn& conn, std::size_t limit);

struct RequestHead {
  std::string method;
  std::string target;
  // In the order sent; values without the blanks around them.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (in any case), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// The token of an Authorization value "Bearer <token>" (scheme in any case),
// or empty.
std::string_view BearerToken(std::string_view authorization);

// Parses the request line and the header lines (ended by CRLF or a bare LF)
// up to the blank line. Fails with ErrBadRequestLine or ErrBadHeader.
base::Result<RequestHead> ParseRequestHead(std::string_view head);

// The host a request is for: the Host header's value without its port, in
// lower case, without a trailing dot; nullopt when the head has no single
// usable Host header.
std::optional<std::string> HostOf(const RequestHead& req);
// The same from the text of a head: its first line, whatever it says, is the
// request line, then come header lines; nullopt also when one is malformed.
std::optional<std::string> HostOfRequest(std::string_view head);

// Whether name can be a public host: dot-separated labels of letters,
// digits and hyphens (not at either end of a label), at most 253 characters.
bool ValidHostName(std::string_view name);
// The lower-case host without one trailing dot, or nullopt when that is no
// valid public host name.
std::optional<std::string> NormalHost(std::string_view host);

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body{};
  bool noStore = false;  // adds "Cache-Control: no-store"
};

// Writes the response with "Connection: close", then closes conn. In between,
// a plain connection's reading side is drained briefly, so that unread request
// bytes do not turn the close into a reset that could destroy the answer in
// flight. Write deadlines are the caller's.
asio::awaitable<void> Respond(net::Conn& conn, const HttpResponse& r);

}  // namespace devserver
