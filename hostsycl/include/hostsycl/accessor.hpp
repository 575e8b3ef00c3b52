// Accessors: access modes and targets, the mode tags, device accessors and
// host accessors over buffers, local accessors over work-group memory, and a
// minimal multi_ptr.
//
// Every accessor is a raw pointer plus a range, so kernel functors that
// capture accessors stay trivially copyable. A device accessor keeps its
// buffer alive through the command group it was made in, not through a
// member. The one non-trivial copy is local_accessor's: a copy made while the
// engine binds a thread's local-memory arena takes its slot in that arena.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "atomic.hpp"
#include "config.hpp"
#include "detail/hooks.hpp"
#include "property.hpp"
#include "types.hpp"

namespace sycl {

enum class access_mode { read, write, read_write, discard_write, discard_read_write, atomic };

enum class target { device, host_task, global_buffer = device };

namespace access {
using mode = sycl::access_mode;
using target = sycl::target;
enum class decorated { no, yes, legacy };
}  // namespace access

template <access_mode Mode>
struct mode_tag_t {
  explicit mode_tag_t() = default;
};

inline constexpr mode_tag_t<access_mode::read> read_only{};
inline constexpr mode_tag_t<access_mode::write> write_only{};
inline constexpr mode_tag_t<access_mode::read_write> read_write{};

class handler;

// Defined in buffer.hpp; declared here with its defaults so that accessors
// and their deduction guides can name it.
template <typename T, int Dimensions = 1, typename AllocatorT = std::allocator<std::remove_const_t<T>>>
class buffer;

// A pointer into one address space. Only what kernels use: the raw pointer,
// dereference, indexing, pointer arithmetic and comparison.
template <typename ElementType, access::address_space Space, access::decorated Decorate = access::decorated::legacy>
class multi_ptr {
 public:
  using value_type = ElementType;
  using element_type = ElementType;
  using pointer = ElementType*;
  using reference = ElementType&;
  using difference_type = std::ptrdiff_t;
  static constexpr bool is_decorated = Decorate == access::decorated::yes;
  static constexpr access::address_space address_space = Space;

  multi_ptr() = default;
  multi_ptr(std::nullptr_t) {}
  explicit multi_ptr(ElementType* p) : ptr_(p) {}

  ElementType* get() const noexcept { return ptr_; }
  ElementType* get_raw() const noexcept { return ptr_; }
  ElementType* get_decorated() const noexcept { return ptr_; }
  // Legacy pointers convert implicitly, as they did before SYCL 2020.
  operator ElementType*() const noexcept
    requires(Decorate == access::decorated::legacy)
  {
    return ptr_;
  }

  reference operator*() const { return *ptr_; }
  pointer operator->() const { return ptr_; }
  reference operator[](difference_type i) const { return ptr_[i]; }

  multi_ptr& operator+=(difference_type n) {
    ptr_ += n;
    return *this;
  }
  multi_ptr& operator-=(difference_type n) {
    ptr_ -= n;
    return *this;
  }
  friend multi_ptr operator+(multi_ptr p, difference_type n) { return p += n; }
  friend multi_ptr operator-(multi_ptr p, difference_type n) { return p -= n; }
  friend difference_type operator-(const multi_ptr& a, const multi_ptr& b) { return a.ptr_ - b.ptr_; }
  friend bool operator==(const multi_ptr& a, const multi_ptr& b) { return a.ptr_ == b.ptr_; }
  friend bool operator==(const multi_ptr& a, std::nullptr_t) { return a.ptr_ == nullptr; }

 private:
  ElementType* ptr_ = nullptr;
};

}  // namespace sycl

namespace hostsycl::detail {

// One row of a 2-D accessor, so that acc[y][x] works.
template <typename T>
class accessor_row {
 public:
  explicit accessor_row(T* row) : row_(row) {}
  T& operator[](std::size_t x) const { return row_[x]; }

 private:
  T* row_;
};

// Element access shared by all accessors: a pointer to row-major data and
// its range. T is const for read-only accessors.
template <typename T, int D>
class accessor_view {
 public:
  using value_type = T;
  using reference = T&;
  using const_reference = const T&;
  using size_type = std::size_t;
  static constexpr int dimensions = D;

  accessor_view() = default;
  accessor_view(T* data, const sycl::range<D>& r) : ptr_(data), range_(r) {}

  sycl::range<D> get_range() const noexcept { return range_; }
  std::size_t size() const noexcept { return range_.size(); }
  std::size_t byte_size() const noexcept { return range_.size() * sizeof(T); }
  bool empty() const noexcept { return range_.size() == 0; }

  T& operator[](const sycl::id<D>& i) const { return ptr_[sycl::detail::linearize(i, range_)]; }
  // An item converts both to id and (1-D) to size_t: index by its id.
  T& operator[](const sycl::item<D>& it) const { return (*this)[it.get_id()]; }
  T& operator[](std::size_t i) const
    requires(D == 1)
  {
    return ptr_[i];
  }
  accessor_row<T> operator[](std::size_t y) const
    requires(D == 2)
  {
    return accessor_row<T>(ptr_ + y * range_[1]);
  }

 protected:
  T* ptr_ = nullptr;
  sycl::range<D> range_{};
};

template <typename T, sycl::access_mode Mode>
using accessed_t = std::conditional_t<Mode == sycl::access_mode::read, const T, T>;

}  // namespace hostsycl::detail

namespace sycl {

// ---- Device accessors ---------------------------------------------------------

template <typename DataT, int Dimensions = 1,
          access_mode AccessMode = (std::is_const_v<DataT> ? access_mode::read : access_mode::read_write),
          target AccessTarget = target::device>
class accessor : public hostsycl::detail::accessor_view<hostsycl::detail::accessed_t<DataT, AccessMode>, Dimensions> {
  static_assert(AccessTarget == target::device, "only device accessors are provided");
  using view = hostsycl::detail::accessor_view<hostsycl::detail::accessed_t<DataT, AccessMode>, Dimensions>;

