/*
 * Pins down the text helpers: quoting, escaping of control characters, sizes with units, trimming
 * and ASCII case folding. Each test feeds literal inputs to one helper and compares the exact
 * bytes that come back, with most of the weight on input that is not valid UTF-8 or sits at the
 * edge of a range. Quote also serves as a tool here, for trace output and for building an expected
 * error.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Views rather than C strings, so that a row can carry a NUL byte by giving its length.
struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(Quote, Cases) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"héllo — ✓", "\"héllo — ✓\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space does not print
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"😀", "\"😀\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(Quote(tc.in), tc.want);
  }
}

// Text from outside reaches a terminal with its control characters made
// visible, and everything else as it was.
TEST(EscapeControl, Cases) {
  // Tab and newline come out as \x09 and \x0a here, not as the short forms Quote uses. Some
  // literals are split before "31m" because a hex escape in C++ swallows all hex digits that
  // follow it.
  const QuoteCase cases[] = {
      {"", ""},
      {"laptop", "laptop"},
      {"Zoë's café — 日本 😀", "Zoë's café — 日本 😀"},
      {"a\\b \"q\"", "a\\b \"q\""},                                   // not doubled, not quoted
      {"\x1b[2J\x1b]52;c;aGk=\x07", R"(\x1b[2J\x1b]52;c;aGk=\x07)"},  // clear screen, set clipboard
      {std::string_view("nul\x00\ttab\nline\r\x7f", 15), R"(nul\x00\x09tab\x0aline\x0d\x7f)"},
      {"\xc2\x9b"
       "31m\xc2\x80\xc2\x9f",
       R"(\u009b31m\u0080\u009f)"},  // C1, CSI among them
      {"\xc2\xa0", "\xc2\xa0"},      // first code point after C1
      {"\x9b"
       "31m\xff",
       R"(\x9b31m\xff)"},  // bytes that are not UTF-8
  };
  for (const auto& tc : cases) {
    // Quoted, because the raw input would send its control sequences to the terminal when a check
    // fails.
    SCOPED_TRACE(Quote(tc.in));
    EXPECT_EQ(EscapeControl(tc.in), tc.want);
  }
}

TEST(ParseSize, Cases) {
  // The last two rows overflow at different points: 18446744073709551616 is 2^64 and does not fit
  // as a number, while 17179869184 (2^34) fits until it is multiplied by 2^30.
  const struct {
    const char* in;
    std::uint64_t want;
    bool ok;
  } cases[] = {
      {"262144", 262144, true},
      {"0", 0, true},
      {"100B", 100, true},
      {"512KiB", 512 * 1024, true},
      {"4MiB", 4 << 20, true},
      {"1GiB", 1ull << 30, true},
      {"", 0, false},
      {"MiB", 0, false},
      {"4 MiB", 0, false},
      {"4mib", 0, false},
      {"4MB", 0, false},
      {"-1", 0, false},
      {"1.5MiB", 0, false},
      {"18446744073709551616", 0, false},
      {"17179869184GiB", 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto got = ParseSize(tc.in);
    ASSERT_EQ(got.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(*got, tc.want);
      // The fallback 1 is a value no row wants, so a failed second parse cannot pass, not even for
      // the row that wants 0.
      EXPECT_EQ(ParseSize(FormatSize(*got)).value_or(1), tc.want);
    } else {
      EXPECT_EQ(got.error().Text(),
                fmt::format("invalid size {} (write bytes, or a number with KiB, MiB or GiB: 4MiB)", Quote(tc.in)));
    }
  }
  EXPECT_EQ(FormatSize(4 << 20), "4MiB");
  EXPECT_EQ(FormatSize(300 * 1024), "300KiB");
  // Not a multiple of 1024, so it stays in bytes instead of being rounded.
  EXPECT_EQ(FormatSize(1000), "1000B");
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \xc2\xa0\xe3\x80\x80"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xffx\xff"), "\xffx\xff");
}

// Only ASCII letters fold: UTF-8 bytes of other letters stay as they are.
TEST(ASCIICase, FoldsASCIILettersOnly) {
  EXPECT_EQ(ToLowerASCII("Host: EXAMPLE.com@[Z]"), "host: example.com@[z]");
  EXPECT_EQ(ToLowerASCII("\xc3\x84\xc3\x9c"), "\xc3\x84\xc3\x9c");
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa4", "\xc3\x84"));
  // These two differ only in bit 0x20, just as "A" and "a" do, so folding by that bit without
  // checking for a letter would make them equal.
  EXPECT_FALSE(EqualFoldASCII("@", "`"));
  EXPECT_FALSE(EqualFoldASCII("ok", "okay"));
}

TEST(TrimBlanks, SpacesAndTabsOnly) {
  EXPECT_EQ(TrimBlanks(" \t a \t b\t "), "a \t b");
  EXPECT_EQ(TrimBlanks("\r\nx\n"), "\r\nx\n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

}  // namespace
}  // namespace base
