// max_of and min_of against the C library's fmaxf and fminf on the values
// where the two could part: NaN on either side, equal values, signed zeros,
// infinities. Which zero fmaxf(+0, −0) returns is the library's choice, so
// equal operands are compared by value; max_of and min_of return the second.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "kernel/min_max.hpp"

namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

TEST(MinMax, AgreeWithFmaxAndFminBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-45f, -3.0e38f, inf, -inf, 2.5f};
  for (const float a : values) {
    for (const float b : values) {
      if (a == b) {
        EXPECT_EQ(max_of(a, b), std::fmax(a, b)) << a << ", " << b;
        EXPECT_TRUE(same_bits(max_of(a, b), b)) << a << ", " << b;
        EXPECT_TRUE(same_bits(min_of(a, b), b)) << a << ", " << b;
        continue;
      }
      EXPECT_TRUE(same_bits(max_of(a, b), std::fmax(a, b))) << a << ", " << b;
      EXPECT_TRUE(same_bits(min_of(a, b), std::fmin(a, b))) << a << ", " << b;
    }
    EXPECT_EQ(max_of(a, nan), a);
    EXPECT_EQ(max_of(nan, a), a);
    EXPECT_EQ(min_of(a, nan), a);
    EXPECT_EQ(min_of(nan, a), a);
  }
  EXPECT_TRUE(std::isnan(max_of(nan, nan)));
}

}  // namespace
