// tunneld's HTTP front: hosts and tokens.
#include "devserver/http_front.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace devserver {

namespace {

// Drops the first line of text, its line feed included.
void dropLine(std::string_view& text) {
  const auto eol = text.find('\n');
  // Text without a line feed is one single line, so nothing remains.
  text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
}

}  // namespace

std::string_view BearerToken(std::string_view authorization) {
  authorization = base::TrimBlanks(authorization);
  constexpr std::string_view kScheme = "bearer";
  // The size check keeps the index below in range. "Bearer" alone and "Bearerabc" both give an
  // empty token.
  if (authorization.size() <= kScheme.size() ||
      !base::EqualFoldASCII(authorization.substr(0, kScheme.size()), kScheme) ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t')) {
    return {};
  }
  return base::TrimBlanks(authorization.substr(kScheme.size()));
}

std::optional<std::string> HostOf(const net::http1::RequestHead& req) {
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
  // The last colon starts the port. "Example.COM:8080" ends up as "example.com", and the empty
  // port of "example.com:" passes, since all_of accepts an empty range. A bracketed IPv6 literal
  // fails either here or in NormalHost.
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
  dropLine(head);
  net::http1::RequestHead req;
  if (net::http1::ParseHeaderLines(head, req.headers)) {
    return std::nullopt;
  }
  return HostOf(req);
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::size_t start = 0;
  // A trailing dot leaves start equal to the size, so one more round sees an empty label and
  // refuses the name: "a." has size 2 and gets there with start 2.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      // The cast matters because isalnum is undefined for negative char values.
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
  // Only one dot goes, so "a.." becomes "a." and fails the check below, which runs on the
  // shortened name.
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  if (!ValidHostName(host)) {
    return std::nullopt;
  }
  return host;
}

}  // namespace devserver
