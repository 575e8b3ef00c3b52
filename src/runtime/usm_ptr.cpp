#include "runtime/usm_ptr.hpp"

#include <cstdint>

#include "runtime/async_errors.hpp"

void throw_device_allocation_failure() {
  throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation), device_allocation_failed_message);
}

void* allocate_device_bytes(std::size_t count, std::size_t element_size, sycl::queue& queue) {
  if (count == 0) return nullptr;
  // Errors of earlier work are real: deliver them now, before the suppression
  // below, which drops the whole next batch.
  queue.throw_asynchronous();
  if (element_size != 0 && count > SIZE_MAX / element_size) throw_device_allocation_failure();
  const std::size_t bytes = count * element_size;

  // The allocator reports its failure as an asynchronous error besides the
  // null result; that report is dropped, and the failure is raised below.
  suppress_async_errors = true;
  void* block = nullptr;
  try {
    block = sycl::malloc_device(bytes, queue);
    queue.throw_asynchronous();
  } catch (...) {
    suppress_async_errors = false;
    sycl::free(block, queue);
    throw;
  }
  suppress_async_errors = false;
  if (block == nullptr) throw_device_allocation_failure();
  return block;
}

void finish_device_array(sycl::queue& queue, void* data, void* host, std::size_t bytes, bool owns) noexcept {
  try {
    // Every kernel submitted before the last handle went has written its
    // results before they are copied back.
    queue.wait();
    if (data != nullptr && host != nullptr && data != host && bytes != 0) queue.memcpy(host, data, bytes).wait();
  } catch (...) {
    // Nothing may leave a destructor; the block is still freed below.
  }
  try {
    if (owns && data != nullptr) sycl::free(data, queue.get_context());
  } catch (...) {
  }
}
