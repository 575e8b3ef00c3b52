// sycl::buffer: a typed handle over compiled storage (src/buffer.cpp).
//
// Storage is either the caller's array itself (property::buffer::use_host_ptr)
// or memory of the buffer's own, filled from the caller's array when one is
// given: the staged device copy a GPU would hold. When the last handle goes,
// a written staged copy is copied back into the caller's (non-const) array,
// after every deferred command has run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>

#include "accessor.hpp"
#include "config.hpp"
#include "property.hpp"
#include "types.hpp"

namespace hostsycl::detail {

class queue_impl;

// Type-erased storage of one buffer. Handles (sycl::buffer objects) share
// one owner; commands that use the buffer hold shared_from_this() so that
// the storage outlives them, but only the handles decide when the contents
// go back to the host.
class HOSTSYCL_EXPORT buffer_impl : public std::enable_shared_from_this<buffer_impl> {
  struct private_tag {};

 public:
  // Makes a buffer of `bytes` bytes aligned to `align` and returns its first
  // handle. `host` may be null (scratch buffer); `host_writable` says whether
  // results may be copied back into it; with `use_host_ptr` the host array
  // is the storage. Throws errc::memory_allocation when storage cannot be had.
  static std::shared_ptr<buffer_impl> create(std::size_t bytes, std::size_t align, const void* host,
                                             bool host_writable, bool use_host_ptr);

  buffer_impl(private_tag, std::size_t bytes, std::size_t align, const void* host, bool host_writable,
              bool use_host_ptr);
  ~buffer_impl();
  buffer_impl(const buffer_impl&) = delete;
  buffer_impl& operator=(const buffer_impl&) = delete;

  void* data() const noexcept { return storage_; }
  std::size_t byte_size() const noexcept { return bytes_; }

  void set_write_back(bool on);
  // Where the contents go when the last handle is destroyed; null: nowhere.
  void set_final_data(void* destination);

  // A command recorded on `queue` (null when unknown) accesses the buffer.
  // The first use of a scratch buffer poisons it if the queue's device asks
  // for that; a writing use marks the contents for copy-back.
  void use_in_command(queue_impl* queue, bool writes);
  // The host accesses the buffer: runs all deferred commands first.
  void use_on_host(bool writes);

 private:
  struct last_handle;
  // Runs when the last handle goes: flush, then copy back if due.
  void release_last_handle() noexcept;

  std::mutex mutex_;
  void* storage_ = nullptr;
  std::size_t bytes_ = 0;
  bool owned_ = false;             // storage_ was allocated here
  void* destination_ = nullptr;    // copy-back target
  bool write_back_ = true;
  bool dirty_ = false;             // a writing accessor was made
  bool poison_pending_ = false;    // scratch buffer not yet used
};

}  // namespace hostsycl::detail

namespace sycl {

template <typename T, int Dimensions, typename AllocatorT>
class buffer {
  static_assert(Dimensions == 1 || Dimensions == 2, "only 1-D and 2-D buffers are supported");
  static_assert(std::is_trivially_copyable_v<T>, "buffer elements must be trivially copyable");
  // Storage alignment: the element's, and at least a cache line.
  static constexpr std::size_t storage_align = alignof(T) > 64 ? alignof(T) : 64;

 public:
  using value_type = T;
  using reference = T&;
  using const_reference = const T&;
  using allocator_type = AllocatorT;

  // Scratch buffer: own storage, contents undefined (poisoned where the device asks).
  buffer(const range<Dimensions>& r, const property_list& props = {}) : buffer(nullptr, false, r, props) {}
  // Over a host array: its contents are copied back on destruction if the
  // buffer was written, unless write-back is switched off.
  buffer(T* host, const range<Dimensions>& r, const property_list& props = {}) : buffer(host, true, r, props) {}
  // Over a read-only host array: never written back.
  buffer(const T* host, const range<Dimensions>& r, const property_list& props = {})
      : buffer(host, false, r, props) {}

  range<Dimensions> get_range() const noexcept { return range_; }
  std::size_t size() const noexcept { return range_.size(); }
  std::size_t byte_size() const noexcept { return range_.size() * sizeof(T); }

  void set_write_back(bool on) { handle_->set_write_back(on); }
  void set_final_data(std::nullptr_t = nullptr) { handle_->set_final_data(nullptr); }
  void set_final_data(std::remove_const_t<T>* destination) { handle_->set_final_data(destination); }

  template <access_mode Mode = access_mode::read_write, target Target = target::device>
  accessor<T, Dimensions, Mode, Target> get_access(handler& cgh, const property_list& props = {}) {
    return accessor<T, Dimensions, Mode, Target>(*this, cgh, props);
  }
  template <access_mode Mode>
  accessor<T, Dimensions, Mode, target::device> get_access(handler& cgh, mode_tag_t<Mode> tag,
                                                           const property_list& props = {}) {
    return accessor<T, Dimensions, Mode, target::device>(*this, cgh, tag, props);
  }
  host_accessor<T, Dimensions, access_mode::read_write> get_host_access(const property_list& props = {}) {
    return host_accessor<T, Dimensions, access_mode::read_write>(*this, props);
  }
  template <access_mode Mode>
  host_accessor<T, Dimensions, Mode> get_host_access(mode_tag_t<Mode> tag, const property_list& props = {}) {
    return host_accessor<T, Dimensions, Mode>(*this, tag, props);
  }

  friend bool operator==(const buffer& a, const buffer& b) { return a.handle_ == b.handle_; }
  friend bool operator!=(const buffer& a, const buffer& b) { return !(a == b); }

 private:
  template <typename, int, access_mode, target>
  friend class accessor;
  template <typename, int, access_mode>
  friend class host_accessor;

  buffer(const T* host, bool writable, const range<Dimensions>& r, const property_list& props) : range_(r) {
    std::size_t bytes = 0;
    // An impossible size becomes a request no allocator can meet.
    if (__builtin_mul_overflow(r.size(), sizeof(T), &bytes)) bytes = SIZE_MAX;
    handle_ = hostsycl::detail::buffer_impl::create(bytes, storage_align, host, writable,
                                                    props.has_property<property::buffer::use_host_ptr>());
  }

  std::shared_ptr<hostsycl::detail::buffer_impl> handle_;
  range<Dimensions> range_;
};

template <typename T, int D>
buffer(T*, const range<D>&) -> buffer<T, D>;
template <typename T, int D>
buffer(T*, const range<D>&, const property_list&) -> buffer<T, D>;
template <typename T, int D>
buffer(const T*, const range<D>&) -> buffer<T, D>;
template <typename T, int D>
buffer(const T*, const range<D>&, const property_list&) -> buffer<T, D>;

}  // namespace sycl
