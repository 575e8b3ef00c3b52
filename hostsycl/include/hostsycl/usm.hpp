// Unified shared memory: malloc_device / malloc_host / malloc_shared, their
// aligned_alloc_ forms and the generic malloc, free, and get_pointer_type.
//
// A failed allocation returns null and records an errc::memory_allocation
// error for the next wait_and_throw: on the queue passed, or on the context
// for the (device, context) forms. Nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config.hpp"
#include "property.hpp"

namespace sycl {

// Forward declarations suffice because every function below takes these types only by reference
// and passes them on to the exported allocators and free.
class device;
class context;
class queue;

namespace usm {
// The kind asked of usm_allocate and reported by get_pointer_type. The generic malloc and
// aligned_alloc forms pass any of these values on as given, unknown included.
enum class alloc { host, device, shared, unknown };
}

}  // namespace sycl

namespace hostsycl::detail {

// The allocators behind every form. `align` 0 asks for the default (64);
// otherwise it must be a power of two. A null `dev` (host allocations by
// context) stands for the context's first device.
HOSTSYCL_EXPORT void* usm_allocate(std::size_t align, std::size_t bytes, const sycl::queue& q, sycl::usm::alloc kind);
// The device and context form. dev is a pointer, not a reference, so the host forms can pass null.
// The device, shared and generic forms always pass the address of their device argument.
HOSTSYCL_EXPORT void* usm_allocate(std::size_t align, std::size_t bytes, const sycl::device* dev,
                                   const sycl::context& ctx, sycl::usm::alloc kind);

// count * sizeof(T), or SIZE_MAX when that does not fit: such a request then
// fails like any other that cannot be met.
template <typename T>
constexpr std::size_t usm_bytes(std::size_t count) {
  // Zero before the call; the builtin overwrites it with the product, wrapped on overflow.
  std::size_t bytes = 0;
  // With 64-bit size_t, a count of 2^62 of an 8-byte T wraps to 0. Without the check, a 0-byte
  // request would go on, so SIZE_MAX is sent instead.
  return __builtin_mul_overflow(count, sizeof(T), &bytes) ? SIZE_MAX : bytes;
}

// The larger of the requested alignment and alignof(T): aligned_alloc_device<double>(4, ...) asks
// for 8. An alignment of 0 yields alignof(T) rather than the default-0 request. A value above
// alignof(T) passes through unchanged, whether or not it is a power of two.
template <typename T>
constexpr std::size_t usm_align(std::size_t alignment) {
  return alignment > alignof(T) ? alignment : alignof(T);
}

}  // namespace hostsycl::detail

namespace sycl {

// Device and shared allocations: by queue, or by device and context.
#define HOSTSYCL_USM_DEVICE_FORMS(KIND)                                                                            \
  inline void* malloc_##KIND(std::size_t bytes, const device& dev, const context& ctx, const property_list& = {}) { \
    return hostsycl::detail::usm_allocate(0, bytes, &dev, ctx, usm::alloc::KIND);                                  \
  }                                                                                                                \
  template <typename T>                                                                                            \
  T* malloc_##KIND(std::size_t count, const device& dev, const context& ctx, const property_list& = {}) {          \
    return static_cast<T*>(hostsycl::detail::usm_allocate(alignof(T), hostsycl::detail::usm_bytes<T>(count), &dev, \
                                                           ctx, usm::alloc::KIND));                                \
  }                                                                                                                \
  inline void* malloc_##KIND(std::size_t bytes, const queue& q, const property_list& = {}) {                       \
    return hostsycl::detail::usm_allocate(0, bytes, q, usm::alloc::KIND);                                          \
  }                                                                                                                \
  template <typename T>                                                                                            \
  T* malloc_##KIND(std::size_t count, const queue& q, const property_list& = {}) {                                 \
    return static_cast<T*>(                                                                                        \
        hostsycl::detail::usm_allocate(alignof(T), hostsycl::detail::usm_bytes<T>(count), q, usm::alloc::KIND));   \
  }                                                                                                                \
  inline void* aligned_alloc_##KIND(std::size_t alignment, std::size_t bytes, const device& dev, const context& ctx, \
                                    const property_list& = {}) {                                                   \
    return hostsycl::detail::usm_allocate(alignment, bytes, &dev, ctx, usm::alloc::KIND);                          \
  }                                                                                                                \
  template <typename T>                                                                                            \
  T* aligned_alloc_##KIND(std::size_t alignment, std::size_t count, const device& dev, const context& ctx,          \
                          const property_list& = {}) {                                                             \
    return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::usm_align<T>(alignment),               \
                                                           hostsycl::detail::usm_bytes<T>(count), &dev, ctx,        \
                                                           usm::alloc::KIND));                                     \
  }                                                                                                                \
  inline void* aligned_alloc_##KIND(std::size_t alignment, std::size_t bytes, const queue& q,                      \
                                    const property_list& = {}) {                                                   \
    return hostsycl::detail::usm_allocate(alignment, bytes, q, usm::alloc::KIND);                                  \
  }                                                                                                                \
  template <typename T>                                                                                            \
  T* aligned_alloc_##KIND(std::size_t alignment, std::size_t count, const queue& q, const property_list& = {}) {   \
    return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::usm_align<T>(alignment),               \
                                                           hostsycl::detail::usm_bytes<T>(count), q,               \
                                                           usm::alloc::KIND));                                     \
  }

