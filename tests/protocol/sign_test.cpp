/*
 * Compares Sign with the published HMAC-SHA-256 test vectors and checks that both ways of passing
 * a key agree. Keys and messages are built as byte vectors, signed, and turned into hex for
 * comparison with the expected text. Besides ordinary inputs, the table has keys longer than the
 * hash block and an empty key with an empty message.
 */
#include "protocol/sign.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace protocol {
namespace {

std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }
// Takes the bytes of the text alone, without a terminating zero.
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// Two digits for each byte, leading zero included, so a prefix of the hex is a prefix of the
// bytes.
std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto c : b) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

struct SignCase {
  std::string name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  std::string want;  // hex, possibly a prefix (truncated output)
};

TEST(Sign, RFC4231Vectors) {
  // The bytes 1 to 25 in order, the key of case 4.
  std::vector<std::uint8_t> key4;
  for (std::uint8_t i = 1; i <= 25; ++i) {
    key4.push_back(i);
  }
  const std::vector<SignCase> cases = {
      {"case 1", repeat(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", key4, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5 (truncated)", repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size data. "
            "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and message", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = hex(Sign(tc.key, tc.data));
    // Cuts the result to the length of the expected text. Case 5 gives 32 digits, so only the
    // first 16 bytes are compared; the full values have 64 digits.
    EXPECT_EQ(got.substr(0, tc.want.size()), tc.want);
  }
}

TEST(Sign, TextKeyIsItsBytes) {
  const auto nonce = text("nonce");
  EXPECT_EQ(Sign(std::string_view("Jefe"), nonce), Sign(text("Jefe"), nonce));
  // A trailing space in a text key counts: it is not trimmed before signing.
  EXPECT_NE(Sign(std::string_view("Jefe"), nonce), Sign(std::string_view("Jefe "), nonce));
}

}  // namespace
}  // namespace protocol
