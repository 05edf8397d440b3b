/*
 * Checks Base64Encode and Base64Decode against tables of plain and encoded text, then the decoder
 * alone on malformed input and on text with line breaks.
 */
#include "protocol/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace protocol {
namespace {

// Converting char to uint8_t wraps modulo 256, so "\xff" becomes 255 even where char is signed.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RFC4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(bytes(plain)), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, bytes(plain));
  }
}

TEST(Base64, DecodeRefusesMalformedInput) {
  // The number is the zero-based offset at which decoding stops. When padding is missing or cut
  // short it is the input's length: 2 for Zg, 3 for Zg=. In Z=== the first = is already wrong, at
  // 1, as one digit holds only 6 of a byte's 8 bits.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},        // padding missing
      {"Zg=", "illegal base64 data at input byte 3"},       // padding cut short
      {"Z===", "illegal base64 data at input byte 1"},      // too much padding
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // text after padding
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zm9-", "illegal base64 data at input byte 3"},  // URL alphabet
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"=Zg=", "illegal base64 data at input byte 0"},
      {"Zg=x", "illegal base64 data at input byte 3"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = Base64Decode(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  auto got = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bytes("foobar"));
}

}  // namespace
}  // namespace protocol
