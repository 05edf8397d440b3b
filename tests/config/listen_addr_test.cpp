/*
 * Feeds address texts to ParseListenAddr and compares either the host and port it yields or the
 * exact error text. Accepted and refused inputs share one table, and ResultIs gets both
 * expectations for each.
 */
#include "config/listen_addr.h"

#include <gtest/gtest.h>

#include "support/result.h"

namespace config {
namespace {

// An accepted input has an empty err; a refused one leaves want at its default.
struct ListenAddrCase {
  std::string_view in;
  ListenAddr want;       // when ok
  std::string_view err;  // when not
};

TEST(ParseListenAddr, Cases) {
  const ListenAddrCase cases[] = {
      {"9100", {"127.0.0.1", 9100}, ""},
      {":9100", {"127.0.0.1", 9100}, ""},
      {"0.0.0.0:80", {"0.0.0.0", 80}, ""},
      {"localhost:65535", {"127.0.0.1", 65535}, ""},
      {"[::1]:1", {"::1", 1}, ""},
      {"[::]:09100", {"::", 9100}, ""},
      {"10.1.2.3:00001", {"10.1.2.3", 1}, ""},
      {"", {}, "empty address; want host:port, :port or port"},
      {"0", {}, "port \"0\" is not a number from 1 to 65535"},
      {":65536", {}, "port \"65536\" is not a number from 1 to 65535"},
      {"127.0.0.1:", {}, "port \"\" is not a number from 1 to 65535"},
      {"127.0.0.1:+80", {}, "port \"+80\" is not a number from 1 to 65535"},
      {"127.0.0.1: 80", {}, "port \" 80\" is not a number from 1 to 65535"},
      {"127.0.0.1:100000000000000000000", {}, "port \"100000000000000000000\" is not a number from 1 to 65535"},
      {"example.com:80", {}, "host \"example.com\" is not an IPv4 address, an IPv6 address in brackets or localhost"},
      {"256.1.1.1:80", {}, "host \"256.1.1.1\" is not an IPv4 address, an IPv6 address in brackets or localhost"},
      {"[127.0.0.1]:80", {}, "host \"[127.0.0.1]\" is not an IPv4 address, an IPv6 address in brackets or localhost"},
      {"[fe80::1%lo]:80", {}, "host \"[fe80::1%lo]\" is not an IPv4 address, an IPv6 address in brackets or localhost"},
      {"::1:9100", {}, "an IPv6 address must be in brackets, as in [::1]:9100"},
      {"[::1]", {}, "want [IPv6 address]:port"},
      {"[::1]9100", {}, "want [IPv6 address]:port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_TRUE(testing_support::ResultIs(ParseListenAddr(tc.in), tc.want, tc.err));
  }
}

}  // namespace
}  // namespace config
