// Host and port in one text.
#include "base/host_port.h"

#include <gtest/gtest.h>

#include "support/result.h"

namespace base {
namespace {

TEST(SplitHostPort, Cases) {
  // A row with an empty err expects success; the failing rows leave host and port blank.
  struct Case {
    std::string in;
    std::string host, port, err;
  };
  // Brackets are stripped from the host on success, but a zone stays: "[fe80::1%lo]:80" gives
  // "fe80::1%lo" and "80". Either side of the colon may be empty, yet the colon itself is
  // required. Error texts quote the whole input.
  const Case cases[] = {
      {"localhost:80", "localhost", "80", ""},
      {"127.0.0.1:7443", "127.0.0.1", "7443", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_TRUE(testing_support::ResultIs(SplitHostPort(tc.in), std::pair(tc.host, tc.port), tc.err));
  }
  // A host with colons gets its brackets back, so the joined text can be split again.
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  // Where the address is shown as written, brackets stay.
  EXPECT_EQ(BeforeLastColon("tunnel.example.net:7443"), "tunnel.example.net");
  EXPECT_EQ(BeforeLastColon("[::1]:7443"), "[::1]");
  // With no colon there is nothing to cut, and the whole text comes back.
  EXPECT_EQ(BeforeLastColon("nohost"), "nohost");
}

}  // namespace
}  // namespace base
