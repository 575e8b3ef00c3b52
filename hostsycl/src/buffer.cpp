// Buffer storage: allocation, the staged copy of host data, poisoning of
// scratch buffers at their first use on a poisoning device, and copy-back
// when the last handle is destroyed.
#include <cstring>
#include <string>

#include "memory.hpp"
#include "queue_impl.hpp"

namespace hostsycl::detail {

// The deleter of the handles' shared owner: it holds the buffer itself, so
// commands still holding the storage keep it alive after the handles are
// gone, while the copy-back happens exactly when the last handle goes.
struct buffer_impl::last_handle {
  std::shared_ptr<buffer_impl> buffer;

  void operator()(buffer_impl*) noexcept {
    buffer->release_last_handle();
    buffer.reset();
  }
};

std::shared_ptr<buffer_impl> buffer_impl::create(std::size_t bytes, std::size_t align, const void* host,
                                                 bool host_writable, bool use_host_ptr) {
  auto impl = std::make_shared<buffer_impl>(private_tag{}, bytes, align, host, host_writable, use_host_ptr);
  buffer_impl* raw = impl.get();
  return std::shared_ptr<buffer_impl>(raw, last_handle{std::move(impl)});
}

buffer_impl::buffer_impl(private_tag, std::size_t bytes, std::size_t align, const void* host, bool host_writable,
                         bool use_host_ptr)
    : bytes_(bytes) {
  void* writable_host = const_cast<void*>(host);
  if (host && use_host_ptr) {
    // The caller's array is the storage; there is nothing to copy either way.
    storage_ = writable_host;
    if (host_writable) destination_ = writable_host;
    return;
  }
  storage_ = heap_allocate(bytes, align);
  if (!storage_)
    throw_error(sycl::errc::memory_allocation, "buffer: allocation of " + std::to_string(bytes) + " bytes failed");
  owned_ = true;
  if (host) {
    std::memcpy(storage_, host, bytes);
    if (host_writable) destination_ = writable_host;
  } else {
    poison_pending_ = true;
  }
}

buffer_impl::~buffer_impl() {
  if (owned_) heap_release(storage_, bytes_);
}

void buffer_impl::set_write_back(bool on) {
  std::lock_guard lock(mutex_);
  write_back_ = on;
}

void buffer_impl::set_final_data(void* destination) {
  std::lock_guard lock(mutex_);
  destination_ = destination;
  write_back_ = destination != nullptr;
}

void buffer_impl::use_in_command(queue_impl* queue, bool writes) {
  std::lock_guard lock(mutex_);
  if (writes) dirty_ = true;
  if (poison_pending_) {
    // Scratch contents are undefined until written; on a poisoning device
    // they hold its poison pattern. The buffer learns its device only here.
    poison_pending_ = false;
    if (queue) {
      device_impl& dev = *queue->device();
      poison_memory(storage_, bytes_, dev, poison_pattern_of(dev));
    }
  }
}

void buffer_impl::use_on_host(bool writes) {
  flush_all_queues();
  std::lock_guard lock(mutex_);
  if (writes) dirty_ = true;
  poison_pending_ = false;  // the host may have written the contents by now
}

void buffer_impl::release_last_handle() noexcept {
  try {
    flush_all_queues();
  } catch (...) {
    // Command failures are recorded on their queues; nothing else throws.
  }
  std::lock_guard lock(mutex_);
  if (write_back_ && dirty_ && destination_ && destination_ != storage_) std::memcpy(destination_, storage_, bytes_);
  write_back_ = false;
}

}  // namespace hostsycl::detail
