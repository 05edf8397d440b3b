// Control frame codec.
#include "protocol/frame.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "protocol/json_scan.h"

namespace protocol {

const base::Error ErrFrameTooLarge = base::New("protocol: frame too large");
const base::Error ErrTypeMismatch = base::New("protocol: message type mismatch");
const base::Error ErrUnknownMessageType = base::New("protocol: unknown message type");

namespace {

// The first piece of a body's buffer; later pieces double it.
constexpr std::size_t kFirstBodyChunk = 512;

base::Error tooLarge(std::uint64_t n) {
  return base::Wrapping(fmt::format("{}: {} bytes", ErrFrameTooLarge.Text(), n), {ErrFrameTooLarge});
}

base::Result<std::string> encodeBody(const Frame& frame) {
  // An empty payload is an absent one, which is written as null.
  std::string payload = "null";
  if (!frame.Payload.empty()) {
    auto doc = ScanJSON(frame.Payload);
    if (!doc) {
      return std::unexpected(base::Wrap(doc.error(), "protocol: marshal frame"));
    }
    payload = CompactJSON(doc->value);
  }
  const auto type = nlohmann::json(frame.Type).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string body;
  body.reserve(type.size() + payload.size() + 22);
  body.append(R"({"type":)").append(type).append(R"(,"payload":)").append(payload).append("}");
  if (body.size() > kMaxFrameSize) {
    return std::unexpected(tooLarge(body.size()));
  }
  return body;
}

asio::awaitable<base::Error> writeBody(base::ByteStream& w, base::Result<std::string> body) {
  if (!body) {
    co_return body.error();
  }
  const auto n = static_cast<std::uint32_t>(body->size());
  const std::array<std::byte, 4> prefix{std::byte(n >> 24), std::byte(n >> 16), std::byte(n >> 8), std::byte(n)};
  auto err = co_await w.Write(prefix);
  if (err) {
    co_return base::Wrap(err, "protocol: write header");
  }
  err = co_await w.Write(std::as_bytes(std::span(*body)));
  if (err) {
    co_return base::Wrap(err, "protocol: write body");
  }
  co_return base::Error{};
}

// Fills a Frame from a body: any JSON object, other keys ignored, the payload
// kept as its raw text (null included).
base::Result<Frame> decodeBody(std::string_view body) {
  auto doc = ScanJSON(body);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  Frame frame;
  if (doc->kind == JSONKind::Null) {
    return frame;
  }
  if (doc->kind != JSONKind::Object) {
    return std::unexpected(
        base::Errorf("cannot unmarshal {} into value of type protocol.Frame", JSONKindName(doc->kind)));
  }
  // Later members override earlier ones that name the same field.
  for (const auto& m : doc->members) {
    const auto key = UnquoteJSONString(m.key);
    bool isType = key == "type";
    bool isPayload = key == "payload";
    if (!isType && !isPayload) {
      isType = base::EqualFoldASCII(key, "type");
      isPayload = base::EqualFoldASCII(key, "payload");
    }
    if (isType) {
      const auto kind = KindOfToken(m.value);
      if (kind == JSONKind::Null) {
        continue;
      }
      if (kind != JSONKind::String) {
        return std::unexpected(
            base::Errorf("cannot unmarshal {} into field Frame.type of type protocol.MessageType", JSONKindName(kind)));
      }
      frame.Type = UnquoteJSONString(m.value);
    } else if (isPayload) {
      frame.Payload = std::string(m.value);
    }
  }
  return frame;
}

}  // namespace

namespace detail {

base::Error typeMismatch(std::string_view have, std::string_view want) {
  return base::Wrapping(fmt::format("{}: have {} want {}", ErrTypeMismatch.Text(), have, want), {ErrTypeMismatch});
}

base::Error marshalFailed(std::string_view typeName, const base::Error& cause) {
  return base::Wrap(cause, fmt::format("protocol: marshal {}", typeName));
}

asio::awaitable<base::Error> writeEncoded(base::ByteStream& w, base::Result<Frame> frame) {
  if (!frame) {
    return writeBody(w, std::unexpected(frame.error()));
  }
  return writeBody(w, encodeBody(*frame));
}

}  // namespace detail

asio::awaitable<base::Error> WriteFrame(base::ByteStream& w, const Frame& frame) {
  return writeBody(w, encodeBody(frame));
}

asio::awaitable<base::Result<Frame>> ReadFrame(base::ByteStream& r, std::uint32_t maxSize) {
  std::array<std::byte, 4> prefix{};
  auto err = co_await base::ReadFull(r, prefix);
  if (err) {
    co_return std::unexpected(err);
  }
  const std::uint32_t n = (std::to_integer<std::uint32_t>(prefix[0]) << 24) |
                          (std::to_integer<std::uint32_t>(prefix[1]) << 16) |
                          (std::to_integer<std::uint32_t>(prefix[2]) << 8) | std::to_integer<std::uint32_t>(prefix[3]);
  if (n > std::min(maxSize, kMaxFrameSize)) {
    co_return std::unexpected(tooLarge(n));
  }
  // The length is only the peer's word: the buffer starts small and at most
  // doubles what has arrived, so a peer announcing large bodies it never
  // sends cannot make us hold memory for them.
  std::string body;
  std::size_t got = 0;
  while (got < n) {
    if (got == body.size()) {
      body.resize(std::min<std::size_t>(n, std::max(kFirstBodyChunk, 2 * got)));
    }
    auto some = co_await r.ReadSome(std::as_writable_bytes(std::span(body)).subspan(got));
    if (!some) {
      // The prefix promised a body, so even a stream that ends at once ends mid-frame.
      err = some.error() == base::ErrEOF ? base::ErrUnexpectedEOF : some.error();
      co_return std::unexpected(base::Wrap(err, "protocol: read body"));
    }
    got += *some;
  }
  auto frame = decodeBody(body);
  if (!frame) {
    co_return std::unexpected(base::Wrap(frame.error(), "protocol: unmarshal frame"));
  }
  co_return std::move(*frame);
}

}  // namespace protocol
