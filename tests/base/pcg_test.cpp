#include "base/pcg.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace base {
namespace {

// Expected outputs computed once with an independent big-integer model of the
// same recurrence and output step.
struct PcgGolden {
  std::uint64_t hi, lo;
  std::array<std::uint64_t, 5> want;
};

constexpr PcgGolden kPcgGolden[] = {
    {1, 2, {0xc4f5a58656eef510, 0x9dcec3ad077dec6c, 0xc8d04605312f8088, 0xcbedc0dcb63ac19a, 0x3bf98798cae97950}},
    {0, 0, {0x38ffff682123e08a, 0xacfc572dc29cb1fd, 0x57ec35105c35c2db, 0x70cf668abad6ac57, 0x664e36a97266a5fb}},
    // A wall-clock seed beside the golden-ratio word, as the back-off seeds it.
    {1700000000123456789,
     0x9e3779b97f4a7c15,
     {0xf3ff0b8bcc6ab600, 0x9826f56cf5f034c2, 0xd528926afdfdb2ef, 0x1244220a5e5296d8, 0xdd09f6104437aa1d}},
};

TEST(Pcg, GoldenOutputs) {
  for (const auto& tc : kPcgGolden) {
    SCOPED_TRACE(testing::Message() << tc.hi << "," << tc.lo);
    Pcg p(tc.hi, tc.lo);
    for (auto want : tc.want) {
      EXPECT_EQ(p.Uint64(), want);
    }
  }
}

// Bounded draws from one generator: each is the high half of a 128-bit
// product, carries across its 32-bit parts included (n of all ones, n just
// above 2^32).
TEST(Pcg, GoldenBoundedDraws) {
  struct Case {
    std::uint64_t n;
    std::array<std::uint64_t, 3> want;
  };
  constexpr Case kCases[] = {
      {3, {0x1, 0x2, 0x2}},
      {1000, {0x160, 0x242, 0x2d9}},
      {UINT64_MAX, {0xb7c32cca17d9bcd1, 0x8b7adf9bdd31be38, 0x84f4000c8cac66ab}},
      {(std::uint64_t{1} << 63) + 5, {0xd34e3a67e3fc65b, 0x3107d76bde8d2a87, 0x8423471f496d98a}},
      {0x100000001, {0x15c794b5, 0x67c613dc, 0x5e1f750}},
  };
  Pcg p(0x0123456789abcdef, 0xfedcba9876543210);
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.n);
    for (auto want : tc.want) {
      EXPECT_EQ(p.Uint64N(tc.n), want);
    }
  }
}

TEST(Pcg, BoundedDrawsStayInRange) {
  Pcg p(42, 7);
  EXPECT_EQ(p.UpTo(0), 0u);
  EXPECT_EQ(p.Uint64N(1), 0u);
  bool seen[2] = {};
  for (int i = 0; i < 200; ++i) {
    auto v = p.UpTo(1);
    ASSERT_LE(v, 1u);
    seen[v] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]);
  for (std::uint64_t n : {std::uint64_t{3}, std::uint64_t{1000}, (std::uint64_t{1} << 63) + 5}) {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_LT(p.Uint64N(n), n);
    }
  }
  (void)p.UpTo(UINT64_MAX);  // the whole range: must not wrap to a zero bound
}

// With n = 3*2^62 a plain "x % n" returns values below 2^62 half of the time;
// an unbiased draw does so a third of the time.
TEST(Pcg, NoModuloBias) {
  Pcg p(0x1234, 0x9e3779b97f4a7c15);
  constexpr std::uint64_t n = std::uint64_t{3} << 62;
  constexpr int draws = 30000;
  int low = 0;
  for (int i = 0; i < draws; ++i) {
    if (p.Uint64N(n) < (std::uint64_t{1} << 62)) {
      ++low;
    }
  }
  EXPECT_NEAR(static_cast<double>(low) / draws, 1.0 / 3, 0.02);
}

}  // namespace
}  // namespace base
