// The address of an outbound proxy (http://, socks5://, socks5h://) as the
// configuration and the usual proxy variables write it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct ProxyURL {
  enum class Scheme { HTTP, SOCKS5, SOCKS5H };

  Scheme scheme = Scheme::HTTP;
  std::string host;  // a name or an IP address, without brackets
  std::string port;  // decimal, 1 to 65535
  // Credentials, percent-decoded. hasCredentials tells "user:@" (an empty
  // password) from no credentials at all.
  bool hasCredentials = false;
  std::string username;
  std::string password;

  // "host:port", with brackets around an IPv6 address: where to connect.
  std::string Address() const;
  // The scheme and the address, never the credentials: safe for logs and errors.
  std::string Redacted() const;
  bool operator==(const ProxyURL&) const = default;
};

// Parses scheme://[user[:password]@]host[:port][/]. The scheme is http,
// socks5 or socks5h (in any case); the port defaults to 80 for http and 1080
// for SOCKS. With defaultHTTP, text without "://" is taken as an http proxy,
// as curl and most tools read the proxy variables.
//
// Error texts are phrases such as `unsupported scheme "https" (use http,
// socks5 or socks5h)` or "invalid port"; they never repeat any part of the
// text other than the scheme, so that a password cannot leak through them.
Result<ProxyURL> ParseProxyURL(std::string_view text, bool defaultHTTP);

}  // namespace base
