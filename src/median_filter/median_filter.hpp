// Rank filter over a disc-shaped window: the MedianFilter operation.
//
// Each pass replaces every cell of a square grid by the mean of the median of
// its window and the two samples next to the median in sorted order; the
// window is the disc dx² + dy² ≤ r² + 2 around the cell, cells outside the grid
// repeating the nearest edge cell. Repeated passes smooth away spikes and pits
// while keeping edges. The kernels and the exact definition of the result are
// in median_filter.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

namespace median_filter {

// The record the host passes by pointer; the library reads these 12 bytes and
// nothing beyond them.
struct Parameters {
  std::uint32_t size;        // the grid is size × size cells
  std::int32_t radius;       // window radius in cells; values above 8 count as 8
  std::uint32_t iterations;  // number of filter passes
};
static_assert(sizeof(Parameters) == 12);
static_assert(offsetof(Parameters, size) == 0);
static_assert(offsetof(Parameters, radius) == 4);
static_assert(offsetof(Parameters, iterations) == 8);

// The largest radius the filter uses; larger ones are treated as this one.
inline constexpr std::int32_t max_radius = 8;

// The grid's edge must be a multiple of this many cells (the work-group edge
// the filter is defined over).
inline constexpr std::uint32_t size_granule = 32;

// Whether `filter` can run with these parameters: a size that is a positive
// multiple of 32, and a radius of at least 1. Anything else must be refused
// before any work, as must a size whose square does not fit in a signed
// 32-bit integer (grid_extent_valid; kernels index cells as int).
constexpr bool parameters_valid(const Parameters& parameters) noexcept {
  return parameters.size > 0 && parameters.size % size_granule == 0 && parameters.radius >= 1;
}

// Runs `iterations` passes over the host's size × size grid on `queue` and
// leaves the result in the grid when it returns. When the device reports an
// asynchronous error (queue_finished_cleanly, whose flag then stays set), a
// GPU leaves the grid as it was; on a processor, where the passes work in
// the grid itself, no kernel runs after the error, and each cell holds its
// input or its value after some whole number of passes. Slots is the number
// of sample slots the result is defined over (only 256 is built). The
// parameters must satisfy parameters_valid and `grid` must be valid; SYCL
// failures propagate. Radius 1 and 2 on a processor with 512-bit vectors
// (AVX-512) filter 16 cells a strip instead of 8, with the same bits, where
// wide_vectors_in_use() (runtime/cpu_info.hpp).
template <unsigned Slots>
void filter(sycl::queue& queue, float* grid, Parameters parameters);

extern template void filter<256>(sycl::queue& queue, float* grid, Parameters parameters);

}  // namespace median_filter
