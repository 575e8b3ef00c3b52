// sycl::vec<T, N>: a small vector of N arithmetic elements (N = 1, 2, 3, 4, 8,
// 16) with element-wise operators, conversions and swizzles.
//
// Layout: the storage holds N elements, except that a 3-element vector holds
// 4, and the whole vector is aligned to its storage size. So vec<float, 3> is
// 16 bytes, as on GPUs; arrays of 3-vectors have a 16-byte stride. The fourth
// element of a 3-vector is padding, which constructors and operators leave at
// zero.
//
// The storage is a compiler vector (the GCC / Clang vector extension), so
// that element-wise operators, comparisons and select compile to single SIMD
// instructions where the target has them, as a GPU compiler's vectors do.
//
// Comparisons and logical operators give vec<signed integer of the element's
// size, N> with -1 for true and 0 for false. Simple swizzles (v.xy()) are not
// provided; use swizzle<...>().
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "config.hpp"

namespace sycl {

enum class rounding_mode { automatic, rte, rtz, rtp, rtn };

// Element indices for swizzle<...>().
namespace elem {
inline constexpr int x = 0, y = 1, z = 2, w = 3;
inline constexpr int r = 0, g = 1, b = 2, a = 3;
inline constexpr int s0 = 0, s1 = 1, s2 = 2, s3 = 3, s4 = 4, s5 = 5, s6 = 6, s7 = 7;
inline constexpr int s8 = 8, s9 = 9, sA = 10, sB = 11, sC = 12, sD = 13, sE = 14, sF = 15;
}  // namespace elem

template <class T, int N>
class vec;

namespace detail {

template <class V>
struct is_vec : std::false_type {};
template <class T, int N>
struct is_vec<vec<T, N>> : std::true_type {};
template <class V>
inline constexpr bool is_vec_v = is_vec<V>::value;

// The signed integer with the size of T: element type of comparison results.
template <std::size_t Bytes>
struct signed_of_size;
template <>
struct signed_of_size<1> {
  using type = std::int8_t;
};
template <>
struct signed_of_size<2> {
  using type = std::int16_t;
};
template <>
struct signed_of_size<4> {
  using type = std::int32_t;
};
template <>
struct signed_of_size<8> {
  using type = std::int64_t;
};
template <class T>
using vec_rel_t = typename signed_of_size<sizeof(T)>::type;

// How many elements an argument of a vec constructor contributes.
template <class A>
struct vec_arg_count : std::integral_constant<int, 1> {};
template <class T, int N>
struct vec_arg_count<vec<T, N>> : std::integral_constant<int, N> {};

// A constructor argument is a scalar (converted to T) or a vec of T.
template <class T, class A>
inline constexpr bool vec_arg_ok = std::is_arithmetic_v<A> || std::is_same_v<A, vec<T, vec_arg_count<A>::value>>;

// Shift counts are taken modulo the element width, as GPUs do, so that no
// count is undefined behaviour.
template <class T>
constexpr T shift_count(T s) {
  return static_cast<T>(s & static_cast<T>(sizeof(T) * 8 - 1));
}

// The storage of a vec with `Stored` elements of T.
template <class T, int Stored>
struct vec_storage {
  typedef T type __attribute__((vector_size(sizeof(T) * Stored)));
};

// The storage of a vec, for the functions of math.hpp that work on it whole.
struct vec_access {
  template <class V>
  HOSTSYCL_ALWAYS_INLINE static constexpr const typename V::native_type& native(const V& v) {
    return v.native_;
  }
  template <class V>
  HOSTSYCL_ALWAYS_INLINE static constexpr V make(const typename V::native_type& n) {
    return V::from_native(n);
  }
};

// One element of convert<U, R>().
template <class U, rounding_mode R, class T>
U convert_element(T v) {
  if constexpr (std::is_floating_point_v<T> && std::is_integral_v<U>) {
    // automatic and rtz truncate, as a C++ conversion does.
    if constexpr (R == rounding_mode::rte) return static_cast<U>(std::nearbyint(v));
    else if constexpr (R == rounding_mode::rtp) return static_cast<U>(std::ceil(v));
    else if constexpr (R == rounding_mode::rtn) return static_cast<U>(std::floor(v));
    else return static_cast<U>(v);
  } else if constexpr (std::is_floating_point_v<U> && R != rounding_mode::automatic && R != rounding_mode::rte) {
    // Directed rounding: convert to nearest, then step one ulp back if the
    // result lies on the wrong side of the exact value. long double holds
    // every float, double and 64-bit integer exactly.
    U r = static_cast<U>(v);
    const long double exact = static_cast<long double>(v);
    const long double got = static_cast<long double>(r);
    constexpr U inf = std::numeric_limits<U>::infinity();
    if (R == rounding_mode::rtp && got < exact) r = std::nextafter(r, inf);
    if (R == rounding_mode::rtn && got > exact) r = std::nextafter(r, -inf);
    if (R == rounding_mode::rtz && (exact >= 0 ? got > exact : got < exact)) r = std::nextafter(r, U(0));
    return r;
  } else {
    return static_cast<U>(v);
  }
}

}  // namespace detail

template <class T, int N>
class alignas(sizeof(T) * (N == 3 ? 4 : N)) vec {
  static_assert(N == 1 || N == 2 || N == 3 || N == 4 || N == 8 || N == 16, "vec has 1, 2, 3, 4, 8 or 16 elements");
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "vec elements are arithmetic types");

