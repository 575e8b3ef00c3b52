// Saturating float-to-integer conversion (GPU semantics) and the byte-count
// arithmetic that must neither wrap nor overflow silently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernel/conversions.hpp"

namespace {

// Typed fixture: the body of each test below runs once for each of the four integer types in
// Targets.
template <typename Int>
class SaturatingCast : public testing::Test {};

using Targets = testing::Types<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t>;
TYPED_TEST_SUITE(SaturatingCast, Targets);

TYPED_TEST(SaturatingCast, TruncatesInRangeAndSaturatesOutside) {
  using Int = TypeParam;
  using limits = std::numeric_limits<Int>;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // 2^digits: the first value above the range, exactly representable.
  const double above = std::ldexp(1.0, limits::digits);

  // Every expectation runs twice: once on the double directly and once after rounding it to float.
  // The unary plus turns each captureless lambda into a plain function pointer, so both entries
  // share one type in the initializer list.
  for (auto convert : {+[](double v) { return saturating_cast<Int>(v); },
                       +[](double v) { return saturating_cast<Int>(static_cast<float>(v)); }}) {
    EXPECT_EQ(convert(nan), Int{0});
    EXPECT_EQ(convert(0.0), Int{0});
    EXPECT_EQ(convert(-0.0), Int{0});
    EXPECT_EQ(convert(7.9), Int{7});
    EXPECT_EQ(convert(inf), limits::max());
    // For int32_t, digits is 31, so above is 2^31 = 2147483648, one past max. For uint32_t, digits
    // is 32. Both float and double hold these powers of two exactly.
    EXPECT_EQ(convert(above), limits::max());
    EXPECT_EQ(convert(-inf), limits::min());
    if constexpr (limits::is_signed) {
      EXPECT_EQ(convert(-7.9), Int{-7});  // toward zero
      EXPECT_EQ(convert(-above), limits::min());
    } else {
      // For unsigned targets, min() is 0, so negative inputs give 0.
      EXPECT_EQ(convert(-0.9), Int{0});
      EXPECT_EQ(convert(-7.9), Int{0});
    }
  }
  // The largest double below the limit converts exactly.
  const double below = std::nextafter(above, 0.0);
  // For int32_t, below is 2^31 minus 2^-22. This truncates to max, so the static_cast is in range
  // and defined.
  EXPECT_EQ(saturating_cast<Int>(below), static_cast<Int>(below));
}

TEST(ByteCounts, EstimatesSaturateAtTheLimitsOfTheirType) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_multiply<std::int64_t>(1 << 20, 1 << 20), std::int64_t{1} << 40);
  EXPECT_EQ(saturating_multiply<std::int64_t>(max / 2, 3), max);
  // The sign of the true product picks the limit: one negative factor gives min, and two give max.
  EXPECT_EQ(saturating_multiply<std::int64_t>(max / 2, -3), min);
  EXPECT_EQ(saturating_multiply<std::int64_t>(-(max / 2), -3), max);
  EXPECT_EQ(saturating_add<std::int64_t>(max, 1), max);
  EXPECT_EQ(saturating_add<std::int64_t>(min, -1), min);
  EXPECT_EQ(saturating_add<std::uint64_t>(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_add<std::uint64_t>(1, 2), 3u);
}

TEST(ByteCounts, AllocationSizesAreExactOrRaiseTheAllocationError) {
  std::size_t product = 0;
  EXPECT_TRUE(checked_multiply<std::size_t>(SIZE_MAX / 16, 16, product));
  EXPECT_EQ(product, SIZE_MAX / 16 * 16);
  // SIZE_MAX / 16 * 16 is SIZE_MAX - 15, which fits. Adding one to the first factor pushes the
  // product past SIZE_MAX, so the call returns false.
  EXPECT_FALSE(checked_multiply<std::size_t>(SIZE_MAX / 16 + 1, 16, product));
}

}  // namespace
