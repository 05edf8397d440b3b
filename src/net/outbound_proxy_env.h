// Which proxy, if any, a connection to the tunnel server goes through: the
// configured proxy URL, or else the usual proxy variables and NO_PROXY.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/proxy_url.h"

namespace net {

using base::Getenv;
using base::ProcessEnv;

// The proxy for a connection to addr ("host:port"), or none for a direct one.
//
// configured (proxy_url) decides alone when it is set: "direct" means none
// whatever the environment holds, anything else is parsed as a proxy URL.
// When it is empty the first non-empty of HTTPS_PROXY, https_proxy,
// ALL_PROXY, all_proxy is used (text without a scheme is an http proxy),
// unless NO_PROXY (or no_proxy) matches addr. A malformed value fails with
// the variable's name: `HTTPS_PROXY: unsupported scheme "ftp" (...)`, or
// "proxy_url: ..." for the configured one; never with the credentials.
base::Result<std::optional<base::ProxyURL>> ProxyFor(std::string_view configured, std::string_view addr,
                                                     const Getenv& getenv);

// Whether a NO_PROXY list exempts host (a name or an IP address, without
// brackets) on port. Entries are separated by commas (blanks around them
// are ignored), compared without regard to case:
//   *                   every host
//   example.com         example.com and every name under it; a leading "."
//                       or "*." changes nothing (.example.com is the same)
//   192.0.2.7, ::1      that address (IPv6 also in brackets)
//   10.0.0.0/8, fd00::/8  every address in the range
// A name or an address may carry ":port", and then matches on that port
// only. Names are not resolved: an address entry never matches a name.
// Entries that are none of these match nothing.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace net
