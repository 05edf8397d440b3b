// Receive buffers: bytes come out in order across blocks, a block being
// filled by a direct read or lent to a reader stays put while the buffer
// drains or is cleared, and drained blocks go back to the pool.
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

// A loan hands out the first block in place; bytes appended meanwhile and
// a partial give-back leave the order intact, and a Clear during the loan
// drops the bytes but not the memory the borrower is still reading.
TEST(RecvBuffer, LentBlockStaysValidAndOrdered) {
  mux::BlockPool pool;
  mux::RecvBuffer buf;
  EXPECT_TRUE(buf.Lend().empty());
  buf.Append(seq(3000), &pool);
  auto lent = buf.Lend();
  ASSERT_FALSE(lent.empty());
  EXPECT_EQ(buf.Unlent(), 3000 - lent.size());
  buf.Append(seq(70000, 3000), &pool);  // more arrives during the loan
  EXPECT_TRUE(std::equal(lent.begin(), lent.end(), seq(lent.size()).begin()));
  EXPECT_EQ(buf.GiveBack(1000, &pool), 1000u);
  EXPECT_EQ(buf.Size(), 72000u);
  EXPECT_EQ(buf.Unlent(), 72000u);

  std::vector<std::byte> out;
  while (!buf.Empty()) {
    lent = buf.Lend();
    ASSERT_FALSE(lent.empty());
    out.insert(out.end(), lent.begin(), lent.end());
    EXPECT_EQ(buf.GiveBack(lent.size(), &pool), lent.size());
  }
  EXPECT_TRUE(out == seq(72000, 1000));

  buf.Append(seq(5000), &pool);
  buf.Append(seq(300000), &pool);
  lent = buf.Lend();
  const std::vector<std::byte> copy(lent.begin(), lent.end());
  buf.Clear(&pool);
  EXPECT_TRUE(buf.Empty());
  EXPECT_TRUE(std::equal(lent.begin(), lent.end(), copy.begin()));
  EXPECT_EQ(buf.GiveBack(lent.size(), &pool), 0u);  // already dropped
  EXPECT_TRUE(buf.Lend().empty());
  buf.Append(seq(10), &pool);
  std::vector<std::byte> ten(10);
  EXPECT_EQ(buf.Read(ten, &pool), 10u);
  EXPECT_TRUE(ten == seq(10));
}

}  // namespace
