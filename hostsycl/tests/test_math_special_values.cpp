// The maths built-ins that are written out instead of calling the C library
// (fmax, fmin, fdim, round, and the vec forms of floor, ceil, trunc and rint)
// against the C library bit for bit, NaN payloads and the signs of zeros
// included: every pair of a table of special values, and a sweep over bit
// patterns spread across the whole range.
//
// The library functions are called through volatile function pointers, so
// that the compiler cannot evaluate them itself (g++ folds std::fmax(+0, -0)
// to +0 at compile time, while the x86-64 library returns -0), and the inputs
// are built at run time, so that no operation on them is folded either.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <hostsycl/math.hpp>
#include <hostsycl/vec.hpp>

namespace {

template <class T>
using bits_of = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <class T>
bits_of<T> bits(T v) {
  return std::bit_cast<bits_of<T>>(v);
}

template <class T>
T from_bits(bits_of<T> b) {
  return std::bit_cast<T>(b);
}

// Zeros, denormals, the smallest normal, halves and the last fractional
// values, values past which every float is an integer, the largest finite
// value, infinities, and quiet and signalling NaNs of both signs with and
// without payloads.
template <class T>
std::vector<T> special_values() {
  using L = std::numeric_limits<T>;
  using B = bits_of<T>;
  constexpr B sign = B(1) << (sizeof(T) * 8 - 1);
  constexpr B quiet = B(1) << (L::digits - 2);
  const B infinity = bits(L::infinity());
  const T integral = T(B(1) << (L::digits - 1));  // 2^23 for float: from here on every value is an integer
  std::vector<T> magnitudes = {T(0),
                               L::denorm_min(),
                               from_bits<T>(quiet - 1),  // the largest denormal
                               L::min(),
                               T(0.25),
                               std::nextafter(T(0.5), T(0)),
                               T(0.5),
                               std::nextafter(T(0.5), T(1)),
                               T(1),
                               T(1.5),
                               T(2.5),
                               integral - T(0.5),
                               integral,
                               integral + T(1),
                               T(2) * integral + T(2),
                               L::max(),
                               L::infinity()};
  std::vector<T> out;
  for (T m : magnitudes) {
    out.push_back(m);
    out.push_back(-m);
  }
  for (B nan : {infinity | quiet, infinity | quiet | B(0x2A), infinity | B(1), infinity | B(0x155)}) {
    out.push_back(from_bits<T>(nan));
    out.push_back(from_bits<T>(nan | sign));
  }
  return out;
}

// Special values, then bit patterns stepped across every sign, exponent and
// NaN payload (an odd stride, so that the low bits vary too).
template <class T>
std::vector<T> swept_values() {
  using B = bits_of<T>;
  constexpr B steps = 1u << 16;
  constexpr B stride = std::numeric_limits<B>::max() / steps | 1;
  std::vector<T> out = special_values<T>();
  for (B i = 0; i < steps; ++i) out.push_back(from_bits<T>(i * stride));
  return out;
}

// The C library functions, called at run time.
template <class T>
struct library {
  static inline T (*volatile fmax)(T, T) = &::std::fmax;
  static inline T (*volatile fmin)(T, T) = &::std::fmin;
  static inline T (*volatile fdim)(T, T) = &::std::fdim;
  static inline T (*volatile round)(T) = &::std::round;
  static inline T (*volatile floor)(T) = &::std::floor;
  static inline T (*volatile ceil)(T) = &::std::ceil;
  static inline T (*volatile trunc)(T) = &::std::trunc;
  static inline T (*volatile rint)(T) = &::std::rint;
};

template <class T>
class MathSpecialValues : public testing::Test {};
using ScalarTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(MathSpecialValues, ScalarTypes);

TYPED_TEST(MathSpecialValues, TwoArgumentFunctionsMatchTheLibraryOnEveryPair) {
  using T = TypeParam;
  struct Case {
    const char* name;
    T (*ours)(T, T);
    T (*volatile& theirs)(T, T);
  };
  const Case cases[] = {
      {"fmax", [](T x, T y) { return sycl::fmax(x, y); }, library<T>::fmax},
      {"fmin", [](T x, T y) { return sycl::fmin(x, y); }, library<T>::fmin},
      {"fdim", [](T x, T y) { return sycl::fdim(x, y); }, library<T>::fdim},
  };
  const std::vector<T> values = special_values<T>();
  for (const Case& c : cases) {
    int failures = 0;
    for (T x : values)
      for (T y : values) {
        const T want = c.theirs(x, y);
        const T got = c.ours(x, y);
        if (bits(got) != bits(want) && ++failures <= 8)
          ADD_FAILURE() << c.name << "(" << std::hexfloat << x << ", " << y << ") = " << got << ", library " << want
                        << std::hex << " (bits " << bits(got) << " / " << bits(want) << ")";
      }
    EXPECT_EQ(failures, 0) << c.name;
  }
}

TYPED_TEST(MathSpecialValues, MinMaxMatchTheLibraryAcrossTheRange) {
  using T = TypeParam;
  const std::vector<T> values = swept_values<T>();
  const std::vector<T> partners = special_values<T>();
  int failures = 0;
  for (T x : values)
    for (T y : partners)
      for (const auto& [a, b] : {std::pair{x, y}, std::pair{y, x}}) {
        const bool same = bits(sycl::fmax(a, b)) == bits(library<T>::fmax(a, b)) &&
                          bits(sycl::fmin(a, b)) == bits(library<T>::fmin(a, b));
        if (!same && ++failures <= 8) ADD_FAILURE() << std::hexfloat << a << ", " << b;
      }
  EXPECT_EQ(failures, 0);
}

TYPED_TEST(MathSpecialValues, RoundMatchesTheLibraryAcrossTheRange) {
  using T = TypeParam;
  int failures = 0;
  for (T x : swept_values<T>()) {
    const T want = library<T>::round(x);
    const T got = sycl::round(x);
    if (bits(got) != bits(want) && ++failures <= 8)
      ADD_FAILURE() << "round(" << std::hexfloat << x << ") = " << got << ", library " << want;
  }
  EXPECT_EQ(failures, 0);
}

// The vec forms of floor, ceil, trunc and rint (whole registers where the
// processor allows, element by element otherwise) against the library per
// element, for every storage size: 2 elements (element by element), 3 (a
// padded 128-bit register), 4, 8 and 16.
template <class T, int N, class VecFn>
int vec_rounding_failures(const char* name, VecFn vec_fn, T (*volatile& library_fn)(T)) {
  const std::vector<T> values = swept_values<T>();
  int failures = 0;
  for (std::size_t start = 0; start < values.size(); start += N) {
    sycl::vec<T, N> v;
    for (int i = 0; i < N; ++i) v[i] = values[(start + static_cast<std::size_t>(i)) % values.size()];
    const sycl::vec<T, N> out = vec_fn(v);
    for (int i = 0; i < N; ++i)
      if (bits(out[i]) != bits(library_fn(v[i])) && ++failures <= 8)
        ADD_FAILURE() << name << " of vec<" << sizeof(T) * 8 << "-bit, " << N << ">, " << std::hexfloat << v[i]
                      << ": " << out[i];
  }
  return failures;
}

template <class T, int N>
void check_vec_rounding() {
  using V = sycl::vec<T, N>;
  int failures = vec_rounding_failures<T, N>("floor", [](const V& v) { return sycl::floor(v); }, library<T>::floor);
  failures += vec_rounding_failures<T, N>("ceil", [](const V& v) { return sycl::ceil(v); }, library<T>::ceil);
  failures += vec_rounding_failures<T, N>("trunc", [](const V& v) { return sycl::trunc(v); }, library<T>::trunc);
  failures += vec_rounding_failures<T, N>("rint", [](const V& v) { return sycl::rint(v); }, library<T>::rint);
  EXPECT_EQ(failures, 0) << N << " elements";
}

TYPED_TEST(MathSpecialValues, VecRoundingMatchesTheLibraryPerElement) {
  using T = TypeParam;
  check_vec_rounding<T, 2>();
  check_vec_rounding<T, 3>();
  check_vec_rounding<T, 4>();
  check_vec_rounding<T, 8>();
  check_vec_rounding<T, 16>();
  // The padding element of a 3-vector stays zero.
  const sycl::vec<T, 3> v(T(-0.5), T(1.5), T(2.5));
  EXPECT_EQ((sycl::floor(v).template as<sycl::vec<bits_of<T>, 4>>()[3]), 0u);
}

}  // namespace
