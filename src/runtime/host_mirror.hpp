// Host access to a one-dimensional device array.
//
// A few steps of the device-memory operations run on the host over a device
// array (prefix sums over per-triangle counts, writing a triangulation into
// device arrays). HostMirror gives such a step a host pointer, view(), to the
// array's count elements for the mirror's lifetime:
//
// - On a GPU the array is staged in a block from the device's pinned host
//   pool: read and read-write mirrors copy the array in at construction;
//   write and read-write mirrors copy the block back over the whole array at
//   destruction. What the host writes into a read mirror is discarded, and a
//   write mirror starts with undefined contents.
// - On a CPU device the view is the array's own elements: host writes are
//   visible at once and nothing is copied, whatever the mode.
//
// Construction and destruction wait for all work on the array's queue, so the
// host's work on the view is ordered after all earlier device work and before
// all later device work. Construction ends the run after a device error
// (end_run_after_device_error); the copy back at destruction can fail too, so
// a run checks again before its kernels read what a write mirror wrote. The
// array must outlive the mirror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <sycl/sycl.hpp>

#include "runtime/async_errors.hpp"
#include "runtime/pinned_pool.hpp"
#include "runtime/usm_ptr.hpp"

// Access modes of a HostMirror.
inline constexpr int mirror_read = 0;
inline constexpr int mirror_write = 1;
inline constexpr int mirror_read_write = 2;

template <typename T>
class HostMirror {
 public:
  HostMirror(usm_ptr<T, 1>& array, int access)
      : array_(&array),
        queue_(array.queue()),
        count_(array.count()),
        access_(access),
        staging_(nullptr, std::function<void(T*)>()),
        is_cpu_(array.is_cpu()),
        view_(array.data()) {
    queue_.wait();
    // Staging on a CPU device would only add copies, and the block would not
    // be copied back there, losing what the host writes.
    if (!is_cpu_) stage();
    // After a device error, the failed copy-in or a kernel before it
    // included, the view would show memory nobody wrote: the run ends.
    end_run_after_device_error(queue_);
  }

  // Copies the block back for write and read-write mirrors, waits for the
  // copy and delivers the queue's pending errors to its handler, then returns
  // the block to its pool. Raises nothing.
  ~HostMirror() {
    try {
      queue_.wait();
      if (staging_ && !is_cpu_ && access_ != mirror_read && bytes() != 0)
        queue_.memcpy(array_->data(), staging_.get(), bytes());
    } catch (...) {
      // Nothing may leave a destructor.
    }
    try {
      queue_.wait_and_throw();
    } catch (...) {
      // What the handler lets through (anything but a SYCL error) ends here.
    }
    staging_.reset();
  }

  HostMirror(const HostMirror&) = delete;
  HostMirror& operator=(const HostMirror&) = delete;

  // The host's pointer to the elements, valid until the mirror is destroyed.
  T* view() const noexcept { return view_; }
  std::uint64_t count() const noexcept { return count_; }
  int access() const noexcept { return access_; }

 private:
  std::size_t bytes() const noexcept { return static_cast<std::size_t>(count_) * sizeof(T); }

  // Takes a block from the pool of the queue's devices and, for read and
  // read-write mirrors, copies the array into it.
  void stage() {
    const std::shared_ptr<HostPinnedMemoryPool> pool = get_pinned_pool(queue_);
    std::function<void(T*)> deleter = HostPinnedMemoryPool::Deleter{pool->shared_from_this()};
    T* const block = static_cast<T*>(pool->allocate(bytes()));
    staging_ = std::unique_ptr<T, std::function<void(T*)>>(block, std::move(deleter));
    // Neither pinned memory nor the heap could supply the block.
    if (block == nullptr && count_ != 0) throw_device_allocation_failure();
    if (access_ != mirror_write && bytes() != 0) queue_.memcpy(block, array_->data(), bytes()).wait();
    view_ = block;
  }

  usm_ptr<T, 1>* array_;                                 // borrowed
  sycl::queue queue_;                                    // the array's queue: copies and waits
  std::uint64_t count_;                                  // the array's element count
  std::int32_t access_;                                  // mirror_read, mirror_write or mirror_read_write
  std::unique_ptr<T, std::function<void(T*)>> staging_;  // the pool block, or empty
  bool is_cpu_;                                          // the device is a CPU
  T* view_;                                              // staging block or the array's own elements
};