  static constexpr int stored = N == 3 ? 4 : N;
  static constexpr bool integral = std::is_integral_v<T>;
  using rel = vec<detail::vec_rel_t<T>, N>;
  using native_type = typename detail::vec_storage<T, stored>::type;
  // Signed integers add, subtract, multiply and negate as their unsigned
  // counterparts, so that they wrap instead of overflowing.
  static constexpr bool wrapping = std::is_integral_v<T> && std::is_signed_v<T>;
  using unsigned_type =
      typename detail::vec_storage<std::conditional_t<wrapping, std::make_unsigned_t<std::conditional_t<wrapping, T, int>>, T>,
                                   stored>::type;
  friend struct detail::vec_access;
  template <class, int>
  friend class vec;

 public:
  using element_type = T;
  using value_type = T;

  constexpr vec() = default;
  HOSTSYCL_ALWAYS_INLINE explicit constexpr vec(const T& v)
      : native_(broadcast(v, std::make_integer_sequence<int, stored>{})) {}
  // Element-wise from scalars and smaller vecs of T, e.g. float4(f2, 3, 4).
  // From scalars alone the storage is built in registers: g++ assembles an
  // element array on the stack and reloads it whole, and a 3-vector's array
  // then costs a stalled load (its stores are narrower than the load).
  template <class... A>
    requires(sizeof...(A) >= 2 && (detail::vec_arg_count<A>::value + ...) == N && (detail::vec_arg_ok<T, A> && ...))
  HOSTSYCL_ALWAYS_INLINE constexpr vec(const A&... args) {
    if constexpr ((std::is_arithmetic_v<A> && ...)) {
      if constexpr (N == stored) native_ = native_type{static_cast<T>(args)...};
      else native_ = native_type{static_cast<T>(args)..., T(0)};
    } else {
      T elements[stored] = {};
      int i = 0;
      (put(elements, i, args), ...);
      native_ = std::bit_cast<native_type>(elements);
    }
  }

  constexpr vec& operator=(const T& v) { return *this = vec(v); }

  constexpr operator T() const
    requires(N == 1)
  {
    return native_[0];
  }

  static constexpr std::size_t size() noexcept { return N; }
  static constexpr std::size_t byte_size() noexcept { return sizeof(T) * stored; }

  // Elements of a compiler vector alias its element type. (Constant
  // expressions only read elements; g++ binds a reference to one.)
  HOSTSYCL_ALWAYS_INLINE constexpr T& operator[](int i) {
    if (std::is_constant_evaluated()) return native_[i];
    return reinterpret_cast<T*>(&native_)[i];
  }
  HOSTSYCL_ALWAYS_INLINE constexpr const T& operator[](int i) const {
    if (std::is_constant_evaluated()) return native_[i];
    return reinterpret_cast<const T*>(&native_)[i];
  }

#define HOSTSYCL_VEC_ELEMENT(name, index)             \
  T& name()                                           \
    requires(index < N && N <= 4)                     \
  {                                                   \
    return (*this)[index];                            \
  }                                                   \
  constexpr const T& name() const                     \
    requires(index < N && N <= 4)                     \
  {                                                   \
    return (*this)[index];                            \
  }
  HOSTSYCL_VEC_ELEMENT(x, 0)
  HOSTSYCL_VEC_ELEMENT(y, 1)
  HOSTSYCL_VEC_ELEMENT(z, 2)
  HOSTSYCL_VEC_ELEMENT(w, 3)
  HOSTSYCL_VEC_ELEMENT(r, 0)
  HOSTSYCL_VEC_ELEMENT(g, 1)
  HOSTSYCL_VEC_ELEMENT(b, 2)
  HOSTSYCL_VEC_ELEMENT(a, 3)
#undef HOSTSYCL_VEC_ELEMENT

