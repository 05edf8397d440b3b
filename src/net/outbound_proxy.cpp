// HTTP CONNECT and SOCKS5 (RFC 1928, with RFC 1929 user/password) on a
// connection to the proxy.
#include "net/outbound_proxy.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/as_value.h"
#include "base/host_port.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "net/dial.h"
#include "net/resolve.h"

namespace net {

namespace {

using Tcp = asio::ip::tcp;
using base::kAsValue;

// A proxy's answer to CONNECT is a status line and a few headers; more than
// this is not a proxy we can talk to.
constexpr std::size_t kMaxResponseHeader = 16 * 1024;

// Wipes a buffer that held credentials before it is freed.
template <class Bytes>
void wipe(Bytes& b) {
  if (!b.empty()) {
    OPENSSL_cleanse(b.data(), b.size());
  }
}

base::Error ioError(std::string_view hop, std::string_view what, const std::error_code& ec, bool gotSome) {
  if (ec == asio::error::operation_aborted) {
    return base::ErrCanceled;
  }
  if (ec == asio::error::eof) {
    return base::Wrap(gotSome ? base::ErrUnexpectedEOF : base::ErrEOF, fmt::format("{}: {}", hop, what));
  }
  return base::Wrap(base::FromErrorCode(ec), fmt::format("{}: {}", hop, what));
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::uint16_t> parsePort(std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Reads the proxy's response header, up to and including the blank line, and
// not a byte more: what follows belongs to the destination. Each round peeks
// at what has arrived and takes only the part that belongs to the header.
asio::awaitable<base::Result<std::string>> readResponseHeader(Tcp::socket& socket) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  std::string head;
  std::array<char, 2048> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buf), Tcp::socket::message_peek, kAsValue);
    if (ec) {
      co_return std::unexpected(ioError("proxy connect", "read response", ec, !head.empty()));
    }
    // The end may straddle what was taken before and what arrived now.
    const std::size_t keep = std::min(head.size(), kEnd.size() - 1);
    std::string window = head.substr(head.size() - keep);
    window.append(buf.data(), n);
    const auto end = window.find(kEnd);
    const std::size_t take = end == std::string::npos ? n : end + kEnd.size() - keep;
    std::error_code rec;
    asio::read(socket, asio::buffer(buf.data(), take), rec);
    if (rec) {
      co_return std::unexpected(ioError("proxy connect", "read response", rec, true));
    }
    head.append(buf.data(), take);
    if (end != std::string::npos) {
      co_return head;
    }
    if (head.size() > kMaxResponseHeader) {
      co_return std::unexpected(base::New("proxy connect: response header too large"));
    }
  }
}

// Text from the proxy (its reason phrase, a malformed status line) shows in
// an error with at most this many bytes: enough for any real reason phrase.
constexpr std::size_t kMaxProxyText = 40;

