// Parsing the address of an outbound proxy.
#include "base/proxy_url.h"

#include <algorithm>
#include <charconv>

#include <asio/ip/address.hpp>

#include "base/text.h"

namespace base {

namespace {

// Turns the text of a proxy address into a ProxyURL by cutting it from the outside in: scheme,
// authority, credentials, then host and port. The small checks in the unnamed namespace decide
// which bytes each part may hold. The parser works on views into the caller's text and copies a
// part into the result once it has passed. A failure returns at once, so no half-filled result
// gets out. Address and Redacted go the other way and rebuild text from the stored fields.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A scheme as RFC 3986 writes one: a letter, then letters, digits, "+", "-", ".".
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s.front())) {
    return false;
  }
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Returns -1 for a character that is no hex digit, so callers test for a negative value. Lowering
// the case first lets "B" and "b" both give 11.
int hexValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  c = ToLowerASCII(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Only "%" is special here: a "+" stays a plus and is not read as a space. "%3A" becomes 3 * 16 +
// 10 = 58, the colon.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text. A "%" with fewer than two characters after it gets -1
    // for both and fails like a wrong digit.
    const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return std::unexpected(New("invalid percent-encoding in the credentials"));
    }
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own increment skips the "%".
    i += 2;
  }
  return out;
}

// Host names as DNS writes them (letters, digits, "-", "." and "_"), or an
// IPv4 address. Anything else, control characters above all, never reaches a
// request line.
bool validHostName(std::string_view h) {
  if (h.empty()) {
    return false;
  }
  for (char c : h) {
    if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

// Five digits at most keep the value under 100000, so the conversion cannot overflow. Comparing
// end with the end of the text refuses trailing characters such as "80a", which from_chars alone
// would accept as 80.
bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) {
    return false;
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

}  // namespace

std::string ProxyURL::Address() const {
  // The parser lets a colon into host only from the bracketed IPv6 form, so a colon is enough to
  // tell that the brackets must be put back.
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

std::string ProxyURL::Redacted() const {
  const char* name = scheme == Scheme::HTTP ? "http" : scheme == Scheme::SOCKS5 ? "socks5" : "socks5h";
  return std::string(name) + "://" + Address();
}

Result<ProxyURL> ParseProxyURL(std::string_view text, bool defaultHTTP) {
  ProxyURL u;
  std::string_view rest = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const auto scheme = text.substr(0, sep);
    if (!validScheme(scheme)) {
      return std::unexpected(New("malformed scheme"));
    }
    std::string s;
    for (char c : scheme) {
      s += ToLowerASCII(c);
    }
    if (s == "http") {
      u.scheme = ProxyURL::Scheme::HTTP;
    } else if (s == "socks5") {
      u.scheme = ProxyURL::Scheme::SOCKS5;
    } else if (s == "socks5h") {
      u.scheme = ProxyURL::Scheme::SOCKS5H;
    } else {
      return std::unexpected(Errorf("unsupported scheme \"{}\" (use http, socks5 or socks5h)", std::string_view(s)));
    }
    // Without "://" and with defaultHTTP set, rest stays the whole text and the scheme keeps its
    // default, HTTP, as for "localhost:3128".
    rest = text.substr(sep + 3);
  } else if (!defaultHTTP) {
    return std::unexpected(New("missing scheme (such as http:// or socks5://)"));
  }

  // The authority ends at the first of these characters, so a "/", "?" or "#" inside a password
  // has to be percent-encoded. A single "/" at the very end is accepted and dropped.
  const auto authorityEnd = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, authorityEnd);
  if (authorityEnd != std::string_view::npos && rest.substr(authorityEnd) != "/") {
    return std::unexpected(New("a proxy address has no path, query or fragment"));
  }

  std::string_view hostport = authority;
  // The last "@" separates the host and the first ":" ends the user name, so a password may hold
  // both characters unescaped: "a:b@c@h:80" gives user "a", password "b@c" and host "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    // Decoding comes after the split, so an encoded colon (%3A) stays part of the user name.
    // Without a colon, substr takes all of userinfo.
    auto user = percentDecode(userinfo.substr(0, colon));
    if (!user) {
      return std::unexpected(user.error());
    }
    std::string pass;
    if (colon != std::string_view::npos) {
      auto p = percentDecode(userinfo.substr(colon + 1));
      if (!p) {
        return std::unexpected(p.error());
      }
      pass = std::move(*p);
    }
    u.hasCredentials = true;
    u.username = std::move(*user);
    u.password = std::move(pass);
  }

  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(New("invalid host"));
    }
    host = hostport.substr(1, close - 1);
    const auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::unexpected(New("invalid host"));
      }
      port = after.substr(1);
      // Set even when nothing follows the colon, so "[::1]:" fails as an invalid port and does not
      // fall back to the default.
      hasPort = true;
    }
    // The address parser stops at a NUL byte, so the text is checked first.
    const bool plain =
        std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || isAlpha(c) || c == ':' || c == '.'; });
    std::error_code ec;
    const auto addr = asio::ip::make_address_v6(std::string(host), ec);
    if (!plain || ec || addr.scope_id() != 0) {
      return std::unexpected(New("invalid host"));
    }
  } else {
    // The last colon starts the port. Without one, colon is npos and host becomes the whole of
    // hostport.
    const auto colon = hostport.rfind(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty()) {
      return std::unexpected(New("missing host"));
    }
    if (!validHostName(host)) {
      // Parsed only to choose the message: "2001:db8::1:1080" leaves the host "2001:db8::1", which
      // is a valid IPv6 address, so the error can point to the brackets.
      std::error_code ec;
      asio::ip::make_address_v6(std::string(host), ec);
      return std::unexpected(New(ec ? "invalid host" : "invalid host (an IPv6 address is written in brackets)"));
    }
  }
  if (hasPort && !validPort(port)) {
    return std::unexpected(New("invalid port"));
  }
  u.host = std::string(host);
  // The port stays as written, leading zeros included, and the defaulted comparison of ProxyURL
  // compares it as text.
  u.port = hasPort ? std::string(port) : (u.scheme == ProxyURL::Scheme::HTTP ? "80" : "1080");

  if (u.scheme != ProxyURL::Scheme::HTTP && u.hasCredentials) {
    // A SOCKS5 user name and password are each one length byte and 1 to 255 bytes.
    const auto fits = [](const std::string& s) { return !s.empty() && s.size() <= 255; };
    // For SOCKS5 "user@host" fails here, because its password is empty; for http the same
    // credentials are accepted.
    if (!fits(u.username) || !fits(u.password)) {
      return std::unexpected(New("a SOCKS5 user name and password must be 1 to 255 bytes each"));
    }
  }
  return u;
}

}  // namespace base
