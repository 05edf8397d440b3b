// Reading frames off the connection.
#include "mux/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "mux/stream.h"

namespace mux {

namespace {

// DATA bodies up to this size are read through the header buffer, together
// with whatever follows them; larger ones go straight into the stream.
constexpr std::uint32_t kSmallBody = 2048;

}  // namespace

asio::awaitable<base::Error> FrameReader::fill(std::size_t need, bool atFrameStart) {
  if (end_ - pos_ >= need) {
    co_return base::Error{};
  }
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < need) {
    auto n = co_await conn_.ReadSome(std::span(buf_).subspan(end_));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF) && (!atFrameStart || end_ > 0)) {
        co_return base::ErrUnexpectedEOF;
      }
      co_return n.error();
    }
    end_ += *n;
  }
  co_return base::Error{};
}

asio::awaitable<base::Result<Header>> FrameReader::Next() {
  auto err = co_await fill(kHeaderSize, true);
  if (err) {
    co_return std::unexpected(err);
  }
  const Header h = DecodeHeader(std::span<const std::byte, kHeaderSize>(buf_.data() + pos_, kHeaderSize));
  pos_ += kHeaderSize;
  co_return h;
}

asio::awaitable<base::Error> FrameReader::Discard(std::uint32_t n) {
  while (n > 0) {
    if (end_ == pos_) {
      pos_ = end_ = 0;
      auto err = co_await fill(1, false);
      if (err) {
        co_return err;
      }
    }
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(n, end_ - pos_));
    pos_ += take;
    n -= take;
  }
  co_return base::Error{};
}

asio::awaitable<base::Error> FrameReader::ReadBody(Stream& s, std::uint32_t n, BlockPool& pool) {
  s.BodyExpected(n);
  const auto buffered = static_cast<std::uint32_t>(std::min<std::size_t>(n, end_ - pos_));
  if (buffered > 0) {
    s.BodyArrived(std::span(buf_.data() + pos_, buffered), pool);
    pos_ += buffered;
    n -= buffered;
  }
  while (n > 0) {
    if (n <= kSmallBody) {
      auto err = co_await fill(n, false);
      if (err) {
        s.BodyCut();
        co_return err;
      }
      s.BodyArrived(std::span(buf_.data() + pos_, n), pool);
      pos_ += n;
      break;
    }
    // Read straight into the stream's buffer, with room for what follows the
    // body as well: the next header then comes with the same read, and is
    // moved to the header buffer (which is empty here) instead of being committed.
    auto room = s.BodyRoom(n + buf_.size(), pool);
    auto got = co_await conn_.ReadSome(room);
    if (!got) {
      s.BodyCut();
      co_return base::Is(got.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : got.error();
    }
    const auto body = static_cast<std::uint32_t>(std::min<std::size_t>(*got, n));
    if (*got > body) {
      const std::size_t spill = *got - body;
      std::memcpy(buf_.data(), room.data() + body, spill);
      pos_ = 0;
      end_ = spill;
    }
    s.BodyFilled(body, pool);
    n -= body;
  }
  co_return base::Error{};
}

}  // namespace mux
