// Math built-ins of SYCL 2020 for float and double scalars and element-wise
// on vec, forwarding to <cmath>. Integer min / max / abs / clamp, relational
// tests, any / all / select, and the geometric functions. native:: and
// half_precision:: name the same functions; the host has no faster variants.
//
// fmin, fmax (and so clamp, fract, smoothstep), fdim and round are written
// out here instead of forwarding: g++ keeps the <cmath> forms as library
// calls, since their NaN and signed-zero rules are not one instruction, and a
// call per use in a kernel's inner loop costs more than the loop's arithmetic.
// They give the C library's results bit for bit for every input, NaNs and
// zeros included. floor, ceil, trunc and rint of a vec round whole 128- or
// 256-bit registers at once where the processor can (SSE4.1, AVX), with the
// same instruction, and so the same bits, as the scalar forms.
//
// Scalar forms are plain overloads for float and double (so sycl::pow(x, 2)
// with a float x picks the float form); vec forms are templates over vec<T, N>
// and call the scalar form per element. Scalar relational tests return bool,
// vec ones return the signed integer vec of the element size with -1 / 0.
#pragma once

#include <bit>
#include <cmath>
#include <cstring>
#include <concepts>
#include <cstdint>
#include <limits>
#include <numbers>
#include <type_traits>
#include <utility>

#include "vec.hpp"

#if defined(__SSE4_1__)
#include <immintrin.h>
#endif