// What an error may show of text from the proxy: its first kMaxProxyText
// bytes (cut at a character boundary), or nothing when it repeats any part
// of the credentials we sent (token: the Basic value; empty: none sent), as
// a proxy that echoes the request into its answer does. The caller escapes it.
std::optional<std::string_view> showable(std::string_view text, std::string_view token) {
  if (!token.empty()) {
    constexpr std::string_view kHeader = "proxy-authorization";
    for (std::size_t i = 0; i + kHeader.size() <= text.size(); ++i) {
      if (base::EqualFoldASCII(text.substr(i, kHeader.size()), kHeader)) {
        return std::nullopt;
      }
    }
    // Any four characters of the token, the shortest a Basic value has.
    for (std::size_t i = 0; i + 4 <= token.size(); ++i) {
      if (text.find(token.substr(i, 4)) != std::string_view::npos) {
        return std::nullopt;
      }
    }
  }
  if (text.size() <= kMaxProxyText) {
    return text;
  }
  std::size_t cut = kMaxProxyText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

constexpr std::string_view kWithheld = "(not shown: it repeats our credentials)";

asio::awaitable<base::Error> httpConnect(Tcp::socket& socket, const base::ProxyURL& proxy, const std::string& target) {
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  // Kept until the answer is checked for an echo of it.
  std::string token;
  const base::ScopeGuard wipeToken([&token] { wipe(token); });
  if (proxy.hasCredentials) {
    std::string pair = proxy.username + ":" + proxy.password;
    token = base64(pair);
    request += "Proxy-Authorization: Basic " + token + "\r\n";
    wipe(pair);
  }
  request += "\r\n";
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kAsValue);
  wipe(request);
  if (wec) {
    co_return ioError("proxy connect", "write request", wec, false);
  }

  auto head = co_await readResponseHeader(socket);
  if (!head) {
    co_return head.error();
  }
  // "HTTP/1.1 200 Connection established": the version, a code, a reason.
  const std::string_view line = std::string_view(*head).substr(0, head->find("\r\n"));
  const bool wellFormed = line.size() >= 12 && line.starts_with("HTTP/1.") && line[8] == ' ' &&
                          std::isdigit(static_cast<unsigned char>(line[9])) &&
                          std::isdigit(static_cast<unsigned char>(line[10])) &&
                          std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' ');
  if (!wellFormed) {
    const auto shown = showable(line, token);
    if (!shown) {
      co_return base::Errorf("proxy connect: malformed response {}", kWithheld);
    }
    co_return base::Errorf("proxy connect: malformed response {}{}", base::Quote(*shown),
                           shown->size() < line.size() ? "..." : "");
  }
  const auto code = line.substr(9, 3);
  if (code[0] == '2') {
    co_return base::Error{};
  }
  const auto reason = base::TrimSpace(line.size() > 12 ? line.substr(13) : std::string_view());
  if (reason.empty()) {
    co_return base::Errorf("proxy connect: {}", code);
  }
  const auto shown = showable(reason, token);
  if (!shown) {
    co_return base::Errorf("proxy connect: {} {}", code, kWithheld);
  }
  co_return base::Errorf("proxy connect: {} {}{}", code, base::EscapeControl(*shown),
                         shown->size() < reason.size() ? "..." : "");
}

std::string_view socksReplyText(std::uint8_t rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "";
  }
}

asio::awaitable<base::Error> socksWrite(Tcp::socket& socket, std::vector<std::uint8_t>& bytes, std::string_view what) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kAsValue);
  if (ec) {
    co_return ioError("socks5", what, ec, false);
  }
  co_return base::Error{};
}

// Reads exactly buf.size() bytes of the proxy's answer.
asio::awaitable<base::Error> socksRead(Tcp::socket& socket, std::span<std::uint8_t> buf, std::string_view what) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buf.data(), buf.size()), kAsValue);
  if (ec) {
    co_return ioError("socks5", what, ec, n > 0);
  }
  co_return base::Error{};
}

void appendAddress(std::vector<std::uint8_t>& out, const asio::ip::address& a) {
  if (a.is_v4()) {
    out.push_back(0x01);
    const auto b = a.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
    return;
  }
  out.push_back(0x04);
  const auto b = a.to_v6().to_bytes();
  out.insert(out.end(), b.begin(), b.end());
}

