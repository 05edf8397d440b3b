/*
 * Checks how the HTTP front finds the host a request is meant for and which names it accepts as
 * host names. HostOfRequest gets a raw request head and must give a normalised name or nothing;
 * ValidHostName judges a bare name.
 */
#include "devserver/http_front.h"

#include <gtest/gtest.h>

namespace devserver {
namespace {

TEST(HostOfRequest, Cases) {
  struct Case {
    std::string head;
    std::optional<std::string> want;
  };
  // A usable host comes back in lower case, without its port and final dot. Two Host headers are
  // refused even if they agree, and one folded header line spoils the whole head.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: demo.localhost\r\n", "demo.localhost"},
      {"GET / HTTP/1.1\r\nhOsT:   Demo.LocalHost:8080  \r\n", "demo.localhost"},
      {"GET / HTTP/1.1\r\nHost: demo.localhost.\r\n", "demo.localhost"},
      {"GET / HTTP/1.1\nHost: bare-lf.test\n", "bare-lf.test"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost:\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a.test\r\nHost: a.test\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a.test:80x\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX: y\r\n folded\r\nHost: a.test\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a b.test\r\n", std::nullopt},
      // The request line is never a header, whatever it looks like.
      {"Host: fake.test\r\nHost: real.test\r\n", "real.test"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    EXPECT_EQ(HostOfRequest(tc.head), tc.want);
  }
}

TEST(ValidHostName, Cases) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A label may have 63 characters, and one more makes the name invalid.
  const std::string label63 = std::string(63, 'a');
  const std::string label64 = std::string(64, 'a');
  // "demo." is refused here, while HostOfRequest accepts a final dot because it removes it.
  const Case cases[] = {
      {"demo", true},
      {"demo.localhost", true},
      {"a-b.c-d.test", true},
      {"x1.y2", true},
      {"", false},
      {".demo", false},
      {"demo..test", false},
      {"demo.", false},
      {"-demo.test", false},
      {"demo-.test", false},
      {"dem_o.test", false},
      {"dëmo.test", false},
      {label63 + ".test", true},
      {label64 + ".test", false},
      {std::string(250, 'a'), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ValidHostName(tc.name), tc.ok);
  }
}

}  // namespace
}  // namespace devserver
