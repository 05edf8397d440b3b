// Frame header encoding.
#include "mux/frame.h"

namespace mux {

namespace {

// Shifting puts the high byte first whatever the host's byte order, and each cast keeps only the
// low eight bits: 0x1234 is stored as 0x12, 0x34.
void put16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}

void put32(std::byte* p, std::uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}

std::uint16_t get16(const std::byte* p) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

std::uint32_t get32(const std::byte* p) {
  // Widening to 32 bits comes before the shift: a plain byte would promote to signed int, where a
  // top byte of 0x80 or more does not fit after shifting by 24.
  return (std::to_integer<std::uint32_t>(p[0]) << 24) | (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

}  // namespace

void EncodeHeader(const Header& h, std::span<std::byte, kHeaderSize> out) {
  out[0] = std::byte(h.version);
  out[1] = std::byte(h.type);
  put16(&out[2], h.flags);
  put32(&out[4], h.streamID);
  put32(&out[8], h.length);
}

HeaderBytes EncodeHeader(const Header& h) {
  // Left uninitialised because the call below writes all twelve bytes.
  HeaderBytes b;
  EncodeHeader(h, b);
  return b;
}

Header DecodeHeader(std::span<const std::byte, kHeaderSize> in) {
  Header h;
  h.version = std::to_integer<std::uint8_t>(in[0]);
  h.type = std::to_integer<std::uint8_t>(in[1]);
  h.flags = get16(&in[2]);
  h.streamID = get32(&in[4]);
  h.length = get32(&in[8]);
  return h;
}

}  // namespace mux