 public:
  using typename view::value_type;

  accessor() = default;

  // The command group of `cgh` keeps the buffer alive until it has run.
  // A buffer made from a range is filled with the device's poison pattern at
  // its first use on a device that poisons new memory.
  template <typename AllocatorT>
  accessor(buffer<DataT, Dimensions, AllocatorT>& buf, handler& cgh, const property_list& = {})
      : view(static_cast<value_type*>(buf.handle_->data()), buf.get_range()) {
    hostsycl::detail::handler_access::require(cgh, buf.handle_->shared_from_this());
    buf.handle_->use_in_command(hostsycl::detail::handler_access::queue_of(cgh).get(),
                                AccessMode != access_mode::read);
  }
  template <typename AllocatorT>
  accessor(buffer<DataT, Dimensions, AllocatorT>& buf, handler& cgh, mode_tag_t<AccessMode>,
           const property_list& props = {})
      : accessor(buf, cgh, props) {}

  value_type* get_pointer() const noexcept { return this->ptr_; }
  template <access::decorated Decorate = access::decorated::no>
  multi_ptr<value_type, access::address_space::global_space, Decorate> get_multi_ptr() const noexcept {
    return multi_ptr<value_type, access::address_space::global_space, Decorate>(this->ptr_);
  }
};

template <typename T, int D, typename A>
accessor(buffer<T, D, A>&, handler&) -> accessor<T, D, access_mode::read_write, target::device>;
template <typename T, int D, typename A>
accessor(buffer<T, D, A>&, handler&, const property_list&) -> accessor<T, D, access_mode::read_write, target::device>;
template <typename T, int D, typename A, access_mode M>
accessor(buffer<T, D, A>&, handler&, mode_tag_t<M>) -> accessor<T, D, M, target::device>;
template <typename T, int D, typename A, access_mode M>
accessor(buffer<T, D, A>&, handler&, mode_tag_t<M>, const property_list&) -> accessor<T, D, M, target::device>;

// ---- Host accessors -----------------------------------------------------------

template <typename DataT, int Dimensions = 1,
          access_mode AccessMode = (std::is_const_v<DataT> ? access_mode::read : access_mode::read_write)>
class host_accessor
    : public hostsycl::detail::accessor_view<hostsycl::detail::accessed_t<DataT, AccessMode>, Dimensions> {
  using view = hostsycl::detail::accessor_view<hostsycl::detail::accessed_t<DataT, AccessMode>, Dimensions>;

 public:
  using typename view::value_type;

  host_accessor() = default;

  // Runs every command still deferred on any queue first, so that the host
  // sees their results. The buffer must outlive the accessor.
  template <typename AllocatorT>
  explicit host_accessor(buffer<DataT, Dimensions, AllocatorT>& buf, const property_list& = {})
      : view(static_cast<value_type*>(buf.handle_->data()), buf.get_range()) {
    buf.handle_->use_on_host(AccessMode != access_mode::read);
  }
  template <typename AllocatorT>
  host_accessor(buffer<DataT, Dimensions, AllocatorT>& buf, mode_tag_t<AccessMode>, const property_list& props = {})
      : host_accessor(buf, props) {}

  value_type* get_pointer() const noexcept { return this->ptr_; }
};

template <typename T, int D, typename A>
host_accessor(buffer<T, D, A>&) -> host_accessor<T, D, access_mode::read_write>;
template <typename T, int D, typename A>
host_accessor(buffer<T, D, A>&, const property_list&) -> host_accessor<T, D, access_mode::read_write>;
template <typename T, int D, typename A, access_mode M>
host_accessor(buffer<T, D, A>&, mode_tag_t<M>) -> host_accessor<T, D, M>;
template <typename T, int D, typename A, access_mode M>
host_accessor(buffer<T, D, A>&, mode_tag_t<M>, const property_list&) -> host_accessor<T, D, M>;

// ---- Local accessors ----------------------------------------------------------

// Work-group local memory. Constructing one registers its size with the
// command group; the engine then copies the kernel once per executing thread
// with that thread's arena bound, and each copy of a local_accessor made
// during that binding takes the next slot of the arena. Copies made at any
// other time (inside the kernel, say) keep the pointer they were given.
template <typename DataT, int Dimensions = 1>
class local_accessor : public hostsycl::detail::accessor_view<DataT, Dimensions> {
  using view = hostsycl::detail::accessor_view<DataT, Dimensions>;
  // Slots are aligned to the element, and to at least 16 bytes so that
  // vector types (float4 and the like) load aligned.
  static constexpr std::size_t slot_align = std::max<std::size_t>(alignof(DataT), 16);

 public:
  local_accessor() = default;
  local_accessor(range<Dimensions> r, handler& cgh, const property_list& = {}) : view(nullptr, r) {
    hostsycl::detail::handler_access::add_local_memory(cgh, r.size() * sizeof(DataT), slot_align);
  }
  local_accessor(const local_accessor& other) : view(other) {
    if (hostsycl::detail::local_arena* arena = hostsycl::detail::binding_arena())
      this->ptr_ = static_cast<DataT*>(arena->allocate(this->byte_size(), slot_align));
  }
  local_accessor& operator=(const local_accessor&) = default;

  DataT* get_pointer() const noexcept { return this->ptr_; }
  template <access::decorated Decorate = access::decorated::no>
  multi_ptr<DataT, access::address_space::local_space, Decorate> get_multi_ptr() const noexcept {
    return multi_ptr<DataT, access::address_space::local_space, Decorate>(this->ptr_);
  }
};

}  // namespace sycl
