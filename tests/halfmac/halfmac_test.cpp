/*
 * Checks how a six-digit hex label is derived from a network interface's hardware address, or from
 * the hostname when no interface will do. The tables take the steps one at a time: which
 * interfaces qualify, how an address becomes a label, which entry of a list wins, and how a label
 * joins a domain. The last test runs the real chain on the host and compares it with the same
 * steps done by hand.
 */
#include "halfmac/halfmac.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halfmac {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Its last three bytes give 3c4d5e, while kOtherMac would give 110002, so a pick of the wrong
// interface shows up as a different label.
const Bytes kMac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const Bytes kOtherMac = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

// An interface that is up and not loopback, so a test changes just the property it is about. The
// index is 0 throughout, which leaves list order as the only ranking in the FromInterfaces cases.
Interface up(std::string name, Bytes mac = kOtherMac) {
  return Interface{std::move(name), 0, true, false, std::move(mac)};
}

TEST(Eligible, Names) {
  // Virtual names are refused by how they begin, whatever their case. The near misses mark the
  // edges: "br0" passes but "br-1a2b" and "bridge0" do not, and a lone "t" passes although "tun0",
  // "tap0" and "tsx0" are refused.
  const struct {
    std::string_view name;
    bool want;
  } cases[] = {
      {"eth0", true},      {"enp3s0", true},   {"wlan0", true},       {"br0", true},     {"t", true},
      {"bond0", true},     {"docker0", false}, {"Docker0", false},    {"VETH12", false}, {"br-1a2b", false},
      {"virbr0", false},   {"tun0", false},    {"tap0", false},       {"wg0", false},    {"vmnet8", false},
      {"vboxnet0", false}, {"utun3", false},   {"awdl0", false},      {"llw0", false},   {"anpi0", false},
      {"bridge0", false},  {"p2p0", false},    {"gif0", false},       {"stf0", false},   {"zt7nnig26", false},
      {"ham0", false},     {"tsx0", false},    {"TAILSCALE0", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(eligible(up(std::string(tc.name))), tc.want);
  }
}

TEST(Eligible, Flags) {
  auto iface = up("eth0");
  iface.up = false;
  EXPECT_FALSE(eligible(iface));
  // Put back first, so that the loopback flag alone causes the second refusal.
  iface.up = true;
  iface.loopback = true;
  EXPECT_FALSE(eligible(iface));
}

TEST(FromMAC, Addresses) {
  // The label is the last three bytes in lower-case hex with leading zeros kept, whatever the
  // length: 06 07 ab ends the EUI-64 case and gives "0607ab". The zero check covers the whole
  // address, so 12:34:56:00:00:00 still yields "000000". Fewer than six bytes yield nothing.
  const struct {
    const char* name;
    Bytes address;
    std::optional<std::string> want;
  } cases[] = {
      {"usual MAC", kMac, "3c4d5e"},
      {"leading zero digits", {0xff, 0xff, 0xff, 0x0a, 0x00, 0x01}, "0a0001"},
      {"upper half all zero", {0x12, 0x34, 0x56, 0x00, 0x00, 0x00}, "000000"},
      {"EUI-64", {1, 2, 3, 4, 5, 6, 7, 0xab}, "0607ab"},
      {"20 bytes", {0x80, 0, 0, 0x48, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 2, 0xc9, 3, 0, 0x1f, 0xa2, 0xb3}, "1fa2b3"},
      {"empty", {}, std::nullopt},
      {"too short", {1, 2, 3, 4, 5}, std::nullopt},
      {"all zero", {0, 0, 0, 0, 0, 0}, std::nullopt},
      {"long and all zero", Bytes(20, 0), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = fromMAC(tc.address);
    // Stops on a mismatch, so that want is known to hold a value when it is dereferenced below.
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    if (got) {
      EXPECT_EQ(got->value, *tc.want);
    }
  }
}

TEST(FromInterfaces, PicksTheFirstUsable) {
  // Both this and the down interface carry non-zero addresses, so the zero-address rule can't be
  // what skips them.
  auto lo = Interface{"lo", 1, true, true, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
  auto down = up("eth1", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
  down.up = false;
  const struct {
    const char* name;
    std::vector<Interface> interfaces;
    const char* want;  // nullptr: no usable MAC
  } cases[] = {
      {"loopback and docker skipped", {lo, up("docker0"), up("eth0", kMac)}, "3c4d5e"},
      {"upper-case virtual names skipped", {up("Docker0"), up("VETH12"), up("eth0", kMac)}, "3c4d5e"},
      {"br0 is a real bridge", {up("br-1a2b"), up("bridge0"), up("br0", kMac)}, "3c4d5e"},
      {"tsx0 is excluded", {up("tsx0"), up("wlan0", kMac)}, "3c4d5e"},
      {"zero and empty addresses skipped", {up("eth0", Bytes(6, 0)), up("eth1", {}), up("eth2", kMac)}, "3c4d5e"},
      {"down interface skipped", {down, up("eth2", kMac)}, "3c4d5e"},
      {"first usable wins", {up("eth0", kMac), up("eth1")}, "3c4d5e"},
      {"none usable", {lo, down, up("docker0"), up("eth0", {})}, nullptr},
      {"empty list", {}, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = FromInterfaces(tc.interfaces);
    if (tc.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "halfmac: no usable MAC found");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->value, tc.want);
  }
}

TEST(LabelFromHostname, HashesTheLowerCasedName) {
  // ba7816 is how the SHA-256 digest of "abc" begins; "ABC" must give the same, so lowering comes
  // before hashing.
  const struct {
    std::string_view host;
    std::string_view want;
  } cases[] = {
      {"ABC", "ba7816"},
      {"abc", "ba7816"},
      {"My-Host.Local", "2d29fb"},
      {"raspberrypi", "94d9ba"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    auto got = labelFromHostname(tc.host);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->value, tc.want);
  }
}

TEST(Label, Subdomain) {
  const Label label{"3c4d5e"};
  // Surrounding whitespace goes first, then a single leading dot: "..x" becomes ".x" and joins as
  // "3c4d5e..x". If nothing remains, the label stands alone without a trailing dot.
  const struct {
    std::string_view apex;
    std::string_view want;
  } cases[] = {
      {"apex.example", "3c4d5e.apex.example"},
      {" .apex.example ", "3c4d5e.apex.example"},
      {"\t.apex.example\n", "3c4d5e.apex.example"},
      {"..x", "3c4d5e..x"},
      {".", "3c4d5e"},
      {"", "3c4d5e"},
      {"   ", "3c4d5e"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.apex);
    EXPECT_EQ(label.Subdomain(tc.apex), tc.want);
  }
}

bool isLabel(const std::string& s) {
  return s.size() == 6 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// This machine: the list is in index order with loopback recognised, and
// Derive agrees with the two sources it draws from.
TEST(Derive, ThisMachine) {
  auto interfaces = Interfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().Text();
  std::set<std::string> names;
  bool sawLoopback = false;
  for (std::size_t i = 0; i < interfaces->size(); ++i) {
    const auto& iface = (*interfaces)[i];
    EXPECT_TRUE(names.insert(iface.name).second) << "listed twice: " << iface.name;
    EXPECT_GT(iface.index, 0) << iface.name;
    if (i > 0) {
      // Strictly rising, so two entries can't share an index either.
      EXPECT_LT((*interfaces)[i - 1].index, iface.index);
    }
    sawLoopback = sawLoopback || (iface.name == "lo" && iface.loopback && iface.up);
  }
  EXPECT_TRUE(sawLoopback);

  auto derived = Derive();
  ASSERT_TRUE(derived) << derived.error().Text();
  EXPECT_TRUE(isLabel(derived->value)) << derived->value;
  auto fromList = FromInterfaces(*interfaces);
  // Which branch is taken depends on the machine, so the expected label is computed here and not
  // written down.
  auto expected = fromList ? fromList : hostnameFallback();
  ASSERT_TRUE(expected);
  EXPECT_EQ(*derived, *expected);
}

}  // namespace
}  // namespace halfmac
