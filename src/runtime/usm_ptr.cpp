#include "runtime/usm_ptr.hpp"

#include <cstdint>

#include "runtime/async_errors.hpp"

void throw_device_allocation_failure() {
  throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation), device_allocation_failed_message);
}

void* allocate_quietly(std::size_t bytes, sycl::queue& queue, sycl::usm::alloc kind) {
  // Errors of earlier work are real and come first (delivered before the
  // suppression below, which drops the whole next batch): after a device
  // error in the run nothing more is allocated, since a failed device may
  // refuse the allocation too, and a refusal then is no lack of memory. The
  // run ends there with the device's message alone.
  end_run_after_pending_error(queue);
  // The allocator reports its failure as an asynchronous error besides the
  // null result; that report is dropped, and the caller decides what a null
  // result means.
  suppress_async_errors = true;
  void* block = nullptr;
  try {
    block = sycl::malloc(bytes, queue, kind);
    queue.throw_asynchronous();
  } catch (...) {
    suppress_async_errors = false;
    sycl::free(block, queue);
    throw;
  }
  suppress_async_errors = false;
  return block;
}

void* allocate_device_bytes(std::size_t count, std::size_t element_size, sycl::queue& queue) {
  if (count == 0) return nullptr;
  if (element_size != 0 && count > SIZE_MAX / element_size) {
    end_run_after_pending_error(queue);  // as every other path does
    throw_device_allocation_failure();
  }
  void* block = allocate_quietly(count * element_size, queue, sycl::usm::alloc::device);
  if (block == nullptr) throw_device_allocation_failure();
  return block;
}

void finish_device_array(sycl::queue& queue, void* data, void* host, std::size_t bytes, bool owns) noexcept {
  try {
    // Every kernel submitted before the last handle went has written its
    // results before they are copied back, and its errors are known.
    queue.wait_and_throw();
    if (data != nullptr && host != nullptr && data != host && bytes != 0 && !async_error_occurred)
      queue.memcpy(host, data, bytes).wait();
  } catch (...) {
    // Nothing may leave a destructor; the block is still freed below.
  }
  try {
    if (owns && data != nullptr) sycl::free(data, queue.get_context());
  } catch (...) {
  }
}
