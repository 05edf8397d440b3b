// The PROXY protocol header (versions 1 and 2) that tells a local service who
// the visitor of a forwarded connection is, sent before the first byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "config/tunnel_kind.h"

namespace net {

// What a tunnel's proxy_protocol says (decoded by config).
using ProxyProtocol = config::ProxyVersion;

// The visitor's address as the server reports it: an IP address alone
// (port 0 then) or with a port ("192.0.2.7:4711", "[2001:db8::7]:4711").
// nullopt for empty or malformed text, which is then reported as unknown.
std::optional<asio::ip::tcp::endpoint> ParseVisitorAddr(std::string_view text);

// The header for a connection from source (the visitor; nullopt when
// unknown) to destination (the local service). Version 1 is the text line
// "PROXY TCP4 src dst sport dport\r\n" ("PROXY UNKNOWN\r\n" without a
// source); version 2 the binary form with the PROXY command (LOCAL without
// a source). When the two families differ, both are written as IPv6, the
// IPv4 one as ::ffff:a.b.c.d; an IPv4-mapped address counts as IPv4.
// Off gives the empty string.
std::string EncodeProxyHeader(ProxyProtocol version, const std::optional<asio::ip::tcp::endpoint>& source,
                              const asio::ip::tcp::endpoint& destination);

}  // namespace net
