// PCG-DXSM: a 128-bit linear congruential generator with the "double xorshift
// multiply" output step. Small, fast and good enough for jitter; not for secrets.
#pragma once

#include <cstdint>

namespace base {

class Pcg {
 public:
  // seedHi and seedLo become the high and low halves of the 128-bit state as
  // they are; the first output is taken after one step.
  Pcg(std::uint64_t seedHi, std::uint64_t seedLo);

  // Advances the state and returns 64 uniformly distributed bits.
  std::uint64_t Uint64();

  // A uniform number in [0, n) without modulo bias; n must not be zero
  // (0 gives 0).
  std::uint64_t Uint64N(std::uint64_t n);

  // A uniform number in [0, n], both ends included.
  std::uint64_t UpTo(std::uint64_t n);

 private:
  // The 128-bit state as two halves: 32-bit targets (armhf) have no
  // 128-bit integer type.
  std::uint64_t hi_;
  std::uint64_t lo_;
};

}  // namespace base
