// fmax and fmin as plain conditional expressions, for kernels.
//
// sycl::fmax / sycl::fmin follow the C functions: a NaN operand yields the
// other operand. On the host they are library calls (the compiler cannot
// turn them into one instruction while NaNs are possible), which costs a
// call per use in the inner loops of a kernel and blocks vectorisation. These
// give the same results as one compare and one select:
//
//   max_of(a, b) = a when a > b or b is NaN, else b
//   min_of(a, b) = a when a < b or b is NaN, else b
//
// so a NaN operand yields the other one, as in the C functions, and of two
// equal operands (+0 and −0 included) the second is returned, as the
// processor's maxss / minss instructions do (for +0 and −0 the C functions
// may return either).
#pragma once

inline float max_of(float a, float b) { return ((a > b) | (b != b)) ? a : b; }
inline float min_of(float a, float b) { return ((a < b) | (b != b)) ? a : b; }
