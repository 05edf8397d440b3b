/*
 * Drives the proxy address parser through tables: strings it must accept with the parts they split
 * into, strings it must refuse with the exact error text, and strings whose password must not show
 * up in a message. A row goes through ParseProxyURL, whose result holds either a parsed value or
 * an error read through Text(). Rows share no state, so one can be added or removed on its own.
 */
#include "base/proxy_url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ParseProxyURL, Accepted) {
  using S = ProxyURL::Scheme;
  struct Case {
    std::string in;
    bool defaultHTTP;
    S scheme;
    // A missing port is filled in from the scheme, 80 for http and 1080 for socks5, and an IPv6
    // host keeps its brackets.
    std::string address;  // Address()
    bool creds;
    // Percent escapes are decoded, and only the first colon separates the two: "alice:s%40cret:x"
    // gives "alice" and "s@cret:x".
    std::string user, pass;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", false, S::HTTP, "proxy.example:3128", false, "", ""},
      {"HTTP://proxy.example:3128/", false, S::HTTP, "proxy.example:3128", false, "", ""},
      {"http://proxy.example", false, S::HTTP, "proxy.example:80", false, "", ""},
      {"socks5://127.0.0.1", false, S::SOCKS5, "127.0.0.1:1080", false, "", ""},
      {"socks5h://[::1]:9050", false, S::SOCKS5H, "[::1]:9050", false, "", ""},
      {"http://alice:s%40cret:x@proxy:8080", false, S::HTTP, "proxy:8080", true, "alice", "s@cret:x"},
      // An unescaped "@" in the password: the last one ends the credentials.
      {"http://alice:p@ss@proxy:8080", false, S::HTTP, "proxy:8080", true, "alice", "p@ss"},
      {"http://bob@proxy:1", false, S::HTTP, "proxy:1", true, "bob", ""},
      {"socks5://u:p@proxy", false, S::SOCKS5, "proxy:1080", true, "u", "p"},
      {"proxy:3128", true, S::HTTP, "proxy:3128", false, "", ""},
      {"user:pw@proxy:3128", true, S::HTTP, "proxy:3128", true, "user", "pw"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto got = ParseProxyURL(tc.in, tc.defaultHTTP);
    // Must be an ASSERT, since the lines below dereference a result that holds no value after a
    // failure.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->scheme, tc.scheme);
    EXPECT_EQ(got->Address(), tc.address);
    EXPECT_EQ(got->hasCredentials, tc.creds);
    EXPECT_EQ(got->username, tc.user);
    EXPECT_EQ(got->password, tc.pass);
  }
}

TEST(ParseProxyURL, Rejected) {
  struct Case {
    std::string in;
    bool defaultHTTP;
    std::string err;
  };
  // The ports 0 and 65536 lie just outside the range, as 256 password bytes do for SOCKS5. The row
  // with a NUL passes its length, 18, because a string built from the bare literal would end at
  // the NUL.
  const Case cases[] = {
      {"proxy:3128", false, "missing scheme (such as http:// or socks5://)"},
      {"https://proxy:443", false, "unsupported scheme \"https\" (use http, socks5 or socks5h)"},
      {"socks4://proxy:1080", true, "unsupported scheme \"socks4\" (use http, socks5 or socks5h)"},
      {"http://", false, "missing host"},
      {"http://user:pw@", false, "missing host"},
      {"http://proxy:0", false, "invalid port"},
      {"http://proxy:65536", false, "invalid port"},
      {"http://proxy:", false, "invalid port"},
      {"http://proxy:80x", false, "invalid port"},
      {"http://::1:8080", false, "invalid host (an IPv6 address is written in brackets)"},
      {"http://[::1", false, "invalid host"},
      {"http://[not-v6]:1", false, "invalid host"},
      {std::string("http://[::\0evil]:1", 18), false, "invalid host"},
      {"http://pro xy:1", false, "invalid host"},
      {"http://proxy\r\nX-Evil: 1:80", false, "invalid host"},
      {"http://proxy:1/path", false, "a proxy address has no path, query or fragment"},
      {"http://proxy:1?x=1", false, "a proxy address has no path, query or fragment"},
      {"socks5://:pw@proxy", false, "a SOCKS5 user name and password must be 1 to 255 bytes each"},
      {"socks5://u:@proxy", false, "a SOCKS5 user name and password must be 1 to 255 bytes each"},
      {"socks5://u:" + std::string(256, 'p') + "@proxy", false,
       "a SOCKS5 user name and password must be 1 to 255 bytes each"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto got = ParseProxyURL(tc.in, tc.defaultHTTP);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), tc.err);
  }
}

// Whatever is wrong with a URL, its password is not in the message, nor in
// the redacted form of a good one.
TEST(ParseProxyURL, NeverRepeatsThePassword) {
  const std::string secret = "Hunter2Secret";
  // The error for an unsupported scheme quotes that scheme, so the row with the password right
  // before "://" checks that it is not quoted as one.
  const std::string bad[] = {
      "http://u:" + secret + "@proxy:99999", "http://u:" + secret + "%z@proxy:1", "u:" + secret + "/x@proxy:1",
      "http://u:" + secret + "#@proxy:1",    "u:" + secret + "://proxy",          "ftp://u:" + secret + "@proxy",
      "http://u:" + secret + "@[::1]x",
  };
  for (const auto& in : bad) {
    SCOPED_TRACE(in);
    auto got = ParseProxyURL(in, true);
    ASSERT_FALSE(got.has_value());
    // Looks for the first part of the password only, so a message that repeats it cut short fails
    // as well.
    EXPECT_EQ(got.error().Text().find("Hunter2"), std::string::npos) << got.error().Text();
  }
  auto good = ParseProxyURL("socks5h://u:" + secret + "@proxy:1080", false);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->Redacted(), "socks5h://proxy:1080");
}

}  // namespace
}  // namespace base
