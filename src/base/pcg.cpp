// PCG-DXSM generator, in 64-bit arithmetic only.
#include "base/pcg.h"

namespace base {

namespace {

struct U128 {
  std::uint64_t hi, lo;
};

// The full 128-bit product of a and b, from 32-bit halves.
constexpr U128 mul64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aLo = a & 0xffffffff, aHi = a >> 32;
  const std::uint64_t bLo = b & 0xffffffff, bHi = b >> 32;
  const std::uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
  // At most 3 * (2^32 - 1): no overflow.
  const std::uint64_t mid = (ll >> 32) + (lh & 0xffffffff) + (hl & 0xffffffff);
  return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xffffffff)};
}

// The 128-bit LCG multiplier and increment.
constexpr U128 kMul = {0x2360ed051fc65da4, 0x4385df649fccf645};
constexpr U128 kInc = {0x5851f42d4c957f2d, 0x14057b7ef767814f};
// The 64-bit multiplier of the output step.
constexpr std::uint64_t kCheapMul = 0xda942042e4dd58b5;

}  // namespace

Pcg::Pcg(std::uint64_t seedHi, std::uint64_t seedLo) : hi_(seedHi), lo_(seedLo) {}

std::uint64_t Pcg::Uint64() {
  // state = state * kMul + kInc, modulo 2^128.
  U128 next = mul64(lo_, kMul.lo);
  next.hi += hi_ * kMul.lo + lo_ * kMul.hi;
  next.lo += kInc.lo;
  next.hi += kInc.hi + (next.lo < kInc.lo ? 1 : 0);
  hi_ = next.hi;
  lo_ = next.lo;

  std::uint64_t hi = hi_;
  hi ^= hi >> 32;
  hi *= kCheapMul;
  hi ^= hi >> 48;
  hi *= (lo_ | 1);
  return hi;
}

std::uint64_t Pcg::Uint64N(std::uint64_t n) {
  if (n == 0) {
    return 0;
  }
  // Multiply-shift with rejection: the high half of x*n is uniform in [0, n)
  // once the low halves that would favour some results are thrown away.
  U128 m = mul64(Uint64(), n);
  if (m.lo < n) {
    const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
    while (m.lo < threshold) {
      m = mul64(Uint64(), n);
    }
  }
  return m.hi;
}

std::uint64_t Pcg::UpTo(std::uint64_t n) {
  if (n == UINT64_MAX) {
    return Uint64();
  }
  return Uint64N(n + 1);
}

}  // namespace base
