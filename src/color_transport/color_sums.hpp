// The per-cell accumulator of a colour batch: the three colour sums and the
// visit count of a cell, packed into two 64-bit words so that a visit takes
// two atomic compare-and-exchange operations on one cache line.
//
//   word     bits 31..0      bits 63..32
//   first    sum 1 (float)   sum 2 (float)
//   second   sum 3 (float)   visits (uint32, wrapping)
//
// An addition reads the word, forms both lanes' new values and stores them
// only if the word has not changed in between, otherwise it tries again with
// the word it found. Each lane's value is exactly what a float (or integer)
// atomic addition of that lane alone would leave, so the colour sums are
// those of one addition per visit in the order the work-items ran: in a
// serial run the order of the particles and their steps, in a parallel run
// some order, differing only in the last bits. The visit count is exact in
// any order. Two 64-bit operations are the fewest for a cell's 128 bits; a
// float sum per grid took three locked operations on three lines (besides
// the count), and a locked operation waits for the memory accesses before
// it, so those lines' misses did not overlap. A trace's repeated cells are
// not merged privately as the flow's counts are (flow/trace_step.hpp):
// partial float sums would change the sums' rounding, and a colour trace
// repeats one of its last four cells on only about one visit in eight.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "flow/trace_step.hpp"

namespace color_transport {

// ---- Constants --------------------------------------------------------------

inline constexpr int lane_bits = 32;
inline constexpr std::uint64_t low_lane = 0xFFFFFFFFu;

// ---- Per-cell rules -------------------------------------------------------------

// The carried colour of the three planes.
struct Color {
  float c1, c2, c3;
};

// alignas(16): the two words of a cell share one cache line.
struct alignas(16) ColorSums {
  std::uint64_t first;   // sum 1, sum 2
  std::uint64_t second;  // sum 3, visits
};

inline std::uint64_t pack_lanes(std::uint32_t low, std::uint32_t high) {
  return (std::uint64_t{high} << lane_bits) | std::uint64_t{low};
}
inline std::uint32_t low_bits(std::uint64_t word) { return static_cast<std::uint32_t>(word & low_lane); }
inline std::uint32_t high_bits(std::uint64_t word) { return static_cast<std::uint32_t>(word >> lane_bits); }

inline float sum_1(const ColorSums& s) { return sycl::bit_cast<float>(low_bits(s.first)); }
inline float sum_2(const ColorSums& s) { return sycl::bit_cast<float>(high_bits(s.first)); }
inline float sum_3(const ColorSums& s) { return sycl::bit_cast<float>(low_bits(s.second)); }
inline std::uint32_t visits(const ColorSums& s) { return high_bits(s.second); }

// The word after adding (a, b) to the float lanes of `word`.
inline std::uint64_t added_floats(std::uint64_t word, float a, float b) {
  return pack_lanes(sycl::bit_cast<std::uint32_t>(sycl::bit_cast<float>(low_bits(word)) + a),
                    sycl::bit_cast<std::uint32_t>(sycl::bit_cast<float>(high_bits(word)) + b));
}

// The word after adding a to the float low lane and 1 to the count.
inline std::uint64_t added_float_and_visit(std::uint64_t word, float a) {
  return pack_lanes(sycl::bit_cast<std::uint32_t>(sycl::bit_cast<float>(low_bits(word)) + a), high_bits(word) + 1u);
}

using word_ref = sycl::atomic_ref<std::uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                  sycl::access::address_space::global_space>;

// One visit carrying `colour` to the cell `sums` in global memory. Kept out
// of line: inlined into the trace loop (GCC 12) it made the colour trace a
// quarter slower on one thread and no faster on eight.
[[gnu::noinline]] inline void add_visit(ColorSums& sums, const Color& colour) {
  const word_ref first(sums.first);
  std::uint64_t seen = first.load();
  while (!first.compare_exchange_weak(seen, added_floats(seen, colour.c1, colour.c2))) {
  }
  const word_ref second(sums.second);
  seen = second.load();
  while (!second.compare_exchange_weak(seen, added_float_and_visit(seen, colour.c3))) {
  }
}

}  // namespace color_transport
