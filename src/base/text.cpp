// Quoting, UTF-8 helpers and duration text.
#include "base/text.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace base {

namespace {

// Checks, escapes, trims and converts text that may hold broken UTF-8. DecodeRune is the base of
// the UTF-8 work: validation, quoting, control escaping and Unicode trimming walk the text by the
// lengths it returns. An invalid byte has length 1, so those walks move on and handle it alone.
// The size functions are separate and convert between byte counts and text with binary units.
struct RuneRange {
  char32_t lo, hi;
};

// Code points that are not printable although valid: C1 controls, format
// characters, separators other than the ASCII space, private use and
// noncharacters.
constexpr RuneRange kNotPrint[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},      {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},    {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x1FFFE, 0x1FFFF}, {0xE0000, 0xE0FFF}, {0xEFFFE, 0x10FFFF},
};

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first, with leading zeros: 0x1B with two
// digits gives "1b". Higher bits that do not fit are dropped.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out.push_back(kHex[(v >> (4 * i)) & 0xF]);
  }
}

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (r > 0x10FFFF) {
    return false;
  }
  for (const auto& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) {
      return false;
    }
  }
  // What the table does not list counts as printable, unassigned code points included.
  return true;
}

// The index must be inside s, since the first byte is read unchecked. A real U+FFFD in the text
// comes back with length 3, so callers recognise an invalid byte only by testing the code point
// and length 1 together.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  constexpr std::pair<char32_t, std::size_t> kBad{0xFFFD, 1};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  std::size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // Here min is the smallest code point that needs this many bytes; the check at the end uses it
    // to refuse overlong forms. C0 AF would decode to 0x2F, below 0x80, and is invalid.
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + n > s.size()) {
    return kBad;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return kBad;
    }
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 * 64 + 0x29 gives 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // Besides overlong forms, this refuses surrogates and values past the end of Unicode, which fit
  // the bit pattern but are not valid UTF-8.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return kBad;
  }
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      return false;
    }
    i += n;
  }
  return true;
}

// The reverse of DecodeRune, without its checks: a surrogate or a value above 0x10FFFF would be
// written as invalid UTF-8.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // The escape shows the byte from s, because r holds only the replacement character. A real
    // U+FFFD goes on below and is kept.
    if (r == 0xFFFD && n == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    // Each continue goes to the next code point of the outer loop; only the default case reaches
    // the numeric escapes.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // These cases all cover a single byte, so stepping by one is right for each of them.
    if ((r == 0xFFFD && n == 1) || r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
      continue;
    }
    if (r >= 0x80 && r <= 0x9F) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) {
      return false;
    }
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = ToLowerASCII(c);
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s, start);
    // The first half of the test stops at an invalid byte, which is never trimmed.
    if (!(n > 1 || r != 0xFFFD) || !IsSpaceRune(r)) {
      break;
    }
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    std::size_t k = end - 1;
    // Goes back over at most three continuation bytes, as a UTF-8 sequence has no more than four
    // bytes.
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) {
      --k;
    }
    auto [r, n] = DecodeRune(s, k);
    // The decoded sequence must end exactly at end. With a space followed by a stray 0x80, k lands
    // on the space, whose length 1 falls short of end, so trimming stops and the stray byte is
    // kept.
    if (k + n != end || !IsSpaceRune(r)) {
      break;
    }
    end = k;
  }
  return s.substr(start, end - start);
}

Result<std::uint64_t> ParseSize(std::string_view s) {
  auto invalid = [s] {
    return std::unexpected(Errorf("invalid size {} (write bytes, or a number with KiB, MiB or GiB: 4MiB)", Quote(s)));
  };
  std::size_t i = 0;
  std::uint64_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
    // Tests before multiplying, since n * 10 + digit would wrap without notice.
    if (n > (UINT64_MAX - digit) / 10) {
      return invalid();
    }
    n = n * 10 + digit;
    ++i;
  }
  if (i == 0) {
    return invalid();
  }
  // Everything after the digits must match a unit exactly, so "4 MiB" and "4mib" are refused.
  const std::string_view unit = s.substr(i);
  std::uint64_t scale = 0;
  if (unit.empty() || unit == "B") {
    scale = 1;
  } else if (unit == "KiB") {
    scale = 1ull << 10;
  } else if (unit == "MiB") {
    scale = 1ull << 20;
  } else if (unit == "GiB") {
    scale = 1ull << 30;
  } else {
    return invalid();
  }
  // Ensures that the product fits: 4MiB gives 4 * 1048576 = 4194304.
  if (n > UINT64_MAX / scale) {
    return invalid();
  }
  return n * scale;
}

std::string FormatSize(std::uint64_t n) {
  constexpr std::pair<std::uint64_t, const char*> kUnits[] = {
      {1ull << 30, "GiB"}, {1ull << 20, "MiB"}, {1ull << 10, "KiB"}};
  // Largest unit first, and only exact multiples: 1572864 is one and a half MiB and becomes
  // "1536KiB". Zero divides by every unit, so it is kept out and ends as "0B". ParseSize reads
  // each result back to the same number.
  for (const auto& [scale, name] : kUnits) {
    if (n != 0 && n % scale == 0) {
      return fmt::format("{}{}", n / scale, name);
    }
  }
  return fmt::format("{}B", n);
}

}  // namespace base
