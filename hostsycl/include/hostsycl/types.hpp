// Index types of SYCL 2020: id, range, item, nd_range, nd_item, group, and
// group_barrier. Linearisation is row-major: dimension D-1 varies fastest.
#pragma once

#include <bit>
#include <cstddef>
#include <type_traits>

#include "config.hpp"

namespace hostsycl::detail {
// Suspends the calling work-item until every item of its group has arrived.
// Implemented by the group executor of the thread that runs the item.
HOSTSYCL_EXPORT void barrier();
}  // namespace hostsycl::detail

namespace sycl {

// Accepted by group_barrier below and ignored there, so every scope waits at the same work-group
// barrier.
enum class memory_scope { work_item, sub_group, work_group, device, system };

// Reinterprets the bytes of a trivially copyable value as another type of the
// same size.
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
  // A thin forward to std::bit_cast, so the size match and trivial copyability of both types are
  // checked at compile time, and the call works in constant expressions.
  return std::bit_cast<To>(from);
}

namespace detail {

// Shared storage and element-wise operators of id and range.
template <int D, class Self>
class array_base {
  // id and range derive from this base, and item, nd_range, group and nd_item hold them, so any
  // 3-D index type stops compiling here.
  static_assert(D == 1 || D == 2, "only 1-D and 2-D index spaces are supported");

 public:
  // Leaves every component zero through the default member initializer of v_.
  constexpr array_base() = default;
  // Takes exactly D values and casts each to size_t, so a negative int such as -1 becomes SIZE_MAX
  // rather than an error.
  template <class... I, std::enable_if_t<sizeof...(I) == D && (std::is_convertible_v<I, std::size_t> && ...), int> = 0>
  constexpr array_base(I... values) : v_{static_cast<std::size_t>(values)...} {}

  // There is no check on d: callers must pass 0, or 1 for 2-D.
  constexpr std::size_t get(int d) const { return v_[d]; }
  constexpr std::size_t& operator[](int d) { return v_[d]; }
  constexpr std::size_t operator[](int d) const { return v_[d]; }

  // Takes Self rather than the base, so an id compares only with an id of the same D, never with a
  // range.
  friend constexpr bool operator==(const Self& a, const Self& b) {
    for (int d = 0; d < D; ++d)
      if (a[d] != b[d]) return false;
    return true;
  }
  friend constexpr bool operator!=(const Self& a, const Self& b) { return !(a == b); }

// Each operator works per component in size_t arithmetic, so results wrap: id<1>(2) - id<1>(3)
// gives SIZE_MAX. Scalars of any integral type are cast to size_t first, and the compound forms
// take a size_t directly. A zero divisor component is undefined, as in plain size_t division.
#define HOSTSYCL_ELEMENTWISE(op)                                            \
  friend constexpr Self operator op(const Self& a, const Self& b) {         \
    Self r;                                                                 \
    for (int d = 0; d < D; ++d) r[d] = a[d] op b[d];                        \
    return r;                                                               \
  }                                                                         \
  template <class S>                                                        \
    requires std::is_integral_v<S>                                          \
  friend constexpr Self operator op(const Self& a, S s) {                   \
    Self r;                                                                 \
    for (int d = 0; d < D; ++d) r[d] = a[d] op static_cast<std::size_t>(s); \
    return r;                                                               \
  }                                                                         \
  template <class S>                                                        \
    requires std::is_integral_v<S>                                          \
  friend constexpr Self operator op(S s, const Self& a) {                   \
    Self r;                                                                 \
    for (int d = 0; d < D; ++d) r[d] = static_cast<std::size_t>(s) op a[d]; \
    return r;                                                               \
  }                                                                         \
  friend constexpr Self& operator op##=(Self & a, const Self & b) {         \
    for (int d = 0; d < D; ++d) a[d] = a[d] op b[d];                        \
    return a;                                                               \
  }                                                                         \
  friend constexpr Self& operator op##=(Self & a, std::size_t s) {          \
    for (int d = 0; d < D; ++d) a[d] = a[d] op s;                           \
    return a;                                                               \
  }
  // Expands +, -, *, / and %, each in Self-Self, Self-scalar, scalar-Self and two compound forms.
  HOSTSYCL_ELEMENTWISE(+)
  HOSTSYCL_ELEMENTWISE(-)
  HOSTSYCL_ELEMENTWISE(*)
  HOSTSYCL_ELEMENTWISE(/)
  HOSTSYCL_ELEMENTWISE(%)
#undef HOSTSYCL_ELEMENTWISE

 private:
  std::size_t v_[D] = {};
};

}  // namespace detail

template <int D = 1>
class item;

