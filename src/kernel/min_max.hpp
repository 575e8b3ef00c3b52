// fmax and fmin as selects of bits, for kernels.
//
// sycl::fmax / sycl::fmin follow the C functions: a NaN operand yields the
// other operand, and a SYCL implementation may compile them to library calls
// (one instruction cannot give that rule), which blocks vectorisation. These
// give the same results as one compare and one select:
//
//   max_of(a, b) = a when a > b or b is NaN, else b
//   min_of(a, b) = a when a < b or b is NaN, else b
//
// so a NaN operand yields the other one, as in the C functions, and of two
// equal operands (+0 and −0 included) the second is returned, as the
// processor's maxss / minss instructions do (for +0 and −0 the C functions
// may return either).
//
// Both are selects of bits (no branch), so loops over cells that use them
// vectorise.
#pragma once

#include "kernel/strip.hpp"

VORN_CELL_INLINE float max_of(float a, float b) { return stencil::choose((a > b) | (b != b), a, b); }
VORN_CELL_INLINE float min_of(float a, float b) { return stencil::choose((a < b) | (b != b), a, b); }
