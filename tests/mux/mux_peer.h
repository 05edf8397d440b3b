// A raw multiplexer peer for tests: writes hand-built frames and reads back
// what the session under test puts on the wire; a session under test on one
// end of a pipe with such a peer on the other, and the runner of these tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/as_value.h"
#include "base/stream.h"
#include "mux/frame.h"
#include "mux/session.h"
#include "support/pipe.h"
#include "support/run.h"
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

  asio::awaitable<base::Error> SendFrame(mux::FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                         std::vector<std::byte> body = {}) {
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

// Requires that the session sent nothing before answering a ping (needs a
// RawPeer named peer).
#define CO_FENCE(v)                              \
  do {                                           \
    const bool fenced_ = co_await peer.Fence(v); \
    EXPECT_TRUE(fenced_) << "fence " << v;       \
  } while (0)

// Settings without keep-alive pings among the frames a test reads.
inline mux::Settings Quiet() {
  mux::Settings s;
  s.enableKeepAlive = false;
  s.connectionWriteTimeout = std::chrono::seconds(2);
  return s;
}

struct Pair {
  mux::Session session;
  RawPeer peer;
};

// A session in the client (or server) role on one end of a pipe, the raw
// peer on the other.
inline Pair Start(const asio::any_io_executor& ex, const mux::Settings& settings, bool client = true) {
  auto [a, b] = testing_support::MakePipe(ex);
  auto s = client ? mux::Client(ex, std::move(a), settings) : mux::Server(ex, std::move(a), settings);
  EXPECT_TRUE(s.has_value());
  return Pair{std::move(*s), RawPeer(std::move(b))};
}

// Closes the session and waits for its tasks, so nothing outlives the test's loop.
inline asio::awaitable<void> Finish(mux::Session& s) {
  base::Ignore(s.Close());
  co_await s.Wait();
}

// Runs the test, then lets what it started finish: nothing may be left
// waiting once every session is closed.
template <class Make>
void RunToCompletion(Make make) {
  asio::io_context ioc;
  testing_support::RunCoro(ioc, make, std::chrono::seconds(20));
  testing_support::RunToEnd(ioc);
}

using testing_support::Eventually;
using testing_support::Settle;
using testing_support::Sleep;

}  // namespace muxtest
