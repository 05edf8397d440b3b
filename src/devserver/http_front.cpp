// tunneld's HTTP front: request heads, hosts and short answers.
#include "devserver/http_front.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "base/text.h"

namespace devserver {

const base::Error ErrHeadTooLarge = base::New("request head too large");
const base::Error ErrBadRequestLine = base::New("malformed request line");
const base::Error ErrBadHeader = base::New("malformed header line");

namespace {

// Takes the first line off text, without its CRLF or bare LF.
std::string_view takeLine(std::string_view& text) {
  const auto eol = text.find('\n');
  auto line = text.substr(0, eol);
  text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

// The header lines of text up to the blank line (or its end) into headers.
base::Error parseHeaders(std::string_view text, RequestHead& req) {
  while (!text.empty()) {
    const auto line = takeLine(text);
    if (line.empty()) {
      break;
    }
    const auto colon = line.find(':');
    // A folded line would let one header hide inside another.
    if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos || colon == 0) {
      return ErrBadHeader;
    }
    req.headers.emplace_back(line.substr(0, colon), base::TrimBlanks(line.substr(colon + 1)));
  }
  return {};
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    default: return "";
  }
}

}  // namespace

asio::awaitable<base::Result<std::string>> ReadRequestHead(net::Conn& conn, std::size_t limit) {
  std::string head;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await conn.ReadSome(buf);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    const auto from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
    const auto end = head.find("\r\n\r\n", from);
    // Without the blank line yet, the head is at least one byte longer.
    if ((end == std::string::npos ? head.size() + 1 : end + 4) > limit) {
      co_return std::unexpected(ErrHeadTooLarge);
    }
    if (end != std::string::npos) {
      co_return head;
    }
  }
}

std::optional<std::string_view> RequestHead::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::EqualFoldASCII(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

base::Result<RequestHead> ParseRequestHead(std::string_view head) {
  const auto line = takeLine(head);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (std::count(line.begin(), line.end(), ' ') != 2 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return std::unexpected(ErrBadRequestLine);
  }
  RequestHead req;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (auto err = parseHeaders(head, req)) {
    return std::unexpected(err);
  }
  return req;
}

std::string_view BearerToken(std::string_view authorization) {
  authorization = base::TrimBlanks(authorization);
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() ||
      !base::EqualFoldASCII(authorization.substr(0, kScheme.size()), kScheme) ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t')) {
    return {};
  }
  return base::TrimBlanks(authorization.substr(kScheme.size()));
}

std::optional<std::string> HostOf(const RequestHead& req) {
  std::optional<std::string_view> value;
  for (const auto& [name, v] : req.headers) {
    if (base::EqualFoldASCII(name, "host")) {
      if (value) {
        return std::nullopt;  // two Host headers: which one would be honest?
      }
      value = v;
    }
  }
  if (!value || value->empty()) {
    return std::nullopt;
  }
  auto host = *value;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    host = host.substr(0, colon);
  }
  return NormalHost(host);
}

std::optional<std::string> HostOfRequest(std::string_view head) {
  takeLine(head);
  RequestHead req;
  if (parseHeaders(head, req)) {
    return std::nullopt;
  }
  return HostOf(req);
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

std::optional<std::string> NormalHost(std::string_view h) {
  std::string host = base::ToLowerASCII(h);
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  if (!ValidHostName(host)) {
    return std::nullopt;
  }
  return host;
}

asio::awaitable<void> Respond(net::Conn& conn, const HttpResponse& r) {
  const auto text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", r.status,
      reasonPhrase(r.status), r.contentType, r.body.size(), r.noStore ? "Cache-Control: no-store\r\n" : "", r.body);
  auto err = co_await conn.Write(std::as_bytes(std::span(text.data(), text.size())));
  if (!err) {
    base::Ignore(conn.CloseWrite());
    base::Ignore(conn.SetReadDeadline(base::Clock::now() + std::chrono::seconds(1)));
    std::array<std::byte, 4096> buf;
    while (co_await conn.ReadSome(buf)) {
    }
  }
  base::Ignore(conn.Close());
}

}  // namespace devserver
