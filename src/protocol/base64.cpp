// Standard Base64 with padding.
#include "protocol/base64.h"

#include <array>

namespace protocol {

namespace {

// Turns bytes into padded Base64 and back, moving three bytes against four characters at a time
// through one 24-bit value. The decode table is built at compile time from the same alphabet the
// encoder indexes, so the two directions cannot drift apart. The decoder first lists where the
// characters other than line breaks sit and then works on that list, four entries per round.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of an alphabet character and -1 for any other byte. '=' is -1 too, so the
// decoder has to deal with padding before it looks a character up.
constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}();

base::Error illegalAt(std::size_t at) { return base::Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes can be left over. The missing ones count as zero bits: one byte gives two
  // characters and "==", two bytes give three characters and "=".
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) {
      v |= data[i + 1] << 8;
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  // Positions refer to the text as given, line breaks included.
  std::vector<std::size_t> pos;
  pos.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      pos.push_back(i);
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(pos.size() / 4 * 3);
  for (std::size_t q = 0; q < pos.size(); q += 4) {
    std::uint32_t v = 0;
    std::size_t have = 0;  // data characters in this quantum
    for (std::size_t k = 0; k < 4; ++k) {
      if (q + k >= pos.size()) {
        // A quantum cut short: padding is required.
        return std::unexpected(illegalAt(text.size()));
      }
      const char c = text[pos[q + k]];
      if (c == '=') {
        // "xx==" or "xxx=", and only at the very end.
        if (k < 2) {
          return std::unexpected(illegalAt(pos[q + k]));
        }
        // With two data characters the fourth place must hold "=" as well. The size test comes
        // first because the text may end right here.
        if (k == 2 && (q + 3 >= pos.size() || text[pos[q + 3]] != '=')) {
          return std::unexpected(illegalAt(q + 3 < pos.size() ? pos[q + 3] : text.size()));
        }
        const std::size_t end = q + 4;
        if (end < pos.size()) {
          return std::unexpected(illegalAt(pos[end]));
        }
        break;
      }
      const auto d = kDecodeTable[static_cast<unsigned char>(c)];
      if (d < 0) {
        return std::unexpected(illegalAt(pos[q + k]));
      }
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
      ++have;
    }
    // "TWE=" gives 19, 22 and 4, so v is 0x4D6100 and have is 3: the bytes 0x4D and 0x61 are
    // stored and the low byte is dropped.
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (have >= 3) {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    if (have == 4) {
      out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

}  // namespace protocol
