// Helpers of the per-cell arithmetic of the thermal kernels.
//
// The kernels process a row in strips of `strip_width` cells: one loop over
// the strip's cells per stage, each iteration running the one-cell function,
// with inputs read from the grids and results kept in small local arrays
// until a last loop stores them. Written that way (one-cell code without
// calls or branches, selects instead of ifs, every operation evaluated
// unconditionally) the compiler turns a strip into vector instructions on a
// processor, and every cell still computes exactly what the one-cell code
// computes, so cells near the border can be done one at a time with the same
// bits.
//
// Comparisons are plain conditional expressions (fmax and fmin are library
// calls on the host). Their NaN rule: a NaN first operand gives the second.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

// Per-cell helpers are forced inline so that a strip loop holds no call,
// which would keep it scalar (GCC at -O2 leaves larger helpers out of line).
#define VORN_CELL_INLINE [[gnu::always_inline]] inline

namespace thermal {

// Cells per strip: eight floats fill one 256-bit vector register.
inline constexpr int strip_width = 8;

// max(a, b); b when a is NaN.
VORN_CELL_INLINE float larger(float a, float b) { return a > b ? a : b; }

// min(a, b); b when a is NaN.
VORN_CELL_INLINE float smaller(float a, float b) { return a < b ? a : b; }

// max(x, 0); 0 when x is NaN.
VORN_CELL_INLINE float positive_part(float x) { return x > 0.0f ? x : 0.0f; }

// condition ? if_true : if_false, as bit operations: both operands are
// evaluated and no branch remains into which the compiler could move the
// computation of one of them (which would keep a strip loop scalar).
VORN_CELL_INLINE float choose(bool condition, float if_true, float if_false) {
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(condition);
  return sycl::bit_cast<float>((sycl::bit_cast<std::uint32_t>(if_true) & keep) |
                              (sycl::bit_cast<std::uint32_t>(if_false) & ~keep));
}

// The strip's values, stored from a local array to p.
VORN_CELL_INLINE void store_strip(float* p, const float (&values)[strip_width]) {
  for (int k = 0; k < strip_width; ++k) p[k] = values[k];
}

}  // namespace thermal