asio::awaitable<base::Error> socks5Connect(Tcp::socket& socket, const base::ProxyURL& proxy, const std::string& host,
                                           const std::string& port, base::Deadline until, base::ContextPtr stop) {
  const auto portNumber = parsePort(port);
  if (!portNumber) {
    co_return base::Errorf("socks5: port {} is not a number", base::Quote(port));
  }
  const std::string target = base::JoinHostPort(host, port);

  // The request names the destination by address, or by name for socks5h.
  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00};
  std::error_code literal;
  const auto ip = asio::ip::make_address(host, literal);
  if (!literal) {
    appendAddress(request, ip);
  } else if (proxy.scheme == base::ProxyURL::Scheme::SOCKS5H) {
    if (host.empty() || host.size() > 255) {
      co_return base::Errorf("socks5: host name {} is not 1 to 255 bytes", base::Quote(host));
    }
    request.push_back(0x03);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  } else {
    auto endpoints = co_await Resolve(host, port, until, std::move(stop));
    if (!endpoints) {
      if (endpoints.error() == base::ErrCanceled || endpoints.error() == base::ErrIOTimeout) {
        co_return endpoints.error();
      }
      co_return base::Wrap(endpoints.error(), "socks5");
    }
    if (endpoints->empty()) {
      co_return base::Errorf("socks5: lookup {}: no addresses", host);
    }
    appendAddress(request, endpoints->front().address());
  }
  request.push_back(static_cast<std::uint8_t>(*portNumber >> 8));
  request.push_back(static_cast<std::uint8_t>(*portNumber & 0xff));

  // Greeting: offer no authentication, and user/password when we have them.
  std::vector<std::uint8_t> greeting = proxy.hasCredentials ? std::vector<std::uint8_t>{0x05, 0x02, 0x00, 0x02}
                                                            : std::vector<std::uint8_t>{0x05, 0x01, 0x00};
  if (auto err = co_await socksWrite(socket, greeting, "write greeting")) {
    co_return err;
  }
  std::array<std::uint8_t, 2> choice{};
  if (auto err = co_await socksRead(socket, choice, "read greeting reply")) {
    co_return err;
  }
  if (choice[0] != 0x05) {
    co_return base::New("socks5: the proxy does not answer as a SOCKS5 proxy");
  }
  switch (choice[1]) {
    case 0x00: break;
    case 0x02: {
      if (!proxy.hasCredentials) {
        co_return base::New("socks5: the proxy chose an authentication method that was not offered");
      }
      std::vector<std::uint8_t> auth = {0x01, static_cast<std::uint8_t>(proxy.username.size())};
      auth.insert(auth.end(), proxy.username.begin(), proxy.username.end());
      auth.push_back(static_cast<std::uint8_t>(proxy.password.size()));
      auth.insert(auth.end(), proxy.password.begin(), proxy.password.end());
      auto err = co_await socksWrite(socket, auth, "write credentials");
      wipe(auth);
      if (err) {
        co_return err;
      }
      std::array<std::uint8_t, 2> status{};
      if (auto rerr = co_await socksRead(socket, status, "read authentication reply")) {
        co_return rerr;
      }
      if (status[1] != 0x00) {
        co_return base::New("socks5: authentication failed");
      }
      break;
    }
    case 0xff:
      co_return base::New(proxy.hasCredentials ? "socks5: the proxy accepts none of the offered authentication methods"
                                               : "socks5: the proxy requires authentication");
    default: co_return base::New("socks5: the proxy chose an authentication method that was not offered");
  }

  if (auto err = co_await socksWrite(socket, request, "write connect request")) {
    co_return err;
  }
  std::array<std::uint8_t, 4> reply{};
  if (auto err = co_await socksRead(socket, reply, "read connect reply")) {
    co_return err;
  }
  if (reply[0] != 0x05) {
    co_return base::New("socks5: malformed connect reply");
  }
  if (reply[1] != 0x00) {
    const auto text = socksReplyText(reply[1]);
    if (text.empty()) {
      co_return base::Errorf("socks5: connect {}: error code {}", target, reply[1]);
    }
    co_return base::Errorf("socks5: connect {}: {}", target, text);
  }
  // The address the proxy bound: read past it, so that the destination's
  // bytes come next.
  std::size_t rest = 0;
  switch (reply[3]) {
    case 0x01: rest = 4 + 2; break;
    case 0x04: rest = 16 + 2; break;
    case 0x03: {
      std::array<std::uint8_t, 1> len{};
      if (auto err = co_await socksRead(socket, len, "read connect reply")) {
        co_return err;
      }
      rest = std::size_t{len[0]} + 2;
      break;
    }
    default: co_return base::New("socks5: malformed connect reply");
  }
  std::array<std::uint8_t, 255 + 2> bound{};
  co_return co_await socksRead(socket, std::span(bound.data(), rest), "read connect reply");
}

}  // namespace

std::string_view ProxyHop(const base::ProxyURL& proxy) {
  return proxy.scheme == base::ProxyURL::Scheme::HTTP ? "proxy connect" : "socks5";
}

asio::awaitable<base::Error> ConnectThroughProxy(Tcp::socket& socket, const base::ProxyURL& proxy, std::string host,
                                                 std::string port, base::Deadline until, base::ContextPtr stop) {
  if (proxy.scheme != base::ProxyURL::Scheme::HTTP) {
    co_return co_await socks5Connect(socket, proxy, host, port, until, std::move(stop));
  }
  // The target goes into the request line: it must be one token.
  for (char c : host + port) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      co_return base::Errorf("proxy connect: invalid server address {}", base::Quote(base::JoinHostPort(host, port)));
    }
  }
  if (!parsePort(port)) {
    co_return base::Errorf("proxy connect: port {} is not a number", base::Quote(port));
  }
  co_return co_await httpConnect(socket, proxy, base::JoinHostPort(host, port));
}

}  // namespace net
