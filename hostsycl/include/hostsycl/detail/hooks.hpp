// The narrow internal interface between the memory objects (buffers,
// accessors) and command recording (handler) and execution (local memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "../config.hpp"

namespace sycl {
class handler;
}

namespace hostsycl::detail {

class buffer_impl;
class queue_impl;

// Local memory of one executing thread. Local accessors take their slots
// from it when the engine copies a kernel functor for that thread.
struct local_arena {
  std::byte* base = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;

  // Next slot of `bytes` aligned to `align` (a power of two). The launch has
  // checked the total against the capacity before any copy is made.
  void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t offset = (used + align - 1) & ~(align - 1);
    used = offset + bytes;
    return base + offset;
  }
};

// The arena that local accessors bind to while the engine copies a kernel
// for a thread; null at all other times, so copies made inside a kernel keep
// their pointer.
HOSTSYCL_EXPORT local_arena* binding_arena();

struct HOSTSYCL_EXPORT handler_access {
  // Keeps a buffer's storage alive until the handler's command has run.
  static void require(sycl::handler& h, std::shared_ptr<buffer_impl> buffer);
  // Registers `bytes` of local memory aligned to `align` for the command.
  static void add_local_memory(sycl::handler& h, std::size_t bytes, std::size_t align);
  static const std::shared_ptr<queue_impl>& queue_of(const sycl::handler& h);
};

}  // namespace hostsycl::detail
