// Device arrays that mirror host arrays.
//
// usm_ptr<T, N> is a shared-ownership handle (N = 1 or 2 dimensions, row-major)
// to one array in USM device memory. An array made from a host array uploads
// the host data when it is made and, when its last handle goes, copies the
// device contents back into the host array (if asked to, and only when the run
// has met no device error) and frees the device memory; this is how the
// results of the device-memory operations reach the host. Kernels get the raw
// element pointer, never the handle.
//
// What an array holds, by how it was made:
//   own allocation  data = a device block of count elements; owns; host = the
//                   copy-back target or null
//   shared          data = the caller's host array (a CPU device with
//                   share_on_cpu); nothing is allocated or copied
//   absent          data = null (a null host pointer, or zero elements); the
//                   extent is kept, and operations test data for null
//
// The copy-back target may be changed until the last handle goes:
// set_host(nullptr) means nothing is written back, and an array with its own
// allocation can be given a host array of its shape to receive its contents.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <sycl/sycl.hpp>

#include "kernel/conversions.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/messages.hpp"

// Text of the memory-allocation sycl::exception raised when device memory for
// an array cannot be had.
inline constexpr const char* device_allocation_failed_message = message_c_str(MessageId::device_allocation_failed);

// The size in bytes of count elements of element_size bytes. A product that
// does not fit in size_t raises sycl::exception(errc::memory_allocation): no
// device could hold it, and the caller fails as an allocation would.
inline std::size_t byte_count(std::size_t count, std::size_t element_size) {
  std::size_t bytes = 0;
  if (!checked_multiply(count, element_size, bytes))
    throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                          message_c_str(MessageId::byte_count_too_large));
  return bytes;
}

// Raises sycl::exception(errc::memory_allocation, device_allocation_failed_message).
[[noreturn]] void throw_device_allocation_failure();

// One USM allocation of `bytes` of the given kind on the queue's device, or
// null when it cannot be had. Errors that earlier work left pending on the
// queue are delivered to its handler first, as usual; once a device error has
// been reported in the run (async_error_occurred), nothing is allocated and
// the run ends with DeviceErrorEndsRun. The asynchronous error the allocator
// records for its own failure is dropped, so a caller that has a fallback
// (the pinned pool) fails silently.
void* allocate_quietly(std::size_t bytes, sycl::queue& queue, sycl::usm::alloc kind);

// `count` elements of `element_size` bytes of device memory on the queue's
// device, or null for a count of 0. Errors that earlier work left pending on
// the queue are delivered to its handler first, and after a device error the
// run ends, as allocate_quietly does; the error the allocator records for its
// own failure is then dropped, and the failure is raised instead as the
// memory-allocation exception (also when the byte count overflows).
void* allocate_device_bytes(std::size_t count, std::size_t element_size, sycl::queue& queue);

// The end of an array: waits for all work on the queue and delivers its
// errors, copies `bytes` from `data` into `host` when both exist and differ
// and no device error has been reported in the run (async_error_occurred: the
// run then ends in status 3, and a host array stays as passed in), and frees
// `data` when the array owns it. Raises nothing.
void finish_device_array(sycl::queue& queue, void* data, void* host, std::size_t bytes, bool owns) noexcept;

template <typename T>
T* allocate_device(std::size_t count, sycl::queue& queue) {
  return static_cast<T*>(allocate_device_bytes(count, sizeof(T), queue));
}

template <typename T, int N>
class usm_ptr {
  static_assert(N == 1 || N == 2, "device arrays have one or two dimensions");

 public:
  // Made once per array; the last handle destroys it.
  struct shared_state {
    T* data;                // the elements: a device block, the shared host array, or null
    T* host;                // copy-back target, or null for none
    sycl::queue queue;      // the queue the array was made on; later work on it runs there
    sycl::range<N> extent;  // (rows, columns), or (count)
    bool is_cpu;            // the queue's device is a CPU
    bool owns;              // data was allocated here and is freed at the end

    shared_state(T* data, T* host, const sycl::queue& queue, const sycl::range<N>& extent, bool is_cpu, bool owns)
        : data(data), host(host), queue(queue), extent(extent), is_cpu(is_cpu), owns(owns) {}
    ~shared_state() { finish_device_array(queue, data, host, extent.size() * sizeof(T), owns); }
    shared_state(const shared_state&) = delete;
    shared_state& operator=(const shared_state&) = delete;
  };

  // An uninitialised array of the extent's element count on the queue's
  // device, with no copy-back target. Waits for nothing: later kernels on the
  // same in-order queue find the memory allocated.
  usm_ptr(const sycl::range<N>& extent, sycl::queue& queue) {
    const bool cpu = queue.get_device().is_cpu();
    T* data = allocate_device<T>(extent.size(), queue);
    adopt(data, queue, extent, cpu, true);
  }

  // An array over the host array `host_data` of the extent's shape.
  // - With a CPU device and share_on_cpu the array is the host array itself
  //   (copy_back has no effect); a null host_data gives an absent array.
  // - Otherwise the array gets its own device block, uploaded from host_data,
  //   and copy_back makes host_data its copy-back target.
  // In every case the constructor returns after waiting on the queue and
  // delivering its pending errors, so the upload is complete; after a device
  // error in the run (the upload's own included) it ends the run instead
  // (end_run_after_device_error).
  usm_ptr(const sycl::range<N>& extent, sycl::queue& queue, T* host_data, bool copy_back, bool share_on_cpu) {
    const bool cpu = queue.get_device().is_cpu();
    const bool own_allocation = host_data != nullptr && !(share_on_cpu && cpu);
    if (!own_allocation) {
      adopt(host_data, queue, extent, cpu, false);
      queue.wait_and_throw();
      return;
    }
    const std::size_t bytes = extent.size() * sizeof(T);  // allocate_device checked the product
    T* data = allocate_device<T>(extent.size(), queue);
    adopt(data, queue, extent, cpu, true);
    // From here the state owns the block: should a wait or the upload raise,
    // the member's destruction frees it, and with no target yet it copies
    // nothing back.
    queue.wait_and_throw();
    if (bytes != 0) queue.memcpy(data, host_data, bytes);
    // A failed upload leaves memory no kernel may read: the run ends there.
    end_run_after_device_error(queue);
    state_->host = (copy_back && data != nullptr) ? host_data : nullptr;
  }

  T* data() const noexcept { return state_->data; }
  const sycl::range<N>& extent() const noexcept { return state_->extent; }
  std::size_t count() const noexcept { return state_->extent.size(); }
  std::size_t byte_size() const noexcept { return count() * sizeof(T); }
  sycl::queue& queue() const noexcept { return state_->queue; }
  bool is_cpu() const noexcept { return state_->is_cpu; }

  // The copy-back target, and its setter. A target must have the array's
  // shape and is meant for arrays with their own allocation.
  T* host() const noexcept { return state_->host; }
  void set_host(T* target) noexcept { state_->host = target; }

 private:
  // Makes the state for `data`; should that fail, an owned block is freed.
  void adopt(T* data, sycl::queue& queue, const sycl::range<N>& extent, bool cpu, bool owns) {
    try {
      state_ = std::make_shared<shared_state>(data, nullptr, queue, extent, cpu, owns);
    } catch (...) {
      if (owns) finish_device_array(queue, data, nullptr, 0, true);
      throw;
    }
  }

  std::shared_ptr<shared_state> state_;
};
