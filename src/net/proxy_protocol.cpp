// Encoding PROXY protocol headers.
#include "net/proxy_protocol.h"

#include <charconv>

#include <fmt/format.h>

#include "base/host_port.h"
#include "net/dial.h"

namespace net {

namespace {

using Address = asio::ip::address;

// An IPv4-mapped address as IPv4, an IPv6 one without its zone.
Address plain(const Address& a) {
  if (a.is_v4()) {
    return a;
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  return asio::ip::address_v6(v6.to_bytes());
}

asio::ip::address_v6 asV6(const Address& a) {
  return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
}

// High byte first, whatever the host's byte order: 443 (0x01bb) is appended as 01 bb. It also
// writes the length field of version 2.
void appendPort(std::string& out, unsigned short port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

template <class Bytes>
void appendBytes(std::string& out, const Bytes& b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// Holds a NUL as its fifth byte, so users must pass the length, sizeof minus the terminator (12);
// building a string from the pointer alone would stop after four bytes.
constexpr char kV2Signature[] = "\r\n\r\n\0\r\nQUIT\n";

}  // namespace

std::optional<asio::ip::tcp::endpoint> ParseVisitorAddr(std::string_view text) {
  std::error_code ec;
  // The bare form is tried first because the colons of an address such as ::1 are not port
  // separators.
  const auto bare = asio::ip::make_address(std::string(text), ec);
  if (!ec) {
    return asio::ip::tcp::endpoint(bare, 0);
  }
  auto hp = base::SplitHostPort(text);
  if (!hp) {
    return std::nullopt;
  }
  const auto addr = asio::ip::make_address(hp->first, ec);
  const auto& p = hp->second;
  unsigned port = 0;
  auto [end, pec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // ec now holds the result of parsing the host part. The port must be all digits, and the upper
  // bound keeps the cast below from wrapping 65536 to 0.
  if (ec || p.empty() || pec != std::errc() || end != p.data() + p.size() || port > 65535) {
    return std::nullopt;
  }
  return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
}

std::string EncodeProxyHeader(ProxyProtocol version, const std::optional<asio::ip::tcp::endpoint>& source,
                              const asio::ip::tcp::endpoint& destination) {
  if (version == ProxyProtocol::Off) {
    return {};
  }
  if (!source) {
    if (version == ProxyProtocol::V1) {
      return "PROXY UNKNOWN\r\n";
    }
    // LOCAL: version 2, command 0, no address family, no addresses.
    std::string out(kV2Signature, sizeof kV2Signature - 1);
    out += '\x20';
    out += '\x00';
    appendPort(out, 0);
    return out;
  }

  const Address src = plain(source->address());
  const Address dst = plain(destination.address());
  // One IPv6 side is enough to write both as IPv6, since the header names a single family for the
  // pair.
  const bool v4 = src.is_v4() && dst.is_v4();
  if (version == ProxyProtocol::V1) {
    const auto text = [v4](const Address& a) { return v4 ? a.to_v4().to_string() : asV6(a).to_string(); };
    return fmt::format("PROXY {} {} {} {} {}\r\n", v4 ? "TCP4" : "TCP6", text(src), text(dst), source->port(),
                       destination.port());
  }
  std::string out(kV2Signature, sizeof kV2Signature - 1);
  out += '\x21';                  // version 2, PROXY
  out += v4 ? '\x11' : '\x21';    // TCP over IPv4 or IPv6
  // Two addresses and two ports: 4 + 4 + 2 + 2 is 12 for IPv4, 16 + 16 + 2 + 2 is 36 for IPv6. The
  // appends below must add exactly this many bytes, source before destination.
  appendPort(out, v4 ? 12 : 36);  // the length of what follows
  if (v4) {
    appendBytes(out, src.to_v4().to_bytes());
    appendBytes(out, dst.to_v4().to_bytes());
  } else {
    appendBytes(out, asV6(src).to_bytes());
    appendBytes(out, asV6(dst).to_bytes());
  }
  appendPort(out, source->port());
  appendPort(out, destination.port());
  return out;
}

}  // namespace net
