// Feeds arbitrary text to the proxy address parser, read both as a
// configuration value (scheme required) and as a proxy variable (http
// assumed). Every input must end with success or one of the parser's fixed
// phrases, which never echo the text (a password must not leak through an
// error); what parses must be an address the dialer can use, and its
// redacted form must read back as the same address without credentials.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/proxy_url.h"
#include "check.h"

namespace {

bool knownError(std::string_view e, std::string_view text) {
  static constexpr std::string_view fixed[] = {
      "malformed scheme",
      "missing scheme (such as http:// or socks5://)",
      "a proxy address has no path, query or fragment",
      "invalid percent-encoding in the credentials",
      "invalid host",
      "invalid host (an IPv6 address is written in brackets)",
      "missing host",
      "invalid port",
      "a SOCKS5 user name and password must be 1 to 255 bytes each",
  };
  for (auto f : fixed) {
    if (e == f) {
      return true;
    }
  }
  // The one phrase with a part of the text in it: the scheme, lower-cased.
  constexpr std::string_view head = "unsupported scheme \"";
  constexpr std::string_view tail = "\" (use http, socks5 or socks5h)";
  if (!e.starts_with(head) || !e.ends_with(tail) || e.size() < head.size() + tail.size()) {
    return false;
  }
  const auto scheme = e.substr(head.size(), e.size() - head.size() - tail.size());
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep != scheme.size()) {
    return false;
  }
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (scheme[i] != lower) {
      return false;
    }
  }
  return true;
}

void checkParsed(const base::ProxyURL& u) {
  fuzz::Require(!u.host.empty(), "empty host");
  for (char c : u.host) {
    fuzz::Require(c > ' ' && c != 0x7f && c != '[' && c != ']' && c != '@' && c != '/', "odd byte in the host");
  }
  fuzz::Require(!u.port.empty() && u.port.size() <= 5, "port length");
  unsigned port = 0;
  for (char c : u.port) {
    fuzz::Require(c >= '0' && c <= '9', "port is not decimal");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  fuzz::Require(port >= 1 && port <= 65535, "port out of range");
  fuzz::Require(u.hasCredentials || (u.username.empty() && u.password.empty()), "credentials without the flag");
  if (u.scheme != base::ProxyURL::Scheme::HTTP && u.hasCredentials) {
    fuzz::Require(!u.username.empty() && u.username.size() <= 255 && !u.password.empty() && u.password.size() <= 255,
                  "SOCKS5 credentials out of bounds");
  }
  const std::string redacted = u.Redacted();
  fuzz::Require(redacted.find('@') == std::string::npos, "credentials in the redacted form");
  auto again = base::ParseProxyURL(redacted, false);
  fuzz::Require(again.has_value(), "the redacted form does not parse");
  fuzz::Require(again->scheme == u.scheme && again->host == u.host && again->port == u.port,
                "the redacted form names another address");
  fuzz::Require(!again->hasCredentials, "the redacted form carries credentials");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool defaultHTTP : {false, true}) {
    auto u = base::ParseProxyURL(text, defaultHTTP);
    if (!u) {
      fuzz::Require(knownError(u.error().Text(), text), "an error outside the parser's phrases");
      continue;
    }
    checkParsed(*u);
  }
  return 0;
}
