// sycl::vec and the math built-ins: layout, constructors, operators,
// conversions, and math on vecs checked lane by lane against <cmath>.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

#include <hostsycl/math.hpp>
#include <hostsycl/vec.hpp>

namespace {

using sycl::double2;
using sycl::double3;
using sycl::float2;
using sycl::float3;
using sycl::float4;
using sycl::int2;
using sycl::int3;
using sycl::int4;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// Copies only the N real lanes, leaving out any padding lane, so EXPECT_EQ can compare and print a
// whole vec.
template <class T, int N>
std::vector<T> elements(const sycl::vec<T, N>& v) {
  std::vector<T> out;
  for (int i = 0; i < N; ++i) out.push_back(v[i]);
  return out;
}

// Equal bit patterns, or both NaN.
template <class T>
bool same_value(T a, T b) {
  // Floats are compared by bit pattern, so -0.0 and 0.0 differ while any two NaNs match. Bits is
  // picked by size, so only 4- and 8-byte floating types fit the bit_cast.
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a) && std::isnan(b)) return true;
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
  } else {
    return a == b;
  }
}

// ---- layout and types ------------------------------------------------------

static_assert(sizeof(float3) == 16 && alignof(float3) == 16, "3-vectors are padded to 4 elements");
// A 2-vector has no padding; 3-vectors take the size and alignment of 4-vectors.
static_assert(sizeof(float2) == 8 && alignof(float2) == 8);
static_assert(sizeof(float4) == 16 && alignof(float4) == 16);
// Four doubles: 32 bytes.
static_assert(sizeof(double3) == 32 && alignof(double3) == 32);
// Three one-byte lanes padded to four.
static_assert(sizeof(sycl::char3) == 4 && alignof(sycl::char3) == 4);
// 16 floats × 4 bytes = 64.
static_assert(sizeof(sycl::float16) == 64 && alignof(sycl::float16) == 64);
static_assert(sizeof(sycl::vec<int, 1>) == 4);
static_assert(float3(1, 2, 3)[2] == 3 && float4(2.5f)[3] == 2.5f, "constructors are constant expressions");
// Trivially copyable, so vecs can be moved with memcpy and USM copies.
static_assert(std::is_trivially_copyable_v<float3> && std::is_trivially_copyable_v<sycl::ulong16>);
// size() counts real lanes (3), while byte_size() includes the padding (16). A short4 has 4 × 2 =
// 8 bytes.
static_assert(float3::size() == 3 && float3::byte_size() == 16 && sycl::short4::byte_size() == 8);

static_assert(std::is_same_v<sycl::char4, sycl::vec<std::int8_t, 4>>);
static_assert(std::is_same_v<sycl::uchar2, sycl::vec<std::uint8_t, 2>>);
static_assert(std::is_same_v<sycl::short3, sycl::vec<std::int16_t, 3>>);
static_assert(std::is_same_v<sycl::ushort4, sycl::vec<std::uint16_t, 4>>);
static_assert(std::is_same_v<sycl::uint3, sycl::vec<std::uint32_t, 3>>);
static_assert(std::is_same_v<sycl::long2, sycl::vec<std::int64_t, 2>>);
static_assert(std::is_same_v<sycl::ulong4, sycl::vec<std::uint64_t, 4>>);
static_assert(std::is_same_v<sycl::int16, sycl::vec<std::int32_t, 16>>);

// Comparisons and relational built-ins give the signed integer of the element size.
static_assert(std::is_same_v<decltype(float4() < float4()), int4>);
// A scalar operand is broadcast. Double lanes are 8 bytes wide, so the result is long2.
static_assert(std::is_same_v<decltype(double2() == 1.0), sycl::long2>);
// Unsigned lanes also give the signed type of the same width.
static_assert(std::is_same_v<decltype(sycl::uchar3() != sycl::uchar3()), sycl::char3>);
static_assert(std::is_same_v<decltype(!sycl::ushort2()), sycl::short2>);
static_assert(std::is_same_v<decltype(sycl::isnan(float3())), int3>);
static_assert(std::is_same_v<decltype(sycl::signbit(double2())), sycl::long2>);
// The scalar forms return bool rather than an integer.
static_assert(std::is_same_v<decltype(sycl::isnan(1.0f)), bool>);

// Operators and members exist only where the element type and size allow them.
template <class V>
concept has_modulo = requires(V v) { v % v; };
template <class V>
concept has_bitwise = requires(V v) { ~(v & v | v ^ v << v >> v); };
template <class V>
concept has_w = requires(V v) { v.w(); };
template <class V>
concept has_x = requires(V v) { v.x(); };
template <class V>
concept has_dot = requires(V v) { sycl::dot(v, v); };
static_assert(has_modulo<int4> && !has_modulo<float4>);
static_assert(has_bitwise<sycl::uchar2> && !has_bitwise<double2>);
// w() exists only on 4-vectors, and x() is not offered on 8-lane vecs.
static_assert(has_w<float4> && !has_w<float3> && !has_x<sycl::float8>);
// dot accepts floating-point vecs of up to four lanes, not 8-lane or integer vecs.
static_assert(has_dot<float4> && has_dot<double2> && !has_dot<sycl::float8> && !has_dot<int3>);
// Scalar overloads accept an integer literal next to a float.
static_assert(std::is_same_v<decltype(sycl::fmin(1.0f, 0)), float>);
// The int literal is promoted to the floating type of the other operand.
static_assert(std::is_same_v<decltype(sycl::pow(2.0, 3)), double>);

