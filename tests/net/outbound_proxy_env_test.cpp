/*
 * Checks by two tables how the proxy for an outbound connection is chosen. The first asks
 * NoProxyMatches() whether a NO_PROXY list covers a host and port. The second asks ProxyFor() what
 * comes out of a configured value and a set of variables, where a NO_PROXY match turns a proxy
 * named by a variable into a direct connection. The variables are handed in per case, and no
 * connection is opened to a proxy or destination.
 */
#include "net/outbound_proxy_env.h"

#include <map>

#include <gtest/gtest.h>

#include "support/env.h"

namespace net {
namespace {

// A name entry covers the name and its subdomains at a dot boundary, so example.net takes
// tunnels.example.net but not badexample.net. Letter case, a trailing dot and blanks around commas
// make no difference. A port in the entry must match as well: example.net:443 does not cover port
// 7443.
TEST(NoProxyMatches, Cases) {
  struct Case {
    std::string noProxy, host, port;
    bool want;
  };
  const Case cases[] = {
      {"*", "tunnels.example.net", "443", true},
      {"", "tunnels.example.net", "443", false},
      {"example.net", "example.net", "443", true},
      {"example.net", "tunnels.example.net", "443", true},
      {"example.net", "badexample.net", "443", false},
      {"example.net", "example.net.evil", "443", false},
      {".example.net", "example.net", "443", true},
      {".example.net", "tunnels.example.net", "443", true},
      {"*.example.net", "tunnels.example.net", "443", true},
      {"EXAMPLE.net", "Tunnels.Example.NET.", "443", true},
      {"example.net.", "tunnels.example.net", "443", true},
      {"tunnels.example.net", "example.net", "443", false},
      {"example.net:443", "tunnels.example.net", "443", true},
      {"example.net:443", "tunnels.example.net", "7443", false},
      {"other.test, example.net", "tunnels.example.net", "443", true},
      {" other.test ,\texample.net ,", "example.net", "443", true},
      {"other.test,,", "example.net", "443", false},
      {"192.0.2.7", "192.0.2.7", "443", true},
      {"192.0.2.7", "192.0.2.70", "443", false},
      {"192.0.2.7:443", "192.0.2.7", "7443", false},
      {"192.0.2.7", "::ffff:192.0.2.7", "443", true},
      {"::1", "::1", "443", true},
      {"[::1]", "::1", "443", true},
      {"[::1]:443", "::1", "443", true},
      {"[::1]:443", "::1", "80", false},
      {"10.0.0.0/8", "10.20.30.40", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.0.2.128/25", "192.0.2.200", "443", true},
      {"192.0.2.128/25", "192.0.2.100", "443", false},
      {"0.0.0.0/0", "203.0.113.5", "443", true},
      {"fd00::/8", "fd12:3456::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"fd00::/8", "10.0.0.1", "443", false},
      // Names are not looked up: an address entry never matches a name, nor
      // a name entry an address.
      {"127.0.0.0/8", "localhost", "443", false},
      {"127.0.0.1", "localhost", "443", false},
      {"localhost", "127.0.0.1", "443", false},
      // Malformed entries match nothing.
      {"10.0.0.0/33", "10.0.0.1", "443", false},
      {"10.0.0.0/x", "10.0.0.1", "443", false},
      {"/8", "10.0.0.1", "443", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.noProxy + " vs " + tc.host + ":" + tc.port);
    EXPECT_EQ(NoProxyMatches(tc.noProxy, tc.host, tc.port), tc.want);
  }
}

// A configured value decides alone, even against NO_PROXY. Among the variables HTTPS_PROXY goes
// before both https_proxy and ALL_PROXY. A NO_PROXY match counts before the proxy's value is
// judged, so a malformed proxy does no harm to an exempt host. An error starts with the setting
// that caused it.
TEST(ProxyFor, ConfigurationThenVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // Empty falls through to the variables; "direct" means no proxy whatever they say.
    std::string configured;
    Env env;
    std::string want;  // Redacted(), "direct" for none, or the error text
  };
  const Case cases[] = {
      {"nothing set", "", {}, "direct"},
      {"HTTPS_PROXY", "", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"https_proxy", "", {{"https_proxy", "http://p:3128"}}, "http://p:3128"},
      {"upper case first",
       "",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "http://upper:1"},
      {"empty counts as unset", "", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}}, "http://lower:1"},
      {"HTTPS_PROXY before ALL_PROXY",
       "",
       {{"HTTPS_PROXY", "http://h:1"}, {"ALL_PROXY", "socks5://a:1"}},
       "http://h:1"},
      {"ALL_PROXY", "", {{"ALL_PROXY", "socks5h://a:1080"}}, "socks5h://a:1080"},
      {"all_proxy", "", {{"all_proxy", "socks5://a"}}, "socks5://a:1080"},
      {"no scheme is http", "", {{"HTTPS_PROXY", "p:3128"}}, "http://p:3128"},
      {"HTTP_PROXY is not for this connection", "", {{"HTTP_PROXY", "http://p:3128"}}, "direct"},
      {"NO_PROXY matches", "", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.net"}}, "direct"},
      {"no_proxy matches", "", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.net"}}, "direct"},
      {"NO_PROXY other hosts", "", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.test"}}, "http://p:1"},
      {"NO_PROXY spares a malformed proxy", "", {{"HTTPS_PROXY", "ftp://p"}, {"NO_PROXY", "*"}}, "direct"},
      {"malformed variable",
       "",
       {{"HTTPS_PROXY", "ftp://p"}},
       "HTTPS_PROXY: unsupported scheme \"ftp\" (use http, socks5 or socks5h)"},
      {"malformed lower-case variable", "", {{"all_proxy", "socks5://u:pw@[::1"}}, "all_proxy: invalid host"},
      {"configured proxy wins", "socks5://c:1", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "socks5://c:1"},
      {"direct wins", "direct", {{"HTTPS_PROXY", "http://p:1"}, {"ALL_PROXY", "socks5://a:1"}}, "direct"},
      {"configured without scheme", "p:1", {}, "proxy_url: missing scheme (such as http:// or socks5://)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The destination is the same throughout, so the NO_PROXY rows are decided against
    // tunnels.example.net on port 443.
    auto got = ProxyFor(tc.configured, "tunnels.example.net:443", testing_support::FakeEnv(tc.env));
    // Folds three outcomes into one string. The error is tested first, since *got needs a value;
    // after that an empty proxy becomes "direct".
    const std::string text = !got ? got.error().Text() : *got ? (*got)->Redacted() : "direct";
    EXPECT_EQ(text, tc.want);
  }
}

}  // namespace
}  // namespace net
