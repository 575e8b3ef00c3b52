// Kernels compiled a second time for 512-bit vectors (AVX-512).
//
// The library is built for x86-64-v3 (256-bit vectors, 16 vector registers),
// which every processor it supports runs. On a processor with AVX-512 a few
// kernels run a second form of the same code compiled for 512-bit vectors and
// 32 registers, chosen at run time where wide_vectors_in_use()
// (runtime/cpu_info.hpp) says so. Both forms perform the same float
// operations on every value, in the same order, so they give the same bits;
// the tests run both where the processor has them.
//
// The second form exists only where the host layer's compiler (g++) builds the
// kernels as host code: a SYCL compiler builds its kernels for the device it
// runs them on.
#pragma once

#if defined(VORN_HOST_SYCL) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VORN_WIDE_VECTORS 1

// Functions defined between these two are compiled for 512-bit vectors; they
// may run only where wide_vectors_in_use(). Functions they call are compiled
// so too where they are inlined into them.
#define VORN_WIDE_VECTORS_BEGIN \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512bw,avx512dq,avx512vl\")")
#define VORN_WIDE_VECTORS_END _Pragma("GCC pop_options")
#endif