static_assert(int4(1, 2, 3, 4).swizzle<3, 0>()[0] == 4, "vec is usable in constant expressions");

// ---- constructors and element access ---------------------------------------

TEST(Vec, ConstructsFromScalarsAndSmallerVecs) {
  EXPECT_EQ(elements(float4(1.5f)), (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f}));
  EXPECT_EQ(elements(float3(1, 2, 3)), (std::vector<float>{1, 2, 3}));
  // Vec and scalar arguments are concatenated in the order given.
  EXPECT_EQ(elements(float4(float2(1, 2), 3, 4)), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(elements(float4(0, float2(1, 2), 3)), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(elements(float4(float3(5, 6, 7), 8)), (std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(elements(sycl::float8(float4(1, 2, 3, 4), float2(5, 6), 7, 8)),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(elements(float4()), (std::vector<float>{0, 0, 0, 0}));

  // Class template argument deduction from three doubles gives double3.
  sycl::vec deduced(1.0, 2.0, 3.0);
  static_assert(std::is_same_v<decltype(deduced), double3>);
  EXPECT_EQ(deduced[2], 3.0);

  // The padding element of a 3-vector is zero: built from elements, from a
  // broadcast, and converted.
  EXPECT_EQ(float3(-1.0f, 2.0f, 3.0f).as<sycl::uint4>()[3], 0u);
  EXPECT_EQ(float3(-1.0f).as<sycl::uint4>()[3], 0u);
  // Converting truncates -1.5, 2.5 and 3.5 to -1, 2 and 3, and the padding lane of the int3 result
  // is still zero.
  EXPECT_EQ(float3(-1.5f, 2.5f, 3.5f).convert<int>().as<sycl::int4>()[3], 0);

  float4 v;
  // Assigning a scalar broadcasts it to every lane.
  v = 2.5f;
  EXPECT_EQ(elements(v), (std::vector<float>{2.5f, 2.5f, 2.5f, 2.5f}));
}

TEST(Vec, NamedElementsAndIndexWriteThrough) {
  float4 v(1, 2, 3, 4);
  EXPECT_EQ(v.x(), 1);
  EXPECT_EQ(v.y(), 2);
  EXPECT_EQ(v.z(), 3);
  EXPECT_EQ(v.w(), 4);
  v.x() = 10;
  // The rgba names alias xyzw, so a() writes lane 3.
  v.a() = 40;
  v[2] = 30;
  EXPECT_EQ(v.r(), 10);
  EXPECT_EQ(v.g(), 2);
  EXPECT_EQ(v.b(), 30);
  EXPECT_EQ(elements(v), (std::vector<float>{10, 2, 30, 40}));

  const sycl::vec<int, 1> one(7);
  // A one-lane vec converts implicitly to its element.
  int plain = one;
  EXPECT_EQ(plain, 7);
}

TEST(Vec, SwizzleSelectsRepeatsAndCopies) {
  float4 v(1, 2, 3, 4);
  // Indices may repeat, and the result has as many lanes as indices given.
  EXPECT_EQ(elements(v.swizzle<3, 0, 0>()), (std::vector<float>{4, 1, 1}));
  EXPECT_EQ(elements(v.swizzle<sycl::elem::w, sycl::elem::z, sycl::elem::y, sycl::elem::x>()),
            (std::vector<float>{4, 3, 2, 1}));
  // A swizzle with one index converts to a scalar.
  float single = v.swizzle<sycl::elem::z>();
  EXPECT_EQ(single, 3);

  auto s = v.swizzle<0, 1>();
  s[0] = 99;
  EXPECT_EQ(v[0], 1) << "a swizzle is a copy";
}

// ---- operators ---------------------------------------------------------------

// One binary operator applied in its five forms, checked element-wise.
template <class V>
struct BinaryCase {
  using T = typename V::element_type;
  const char* name;
  // Reference computed on plain elements and cast back to T, because small integer types are
  // promoted in arithmetic.
  T (*scalar)(T, T);
  V (*vec_vec)(V, V);
  V (*vec_scalar)(V, T);
  V (*scalar_vec)(T, V);
  V (*compound)(V, V);
  V (*compound_scalar)(V, T);
};

// op##= pastes the operator with =, for example + becomes += and << becomes <<=. Each lambda takes
// its vec by value, so the compound forms change a copy and return it.
#define BINARY_CASE(V, op)                                         \
  BinaryCase<V> {                                                  \
    #op, [](V::element_type a, V::element_type b) {                \
      return static_cast<V::element_type>(a op b);                 \
    },                                                             \
        [](V a, V b) { return a op b; },                           \
        [](V a, V::element_type s) { return a op s; },             \
        [](V::element_type s, V b) { return s op b; },             \
        [](V a, V b) { return a op##= b; },                       \
        [](V a, V::element_type s) { return a op##= s; }          \
  }

template <class V>
void check_binary_cases(const std::vector<BinaryCase<V>>& cases, const V& a, const V& b,
                        typename V::element_type s) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five forms per operator: vec with vec, vec with scalar, scalar with vec, and the two
    // compound assignments.
    V vv = c.vec_vec(a, b), vs = c.vec_scalar(a, s), sv = c.scalar_vec(s, b);
    V cv = c.compound(a, b), cs = c.compound_scalar(a, s);
    for (std::size_t i = 0; i < V::size(); ++i) {
      SCOPED_TRACE(i);
      int k = static_cast<int>(i);
      EXPECT_TRUE(same_value(vv[k], c.scalar(a[k], b[k])));
      EXPECT_TRUE(same_value(vs[k], c.scalar(a[k], s)));
      EXPECT_TRUE(same_value(sv[k], c.scalar(s, b[k])));
      // The compound forms must give exactly what the plain forms give.
      EXPECT_TRUE(same_value(cv[k], vv[k]));
      EXPECT_TRUE(same_value(cs[k], vs[k]));
    }
  }
}

TEST(VecOperators, FloatArithmeticIsElementWiseWithOperandOrderKept) {
  std::vector<BinaryCase<float4>> cases = {BINARY_CASE(float4, +), BINARY_CASE(float4, -), BINARY_CASE(float4, *),
                                           BINARY_CASE(float4, /)};
  // The operands are unequal so operand order is checked, for example 1.5 - 3 against 3 - 1.5.
  // Lane 3 divides 0.25 by 0, and same_value requires both sides to give the same infinity.
  check_binary_cases(cases, float4(1.5f, -2, 7, 0.25f), float4(3, 4, -0.5f, 0), 3.0f);
}

TEST(VecOperators, IntegerArithmeticAndBitwiseAreElementWise) {
  std::vector<BinaryCase<int4>> cases = {BINARY_CASE(int4, +), BINARY_CASE(int4, -), BINARY_CASE(int4, *),
                                         BINARY_CASE(int4, /), BINARY_CASE(int4, %), BINARY_CASE(int4, &),
                                         BINARY_CASE(int4, |), BINARY_CASE(int4, ^), BINARY_CASE(int4, <<),
                                         BINARY_CASE(int4, >>)};
  // The divisors are all non-zero and the shift counts are 1 to 4, so /, % and the shifts stay
  // defined. The scalar is 2.
  check_binary_cases(cases, int4(17, -9, 0x70f0, 5), int4(3, 4, 2, 1), 2);
}

TEST(VecOperators, SmallIntegersWrapAndShiftCountsAreTakenModuloTheWidth) {
  // 127 + 1 wraps to -128, and -128 + 1 gives -127.
  EXPECT_EQ(elements(sycl::char2(127, -128) + std::int8_t(1)), (std::vector<std::int8_t>{-128, -127}));
  // 250 + 10 = 260, and 260 mod 256 = 4.
  EXPECT_EQ(elements(sycl::uchar2(250, 3) + sycl::uchar2(10, 4)), (std::vector<std::uint8_t>{4, 7}));
  // Negating 1 in 8-bit unsigned gives 256 - 1 = 255.
  EXPECT_EQ(elements(-sycl::uchar2(1, 0)), (std::vector<std::uint8_t>{255, 0}));
  // Shift counts are taken mod 32: 33 becomes 1, so 1 << 1 = 2; 32 becomes 0, leaving 1.
  EXPECT_EQ(elements(int2(1, 1) << int2(33, 32)), (std::vector<int>{2, 1}));
  // In 8-bit lanes 9 mod 8 = 1, so 0x80 >> 1 = 0x40; 0x80 >> 7 = 1.
  EXPECT_EQ(elements(sycl::uchar2(0x80, 0x80) >> sycl::uchar2(9, 7)), (std::vector<std::uint8_t>{0x40, 1}));
}

TEST(VecOperators, UnaryAndIncrementOperators) {
  float3 f(1, -2, 0);
  EXPECT_EQ(elements(-f), (std::vector<float>{-1, 2, -0.0f}));
  EXPECT_EQ(elements(+f), elements(f));
  // ! gives an int lane of -1 where the float lane is zero, and 0 elsewhere.
  EXPECT_EQ(elements(!f), (std::vector<int>{0, 0, -1}));
  EXPECT_EQ(elements(~int2(0, -1)), (std::vector<int>{-1, 0}));

  int2 i(5, -5);
  // Postfix returns the old value and then steps each lane by one.
  EXPECT_EQ(elements(i++), (std::vector<int>{5, -5}));
  EXPECT_EQ(elements(i), (std::vector<int>{6, -4}));
  EXPECT_EQ(elements(++i), (std::vector<int>{7, -3}));
  EXPECT_EQ(elements(i--), (std::vector<int>{7, -3}));
  EXPECT_EQ(elements(--i), (std::vector<int>{5, -5}));
}

TEST(VecOperators, ComparisonsGiveMinusOneOrZeroAndNaNComparesFalse) {
  float4 a(1, 2, nan_f, 4);
  float4 b(2, 2, 1, 3);
  // The NaN in lane 2 makes every comparison false there, except !=, which is true.
  EXPECT_EQ(elements(a < b), (std::vector<int>{-1, 0, 0, 0}));
  EXPECT_EQ(elements(a <= b), (std::vector<int>{-1, -1, 0, 0}));
  EXPECT_EQ(elements(a > b), (std::vector<int>{0, 0, 0, -1}));
  EXPECT_EQ(elements(a >= b), (std::vector<int>{0, -1, 0, -1}));
  EXPECT_EQ(elements(a == b), (std::vector<int>{0, -1, 0, 0}));
  EXPECT_EQ(elements(a != b), (std::vector<int>{-1, 0, -1, -1}));
  EXPECT_EQ(elements(2.0f > a), (std::vector<int>{-1, 0, 0, 0}));
  EXPECT_EQ(elements(a == 4.0f), (std::vector<int>{0, 0, 0, -1}));
  // Integer lanes are true when non-zero; the results are -1 or 0.
  EXPECT_EQ(elements(int3(0, 3, 0) && int3(1, 1, 0)), (std::vector<int>{0, -1, 0}));
  EXPECT_EQ(elements(int3(0, 3, 0) || int3(1, 0, 0)), (std::vector<int>{-1, -1, 0}));
  // Double lanes give int64 results.
  EXPECT_EQ(elements(double2(1.0, 5.0) < 2.0), (std::vector<std::int64_t>{-1, 0}));
}

// ---- convert and as ----------------------------------------------------------

struct RoundingCase {
  const char* mode;
  sycl::int8 (*convert)(const sycl::float8&);
  std::vector<int> expected;
};

TEST(VecConvert, FloatToIntegerFollowsTheRoundingMode) {
  const sycl::float8 in(-2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, -0.7f, 0.7f);
  using rm = sycl::rounding_mode;
  // automatic behaves like rtz for float to int. Under rte, -1.5 goes to -2, 2.5 to 2 and -0.7 to
  // -1; rtp is the ceiling and rtn the floor.
  const RoundingCase cases[] = {
      {"automatic", [](const sycl::float8& v) { return v.convert<int>(); }, {-2, -1, 0, 0, 1, 2, 0, 0}},
      {"rtz", [](const sycl::float8& v) { return v.convert<int, rm::rtz>(); }, {-2, -1, 0, 0, 1, 2, 0, 0}},
      {"rte", [](const sycl::float8& v) { return v.convert<int, rm::rte>(); }, {-2, -2, 0, 0, 2, 2, -1, 1}},
      {"rtp", [](const sycl::float8& v) { return v.convert<int, rm::rtp>(); }, {-2, -1, 0, 1, 2, 3, 0, 1}},
      {"rtn", [](const sycl::float8& v) { return v.convert<int, rm::rtn>(); }, {-3, -2, -1, 0, 1, 2, -1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(elements(c.convert(in)), c.expected);
  }
}

TEST(VecConvert, DirectedRoundingIntoFloat) {
  using rm = sycl::rounding_mode;
  // 2^24 + 1 lies halfway between two floats.
  const int2 big(16777217, -16777217);
  // The default rounds to nearest even, so 16777217 goes to 16777216 in both signs. rtp moves
  // toward +infinity and rtn toward -infinity, which is why the two signs differ.
  EXPECT_EQ(elements(big.convert<float>()), (std::vector<float>{16777216.0f, -16777216.0f}));
  EXPECT_EQ(elements(big.convert<float, rm::rtz>()), (std::vector<float>{16777216.0f, -16777216.0f}));
  EXPECT_EQ(elements(big.convert<float, rm::rtp>()), (std::vector<float>{16777218.0f, -16777216.0f}));
  EXPECT_EQ(elements(big.convert<float, rm::rtn>()), (std::vector<float>{16777216.0f, -16777218.0f}));

  // 0.1 has no exact float, so rtp and rtn give its two neighbouring floats.
  const double2 tenth(0.1, -0.1);
  const float up = tenth.convert<float, rm::rtp>()[0];
  const float down = tenth.convert<float, rm::rtn>()[0];
  EXPECT_GT(static_cast<double>(up), 0.1);
  EXPECT_LT(static_cast<double>(down), 0.1);
  EXPECT_EQ(std::nextafter(down, 1.0f), up);
  // rtz rounds -0.1 toward zero, giving the negated lower neighbour.
  EXPECT_EQ((tenth.convert<float, rm::rtz>()[1]), -down);

  // Exact values are unchanged in every mode; overflow saturates towards zero.
  EXPECT_EQ((double2(0.5, -3.0).convert<float, rm::rtp>()[1]), -3.0f);
  // 1e300 is beyond the float range; rtz gives the largest finite float, not infinity.
  EXPECT_EQ((double2(1e300, 0).convert<float, rm::rtz>()[0]), std::numeric_limits<float>::max());
  // 2^64 - 1 truncated toward zero gives the largest float below 2^64, which is 0x1.fffffep63.
  EXPECT_EQ((sycl::vec<std::uint64_t, 1>(~0ull).convert<float, rm::rtz>()[0]), 0x1.fffffep63f);
}

TEST(VecConvert, AsReinterpretsTheBytes) {
  // The IEEE-754 single-precision encodings of the four values.
  EXPECT_EQ(elements(float4(1, -2, 0, 0.5f).as<sycl::uint4>()),
            (std::vector<std::uint32_t>{0x3f800000u, 0xc0000000u, 0u, 0x3f000000u}));
  // The two ints are read as one int64. It equals 1 when the first int is the low half, as on
  // little-endian hosts.
  EXPECT_EQ((int2(1, 0).as<sycl::vec<std::int64_t, 1>>()[0]), 1);
  const float3 f(0.1f, -7.25f, 3e30f);
  // A round trip through int4 keeps every bit, and the swizzle drops the padding lane before
  // comparing.
  EXPECT_EQ(elements(f.as<sycl::int4>().as<float4>().swizzle<0, 1, 2>()), elements(f));
}

// ---- math on vecs against <cmath> ------------------------------------------

// Inputs cycled over the lanes: ordinary values, zeros of both signs,
// negatives (NaN results for sqrt and log) and values near 1.
constexpr double math_inputs[] = {0.25, -2.5, 9.0, -0.0, 1e-3, 0.999, 3.14159, -0.75,
                                  100.0, 1.0, 0.0, 2.5, -1.0, 0.5, -7.5, 42.0};

// The inputs are read through a volatile reference so that the compiler cannot
// fold the reference calls at compile time (with correct rounding) while the
// functions under test call the maths library at run time.
template <class V>
V make_input(int offset) {
  V v;
  for (std::size_t i = 0; i < V::size(); ++i) {
    // Lane i takes input (i + offset) mod 16, so offsets 5 and 11 pair each lane of a with
    // different values in b and c. A float16 uses all 16 inputs.
    const volatile double& input = math_inputs[(i + offset) % std::size(math_inputs)];
    // Float vecs round the input to float, and the reference then receives that same float lane.
    v[int(i)] = static_cast<typename V::element_type>(input);
  }
  return v;
}

template <class V>
class VecMath : public testing::Test {};
using MathVecTypes = testing::Types<float4, float3, sycl::float16, double2, double3>;
TYPED_TEST_SUITE(VecMath, MathVecTypes);

// Checks vec_fn(args...) and the scalar sycl form lane by lane against ref.
template <class V, class VecFn, class Ref, class... A>
void check_lanes(const char* name, VecFn vec_fn, Ref ref, const A&... args) {
  SCOPED_TRACE(name);
  const V out = vec_fn(args...);
  for (std::size_t i = 0; i < V::size(); ++i) {
    const int k = static_cast<int>(i);
    // Takes lane k of each argument. The broadcast checks below pass scalars, which must arrive as
    // the value itself. The result is compared by bits, so the vec function must round exactly as
    // <cmath> does.
    const auto expected = ref(sycl::detail::lane(args, k)...);
    EXPECT_TRUE(same_value(out[k], expected)) << "lane " << i << ": " << out[k] << " != " << expected;
    // Calls the same function on the scalar lanes, which checks the scalar overload against the
    // same reference.
    EXPECT_TRUE(same_value(vec_fn(sycl::detail::lane(args, k)...), expected)) << "scalar form, lane " << i;
  }
}

// The reference expression is written in x (and y, z) inside a generic lambda, so one macro serves
// float and double. The macros read the local V, a, b and c.
#define CHECK_1(fn, ref) \
  check_lanes<V>(#fn, [](const auto& a) { return sycl::fn(a); }, [](auto x) { return ref; }, a)
#define CHECK_2(fn, ref)                                                                                   \
  check_lanes<V>(#fn, [](const auto& p, const auto& q) { return sycl::fn(p, q); },                        \
                 [](auto x, auto y) { return ref; }, a, b)
#define CHECK_3(fn, ref)                                                                      \
  check_lanes<V>(#fn, [](const auto& p, const auto& q, const auto& r) { return sycl::fn(p, q, r); },               \
                 [](auto x, auto y, auto z) { return ref; }, a, b, c)

TYPED_TEST(VecMath, OneArgumentFunctionsMatchCmath) {
  using V = TypeParam;
  using T = typename V::element_type;
  const V a = make_input<V>(0);
  // Negative lanes give NaN on both sides, and same_value accepts any two NaNs.
  CHECK_1(sqrt, std::sqrt(x));
  // T(1) keeps float lanes in float, with no promotion to double.
  CHECK_1(rsqrt, T(1) / std::sqrt(x));
  CHECK_1(cbrt, std::cbrt(x));
  CHECK_1(fabs, std::fabs(x));
  CHECK_1(floor, std::floor(x));
  CHECK_1(ceil, std::ceil(x));
  CHECK_1(round, std::round(x));
  CHECK_1(trunc, std::trunc(x));
  CHECK_1(rint, std::rint(x));
  CHECK_1(exp, std::exp(x));
  CHECK_1(exp2, std::exp2(x));
  CHECK_1(exp10, std::pow(T(10), x));
  CHECK_1(expm1, std::expm1(x));
  CHECK_1(log, std::log(x));
  CHECK_1(log2, std::log2(x));
  CHECK_1(log10, std::log10(x));
  CHECK_1(log1p, std::log1p(x));
  CHECK_1(sin, std::sin(x));
  CHECK_1(cos, std::cos(x));
  CHECK_1(tan, std::tan(x));
  CHECK_1(asin, std::asin(x));
  CHECK_1(acos, std::acos(x));
  CHECK_1(atan, std::atan(x));
  CHECK_1(sinh, std::sinh(x));
  CHECK_1(cosh, std::cosh(x));
  CHECK_1(tanh, std::tanh(x));
  // The native and half_precision forms must match the exact <cmath> results bit for bit here.
  CHECK_1(native::sqrt, std::sqrt(x));
  CHECK_1(half_precision::exp, std::exp(x));
  CHECK_1(native::recip, T(1) / x);
}

TYPED_TEST(VecMath, TwoAndThreeArgumentFunctionsMatchCmath) {
  using V = TypeParam;
  using T = typename V::element_type;
  const V a = make_input<V>(0);
  const V b = make_input<V>(5);
  const V c = make_input<V>(11);
  CHECK_2(fmin, std::fmin(x, y));
  CHECK_2(fmax, std::fmax(x, y));
  // The inputs include zero divisors, which give NaN on both sides.
  CHECK_2(fmod, std::fmod(x, y));
  CHECK_2(fdim, std::fdim(x, y));
  CHECK_2(pow, std::pow(x, y));
  CHECK_2(powr, std::pow(x, y));
  CHECK_2(atan2, std::atan2(x, y));
  CHECK_2(hypot, std::hypot(x, y));
  CHECK_2(copysign, std::copysign(x, y));
  // A tie or a NaN y yields x, so sycl::min and sycl::max must make the same choice.
  CHECK_2(min, y < x ? y : x);
  CHECK_2(max, x < y ? y : x);
  // Here x is the edge and y the value: 0 when the value is below the edge.
  CHECK_2(step, x > y ? T(0) : T(1));
  CHECK_2(native::divide, x / y);
  CHECK_3(fma, std::fma(x, y, z));
  // Unfused reference: the product is rounded before the add.
  CHECK_3(mad, x * y + z);
  CHECK_3(mix, x + (y - x) * z);

  // Forms with a scalar operand broadcast it.
  const T s = T(0.6);
  check_lanes<V>("fmin(vec, scalar)", [](const auto& p, const auto& q) { return sycl::fmin(p, q); },
                 [](T x, T y) { return std::fmin(x, y); }, a, s);
  check_lanes<V>("max(vec, scalar)", [](const auto& p, const auto& q) { return sycl::max(p, q); },
                 [](T x, T y) { return x < y ? y : x; }, a, s);
  // The reference clamps with fmax and then fmin, between -1 and 2.
  check_lanes<V>("clamp(vec, lo, hi)", [](const auto& p, const auto& q, const auto& r) { return sycl::clamp(p, q, r); },
                 [](T x, T lo, T hi) { return std::fmin(std::fmax(x, lo), hi); }, a, T(-1), T(2));
  check_lanes<V>("mix(vec, vec, scalar)",
                 [](const auto& p, const auto& q, const auto& r) { return sycl::mix(p, q, r); },
                 [](T x, T y, T t) { return x + (y - x) * t; }, a, b, T(0.25));
  check_lanes<V>("step(scalar, vec)", [](const auto& p, const auto& q) { return sycl::step(p, q); },
                 [](T edge, T x) { return x < edge ? T(0) : T(1); }, s, a);
}

TYPED_TEST(VecMath, RelationalFunctionsGiveMinusOneOrZero) {
  using V = TypeParam;
  using T = typename V::element_type;
  V v = make_input<V>(0);
  // Lane 0 holds NaN and lane 1 holds -infinity, so each predicate sees both outcomes. -infinity
  // and the input -0.0 both set signbit.
  v[0] = std::numeric_limits<T>::quiet_NaN();
  v[1] = -std::numeric_limits<T>::infinity();
  for (std::size_t i = 0; i < V::size(); ++i) {
    SCOPED_TRACE(i);
    const int k = static_cast<int>(i);
    EXPECT_EQ(sycl::isnan(v)[k], std::isnan(v[k]) ? -1 : 0);
    EXPECT_EQ(sycl::isinf(v)[k], std::isinf(v[k]) ? -1 : 0);
    EXPECT_EQ(sycl::isfinite(v)[k], std::isfinite(v[k]) ? -1 : 0);
    EXPECT_EQ(sycl::signbit(v)[k], std::signbit(v[k]) ? -1 : 0);
    // The scalar form returns bool, not -1.
    EXPECT_EQ(sycl::isnan(v[k]), std::isnan(v[k]));
  }
}

// ---- math with hand-worked values --------------------------------------------

TEST(MathValues, MinMaxClampAndNaN) {
  // fmin and fmax return the non-NaN operand.
  EXPECT_EQ(sycl::fmin(nan_f, 1.0f), 1.0f);
  EXPECT_EQ(sycl::fmax(1.0f, nan_f), 1.0f);
  EXPECT_EQ(sycl::min(2.0f, 1.0f), 1.0f);
  EXPECT_EQ(sycl::max(-2.0, -3.0), -2.0);
  // NaN clamps to 0 here, and out-of-range lanes go to the bounds.
  EXPECT_EQ(elements(sycl::clamp(float4(-5, 0.5f, 7, nan_f), 0.0f, 1.0f)), (std::vector<float>{0, 0.5f, 1, 0}));

  EXPECT_EQ(sycl::min(3, -4), -4);
  EXPECT_EQ(sycl::max(3u, 4u), 4u);
  EXPECT_EQ(sycl::clamp(std::int64_t(-9), std::int64_t(-2), std::int64_t(5)), -2);
  EXPECT_EQ(sycl::abs(-7), 7);
  // The smallest int has no positive counterpart and comes back unchanged.
  EXPECT_EQ(sycl::abs(std::numeric_limits<int>::min()), std::numeric_limits<int>::min());
  EXPECT_EQ(elements(sycl::abs(int3(-3, 0, 5))), (std::vector<int>{3, 0, 5}));
  // The scalar 2 is broadcast across the lanes.
  EXPECT_EQ(elements(sycl::min(int4(1, 5, -3, 2), 2)), (std::vector<int>{1, 2, -3, 2}));
  EXPECT_EQ(elements(sycl::max(int2(1, 5), int2(4, 4))), (std::vector<int>{4, 5}));
  EXPECT_EQ(elements(sycl::clamp(int3(-1, 5, 11), 0, 10)), (std::vector<int>{0, 5, 10}));
}

TEST(MathValues, StepSmoothstepSignAndAngles) {
  // The result is 0 only when x is below the edge, so x equal to 0.5 gives 1.
  EXPECT_EQ(elements(sycl::step(0.5f, float3(0.4f, 0.5f, 0.6f))), (std::vector<float>{0, 1, 1}));
  // t is clamped to [0, 1] and mapped to t*t*(3 - 2t); for 0.25 that is 0.0625 × 2.5 = 0.15625.
  EXPECT_EQ(elements(sycl::smoothstep(0.0f, 1.0f, float4(-1, 0.25f, 0.5f, 2))),
            (std::vector<float>{0, 0.15625f, 0.5f, 1}));
  // t = (3 - 2) / (4 - 2) = 0.5, and 0.25 × 2 = 0.5.
  EXPECT_EQ(sycl::smoothstep(2.0, 4.0, 3.0), 0.5);
  // 0 + 10 × 0.25 = 2.5 and 10 + 10 × 0.25 = 12.5.
  EXPECT_EQ(elements(sycl::mix(float2(0, 10), float2(10, 20), 0.25f)), (std::vector<float>{2.5f, 12.5f}));

  EXPECT_EQ(sycl::sign(-3.0f), -1.0f);
  EXPECT_EQ(sycl::sign(inf_f), 1.0f);
  // NaN gives 0, and a zero keeps its own sign.
  EXPECT_EQ(sycl::sign(nan_f), 0.0f);
  EXPECT_TRUE(std::signbit(sycl::sign(-0.0f)));
  EXPECT_FALSE(std::signbit(sycl::sign(0.0)));

  EXPECT_DOUBLE_EQ(sycl::degrees(std::numbers::pi), 180.0);
  EXPECT_FLOAT_EQ(sycl::radians(90.0f), std::numbers::pi_v<float> / 2);
}

TEST(MathValues, FmaIsFusedAndMadIsNot) {
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: the last term is lost when the
  // product is rounded first.
  const float a = 1.0f + 0x1p-12f;
  const float c = -(1.0f + 0x1p-11f);
  EXPECT_EQ(sycl::fma(a, a, c), 0x1p-24f);
  // mad rounds a*a to 1 + 2^-11 first, which cancels c exactly.
  EXPECT_EQ(sycl::mad(a, a, c), 0.0f);
  EXPECT_EQ(sycl::fma(float2(a), float2(a), float2(c))[1], 0x1p-24f);
}

TEST(MathValues, FunctionsWithOutputArguments) {
  float whole = 0;
  // The floor of -1.25 is -2, leaving 0.75.
  EXPECT_EQ(sycl::fract(-1.25f, &whole), 0.75f);
  EXPECT_EQ(whole, -2.0f);
  // x - floor(x) rounds to 1 here; fract stays below 1.
  EXPECT_EQ(sycl::fract(-1e-10f, &whole), 0x1.fffffep-1f);
  EXPECT_EQ(whole, -1.0f);
  // Infinity gives a whole part of infinity and a fraction of 0.
  EXPECT_EQ(sycl::fract(inf_f, &whole), 0.0f);
  EXPECT_EQ(whole, inf_f);
  EXPECT_TRUE(std::isnan(sycl::fract(nan_f, &whole)));
  double whole_d = 0;
  EXPECT_EQ(sycl::fract(2.75, &whole_d), 0.75);
  EXPECT_EQ(whole_d, 2.0);

  float2 wholes;
  // The vec form writes each lane's floor: 1 and -1.
  EXPECT_EQ(elements(sycl::fract(float2(1.5f, -0.25f), &wholes)), (std::vector<float>{0.5f, 0.75f}));
  EXPECT_EQ(elements(wholes), (std::vector<float>{1, -1}));

  // modf truncates toward zero, so -3.5 splits into -3 and -0.5, unlike fract.
  EXPECT_EQ(sycl::modf(-3.5f, &whole), -0.5f);
  EXPECT_EQ(whole, -3.0f);
  double2 wholes_d;
  EXPECT_EQ(elements(sycl::modf(double2(2.25, -1.5), &wholes_d)), (std::vector<double>{0.25, -0.5}));
  EXPECT_EQ(elements(wholes_d), (std::vector<double>{2, -1}));

  int e = 0;
  // 8 = 0.5 × 2^4.
  EXPECT_EQ(sycl::frexp(8.0f, &e), 0.5f);
  EXPECT_EQ(e, 4);
  int3 es;
  // 1 = 0.5 × 2^1, 0.375 = 0.75 × 2^-1 and -6 = -0.75 × 2^3.
  EXPECT_EQ(elements(sycl::frexp(float3(1, 0.375f, -6), &es)), (std::vector<float>{0.5f, 0.75f, -0.75f}));
  EXPECT_EQ(elements(es), (std::vector<int>{1, -1, 3}));

  EXPECT_EQ(sycl::ldexp(0.75f, 3), 6.0f);
  // 1 × 2^-1 = 0.5 and 3 × 2^2 = 12.
  EXPECT_EQ(elements(sycl::ldexp(float2(1, 3), int2(-1, 2))), (std::vector<float>{0.5f, 12}));
  EXPECT_EQ(elements(sycl::ldexp(double2(1, 3), 1)), (std::vector<double>{2, 6}));
  EXPECT_EQ(sycl::pown(2.0f, -2), 0.25f);
  // (-3)^3 = -27, and any power 0 gives 1.
  EXPECT_EQ(elements(sycl::pown(float3(2, -3, 5), int3(3, 3, 0))), (std::vector<float>{8, -27, 1}));
}

TEST(MathValues, AnyAllAndSelect) {
  // Only the top bit of each lane counts, so positive lanes are false.
  EXPECT_FALSE(sycl::any(int4(0, 1, 2, 3)));
  EXPECT_TRUE(sycl::any(int4(0, -1, 0, 0)));
  EXPECT_TRUE(sycl::all(int4(-1, -2, -3, -4)));
  EXPECT_FALSE(sycl::all(int4(-1, 0, -1, -1)));
  // The top bit of an unsigned lane counts too.
  EXPECT_TRUE(sycl::any(sycl::uint2(0x80000000u, 0)));
  EXPECT_TRUE(sycl::any(float3(1, -2, 3) < 0.0f));
  EXPECT_FALSE(sycl::all(float3(1, -2, 3) < 0.0f));

  // b is chosen where the condition lane's top bit is set: -1 picks 10, while 0 and 1 keep a.
  EXPECT_EQ(elements(sycl::select(float3(1, 2, 3), float3(10, 20, 30), int3(-1, 0, 1))),
            (std::vector<float>{10, 2, 3}));
  const float3 v(-1, 2, -3);
  // Selecting -v in the negative lanes gives the absolute values.
  EXPECT_EQ(elements(sycl::select(v, -v, v < 0.0f)), (std::vector<float>{1, 2, 3}));
  // The scalar form picks b for any non-zero condition.
  EXPECT_EQ(sycl::select(1.0f, 2.0f, 0), 1.0f);
  EXPECT_EQ(sycl::select(1.0f, 2.0f, true), 2.0f);
}

TEST(MathValues, GeometricFunctions) {
  // 4 + 10 + 18 = 32.
  EXPECT_EQ(sycl::dot(float3(1, 2, 3), float3(4, 5, 6)), 32.0f);
  EXPECT_EQ(sycl::dot(float4(1, 2, 3, 4), float4(1, 1, 1, 1)), 10.0f);
  EXPECT_EQ(sycl::dot(double2(0.5, 2), double2(4, -1)), 0.0);
  EXPECT_EQ(sycl::dot(3.0f, -2.0f), -6.0f);

  EXPECT_EQ(elements(sycl::cross(float3(1, 0, 0), float3(0, 1, 0))), (std::vector<float>{0, 0, 1}));
  // (2×6 - 3×5, 3×4 - 1×6, 1×5 - 2×4) = (-3, 6, -3).
  EXPECT_EQ(elements(sycl::cross(float3(1, 2, 3), float3(4, 5, 6))), (std::vector<float>{-3, 6, -3}));
  // The w lanes are ignored, and the result's w is 0.
  EXPECT_EQ(elements(sycl::cross(float4(1, 2, 3, 7), float4(4, 5, 6, 9))), (std::vector<float>{-3, 6, -3, 0}));
  EXPECT_EQ(elements(sycl::cross(double3(0, 0, 2), double3(3, 0, 0))), (std::vector<double>{0, 6, 0}));

  EXPECT_EQ(sycl::length(float2(3, 4)), 5.0f);
  // sqrt(4 + 9 + 36) = 7.
  EXPECT_EQ(sycl::length(double3(2, 3, 6)), 7.0);
  EXPECT_EQ(sycl::length(-3.0f), 3.0f);
  // The difference is (3, 4, 0), whose length is 5.
  EXPECT_EQ(sycl::distance(float3(1, 1, 1), float3(4, 5, 1)), 5.0f);
  EXPECT_EQ(sycl::distance(1.0, -2.0), 3.0);

  // The length is 5, giving (0.6, 0, -0.8); FLOAT_EQ allows the rounding in 0.6 and -0.8.
  const float3 n = sycl::normalize(float3(3, 0, -4));
  EXPECT_FLOAT_EQ(n.x(), 0.6f);
  EXPECT_EQ(n.y(), 0.0f);
  EXPECT_FLOAT_EQ(n.z(), -0.8f);
  EXPECT_EQ(elements(sycl::normalize(float3(0, 0, 0))), (std::vector<float>{0, 0, 0})) << "no NaN from zero";
  // A scalar normalises to its sign.
  EXPECT_EQ(sycl::normalize(-2.0f), -1.0f);

  // The fast forms are exact on these small Pythagorean inputs.
  EXPECT_EQ(sycl::fast_length(float2(3, 4)), 5.0f);
  EXPECT_EQ(sycl::fast_distance(float2(0, 0), float2(0, -2)), 2.0f);
  EXPECT_EQ(elements(sycl::fast_normalize(float2(0, 5))), (std::vector<float>{0, 1}));
}

}  // namespace