template <int D = 1>
class range : public detail::array_base<D, range<D>> {
 public:
  using detail::array_base<D, range<D>>::array_base;
  // Product of the extents: range(3, 4).size() is 12, and any zero extent makes it 0.
  constexpr std::size_t size() const {
    std::size_t s = 1;
    for (int d = 0; d < D; ++d) s *= (*this)[d];
    return s;
  }
};
// These deduction guides let range(8) deduce range<1> and range(4, 4) deduce range<2>. The default
// template argument alone would not pick 2.
range(std::size_t)->range<1>;
range(std::size_t, std::size_t)->range<2>;

template <int D = 1>
class id : public detail::array_base<D, id<D>> {
 public:
  using detail::array_base<D, id<D>>::array_base;
  // Implicit, so an item passes wherever an id is expected. The id keeps the item's offset.
  constexpr id(const item<D>& it);
  // Only 1-D ids convert to size_t, so a 1-D kernel can index arrays with the id directly.
  constexpr operator std::size_t() const
    requires(D == 1)
  {
    return (*this)[0];
  }
};
id(std::size_t)->id<1>;
id(std::size_t, std::size_t)->id<2>;

namespace detail {
// Row-major linear index of `i` within `r`.
template <int D>
constexpr std::size_t linearize(const id<D>& i, const range<D>& r) {
  // Horner form over the extents: i = (2, 1) in r = (3, 4) gives 2 * 4 + 1 = 9. r[0] is never read
  // and i is not bounds-checked.
  std::size_t l = i[0];
  for (int d = 1; d < D; ++d) l = l * r[d] + i[d];
  return l;
}
// Inverse of linearize.
template <int D>
constexpr id<D> delinearize(std::size_t l, const range<D>& r) {
  // Peels the fastest dimension first: l = 9 in r = (3, 4) gives i[1] = 9 % 4 = 1, then i[0] = 9 /
  // 4 = 2. i[0] is not reduced by r[0], so an l past r.size() yields i[0] >= r[0].
  id<D> i;
  for (int d = D - 1; d > 0; --d) {
    i[d] = l % r[d];
    l /= r[d];
  }
  i[0] = l;
  return i;
}
struct item_access;
}  // namespace detail

// A work-item of a range kernel: its id (offset included) and the range.
template <int D>
class item {
 public:
  // Deleted, and the real constructor is private, so items come only from detail::item_access.
  item() = delete;
  constexpr id<D> get_id() const { return id_; }
  constexpr std::size_t get_id(int d) const { return id_[d]; }
  constexpr std::size_t operator[](int d) const { return id_[d]; }
  constexpr range<D> get_range() const { return range_; }
  constexpr std::size_t get_range(int d) const { return range_[d]; }
  constexpr id<D> get_offset() const { return offset_; }
  // Removes the offset before linearising: id 13 with offset 10 in range 5 gives 3.
  constexpr std::size_t get_linear_id() const { return detail::linearize(id_ - offset_, range_); }
  constexpr operator std::size_t() const
    requires(D == 1)
  {
    return id_[0];
  }
  friend constexpr bool operator==(const item& a, const item& b) {
    return a.id_ == b.id_ && a.range_ == b.range_ && a.offset_ == b.offset_;
  }

 private:
  friend struct detail::item_access;
  constexpr item(const id<D>& i, const range<D>& r, const id<D>& off) : id_(i), range_(r), offset_(off) {}
  id<D> id_;
  range<D> range_;
  id<D> offset_;
};

template <int D>
constexpr id<D>::id(const item<D>& it) : id(it.get_id()) {}

template <int D = 1>
class nd_range {
 public:
  // The offset stays zero through offset_'s default member initializer.
  constexpr nd_range(range<D> global, range<D> local) : global_(global), local_(local) {}
  // Deprecated offset form; only a zero offset is supported.
  constexpr nd_range(range<D> global, range<D> local, id<D> offset) : global_(global), local_(local), offset_(offset) {}
  constexpr range<D> get_global_range() const { return global_; }
  constexpr range<D> get_local_range() const { return local_; }
  // Component-wise division truncates: global 10 and local 4 give 2 groups.
  constexpr range<D> get_group_range() const { return global_ / local_; }
  constexpr id<D> get_offset() const { return offset_; }

 private:
  range<D> global_;
  range<D> local_;
  id<D> offset_{};
};