  // A new vec of the selected elements, e.g. v.swizzle<elem::z, elem::x>().
  template <int... I>
  constexpr vec<T, sizeof...(I)> swizzle() const {
    static_assert(((I >= 0 && I < N) && ...), "swizzle index out of range");
    return vec<T, sizeof...(I)>((*this)[I]...);
  }

  template <class U, rounding_mode R = rounding_mode::automatic>
  HOSTSYCL_ALWAYS_INLINE vec<U, N> convert() const {
    return convert_lanes<U, R>(std::make_integer_sequence<int, N>{});
  }

  // The same bytes seen as another vec type of the same size.
  template <class V>
  constexpr V as() const {
    static_assert(detail::is_vec_v<V> && sizeof(V) == sizeof(vec), "as<>() needs a vec type of the same size");
    return std::bit_cast<V>(*this);
  }

  // Binary operators: vec op vec, vec op scalar, scalar op vec, and the
  // compound forms. Results are of type T, so small integer types wrap.
  // Integer division and remainder go element by element, which keeps a
  // 3-vector's padding out of them; so do constant expressions.
#define HOSTSYCL_VEC_BINARY(op, cond, rhs, element_rhs)                             \
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec operator op(const vec& x, const vec& y)                      \
    requires(cond)                                                                  \
  {                                                                                 \
    if (std::is_constant_evaluated() || (integral && (#op[0] == '/' || #op[0] == '%'))) { \
      T elements[stored] = {};                                                      \
      for (int i = 0; i < N; ++i) elements[i] = static_cast<T>(x[i] op element_rhs); \
      return vec(native_tag{}, std::bit_cast<native_type>(elements));               \
    } else if constexpr (wrapping && (#op[0] == '+' || #op[0] == '-' || #op[0] == '*')) { \
      return from_native(reinterpret_cast<native_type>(reinterpret_cast<unsigned_type>(x.native_) op \
                                                       reinterpret_cast<unsigned_type>(rhs))); \
    } else {                                                                        \
      return from_native(x.native_ op rhs);                                         \
    }                                                                               \
  }                                                                                 \
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec operator op(const vec& x, const T& s)                        \
    requires(cond)                                                                  \
  {                                                                                 \
    return x op vec(s);                                                             \
  }                                                                                 \
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec operator op(const T& s, const vec& y)                        \
    requires(cond)                                                                  \
  {                                                                                 \
    return vec(s) op y;                                                             \
  }                                                                                 \
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec& operator op##=(vec & x, const vec & y)                      \
    requires(cond)                                                                  \
  {                                                                                 \
    return x = x op y;                                                              \
  }                                                                                 \
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec& operator op##=(vec & x, const T & s)                        \
    requires(cond)                                                                  \
  {                                                                                 \
    return x = x op vec(s);                                                         \
  }
  HOSTSYCL_VEC_BINARY(+, true, y.native_, y[i])
  HOSTSYCL_VEC_BINARY(-, true, y.native_, y[i])
  HOSTSYCL_VEC_BINARY(*, true, y.native_, y[i])
  HOSTSYCL_VEC_BINARY(/, true, y.native_, y[i])
  HOSTSYCL_VEC_BINARY(%, integral, y.native_, y[i])
  HOSTSYCL_VEC_BINARY(&, integral, y.native_, y[i])
  HOSTSYCL_VEC_BINARY(|, integral, y.native_, y[i])
  HOSTSYCL_VEC_BINARY(^, integral, y.native_, y[i])
  HOSTSYCL_VEC_BINARY(<<, integral, (y.native_ & static_cast<T>(sizeof(T) * 8 - 1)), detail::shift_count(y[i]))
  HOSTSYCL_VEC_BINARY(>>, integral, (y.native_ & static_cast<T>(sizeof(T) * 8 - 1)), detail::shift_count(y[i]))
#undef HOSTSYCL_VEC_BINARY

  // Comparisons and logical operators: -1 where true, 0 where false.
#define HOSTSYCL_VEC_RELATION(op)                                                   \
  HOSTSYCL_ALWAYS_INLINE friend constexpr rel operator op(const vec& x, const vec& y) {                    \
    if (std::is_constant_evaluated() || #op[1] == '&' || #op[1] == '|') {          \
      using R = typename rel::element_type;                                         \
      R elements[stored] = {};                                                      \
      for (int i = 0; i < N; ++i) elements[i] = (x[i] op y[i]) ? R(-1) : R(0);      \
      return rel(typename rel::native_tag{}, std::bit_cast<typename rel::native_type>(elements)); \
    } else {                                                                        \
      return rel::from_native(reinterpret_cast<typename rel::native_type>(x.native_ op y.native_)); \
    }                                                                               \
  }                                                                                 \
  HOSTSYCL_ALWAYS_INLINE friend constexpr rel operator op(const vec& x, const T& s) { return x op vec(s); } \
  HOSTSYCL_ALWAYS_INLINE friend constexpr rel operator op(const T& s, const vec& y) { return vec(s) op y; }
  HOSTSYCL_VEC_RELATION(==)
  HOSTSYCL_VEC_RELATION(!=)
  HOSTSYCL_VEC_RELATION(<)
  HOSTSYCL_VEC_RELATION(>)
  HOSTSYCL_VEC_RELATION(<=)
  HOSTSYCL_VEC_RELATION(>=)
  HOSTSYCL_VEC_RELATION(&&)
  HOSTSYCL_VEC_RELATION(||)
#undef HOSTSYCL_VEC_RELATION

  HOSTSYCL_ALWAYS_INLINE friend constexpr rel operator!(const vec& x) {
    using R = typename rel::element_type;
    R elements[stored] = {};
    for (int i = 0; i < N; ++i) elements[i] = !x[i] ? R(-1) : R(0);
    return rel(typename rel::native_tag{}, std::bit_cast<typename rel::native_type>(elements));
  }
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec operator+(const vec& x) { return x; }
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec operator-(const vec& x) {
    if (std::is_constant_evaluated()) return vec(T(0)) - x;
    if constexpr (wrapping)
      return from_native(reinterpret_cast<native_type>(-reinterpret_cast<unsigned_type>(x.native_)));
    else
      return from_native(-x.native_);
  }
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec operator~(const vec& x)
    requires integral
  {
    if (std::is_constant_evaluated()) return x ^ vec(T(-1));
    return from_native(~x.native_);
  }
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec& operator++(vec& x) { return x += T(1); }
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec& operator--(vec& x) { return x -= T(1); }
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec operator++(vec& x, int) {
    vec old = x;
    x += T(1);
    return old;
  }
  HOSTSYCL_ALWAYS_INLINE friend constexpr vec operator--(vec& x, int) {
    vec old = x;
    x -= T(1);
    return old;
  }

 private:
  template <class A>
  static constexpr void put(T (&elements)[stored], int& i, const A& arg) {
    if constexpr (detail::is_vec_v<A>) {
      for (std::size_t k = 0; k < A::size(); ++k) elements[i++] = arg[static_cast<int>(k)];
    } else {
      elements[i++] = static_cast<T>(arg);
    }
  }

  // convert<U, R>(), built from the converted elements.
  template <class U, rounding_mode R, int... I>
  HOSTSYCL_ALWAYS_INLINE vec<U, N> convert_lanes(std::integer_sequence<int, I...>) const {
    if constexpr (N == 1) return vec<U, 1>(detail::convert_element<U, R>((*this)[0]));
    else return vec<U, N>(detail::convert_element<U, R>((*this)[I])...);
  }

  // v in each of the N elements, zero in a 3-vector's padding.
  template <int... I>
  HOSTSYCL_ALWAYS_INLINE static constexpr native_type broadcast(const T& v, std::integer_sequence<int, I...>) {
    return native_type{(I < N ? v : T(0))...};
  }

  // A vec holding `n`; a 3-vector's padding is set back to zero.
  HOSTSYCL_ALWAYS_INLINE static vec from_native(const native_type& n) {
    vec out(native_tag{}, n);
    if constexpr (N == 3) out.native_[3] = T(0);
    return out;
  }
  struct native_tag {};
  HOSTSYCL_ALWAYS_INLINE constexpr vec(native_tag, const native_type& n) : native_(n) {}

  native_type native_ = {};
};

template <class T, class... U>
vec(T, U...) -> vec<T, sizeof...(U) + 1>;

#define HOSTSYCL_VEC_ALIASES(name, type) \
  using name##2 = vec<type, 2>;          \
  using name##3 = vec<type, 3>;          \
  using name##4 = vec<type, 4>;          \
  using name##8 = vec<type, 8>;          \
  using name##16 = vec<type, 16>;
HOSTSYCL_VEC_ALIASES(char, std::int8_t)
HOSTSYCL_VEC_ALIASES(uchar, std::uint8_t)
HOSTSYCL_VEC_ALIASES(short, std::int16_t)
HOSTSYCL_VEC_ALIASES(ushort, std::uint16_t)
HOSTSYCL_VEC_ALIASES(int, std::int32_t)
HOSTSYCL_VEC_ALIASES(uint, std::uint32_t)
HOSTSYCL_VEC_ALIASES(long, std::int64_t)
HOSTSYCL_VEC_ALIASES(ulong, std::uint64_t)
HOSTSYCL_VEC_ALIASES(float, float)
HOSTSYCL_VEC_ALIASES(double, double)
#undef HOSTSYCL_VEC_ALIASES

}  // namespace sycl
