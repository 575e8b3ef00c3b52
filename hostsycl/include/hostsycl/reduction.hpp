// Reductions of SYCL 2020: the combination operators (plus, multiplies,
// minimum, maximum, bit_and, bit_or, bit_xor), their known identities, the
// reducer a kernel combines its values into, and sycl::reduction over a
// pointer.
//
// A reducer is one private accumulator: it starts at the identity and each
// combine(x) replaces it with op(accumulator, x). The handler gives each chunk
// of a launch its own reducers and combines their results into the target
// afterwards; this header holds no execution logic. The form of
// sycl::reduction over a buffer lives with the handler.
#pragma once

#include <limits>
#include <type_traits>

#include "property.hpp"

namespace hostsycl::detail {

// What sycl::reduction returns: everything the handler needs for one
// reduction of a launch.
template <class T, class Op>
struct reduction_desc {
  using value_type = T;
  using operation = Op;
  T* target;
  T identity;
  Op op;
  bool initialize_to_identity;
};

// The layer's way to read a reducer's accumulated value.
struct reducer_access;

}  // namespace hostsycl::detail

namespace sycl {

// ---- combination operators -------------------------------------------------

// Each operator exists for one type T and, with T = void, for any operands.
#define HOSTSYCL_COMBINER(name, expr)                               \
  template <class T = void>                                         \
  struct name {                                                     \
    constexpr T operator()(const T& x, const T& y) const {          \
      return expr;                                                  \
    }                                                               \
  };                                                                \
  template <>                                                       \
  struct name<void> {                                               \
    using is_transparent = void;                                    \
    template <class T, class U>                                     \
    constexpr auto operator()(const T& x, const U& y) const {       \
      return expr;                                                  \
    }                                                               \
  };
HOSTSYCL_COMBINER(plus, x + y)
HOSTSYCL_COMBINER(multiplies, x * y)
HOSTSYCL_COMBINER(minimum, (x < y) ? x : y)
HOSTSYCL_COMBINER(maximum, (x > y) ? x : y)
HOSTSYCL_COMBINER(bit_and, x & y)
HOSTSYCL_COMBINER(bit_or, x | y)
HOSTSYCL_COMBINER(bit_xor, x ^ y)
#undef HOSTSYCL_COMBINER

// ---- known identities ------------------------------------------------------

namespace detail {

// Op is Combiner<T> or the transparent Combiner<void>.
template <class Op, template <class> class Combiner, class T>
concept combiner_for = std::is_same_v<Op, Combiner<T>> || std::is_same_v<Op, Combiner<void>>;

template <class Op, class T>
struct identity_of {};  // no known identity

template <class Op, class T>
  requires(combiner_for<Op, plus, T> && std::is_arithmetic_v<T>)
struct identity_of<Op, T> {
  static constexpr T value = T(0);
};
template <class Op, class T>
  requires(combiner_for<Op, multiplies, T> && std::is_arithmetic_v<T>)
struct identity_of<Op, T> {
  static constexpr T value = T(1);
};
// The minimum of nothing is the largest value: +infinity where T has one.
template <class Op, class T>
  requires(combiner_for<Op, minimum, T> && std::is_arithmetic_v<T>)
struct identity_of<Op, T> {
  static constexpr T value =
      std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::max();
};
template <class Op, class T>
  requires(combiner_for<Op, maximum, T> && std::is_arithmetic_v<T>)
struct identity_of<Op, T> {
  static constexpr T value =
      std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::lowest();
};
template <class Op, class T>
  requires(combiner_for<Op, bit_and, T> && std::is_integral_v<T>)
struct identity_of<Op, T> {
  static constexpr T value = static_cast<T>(~T(0));
};
template <class Op, class T>
  requires((combiner_for<Op, bit_or, T> || combiner_for<Op, bit_xor, T>) && std::is_integral_v<T>)
struct identity_of<Op, T> {
  static constexpr T value = T(0);
};

}  // namespace detail

template <class Op, class T>
struct has_known_identity
    : std::bool_constant<requires { detail::identity_of<Op, std::remove_cv_t<T>>::value; }> {};
template <class Op, class T>
inline constexpr bool has_known_identity_v = has_known_identity<Op, T>::value;

// Has a static `value` exactly when has_known_identity<Op, T> is true.
template <class Op, class T>
struct known_identity : detail::identity_of<Op, std::remove_cv_t<T>> {};
template <class Op, class T>
inline constexpr T known_identity_v = known_identity<Op, T>::value;

// ---- reducer ---------------------------------------------------------------

// The private accumulator of one reduction in a kernel. Kernels take it by
// reference; it cannot be copied (a copy would lose the values combined into
// it), only moved by the layer that owns it.
template <class T, class Op>
class reducer {
 public:
  using value_type = T;
  using binary_operation = Op;
  static constexpr int dimensions = 0;

  explicit reducer(T identity, Op op) : value_(identity), identity_(identity), op_(op) {}
  reducer(const reducer&) = delete;
  reducer(reducer&&) noexcept = default;
  reducer& operator=(const reducer&) = delete;
  reducer& operator=(reducer&&) = delete;

  reducer& combine(const T& x) {
    value_ = op_(value_, x);
    return *this;
  }
  T identity() const { return identity_; }

  // Shorthands for the matching operator only.
  friend reducer& operator+=(reducer& r, const T& x)
    requires detail::combiner_for<Op, plus, T>
  {
    return r.combine(x);
  }
  friend reducer& operator*=(reducer& r, const T& x)
    requires detail::combiner_for<Op, multiplies, T>
  {
    return r.combine(x);
  }
  friend reducer& operator++(reducer& r)
    requires(detail::combiner_for<Op, plus, T> && std::is_integral_v<T>)
  {
    return r.combine(T(1));
  }
  friend reducer& operator&=(reducer& r, const T& x)
    requires(detail::combiner_for<Op, bit_and, T> && std::is_integral_v<T>)
  {
    return r.combine(x);
  }
  friend reducer& operator|=(reducer& r, const T& x)
    requires(detail::combiner_for<Op, bit_or, T> && std::is_integral_v<T>)
  {
    return r.combine(x);
  }
  friend reducer& operator^=(reducer& r, const T& x)
    requires(detail::combiner_for<Op, bit_xor, T> && std::is_integral_v<T>)
  {
    return r.combine(x);
  }

 private:
  friend struct hostsycl::detail::reducer_access;
  T value_;
  T identity_;
  [[no_unique_address]] Op op_;
};

// ---- reduction -------------------------------------------------------------

namespace property::reduction {
// The target's previous value is ignored: the result is the reduction of the
// kernel's values alone.
struct initialize_to_identity {};
}  // namespace property::reduction

template <class T, class Op>
  requires has_known_identity_v<Op, T>
hostsycl::detail::reduction_desc<T, Op> reduction(T* var, Op op, const property_list& props = {}) {
  return {var, known_identity_v<Op, T>, op, props.has_property<property::reduction::initialize_to_identity>()};
}

template <class T, class Op>
hostsycl::detail::reduction_desc<T, Op> reduction(T* var, const T& identity, Op op, const property_list& props = {}) {
  return {var, identity, op, props.has_property<property::reduction::initialize_to_identity>()};
}

}  // namespace sycl

namespace hostsycl::detail {
struct reducer_access {
  template <class T, class Op>
  static const T& value(const sycl::reducer<T, Op>& r) {
    return r.value_;
  }
};
}  // namespace hostsycl::detail
