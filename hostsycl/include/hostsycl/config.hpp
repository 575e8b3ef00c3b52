// Build-wide settings of the host SYCL layer: language version, export macro,
// sanitizer detection.
#pragma once

#define SYCL_LANGUAGE_VERSION 202012
#define HOSTSYCL_VERSION 100

// The layer is a shared library built with hidden visibility; everything that
// other shared objects must reach (functions with state, polymorphic classes
// whose type information must be one across objects) carries this macro.
#define HOSTSYCL_EXPORT __attribute__((visibility("default")))

// Element-wise vec operations are small loops that must fold into the
// caller's code to become SIMD instructions; in large kernels the compiler's
// growth limits would otherwise leave them as calls.
#define HOSTSYCL_ALWAYS_INLINE [[gnu::always_inline]] inline

#if defined(__SANITIZE_ADDRESS__)
#define HOSTSYCL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTSYCL_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define HOSTSYCL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOSTSYCL_TSAN 1
#endif
#endif