namespace sycl {

namespace detail {

// Degrees in pi radians.
template <class T>
inline constexpr T half_turn_degrees = T(180);

template <class T>
concept vec_float = std::is_same_v<T, float> || std::is_same_v<T, double>;

// Element i of a vec argument, or a scalar argument itself.
template <class S>
constexpr const S& lane(const S& s, int) {
  return s;
}
template <class T, int N>
HOSTSYCL_ALWAYS_INLINE constexpr T lane(const vec<T, N>& v, int i) {
  return v[i];
}

// vec<R, N> with element i = f(lane(args, i)...), built from its elements
// (not written into one by one, which g++ does through the stack).
template <class R, int N, class F, class... A, int... I>
HOSTSYCL_ALWAYS_INLINE vec<R, N> vec_apply_lanes(std::integer_sequence<int, I...>, F f, const A&... args) {
  const auto element = [&](int i) { return static_cast<R>(f(lane(args, i)...)); };
  if constexpr (N == 1) return vec<R, 1>(element(0));
  else return vec<R, N>(element(I)...);
}
template <class R, int N, class F, class... A>
HOSTSYCL_ALWAYS_INLINE vec<R, N> vec_apply(F f, const A&... args) {
  return vec_apply_lanes<R, N>(std::make_integer_sequence<int, N>{}, f, args...);
}

template <class T>
constexpr bool msb_set(T x) {
  using U = std::make_unsigned_t<T>;
  return (static_cast<U>(x) >> (sizeof(T) * 8 - 1)) != 0;
}

// ---- fmax, fmin, fdim and round as the C library computes them -----------
//
// The x86-64 C library's fmax(x, y):
//
//   x, y ordered     x > y ? x : y (maxss): of two equal operands, +0 and -0
//                    included, y
//   one quiet NaN    the other operand
//   otherwise        x + y (addss): a signalling NaN or two NaNs give x if x
//                    is NaN, else y, made quiet
//
// and fmin likewise with x < y ? x : y (minss). The ordered case is one
// compare, a branch that is not taken and one maxss / minss; the NaN cases
// stay out of the way of the hot path. The NaN that x + y gives is built
// from its bits: the compiler may swap the operands of an addition, which
// changes the NaN the processor returns.

template <class T>
using float_bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// The quiet bit of a NaN: the highest bit of the significand.
template <class T>
inline constexpr float_bits<T> quiet_nan_bit = float_bits<T>(1) << (std::numeric_limits<T>::digits - 2);

// A NaN with the quiet bit clear.
template <class T>
constexpr bool signalling_nan(T v) {
  using U = float_bits<T>;
  constexpr U infinity = std::bit_cast<U>(std::numeric_limits<T>::infinity()) << 1;
  const U magnitude = std::bit_cast<U>(v) << 1;  // the sign bit dropped
  return magnitude > infinity && magnitude < infinity + (quiet_nan_bit<T> << 1);
}

// fmax and fmin of operands one of which (at least) is NaN.
template <class T>
HOSTSYCL_ALWAYS_INLINE T unordered_fmax_fmin(T x, T y) {
  const bool x_nan = x != x;
  if (signalling_nan(x) || signalling_nan(y) || (x_nan && y != y))
    return std::bit_cast<T>(std::bit_cast<float_bits<T>>(x_nan ? x : y) | quiet_nan_bit<T>);
  return x_nan ? y : x;
}

template <class T>
HOSTSYCL_ALWAYS_INLINE T fmax(T x, T y) {
  if (__builtin_expect(__builtin_isunordered(x, y), 0)) return unordered_fmax_fmin(x, y);
  return x > y ? x : y;
}

template <class T>
HOSTSYCL_ALWAYS_INLINE T fmin(T x, T y) {
  if (__builtin_expect(__builtin_isunordered(x, y), 0)) return unordered_fmax_fmin(x, y);
  return x < y ? x : y;
}

// +0 where x <= y, else x - y (NaN operands give a NaN).
template <class T>
HOSTSYCL_ALWAYS_INLINE T fdim(T x, T y) {
  return x <= y ? T(0) : x - y;
}

// Halfway cases away from zero: trunc(x), moved one away from zero where the
// part cut off (x - trunc(x), exact) is at least a half. Infinities and NaNs
// give trunc(x): the part cut off is NaN. Zeros keep their sign.
template <class T>
HOSTSYCL_ALWAYS_INLINE T round(T x) {
  const T whole = std::trunc(x);
  return std::fabs(x - whole) >= T(0.5) ? whole + std::copysign(T(1), x) : whole;
}

template <class T>
T fract(T x, T& whole) {
  // The largest value below 1, so that fract of a tiny negative x is not 1.
  constexpr T below_one = T(1) - std::numeric_limits<T>::epsilon() / 2;
  whole = std::floor(x);
  if (std::isnan(x)) return x;
  if (std::isinf(x) || x == 0) return std::copysign(T(0), x);
  return detail::fmin(x - whole, below_one);
}

// The rounding immediates of roundss / roundps (floor, ceil and trunc with
// the inexact exception suppressed, as g++ compiles std::floor and friends).
inline constexpr int round_down = 0x9;
inline constexpr int round_up = 0xA;
inline constexpr int round_toward_zero = 0xB;
inline constexpr int round_current = 0x4;

// Every element of v rounded by roundps / roundpd with immediate Mode, a
// 256-bit (AVX) or 128-bit (SSE4.1) piece of the storage at a time; by
// `scalar` element by element where the processor or the storage size does
// not allow that. g++ does not vectorise a loop of std::floor calls itself
// while floating-point exceptions are honoured (the default).
template <int Mode, class T, int N, class F>
HOSTSYCL_ALWAYS_INLINE vec<T, N> round_elements(const vec<T, N>& v, F scalar) {
  using native_t = std::remove_cvref_t<decltype(vec_access::native(v))>;
  [[maybe_unused]] constexpr std::size_t bytes = sizeof(native_t);
#if defined(__AVX__)
  if constexpr (bytes % 32 == 0) {
    native_t out;
    for (std::size_t at = 0; at < bytes; at += 32) {
      const char* in = reinterpret_cast<const char*>(&vec_access::native(v)) + at;
      if constexpr (std::is_same_v<T, float>) {
        __m256 piece;
        std::memcpy(&piece, in, 32);
        piece = _mm256_round_ps(piece, Mode);
        std::memcpy(reinterpret_cast<char*>(&out) + at, &piece, 32);
      } else {
        __m256d piece;
        std::memcpy(&piece, in, 32);
        piece = _mm256_round_pd(piece, Mode);
        std::memcpy(reinterpret_cast<char*>(&out) + at, &piece, 32);
      }
    }
    return vec_access::make<vec<T, N>>(out);
  } else
#endif
#if defined(__SSE4_1__)
  if constexpr (bytes % 16 == 0) {
    native_t out;
    for (std::size_t at = 0; at < bytes; at += 16) {
      const char* in = reinterpret_cast<const char*>(&vec_access::native(v)) + at;
      if constexpr (std::is_same_v<T, float>) {
        __m128 piece;
        std::memcpy(&piece, in, 16);
        piece = _mm_round_ps(piece, Mode);
        std::memcpy(reinterpret_cast<char*>(&out) + at, &piece, 16);
      } else {
        __m128d piece;
        std::memcpy(&piece, in, 16);
        piece = _mm_round_pd(piece, Mode);
        std::memcpy(reinterpret_cast<char*>(&out) + at, &piece, 16);
      }
    }
    return vec_access::make<vec<T, N>>(out);
  } else
#endif
  {
    return vec_apply<T, N>(scalar, v);
  }
}

template <class T>
T sign(T x) {
  if (x > 0) return T(1);
  if (x < 0) return T(-1);
  if (std::isnan(x)) return T(0);
  return x;  // +0 or -0
}

template <class T>
T smoothstep(T edge0, T edge1, T x) {
  T t = detail::fmin(detail::fmax((x - edge0) / (edge1 - edge0), T(0)), T(1));
  return t * t * (T(3) - T(2) * t);
}

}  // namespace detail

// ---- one-argument functions ------------------------------------------------

#define HOSTSYCL_MATH_1(name, expr)                                          \
  HOSTSYCL_ALWAYS_INLINE float name(float x) { return expr; }                \
  HOSTSYCL_ALWAYS_INLINE double name(double x) { return expr; }              \
  template <detail::vec_float T, int N>                                      \
  HOSTSYCL_ALWAYS_INLINE vec<T, N> name(const vec<T, N>& v) {                \
    return detail::vec_apply<T, N>([](T x) { return sycl::name(x); }, v);    \
  }

// Rounding to an integer: the scalar forms compile to one roundss / roundsd
// with `mode` as the immediate (floor, ceil and trunc suppress the inexact
// exception, rint does not); the vec forms use roundps / roundpd with the same
// immediate.
#define HOSTSYCL_MATH_ROUNDING(name, expr, mode)                                       \
  HOSTSYCL_ALWAYS_INLINE float name(float x) { return expr; }                          \
  HOSTSYCL_ALWAYS_INLINE double name(double x) { return expr; }                        \
  template <detail::vec_float T, int N>                                                \
  HOSTSYCL_ALWAYS_INLINE vec<T, N> name(const vec<T, N>& v) {                          \
    return detail::round_elements<mode>(v, [](T x) { return sycl::name(x); });         \
  }

HOSTSYCL_MATH_1(sqrt, std::sqrt(x))
HOSTSYCL_MATH_1(rsqrt, 1 / std::sqrt(x))
HOSTSYCL_MATH_1(cbrt, std::cbrt(x))
HOSTSYCL_MATH_1(fabs, std::fabs(x))
HOSTSYCL_MATH_ROUNDING(floor, std::floor(x), detail::round_down)
HOSTSYCL_MATH_ROUNDING(ceil, std::ceil(x), detail::round_up)
HOSTSYCL_MATH_1(round, detail::round(x))
HOSTSYCL_MATH_ROUNDING(trunc, std::trunc(x), detail::round_toward_zero)
HOSTSYCL_MATH_ROUNDING(rint, std::rint(x), detail::round_current)
#undef HOSTSYCL_MATH_ROUNDING
HOSTSYCL_MATH_1(exp, std::exp(x))
HOSTSYCL_MATH_1(exp2, std::exp2(x))
HOSTSYCL_MATH_1(exp10, std::pow(decltype(x)(10), x))
HOSTSYCL_MATH_1(expm1, std::expm1(x))
HOSTSYCL_MATH_1(log, std::log(x))
HOSTSYCL_MATH_1(log2, std::log2(x))
HOSTSYCL_MATH_1(log10, std::log10(x))
HOSTSYCL_MATH_1(log1p, std::log1p(x))
HOSTSYCL_MATH_1(sin, std::sin(x))
HOSTSYCL_MATH_1(cos, std::cos(x))
HOSTSYCL_MATH_1(tan, std::tan(x))
HOSTSYCL_MATH_1(asin, std::asin(x))
HOSTSYCL_MATH_1(acos, std::acos(x))
HOSTSYCL_MATH_1(atan, std::atan(x))
HOSTSYCL_MATH_1(sinh, std::sinh(x))
HOSTSYCL_MATH_1(cosh, std::cosh(x))
HOSTSYCL_MATH_1(tanh, std::tanh(x))
// sign: 1 or -1, zeros keep their sign, NaN gives 0.
HOSTSYCL_MATH_1(sign, detail::sign(x))
HOSTSYCL_MATH_1(degrees, x * (detail::half_turn_degrees<decltype(x)> / std::numbers::pi_v<decltype(x)>))
HOSTSYCL_MATH_1(radians, x * (std::numbers::pi_v<decltype(x)> / detail::half_turn_degrees<decltype(x)>))
#undef HOSTSYCL_MATH_1

// ---- two-argument functions ------------------------------------------------

#define HOSTSYCL_MATH_2(name, expr)                                                \
  HOSTSYCL_ALWAYS_INLINE float name(float x, float y) { return expr; }             \
  HOSTSYCL_ALWAYS_INLINE double name(double x, double y) { return expr; }          \
  template <detail::vec_float T, int N>                                            \
  HOSTSYCL_ALWAYS_INLINE vec<T, N> name(const vec<T, N>& a, const vec<T, N>& b) {                         \
    return detail::vec_apply<T, N>([](T x, T y) { return sycl::name(x, y); }, a, b); \
  }

// The vec-with-scalar form that some two-argument functions also have.
#define HOSTSYCL_MATH_2_VS(name)                                                   \
  template <detail::vec_float T, int N>                                            \
  HOSTSYCL_ALWAYS_INLINE vec<T, N> name(const vec<T, N>& a, std::type_identity_t<T> b) { \
    return detail::vec_apply<T, N>([](T x, T y) { return sycl::name(x, y); }, a, b); \
  }

// A quiet NaN operand gives the other operand, as std::fmin / std::fmax do.
HOSTSYCL_MATH_2(fmin, detail::fmin(x, y))
HOSTSYCL_MATH_2_VS(fmin)
HOSTSYCL_MATH_2(fmax, detail::fmax(x, y))
HOSTSYCL_MATH_2_VS(fmax)
HOSTSYCL_MATH_2(fmod, std::fmod(x, y))
HOSTSYCL_MATH_2(fdim, detail::fdim(x, y))
HOSTSYCL_MATH_2(pow, std::pow(x, y))
HOSTSYCL_MATH_2(powr, std::pow(x, y))
HOSTSYCL_MATH_2(atan2, std::atan2(x, y))
HOSTSYCL_MATH_2(hypot, std::hypot(x, y))
HOSTSYCL_MATH_2(copysign, std::copysign(x, y))
// step(edge, x): 0 where x < edge, else 1.
HOSTSYCL_MATH_2(step, y < x ? decltype(x)(0) : decltype(x)(1))
template <detail::vec_float T, int N>
vec<T, N> step(std::type_identity_t<T> edge, const vec<T, N>& x) {
  return step(vec<T, N>(edge), x);
}
// min / max of floats: min returns y if y < x, max returns y if x < y.
HOSTSYCL_MATH_2(min, y < x ? y : x)
HOSTSYCL_MATH_2(max, x < y ? y : x)
#undef HOSTSYCL_MATH_2_VS
#undef HOSTSYCL_MATH_2

// ---- three-argument functions ----------------------------------------------

#define HOSTSYCL_MATH_3(name, expr)                                                           \
  HOSTSYCL_ALWAYS_INLINE float name(float x, float y, float z) { return expr; }               \
  HOSTSYCL_ALWAYS_INLINE double name(double x, double y, double z) { return expr; }           \
  template <detail::vec_float T, int N>                                                       \
  HOSTSYCL_ALWAYS_INLINE vec<T, N> name(const vec<T, N>& a, const vec<T, N>& b, const vec<T, N>& c) { \
    return detail::vec_apply<T, N>([](T x, T y, T z) { return sycl::name(x, y, z); }, a, b, c); \
  }

HOSTSYCL_MATH_3(fma, std::fma(x, y, z))
// mad is a separate multiply and add (the build does not contract them).
HOSTSYCL_MATH_3(mad, x * y + z)
HOSTSYCL_MATH_3(clamp, detail::fmin(detail::fmax(x, y), z))
HOSTSYCL_MATH_3(mix, x + (y - x) * z)
HOSTSYCL_MATH_3(smoothstep, detail::smoothstep(x, y, z))
#undef HOSTSYCL_MATH_3

template <detail::vec_float T, int N>
HOSTSYCL_ALWAYS_INLINE vec<T, N> clamp(const vec<T, N>& x, std::type_identity_t<T> lo, std::type_identity_t<T> hi) {
  return clamp(x, vec<T, N>(lo), vec<T, N>(hi));
}
template <detail::vec_float T, int N>
HOSTSYCL_ALWAYS_INLINE vec<T, N> mix(const vec<T, N>& x, const vec<T, N>& y, std::type_identity_t<T> a) {
  return mix(x, y, vec<T, N>(a));
}
template <detail::vec_float T, int N>
HOSTSYCL_ALWAYS_INLINE vec<T, N> smoothstep(std::type_identity_t<T> edge0, std::type_identity_t<T> edge1,
                                            const vec<T, N>& x) {
  return smoothstep(vec<T, N>(edge0), vec<T, N>(edge1), x);
}

// ---- functions with an integer or pointer argument -------------------------

inline float ldexp(float x, int k) { return std::ldexp(x, k); }
inline double ldexp(double x, int k) { return std::ldexp(x, k); }
template <detail::vec_float T, int N>
vec<T, N> ldexp(const vec<T, N>& x, const vec<int, N>& k) {
  return detail::vec_apply<T, N>([](T a, int b) { return sycl::ldexp(a, b); }, x, k);
}
template <detail::vec_float T, int N>
vec<T, N> ldexp(const vec<T, N>& x, int k) {
  return ldexp(x, vec<int, N>(k));
}

inline float pown(float x, int n) { return std::pow(x, static_cast<float>(n)); }
inline double pown(double x, int n) { return std::pow(x, static_cast<double>(n)); }
template <detail::vec_float T, int N>
vec<T, N> pown(const vec<T, N>& x, const vec<int, N>& n) {
  return detail::vec_apply<T, N>([](T a, int b) { return sycl::pown(a, b); }, x, n);
}

// The pointer arguments below take a raw pointer or any pointer-like object
// that can be dereferenced and assigned through.

// fract: x - floor(x), never 1; floor(x) goes to *iptr.
template <class Ptr>
float fract(float x, Ptr iptr) {
  float whole;
  float f = detail::fract(x, whole);
  *iptr = whole;
  return f;
}
template <class Ptr>
double fract(double x, Ptr iptr) {
  double whole;
  double f = detail::fract(x, whole);
  *iptr = whole;
  return f;
}
template <detail::vec_float T, int N, class Ptr>
vec<T, N> fract(const vec<T, N>& x, Ptr iptr) {
  vec<T, N> whole, f;
  for (int i = 0; i < N; ++i) f[i] = detail::fract(x[i], whole[i]);
  *iptr = whole;
  return f;
}

// modf: fractional part with the sign of x; the integral part goes to *iptr.
template <class Ptr>
float modf(float x, Ptr iptr) {
  float whole;
  float f = std::modf(x, &whole);
  *iptr = whole;
  return f;
}
template <class Ptr>
double modf(double x, Ptr iptr) {
  double whole;
  double f = std::modf(x, &whole);
  *iptr = whole;
  return f;
}
template <detail::vec_float T, int N, class Ptr>
vec<T, N> modf(const vec<T, N>& x, Ptr iptr) {
  vec<T, N> whole, f;
  for (int i = 0; i < N; ++i) f[i] = std::modf(x[i], &whole[i]);
  *iptr = whole;
  return f;
}

// frexp: mantissa in [0.5, 1); the exponent goes to *exp.
template <class Ptr>
float frexp(float x, Ptr exp) {
  int e;
  float m = std::frexp(x, &e);
  *exp = e;
  return m;
}
template <class Ptr>
double frexp(double x, Ptr exp) {
  int e;
  double m = std::frexp(x, &e);
  *exp = e;
  return m;
}
template <detail::vec_float T, int N, class Ptr>
vec<T, N> frexp(const vec<T, N>& x, Ptr exp) {
  vec<int, N> e;
  vec<T, N> m;
  for (int i = 0; i < N; ++i) m[i] = std::frexp(x[i], &e[i]);
  *exp = e;
  return m;
}

// ---- integer functions -----------------------------------------------------

template <std::integral T>
constexpr T min(T x, T y) {
  return y < x ? y : x;
}
template <std::integral T>
constexpr T max(T x, T y) {
  return x < y ? y : x;
}
template <std::integral T>
constexpr T clamp(T x, T lo, T hi) {
  return sycl::min(sycl::max(x, lo), hi);
}
// abs through the unsigned type, so that abs of the most negative value wraps
// to itself instead of overflowing.
template <std::integral T>
constexpr T abs(T x) {
  using U = std::make_unsigned_t<T>;
  return x < 0 ? static_cast<T>(U(0) - static_cast<U>(x)) : x;
}

template <std::integral T, int N>
vec<T, N> min(const vec<T, N>& a, const vec<T, N>& b) {
  return detail::vec_apply<T, N>([](T x, T y) { return sycl::min(x, y); }, a, b);
}
template <std::integral T, int N>
vec<T, N> max(const vec<T, N>& a, const vec<T, N>& b) {
  return detail::vec_apply<T, N>([](T x, T y) { return sycl::max(x, y); }, a, b);
}
template <std::integral T, int N>
vec<T, N> clamp(const vec<T, N>& x, const vec<T, N>& lo, const vec<T, N>& hi) {
  return detail::vec_apply<T, N>([](T a, T b, T c) { return sycl::clamp(a, b, c); }, x, lo, hi);
}
template <std::integral T, int N>
vec<T, N> abs(const vec<T, N>& x) {
  return detail::vec_apply<T, N>([](T a) { return sycl::abs(a); }, x);
}

// min / max / clamp of any vec with scalar bounds.
template <class T, int N>
vec<T, N> min(const vec<T, N>& a, std::type_identity_t<T> b) {
  return min(a, vec<T, N>(b));
}
template <class T, int N>
vec<T, N> max(const vec<T, N>& a, std::type_identity_t<T> b) {
  return max(a, vec<T, N>(b));
}
template <std::integral T, int N>
vec<T, N> clamp(const vec<T, N>& x, std::type_identity_t<T> lo, std::type_identity_t<T> hi) {
  return clamp(x, vec<T, N>(lo), vec<T, N>(hi));
}

// ---- relational functions --------------------------------------------------

#define HOSTSYCL_RELATIONAL(name, expr)                                                         \
  inline bool name(float x) { return expr; }                                                    \
  inline bool name(double x) { return expr; }                                                   \
  template <detail::vec_float T, int N>                                                         \
  vec<detail::vec_rel_t<T>, N> name(const vec<T, N>& v) {                                       \
    return detail::vec_apply<detail::vec_rel_t<T>, N>([](T x) { return sycl::name(x) ? -1 : 0; }, v); \
  }
HOSTSYCL_RELATIONAL(isnan, std::isnan(x))
HOSTSYCL_RELATIONAL(isinf, std::isinf(x))
HOSTSYCL_RELATIONAL(isfinite, std::isfinite(x))
HOSTSYCL_RELATIONAL(isnormal, std::isnormal(x))
HOSTSYCL_RELATIONAL(signbit, std::signbit(x))
#undef HOSTSYCL_RELATIONAL

// any / all test the most significant bit of each element.
template <std::integral T>
constexpr bool any(T x) {
  return detail::msb_set(x);
}
template <std::integral T>
constexpr bool all(T x) {
  return detail::msb_set(x);
}
template <std::integral T, int N>
HOSTSYCL_ALWAYS_INLINE bool any(const vec<T, N>& v) {
  if constexpr (N != 3 && sizeof(v) % sizeof(std::uint64_t) == 0) {
    // The sign bits of all elements at once: OR the storage's 64-bit words
    // and test their sign bits (one test instruction on SIMD targets).
    const auto& native = detail::vec_access::native(v);
    std::uint64_t words[sizeof(native) / sizeof(std::uint64_t)];
    std::memcpy(words, &native, sizeof words);
    std::uint64_t sign_bits = 0;
    for (const std::uint64_t word : words) sign_bits |= word;
    constexpr std::uint64_t element_sign = std::uint64_t{1} << (sizeof(T) * 8 - 1);
    std::uint64_t mask = 0;
    for (std::size_t b = 0; b < sizeof(std::uint64_t) / sizeof(T); ++b) mask |= element_sign << (b * sizeof(T) * 8);
    return (sign_bits & mask) != 0;
  } else {
    for (int i = 0; i < N; ++i)
      if (detail::msb_set(v[i])) return true;
    return false;
  }
}
template <std::integral T, int N>
constexpr bool all(const vec<T, N>& v) {
  for (int i = 0; i < N; ++i)
    if (!detail::msb_set(v[i])) return false;
  return true;
}

// select: b where c is true (scalar) or has its most significant bit set
// (vec), else a.
template <class T, std::integral C>
  requires std::is_arithmetic_v<T>
constexpr T select(T a, T b, C c) {
  return c ? b : a;
}
template <class T, std::integral C, int N>
  requires(sizeof(C) == sizeof(T))
HOSTSYCL_ALWAYS_INLINE vec<T, N> select(const vec<T, N>& a, const vec<T, N>& b, const vec<C, N>& c) {
  // A lane's sign bit set: the lane of the signed condition is below zero.
  using signed_lanes = typename detail::vec_storage<std::make_signed_t<C>, (N == 3 ? 4 : N)>::type;
  const auto condition = reinterpret_cast<signed_lanes>(detail::vec_access::native(c));
  return detail::vec_access::make<vec<T, N>>(condition < 0 ? detail::vec_access::native(b)
                                                           : detail::vec_access::native(a));
}

// ---- geometric functions (scalars and vecs of 2 to 4 elements) -------------

namespace detail {
template <class V>
concept geo_vec = is_vec_v<V> && vec_float<typename V::element_type> && V::size() >= 2 && V::size() <= 4;
}

inline float dot(float a, float b) { return a * b; }
inline double dot(double a, double b) { return a * b; }
// Summed in element order.
template <detail::geo_vec V>
typename V::element_type dot(const V& a, const V& b) {
  typename V::element_type s = a[0] * b[0];
  for (std::size_t i = 1; i < V::size(); ++i) s = s + a[int(i)] * b[int(i)];
  return s;
}

template <detail::vec_float T>
vec<T, 3> cross(const vec<T, 3>& a, const vec<T, 3>& b) {
  return vec<T, 3>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}
// The 4-element form takes the cross product of x, y, z; w is 0.
template <detail::vec_float T>
vec<T, 4> cross(const vec<T, 4>& a, const vec<T, 4>& b) {
  return vec<T, 4>(cross(vec<T, 3>(a[0], a[1], a[2]), vec<T, 3>(b[0], b[1], b[2])), T(0));
}

inline float length(float a) { return std::fabs(a); }
inline double length(double a) { return std::fabs(a); }
template <detail::geo_vec V>
typename V::element_type length(const V& v) {
  return std::sqrt(dot(v, v));
}

inline float distance(float a, float b) { return std::fabs(a - b); }
inline double distance(double a, double b) { return std::fabs(a - b); }
template <detail::geo_vec V>
typename V::element_type distance(const V& a, const V& b) {
  return length(a - b);
}

// Unit vector in the direction of v; a zero vector is returned unchanged.
inline float normalize(float a) { return a == 0 ? a : std::copysign(1.0f, a); }
inline double normalize(double a) { return a == 0 ? a : std::copysign(1.0, a); }
template <detail::geo_vec V>
V normalize(const V& v) {
  auto len = length(v);
  return len == 0 ? v : v / len;
}

inline float fast_length(float a) { return length(a); }
inline double fast_length(double a) { return length(a); }
template <detail::geo_vec V>
typename V::element_type fast_length(const V& v) {
  return length(v);
}
inline float fast_distance(float a, float b) { return distance(a, b); }
inline double fast_distance(double a, double b) { return distance(a, b); }
template <detail::geo_vec V>
typename V::element_type fast_distance(const V& a, const V& b) {
  return distance(a, b);
}
inline float fast_normalize(float a) { return normalize(a); }
inline double fast_normalize(double a) { return normalize(a); }
template <detail::geo_vec V>
V fast_normalize(const V& v) {
  return normalize(v);
}

// ---- native:: and half_precision:: -----------------------------------------

namespace native {
using sycl::cos;
using sycl::exp;
using sycl::exp10;
using sycl::exp2;
using sycl::log;
using sycl::log10;
using sycl::log2;
using sycl::powr;
using sycl::rsqrt;
using sycl::sin;
using sycl::sqrt;
using sycl::tan;

inline float divide(float x, float y) { return x / y; }
inline double divide(double x, double y) { return x / y; }
template <detail::vec_float T, int N>
vec<T, N> divide(const vec<T, N>& x, const vec<T, N>& y) {
  return x / y;
}
inline float recip(float x) { return 1 / x; }
inline double recip(double x) { return 1 / x; }
template <detail::vec_float T, int N>
vec<T, N> recip(const vec<T, N>& x) {
  return T(1) / x;
}
}  // namespace native

namespace half_precision {
using native::cos;
using native::divide;
using native::exp;
using native::exp10;
using native::exp2;
using native::log;
using native::log10;
using native::log2;
using native::powr;
using native::recip;
using native::rsqrt;
using native::sin;
using native::sqrt;
using native::tan;
}  // namespace half_precision

}  // namespace sycl