// Expands to eight device forms and eight shared forms. The untyped ones pass alignment 0, the
// default. The typed ones pass alignof(T) and count * sizeof(T) through usm_bytes, so
// malloc_device<float>(n, q) asks for 4-byte alignment rather than the default.
HOSTSYCL_USM_DEVICE_FORMS(device)
HOSTSYCL_USM_DEVICE_FORMS(shared)
#undef HOSTSYCL_USM_DEVICE_FORMS

// Host allocations: by queue, or by context.
inline void* malloc_host(std::size_t bytes, const context& ctx, const property_list& = {}) {
  // Host allocations by context have no device argument, so null goes down. Like every form here,
  // it accepts a property_list and never reads it.
  return hostsycl::detail::usm_allocate(0, bytes, nullptr, ctx, usm::alloc::host);
}
// Typed host form by context, again with a null device.
template <typename T>
T* malloc_host(std::size_t count, const context& ctx, const property_list& = {}) {
  // Typed: the alignment is alignof(T) instead of 0, and the byte count goes through usm_bytes, so
  // an overflowing count yields null rather than a short block.
  return static_cast<T*>(
      hostsycl::detail::usm_allocate(alignof(T), hostsycl::detail::usm_bytes<T>(count), nullptr, ctx, usm::alloc::host));
}
// Queue form of the untyped host allocation. It reaches the queue overload of usm_allocate, which
// takes no separate device.
inline void* malloc_host(std::size_t bytes, const queue& q, const property_list& = {}) {
  return hostsycl::detail::usm_allocate(0, bytes, q, usm::alloc::host);
}
// Typed host form by queue: alignof(T) and the overflow-checked byte count, as in every typed
// malloc form.
template <typename T>
T* malloc_host(std::size_t count, const queue& q, const property_list& = {}) {
  return static_cast<T*>(
      hostsycl::detail::usm_allocate(alignof(T), hostsycl::detail::usm_bytes<T>(count), q, usm::alloc::host));
}
// The alignment goes through unchanged, so 0 here also means the default. Untyped forms never
// raise it to any minimum.
inline void* aligned_alloc_host(std::size_t alignment, std::size_t bytes, const context& ctx,
                                const property_list& = {}) {
  return hostsycl::detail::usm_allocate(alignment, bytes, nullptr, ctx, usm::alloc::host);
}
// usm_align raises the alignment to at least alignof(T), so a smaller request cannot misalign T.
template <typename T>
T* aligned_alloc_host(std::size_t alignment, std::size_t count, const context& ctx, const property_list& = {}) {
  return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::usm_align<T>(alignment),
                                                         hostsycl::detail::usm_bytes<T>(count), nullptr, ctx,
                                                         usm::alloc::host));
}
// Untyped host form by queue with an explicit alignment, forwarded unchanged.
inline void* aligned_alloc_host(std::size_t alignment, std::size_t bytes, const queue& q, const property_list& = {}) {
  return hostsycl::detail::usm_allocate(alignment, bytes, q, usm::alloc::host);
}
// Typed host form by queue. The alignment is raised to alignof(T) first, so alignment 1 for a
// double still asks for 8.
template <typename T>
T* aligned_alloc_host(std::size_t alignment, std::size_t count, const queue& q, const property_list& = {}) {
  return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::usm_align<T>(alignment),
                                                         hostsycl::detail::usm_bytes<T>(count), q, usm::alloc::host));
}

