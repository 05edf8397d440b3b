// Control frames: a 4-byte big-endian body length, then the body, a JSON
// object {"type":..., "payload":...}. Used on the raw connection during the
// handshake and on multiplexed streams afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "protocol/messages.h"

namespace protocol {

// The largest body (the prefix not counted) written or read.
inline constexpr std::uint32_t kMaxFrameSize = 1 << 20;

extern const base::Error ErrFrameTooLarge;       // "protocol: frame too large"
extern const base::Error ErrTypeMismatch;        // "protocol: message type mismatch"
extern const base::Error ErrUnknownMessageType;  // "protocol: unknown message type"

struct Frame {
  MessageType Type;
  std::string Payload;  // the message as raw JSON text, exactly as received

  // Checks that the frame carries msg's type, then fills msg from the payload.
  // "protocol: message type mismatch: have X want Y" (payload not looked at),
  // or "protocol: unmarshal TYPE: ..." around the decoding failure.
  template <Message T>
  base::Error Decode(T& msg) const;

  bool operator==(const Frame&) const = default;
};

// The frame carrying msg. "protocol: marshal protocol.Record: ..." on failure.
template <Message T>
base::Result<Frame> NewFrame(const T& msg);

// Writes the prefix, then the body: two writes. Fails before writing anything
// when the body would exceed kMaxFrameSize ("protocol: frame too large: N
// bytes") or the payload is not JSON ("protocol: marshal frame: ..."); then
// "protocol: write header: ..." or "protocol: write body: ...". The frame is
// encoded before the call returns; only the stream must outlive the awaitable.
asio::awaitable<base::Error> WriteFrame(base::ByteStream& w, const Frame& frame);

// NewFrame, then WriteFrame. The message is encoded before the call returns.
template <Message T>
asio::awaitable<base::Error> WriteMessage(base::ByteStream& w, const T& msg);

// Reads exactly one frame and not a byte more. The stream's own errors from
// the prefix come back unchanged: ErrEOF when it ends before the first byte,
// ErrUnexpectedEOF when it ends inside the prefix. A length above maxSize
// (at most kMaxFrameSize is ever accepted) fails with "protocol: frame too
// large: N bytes" before anything is allocated, leaving the body unread.
// The body buffer grows with the bytes that arrive, never far beyond them,
// so an announced length costs nothing until the peer sends it. Then
// "protocol: read body: ..." (a body cut short is ErrUnexpectedEOF) and
// "protocol: unmarshal frame: ...". Cancelling it loses the framing.
asio::awaitable<base::Result<Frame>> ReadFrame(base::ByteStream& r, std::uint32_t maxSize = kMaxFrameSize);

// --- implementation ---

namespace detail {
base::Error typeMismatch(std::string_view have, std::string_view want);
base::Error marshalFailed(std::string_view typeName, const base::Error& cause);
asio::awaitable<base::Error> writeEncoded(base::ByteStream& w, base::Result<Frame> frame);
}  // namespace detail

template <Message T>
base::Error Frame::Decode(T& msg) const {
  constexpr auto want = typeOf<T>();
  if (Type != want) {
    return detail::typeMismatch(Type, want);
  }
  if (auto err = UnmarshalPayload(Payload, msg)) {
    return base::Wrapf(err, "protocol: unmarshal {}", Type);
  }
  return {};
}

template <Message T>
base::Result<Frame> NewFrame(const T& msg) {
  auto payload = MarshalPayload(msg);
  if (!payload) {
    return std::unexpected(detail::marshalFailed(MessageTraits<std::remove_cvref_t<T>>::kName, payload.error()));
  }
  return Frame{MessageType(typeOf<T>()), std::move(*payload)};
}

template <Message T>
asio::awaitable<base::Error> WriteMessage(base::ByteStream& w, const T& msg) {
  return detail::writeEncoded(w, NewFrame(msg));
}

}  // namespace protocol
