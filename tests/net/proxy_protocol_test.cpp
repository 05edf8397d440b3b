/*
 * Checks the PROXY protocol header encoder and the visitor address parser against tables of fixed
 * inputs and results. Encoder rows compare the whole header, so a wrong length, byte order or
 * address family fails the row. Parser rows compare optional endpoints, where nullopt means the
 * text was refused.
 */
#include "net/proxy_protocol.h"

#include <gtest/gtest.h>

namespace net {
namespace {

using Endpoint = asio::ip::tcp::endpoint;

// make_address throws on a malformed literal, so a typo in a table stops the test instead of
// comparing a wrong endpoint.
Endpoint ep(const char* addr, unsigned short port) { return {asio::ip::make_address(addr), port}; }

// The twelve bytes every version 2 header starts with.
const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

TEST(EncodeProxyHeader, HandComputedBytes) {
  struct Case {
    const char* name;
    ProxyProtocol version;
    // With nullopt the destination is left out too: version 1 ends after UNKNOWN, version 2
    // carries a zero length.
    std::optional<Endpoint> source;
    Endpoint destination;
    // Binary rows pass an explicit size because the bytes contain zeros, at which a plain literal
    // would be cut; change the size along with the bytes.
    std::string want;
  };
  // One IPv6 end makes both addresses IPv6, with the IPv4 one mapped under ::ffff. The version 2
  // length counts only what follows it: 4+4+2+2 = 12 (0x0C) for IPv4, 16+16+2+2 = 36 (0x24) for
  // IPv6. Ports are big-endian: 4711 = 0x12 * 256 + 0x67.
  const Case cases[] = {
      {"v1 IPv4", ProxyProtocol::V1, ep("203.0.113.9", 4711), ep("127.0.0.1", 8080),
       "PROXY TCP4 203.0.113.9 127.0.0.1 4711 8080\r\n"},
      {"v1 IPv6", ProxyProtocol::V1, ep("2001:db8::7", 65535), ep("::1", 443),
       "PROXY TCP6 2001:db8::7 ::1 65535 443\r\n"},
      {"v1 IPv4 visitor, IPv6 service", ProxyProtocol::V1, ep("203.0.113.9", 0), ep("::1", 8080),
       "PROXY TCP6 ::ffff:203.0.113.9 ::1 0 8080\r\n"},
      {"v1 IPv4-mapped visitor counts as IPv4", ProxyProtocol::V1, ep("::ffff:203.0.113.9", 1), ep("127.0.0.1", 2),
       "PROXY TCP4 203.0.113.9 127.0.0.1 1 2\r\n"},
      {"v1 zone dropped", ProxyProtocol::V1, ep("fe80::1%1", 5), ep("::1", 6), "PROXY TCP6 fe80::1 ::1 5 6\r\n"},
      {"v1 unknown visitor", ProxyProtocol::V1, std::nullopt, ep("127.0.0.1", 8080), "PROXY UNKNOWN\r\n"},
      {"v2 IPv4", ProxyProtocol::V2, ep("203.0.113.9", 4711), ep("127.0.0.1", 8080),
       kSig + std::string("\x21\x11\x00\x0C"
                          "\xCB\x00\x71\x09"
                          "\x7F\x00\x00\x01"
                          "\x12\x67"
                          "\x1F\x90",
                          16)},
      {"v2 IPv6", ProxyProtocol::V2, ep("2001:db8::7", 4711), ep("::1", 443),
       kSig + std::string("\x21\x21\x00\x24"
                          "\x20\x01\x0D\xB8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07"
                          "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
                          "\x12\x67"
                          "\x01\xBB",
                          40)},
      {"v2 IPv6 visitor, IPv4 service", ProxyProtocol::V2, ep("::1", 1), ep("127.0.0.1", 2),
       kSig + std::string("\x21\x21\x00\x24"
                          "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
                          "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\x7F\x00\x00\x01"
                          "\x00\x01"
                          "\x00\x02",
                          40)},
      {"v2 LOCAL without a visitor", ProxyProtocol::V2, std::nullopt, ep("127.0.0.1", 8080),
       kSig + std::string("\x20\x00\x00\x00", 4)},
      {"off", ProxyProtocol::Off, ep("203.0.113.9", 1), ep("127.0.0.1", 2), ""},
  };
  for (const auto& tc : cases) {
    // EXPECT_EQ lets the loop go on, so the trace tells which row failed.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(EncodeProxyHeader(tc.version, tc.source, tc.destination), tc.want);
  }
}

TEST(ParseVisitorAddr, Cases) {
  struct Case {
    std::string in;
    std::optional<Endpoint> want;
  };
  // A missing port gives 0, but a colon with nothing after it is refused, as is 65536, one past
  // the 16-bit limit. IPv6 needs brackets to carry a port, since its own colons would make one
  // ambiguous.
  const Case cases[] = {
      {"203.0.113.9", ep("203.0.113.9", 0)},
      {"203.0.113.9:4711", ep("203.0.113.9", 4711)},
      {"2001:db8::7", ep("2001:db8::7", 0)},
      {"[2001:db8::7]:4711", ep("2001:db8::7", 4711)},
      {"", std::nullopt},
      {"visitor.example", std::nullopt},
      {"visitor.example:80", std::nullopt},
      {"203.0.113.9:65536", std::nullopt},
      {"203.0.113.9:", std::nullopt},
      {"203.0.113.9 4711", std::nullopt},
      // Text that would break a version 1 line is no address.
      {"203.0.113.9\r\nGET / HTTP/1.1", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(ParseVisitorAddr(tc.in), tc.want);
  }
}

}  // namespace
}  // namespace net