// Any kind, chosen at run time. For usm::alloc::host the device only names
// the device whose faults and aspects apply.
inline void* malloc(std::size_t bytes, const device& dev, const context& ctx, usm::alloc kind,
                    const property_list& = {}) {
  // The kind is passed through as given. For usm::alloc::host the device pointer is still
  // non-null, unlike in the malloc_host forms.
  return hostsycl::detail::usm_allocate(0, bytes, &dev, ctx, kind);
}
template <typename T>
T* malloc(std::size_t count, const device& dev, const context& ctx, usm::alloc kind, const property_list& = {}) {
  return static_cast<T*>(
      hostsycl::detail::usm_allocate(alignof(T), hostsycl::detail::usm_bytes<T>(count), &dev, ctx, kind));
}
// The queue form of the run-time kind; failures are recorded on q.
inline void* malloc(std::size_t bytes, const queue& q, usm::alloc kind, const property_list& = {}) {
  return hostsycl::detail::usm_allocate(0, bytes, q, kind);
}
template <typename T>
T* malloc(std::size_t count, const queue& q, usm::alloc kind, const property_list& = {}) {
  // Typed like the others: alignof(T) and the overflow-checked byte count.
  return static_cast<T*>(hostsycl::detail::usm_allocate(alignof(T), hostsycl::detail::usm_bytes<T>(count), q, kind));
}
// Untyped with a run-time kind: both the alignment and the kind go through unchanged.
inline void* aligned_alloc(std::size_t alignment, std::size_t bytes, const device& dev, const context& ctx,
                           usm::alloc kind, const property_list& = {}) {
  return hostsycl::detail::usm_allocate(alignment, bytes, &dev, ctx, kind);
}
template <typename T>
T* aligned_alloc(std::size_t alignment, std::size_t count, const device& dev, const context& ctx, usm::alloc kind,
                 const property_list& = {}) {
  // Typed with a run-time kind: the alignment is raised by usm_align and the bytes are checked by
  // usm_bytes.
  return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::usm_align<T>(alignment),
                                                         hostsycl::detail::usm_bytes<T>(count), &dev, ctx, kind));
}
// Queue form with explicit alignment and run-time kind; nothing is adjusted before usm_allocate.
inline void* aligned_alloc(std::size_t alignment, std::size_t bytes, const queue& q, usm::alloc kind,
                           const property_list& = {}) {
  return hostsycl::detail::usm_allocate(alignment, bytes, q, kind);
}
// Typed queue form: alignment 16 for a T with alignof 32 is raised to 32.
template <typename T>
T* aligned_alloc(std::size_t alignment, std::size_t count, const queue& q, usm::alloc kind,
                 const property_list& = {}) {
  return static_cast<T*>(hostsycl::detail::usm_allocate(hostsycl::detail::usm_align<T>(alignment),
                                                         hostsycl::detail::usm_bytes<T>(count), q, kind));
}

// Runs every deferred command first, then releases the block. Null is a
// no-op, and a pointer this layer did not allocate is ignored.
HOSTSYCL_EXPORT void free(void* ptr, const context& ctx);
// Same contract as the context form above, reached through a queue instead.
HOSTSYCL_EXPORT void free(void* ptr, const queue& q);

// The kind of the allocation `ptr` points into, if it was made in `ctx`;
// usm::alloc::unknown otherwise.
HOSTSYCL_EXPORT usm::alloc get_pointer_type(const void* ptr, const context& ctx);

}  // namespace sycl
