// Parsing and checking of listen addresses.
#include "config/listen_addr.h"

#include <asio/ip/address.hpp>

#include "base/text.h"

namespace config {

namespace {

// Turns address text into a ListenAddr: ParseListenAddr splits host from port, parsePort checks
// the number, and parseHost normalises the host. A text without a colon is all port, which leaves
// the host empty and so picks the default. The first failure ends the parse, and the port is
// checked before the host.
bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

base::Result<std::uint16_t> parsePort(std::string_view s) {
  // Leading zeros are fine; the length bound keeps the sum from overflowing.
  if (allDigits(s) && s.size() <= 5) {
    unsigned value = 0;
    for (char c : s) {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The five-digit bound still admits 00000 and 65536 to 99999, so the range is checked apart;
    // 00080 gives 80.
    if (value >= 1 && value <= 65535) {
      return static_cast<std::uint16_t>(value);
    }
  }
  return std::unexpected(base::Errorf("port {} is not a number from 1 to 65535", base::Quote(s)));
}

base::Result<std::string> parseHost(std::string_view s) {
  if (s.empty() || s == "localhost") {
    return std::string(kDefaultListenHost);
  }
  std::error_code ec;
  if (s.front() == '[' && s.back() == ']') {
    const auto inner = s.substr(1, s.size() - 2);
    const auto addr = asio::ip::make_address_v6(std::string(inner), ec);
    // A zone (fe80::1%eth0) would need the interface to exist; not worth it here.
    if (!ec && inner.find('%') == std::string_view::npos) {
      // The text is written anew from the parsed address, so [0:0:0:0:0:0:0:1] comes out as ::1.
      return addr.to_string();
    }
  } else if (s.find_first_not_of("0123456789.") == std::string_view::npos) {
    const auto addr = asio::ip::make_address_v4(std::string(s), ec);
    if (!ec) {
      return addr.to_string();
    }
  }
  return std::unexpected(
      base::Errorf("host {} is not an IPv4 address, an IPv6 address in brackets or localhost", base::Quote(s)));
}

}  // namespace

base::Result<ListenAddr> ParseListenAddr(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(base::New("empty address; want host:port, :port or port"));
  }
  std::string_view host;
  std::string_view port = text;
  if (text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be followed by a colon. For [::1]:9100 the host keeps its brackets, as
    // parseHost needs them, and the port starts two past the closing one.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(base::New("want [IPv6 address]:port"));
    }
    host = text.substr(0, close + 1);
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 host needs its brackets, or its colons would swallow the port.
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(base::New("an IPv6 address must be in brackets, as in [::1]:9100"));
    }
  }
  auto p = parsePort(port);
  if (!p) {
    return std::unexpected(p.error());
  }
  auto h = parseHost(host);
  if (!h) {
    return std::unexpected(h.error());
  }
  return ListenAddr{std::move(*h), *p};
}

}  // namespace config
