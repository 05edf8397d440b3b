// Receive buffers: bytes come out in order across blocks, a block being
// filled by a direct read stays put while the reader drains, and drained
// blocks go back to the pool.
#include "mux/buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

std::vector<std::byte> seq(std::size_t n, std::size_t from = 0) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = std::byte(static_cast<std::uint8_t>((from + i) * 13 + 5));
  }
  return v;
}

TEST(RecvBuffer, OrderAcrossBlocksAndChunkings) {
  struct Case {
    std::vector<std::size_t> appends;
    std::size_t readChunk;
  };
  const Case cases[] = {
      {{1, 1, 1}, 1},
      {{100, 5000, 70000, 300000}, 4096},
      {{65536, 65536, 1}, 65537},
      {{262144}, 1000},
  };
  for (const auto& tc : cases) {
    mux::BlockPool pool;
    mux::RecvBuffer buf;
    std::size_t total = 0;
    for (auto n : tc.appends) {
      buf.Append(seq(n, total), &pool);
      total += n;
    }
    ASSERT_EQ(buf.Size(), total);
    std::vector<std::byte> out;
    std::vector<std::byte> chunk(tc.readChunk);
    while (!buf.Empty()) {
      const auto n = buf.Read(chunk, &pool);
      ASSERT_GT(n, 0u);
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_TRUE(out == seq(total));
  }
}

TEST(RecvBuffer, BlockBeingFilledSurvivesDrainAndClear) {
  mux::BlockPool pool;
  mux::RecvBuffer buf;
  buf.Append(seq(10), &pool);
  // A direct read is in flight into the rest of the same block.
  auto room = buf.Reserve(100, &pool);
  ASSERT_GE(room.size(), 90u);
  buf.SetFilling(true);
  std::vector<std::byte> out(64);
  EXPECT_EQ(buf.Read(out, &pool), 10u);
  buf.Clear(&pool);
  // The read lands where it was aimed; the buffer is still consistent.
  const auto more = seq(20, 10);
  std::copy(more.begin(), more.end(), room.begin());
  buf.Commit(20);
  buf.SetFilling(false);
  EXPECT_EQ(buf.Read(out, &pool), 20u);
  EXPECT_TRUE(std::equal(more.begin(), more.end(), out.begin()));
  EXPECT_TRUE(buf.Empty());
}

}  // namespace