// The work-group of an nd_item, seen from the calling work-item.
template <int D = 1>
class group {
 public:
  static constexpr int dimensions = D;
  group() = delete;
  constexpr id<D> get_group_id() const { return group_id_; }
  constexpr std::size_t get_group_id(int d) const { return group_id_[d]; }
  constexpr id<D> get_local_id() const { return local_id_; }
  constexpr std::size_t get_local_id(int d) const { return local_id_[d]; }
  constexpr range<D> get_local_range() const { return local_range_; }
  constexpr std::size_t get_local_range(int d) const { return local_range_[d]; }
  constexpr range<D> get_group_range() const { return group_range_; }
  constexpr std::size_t get_group_range(int d) const { return group_range_[d]; }
  // Row-major over the group range: group id (1, 2) among (3, 4) groups gives 1 * 4 + 2 = 6.
  constexpr std::size_t get_group_linear_id() const { return detail::linearize(group_id_, group_range_); }
  constexpr std::size_t get_local_linear_id() const { return detail::linearize(local_id_, local_range_); }
  constexpr std::size_t get_local_linear_range() const { return local_range_.size(); }
  constexpr std::size_t get_group_linear_range() const { return group_range_.size(); }
  constexpr std::size_t operator[](int d) const { return group_id_[d]; }

 private:
  friend struct detail::item_access;
  // Only item_access calls this, through make_nd_item.
  constexpr group(const id<D>& g, const id<D>& l, const range<D>& lr, const range<D>& gr)
      : group_id_(g), local_id_(l), local_range_(lr), group_range_(gr) {}
  id<D> group_id_;
  id<D> local_id_;
  range<D> local_range_;
  range<D> group_range_;
};

template <int D = 1>
class nd_item {
 public:
  static constexpr int dimensions = D;
  nd_item() = delete;
  constexpr id<D> get_global_id() const { return global_id(); }
  constexpr std::size_t get_global_id(int d) const { return global_id()[d]; }
  constexpr std::size_t get_global_linear_id() const { return detail::linearize(global_id(), get_global_range()); }
  constexpr id<D> get_local_id() const { return group_.get_local_id(); }
  constexpr std::size_t get_local_id(int d) const { return group_.get_local_id(d); }
  constexpr std::size_t get_local_linear_id() const { return group_.get_local_linear_id(); }
  constexpr group<D> get_group() const { return group_; }
  constexpr std::size_t get_group(int d) const { return group_.get_group_id(d); }
  constexpr std::size_t get_group_linear_id() const { return group_.get_group_linear_id(); }
  constexpr range<D> get_group_range() const { return group_.get_group_range(); }
  constexpr std::size_t get_group_range(int d) const { return group_.get_group_range(d); }
  constexpr range<D> get_local_range() const { return group_.get_local_range(); }
  constexpr std::size_t get_local_range(int d) const { return group_.get_local_range(d); }
  // Rebuilt from the group rather than stored, so each extent is a multiple of the local range: 2
  // groups of 4 items give 8.
  constexpr range<D> get_global_range() const {
    range<D> r;
    for (int d = 0; d < D; ++d) r[d] = group_.get_group_range(d) * group_.get_local_range(d);
    return r;
  }
  constexpr std::size_t get_global_range(int d) const { return get_global_range()[d]; }
  // Rebuilt from the derived global and local ranges, so its offset is always zero.
  constexpr nd_range<D> get_nd_range() const { return nd_range<D>(get_global_range(), get_local_range()); }
  // Deprecated in SYCL 2020; same as group_barrier(get_group()).
  void barrier() const { hostsycl::detail::barrier(); }

 private:
  friend struct detail::item_access;
  constexpr explicit nd_item(const group<D>& g) : group_(g) {}
  // Per dimension, group id times local range plus local id: group 2, local range 4 and local id 1
  // give 9. No offset is added.
  constexpr id<D> global_id() const {
    id<D> g;
    for (int d = 0; d < D; ++d) g[d] = group_.get_group_id(d) * group_.get_local_range(d) + group_.get_local_id(d);
    return g;
  }
  // The only state of an nd_item; every getter reads it or derives from it.
  group<D> group_;
};

template <int D>
void group_barrier(const group<D>&, memory_scope = memory_scope::work_group) {
  // Both arguments are ignored. The wait is on the group of the work-item that the calling thread
  // is running, as detail::barrier does.
  hostsycl::detail::barrier();
}

namespace detail {
// The layer's only way to make items and groups, which user code cannot.
struct item_access {
  // off defaults to a zero id, giving an item without offset.
  template <int D>
  static constexpr item<D> make_item(const id<D>& i, const range<D>& r, const id<D>& off = {}) {
    return item<D>(i, r, off);
  }
  // Builds only the group; the nd_item derives its global id and range from it.
  template <int D>
  static constexpr nd_item<D> make_nd_item(const id<D>& group_id, const id<D>& local_id, const range<D>& local_range,
                                           const range<D>& group_range) {
    return nd_item<D>(group<D>(group_id, local_id, local_range, group_range));
  }
};
}  // namespace detail

}  // namespace sycl
