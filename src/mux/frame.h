// The multiplexer's 12-byte frame header: version, type, flags, stream
// identifier and length, all big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace mux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtocolVersion = 0;

enum class FrameType : std::uint8_t {
  Data = 0,          // followed by `length` payload bytes
  WindowUpdate = 1,  // length: receive-window increment
  Ping = 2,          // length: opaque ping value
  GoAway = 3,        // length: reason code
};
inline constexpr std::uint8_t kMaxFrameType = 3;

// Flag bits of a header.
inline constexpr std::uint16_t kFlagSYN = 0x1;
inline constexpr std::uint16_t kFlagACK = 0x2;
inline constexpr std::uint16_t kFlagFIN = 0x4;
inline constexpr std::uint16_t kFlagRST = 0x8;

// GO_AWAY reason codes.
inline constexpr std::uint32_t kGoAwayNormal = 0;
inline constexpr std::uint32_t kGoAwayProtocolError = 1;
inline constexpr std::uint32_t kGoAwayInternalError = 2;

// The initial window of every stream, fixed by the protocol.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

struct Header {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t type = 0;  // a FrameType when valid; kept raw so bad input can be reported
  std::uint16_t flags = 0;
  std::uint32_t streamID = 0;
  std::uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;

inline Header MakeHeader(FrameType type, std::uint16_t flags, std::uint32_t streamID, std::uint32_t length) {
  return Header{kProtocolVersion, static_cast<std::uint8_t>(type), flags, streamID, length};
}

// The frame that resets a stream: a window update with RST and nothing else.
inline Header ResetHeader(std::uint32_t streamID) { return MakeHeader(FrameType::WindowUpdate, kFlagRST, streamID, 0); }

void EncodeHeader(const Header& h, std::span<std::byte, kHeaderSize> out);
HeaderBytes EncodeHeader(const Header& h);
Header DecodeHeader(std::span<const std::byte, kHeaderSize> in);

}  // namespace mux
