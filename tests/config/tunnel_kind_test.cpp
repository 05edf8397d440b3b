// A tunnel's kind and PROXY version: only the exact texts count.
#include "config/tunnel_kind.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(TunnelKind, OnlyTheExactTexts) {
  EXPECT_EQ(ParseTunnelKind("http"), TunnelKind::HTTP);
  EXPECT_EQ(ParseTunnelKind("tcp"), TunnelKind::TCP);
  for (const char* bad : {"", "HTTP", "Tcp", "https", " tcp", "udp"}) {
    EXPECT_EQ(ParseTunnelKind(bad), TunnelKind::Unknown) << bad;
  }
  EXPECT_EQ(ParseProxyVersion(""), ProxyVersion::Off);
  EXPECT_EQ(ParseProxyVersion("v1"), ProxyVersion::V1);
  EXPECT_EQ(ParseProxyVersion("v2"), ProxyVersion::V2);
  for (const char* bad : {"V1", "1", "v3", "true", " v1"}) {
    EXPECT_EQ(ParseProxyVersion(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace config
