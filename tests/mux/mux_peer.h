// A raw multiplexer peer for tests: writes hand-built frames and reads back
// what the session under test puts on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/as_value.h"
#include "base/stream.h"
#include "mux/frame.h"
#include "support/wait.h"

namespace muxtest {

// Bytes from hexadecimal text: Bytes("00 01 ff").
inline std::vector<std::byte> Bytes(std::string_view hex) {
  std::vector<std::byte> out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size() + 1; ++i) {
    if (hex[i] == ' ') {
      continue;
    }
    out.push_back(std::byte(digit(hex[i]) * 16 + digit(hex[i + 1])));
    ++i;
  }
  return out;
}

inline std::vector<std::byte> Filled(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = std::byte(static_cast<std::uint8_t>(seed + i * 7 + (i >> 8)));
  }
  return out;
}

inline std::string Hex(std::span<const std::byte> b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) {
      s += ' ';
    }
    const auto v = std::to_integer<unsigned>(b[i]);
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

struct Frame {
  std::vector<std::byte> header;  // the 12 raw bytes
  std::vector<std::byte> body;
  mux::Header h;
};

class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<base::ByteStream> conn) : conn_(std::move(conn)) {}

  base::ByteStream& Conn() { return *conn_; }

  asio::awaitable<base::Error> Send(std::vector<std::byte> bytes) {
    auto err = co_await conn_->Write(bytes);
    co_return err;
  }

  asio::awaitable<base::Error> SendHex(std::string hex) {
    auto bytes = Bytes(hex);
    auto err = co_await conn_->Write(bytes);
    co_return err;
  }

  asio::awaitable<base::Error> SendFrame(mux::FrameType t, std::uint16_t flags, std::uint32_t id,
                                         std::uint32_t length, std::vector<std::byte> body = {}) {
    auto hb = mux::EncodeHeader(mux::MakeHeader(t, flags, id, length));
    std::vector<std::byte> all(hb.begin(), hb.end());
    all.insert(all.end(), body.begin(), body.end());
    auto err = co_await conn_->Write(all);
    co_return err;
  }

  // The next frame, or an error (ErrEOF when the session closed the
  // connection; a time-out when nothing came within `within`).
  asio::awaitable<base::Result<Frame>> Next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    base::Ignore(conn_->SetReadDeadline(base::Clock::now() + within));
    Frame f;
    f.header.resize(mux::kHeaderSize);
    auto err = co_await base::ReadFull(*conn_, f.header);
    if (err) {
      co_return std::unexpected(err);
    }
    f.h = mux::DecodeHeader(std::span<const std::byte, mux::kHeaderSize>(f.header.data(), mux::kHeaderSize));
    if (f.h.type == static_cast<std::uint8_t>(mux::FrameType::Data) && f.h.length > 0) {
      f.body.resize(f.h.length);
      auto berr = co_await base::ReadFull(*conn_, f.body);
      if (berr) {
        co_return std::unexpected(berr);
      }
    }
    co_return f;
  }

  // Proves the session has sent nothing else meanwhile: a ping must come
  // back as the very next frame.
  asio::awaitable<bool> Fence(std::uint32_t value) {
    auto err = co_await SendFrame(mux::FrameType::Ping, mux::kFlagSYN, 0, value);
    if (err) {
      co_return false;
    }
    auto f = co_await Next();
    co_return f && f->h == mux::MakeHeader(mux::FrameType::Ping, mux::kFlagACK, 0, value);
  }

 private:
  std::unique_ptr<base::ByteStream> conn_;
};

using testing_support::Eventually;
using testing_support::Settle;
using testing_support::Sleep;

}  // namespace muxtest
