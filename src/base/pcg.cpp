// PCG-DXSM generator.
#include "base/pcg.h"

namespace base {

namespace {

constexpr unsigned __int128 make128(std::uint64_t hi, std::uint64_t lo) {
  return (static_cast<unsigned __int128>(hi) << 64) | lo;
}

// The 128-bit LCG multiplier and increment.
constexpr unsigned __int128 kMul = make128(0x2360ed051fc65da4, 0x4385df649fccf645);
constexpr unsigned __int128 kInc = make128(0x5851f42d4c957f2d, 0x14057b7ef767814f);
// The 64-bit multiplier of the output step.
constexpr std::uint64_t kCheapMul = 0xda942042e4dd58b5;

}  // namespace

Pcg::Pcg(std::uint64_t seedHi, std::uint64_t seedLo) : state_(make128(seedHi, seedLo)) {}

std::uint64_t Pcg::Uint64() {
  state_ = state_ * kMul + kInc;
  auto hi = static_cast<std::uint64_t>(state_ >> 64);
  const auto lo = static_cast<std::uint64_t>(state_);
  hi ^= hi >> 32;
  hi *= kCheapMul;
  hi ^= hi >> 48;
  hi *= (lo | 1);
  return hi;
}

std::uint64_t Pcg::Uint64N(std::uint64_t n) {
  if (n == 0) {
    return 0;
  }
  // Multiply-shift with rejection: the high half of x*n is uniform in [0, n)
  // once the low halves that would favour some results are thrown away.
  auto m = static_cast<unsigned __int128>(Uint64()) * n;
  auto lo = static_cast<std::uint64_t>(m);
  if (lo < n) {
    const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
    while (lo < threshold) {
      m = static_cast<unsigned __int128>(Uint64()) * n;
      lo = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::uint64_t Pcg::UpTo(std::uint64_t n) {
  if (n == UINT64_MAX) {
    return Uint64();
  }
  return Uint64N(n + 1);
}

}  // namespace base
