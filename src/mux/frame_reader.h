// The receiving side's reads: frame headers and small bodies come through a
// 4 KiB buffer, large DATA bodies straight into their stream's buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/stream.h"
#include "mux/buffer.h"
#include "mux/frame.h"

namespace mux {

class Stream;

class FrameReader {
 public:
  // Reads from conn, which must outlive the reader.
  explicit FrameReader(base::ByteStream& conn) : conn_(conn) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame's header, as it stands (the caller checks it). ErrEOF
  // when the connection ends between frames, ErrUnexpectedEOF inside one.
  asio::awaitable<base::Result<Header>> Next();
  // Skips n body bytes.
  asio::awaitable<base::Error> Discard(std::uint32_t n);
  // Reads an n-byte DATA body into s's receive buffer (blocks from pool).
  asio::awaitable<base::Error> ReadBody(Stream& s, std::uint32_t n, BlockPool& pool);

 private:
  // Makes at least need bytes available in the buffer.
  asio::awaitable<base::Error> fill(std::size_t need, bool atFrameStart);

  base::ByteStream& conn_;
  std::array<std::byte, 4096> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mux
