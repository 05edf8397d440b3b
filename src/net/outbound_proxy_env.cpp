// Choosing the proxy for the tunnel connection, and NO_PROXY matching.
#include "net/outbound_proxy_env.h"

#include <charconv>
#include <cstdlib>

#include <asio/ip/address.hpp>

#include "base/host_port.h"
#include "base/text.h"
#include "net/dial.h"

namespace net {

namespace {

// Decides whether a connection goes through a proxy, and through which one. ProxyFor lets a
// configured value win outright; otherwise it takes the first proxy variable that is set and asks
// NoProxyMatches whether the target is exempt before it parses the URL. NoProxyMatches walks the
// comma-separated list and tries each entry as a wildcard, a range, an address or a name.
// Addresses on both sides pass through parseIP, so different spellings of one address compare
// equal.
std::optional<asio::ip::address> parseIP(std::string_view s) {
  std::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) {
    return std::nullopt;
  }
  // An IPv4 address written as IPv6 (::ffff:192.0.2.1) is that IPv4 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) {
    // Without its zone: fe80::1%eth0 is fe80::1.
    return asio::ip::address(asio::ip::address_v6(a.to_v6().to_bytes()));
  }
  return a;
}

// The address's bytes, most significant first.
std::vector<unsigned char> bytesOf(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Whether ip lies in the range "network/bits".
bool inRange(std::string_view range, const asio::ip::address& ip) {
  const auto slash = range.find('/');
  const auto net = parseIP(range.substr(0, slash));
  const auto bitsText = range.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (!net || ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty()) {
    return false;
  }
  if (net->is_v4() != ip.is_v4()) {
    return false;
  }
  const auto a = bytesOf(*net);
  const auto b = bytesOf(ip);
  if (bits > a.size() * 8) {
    return false;
  }
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) {
      return false;
    }
    bits -= take;
  }
  return true;
}

// Splits an entry into host and port: "[::1]:443", "host:443", "::1" (no port).
std::pair<std::string_view, std::string_view> splitEntry(std::string_view e) {
  if (!e.empty() && e.front() == '[') {
    const auto close = e.find(']');
    if (close == std::string_view::npos) {
      return {e, {}};
    }
    const auto after = e.substr(close + 1);
    return {e.substr(1, close - 1), after.starts_with(':') ? after.substr(1) : std::string_view()};
  }
  const auto colon = e.find(':');
  // Exactly one colon marks a port; two or more mean an IPv6 address without brackets, which is
  // returned whole.
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    return {e.substr(0, colon), e.substr(colon + 1)};
  }
  return {e, {}};
}

std::string_view withoutTrailingDot(std::string_view s) {
  if (s.ends_with('.')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  const std::string h = base::ToLowerASCII(withoutTrailingDot(host));
  const auto hostIP = parseIP(h);
  std::size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop; an empty list or a trailing comma
  // gives one empty entry, which is skipped.
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) {
      comma = noProxy.size();
    }
    // The lowercased copy must live through the whole iteration, because eHost, ePort and name are
    // views into it.
    const std::string entry = base::ToLowerASCII(base::TrimBlanks(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    if (entry.find('/') != std::string::npos) {
      if (hostIP && inRange(entry, *hostIP)) {
        return true;
      }
      continue;
    }
    const auto [eHost, ePort] = splitEntry(entry);
    if (!ePort.empty() && ePort != port) {
      continue;
    }
    if (const auto ip = parseIP(eHost)) {
      if (hostIP && *ip == *hostIP) {
        return true;
      }
      continue;
    }
    auto name = withoutTrailingDot(eHost);
    if (name.starts_with("*.")) {
      name.remove_prefix(2);
    } else if (name.starts_with('.')) {
      name.remove_prefix(1);
    }
    // An address host never takes part in suffix matching; otherwise the entry "0.1" would exempt
    // 10.0.0.1.
    if (name.empty() || hostIP) {
      continue;
    }
    if (h == name || (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<base::ProxyURL>> ProxyFor(std::string_view configured, std::string_view addr,
                                                     const Getenv& getenv) {
  if (configured == "direct") {
    return std::nullopt;
  }
  if (!configured.empty()) {
    auto u = base::ParseProxyURL(configured, /*defaultHTTP=*/false);
    if (!u) {
      return std::unexpected(base::Wrap(u.error(), "proxy_url"));
    }
    return *u;
  }

  // The first of these that is set and not empty.
  const auto first = [&getenv](std::initializer_list<const char*> names) -> std::pair<std::string, std::string> {
    for (const char* name : names) {
      // A variable set to the empty string counts as unset, and the search goes on to the next
      // name.
      if (auto v = getenv(name); !v.empty()) {
        return {name, std::move(v)};
      }
    }
    return {};
  };
  const auto [name, value] = first({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
  if (value.empty()) {
    return std::nullopt;
  }
  if (const auto noProxy = first({"NO_PROXY", "no_proxy"}).second; !noProxy.empty()) {
    // An address that does not split goes to the proxy; the dial reports it.
    if (auto hp = base::SplitHostPort(addr); hp && NoProxyMatches(noProxy, hp->first, hp->second)) {
      return std::nullopt;
    }
  }
  // Parsed only after the exemption check, so a malformed variable causes no error for an exempt
  // target.
  auto u = base::ParseProxyURL(value, /*defaultHTTP=*/true);
  if (!u) {
    return std::unexpected(base::Wrap(u.error(), name));
  }
  return *u;
}

}  // namespace net
