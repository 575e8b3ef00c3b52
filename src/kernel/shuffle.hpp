// Reproducible shuffles of host lists: particle orders and direction tables.
//
// The generator is MT19937, the 32-bit Mersenne twister of Matsumoto &
// Nishimura 1998 (doi:10.1145/272991.272995) with its standard seeding
// (x_0 = seed, x_i = 1812433253 × (x_{i−1} xor (x_{i−1} >> 30)) + i) and
// tempering: std::mt19937 is exactly that generator.
//
// What the standard library leaves open is fixed here, so that a seed gives
// the same order with every standard library:
//
//   uniform_below(k)   an unbiased integer in [0, k): draw v (32 bits); redraw
//                      while v ≥ 2^32 − (2^32 mod k), the largest multiple of k
//                      that fits, then return v mod k. k = 1 takes no draw.
//                      (For k a power of two no draw is ever rejected.)
//   shuffle_in_place   for i = 1 … m − 1 in increasing order: j = uniform_below
//                      (i + 1), exchange elements i and j. Lists of zero or one
//                      element take no draw.
//
// Host-only: the shuffles run serially on the host before upload. They take
// no allocation and no virtual call per draw, so shuffling millions of
// particles costs a few nanoseconds per element.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <utility>

// An unbiased draw in [0, k) from `generator`; k must be at least 1.
inline std::uint32_t uniform_below(std::mt19937& generator, std::uint32_t k) {
  if (k <= 1) return 0;
  // 2^32 mod k computed in 32 bits: (2^32 − k) mod k = 2^32 mod k.
  const std::uint32_t rejected_from = 0u - ((0u - k) % k);  // 2^32 − (2^32 mod k), 0 meaning 2^32
  for (;;) {
    const std::uint32_t v = static_cast<std::uint32_t>(generator());
    if (rejected_from == 0 || v < rejected_from) return v % k;
  }
}

// Shuffles `list` in place with a generator seeded with `seed`.
template <typename T>
void shuffle_in_place(std::span<T> list, std::uint32_t seed) {
  if (list.size() < 2) return;
  std::mt19937 generator(seed);
  for (std::size_t i = 1; i < list.size(); ++i) {
    const std::size_t j = uniform_below(generator, static_cast<std::uint32_t>(i + 1));
    if (j != i) std::swap(list[i], list[j]);
  }
}
