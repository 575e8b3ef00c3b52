// Fast blur half-passes: the window against a direct sum, closed forms for
// R = 0, 0.5, 1, constants and ramps, the separable impulse response of the
// four-pass blur, lines shorter than the window, and the same bits in every
// execution mode and on a simulated GPU.
#include "resampling/fastblur.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_grid.hpp"

namespace {

using namespace vorn_test;
using blur::detail::fastblur_half_pass;

// ---- Reference ---------------------------------------------------------------

// The window summed directly in double for every output of one line:
// (s[x − r] + … + s[x + r] + f (s[x − r − 1] + s[x + r + 1])) / (2R + 1),
// indices clamped to the line.
std::vector<float> reference_line(const std::vector<float>& s, double R) {
  const int n = static_cast<int>(s.size());
  const int r = static_cast<int>(std::trunc(R));
  const double f = R - r;
  const auto at = [&](long k) { return static_cast<double>(s[std::clamp<long>(k, 0, n - 1)]); };
  std::vector<float> out(n);
  for (int x = 0; x < n; ++x) {
    double sum = f * (at(x - r - 1L) + at(x + r + 1L));
    for (long k = x - r; k <= x + r; ++k) sum += at(k);
    out[x] = static_cast<float>(sum / (2 * R + 1));
  }
  return out;
}

HostGrid transpose(const HostGrid& g) {
  HostGrid t(g.cols, g.rows);
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) t.at(c, r) = g.at(r, c);
  return t;
}

// Every row of `g` blurred by the reference.
HostGrid reference_rows(const HostGrid& g, double R) {
  HostGrid out(g.rows, g.cols);
  for (int r = 0; r < g.rows; ++r) {
    const std::vector<float> line(g.cells.begin() + r * g.cols, g.cells.begin() + (r + 1) * g.cols);
    const std::vector<float> blurred = reference_line(line, R);
    std::copy(blurred.begin(), blurred.end(), out.cells.begin() + r * g.cols);
  }
  return out;
}

// One half-pass of the given instance over a copy of `src` in device memory.
template <bool AlongRows, bool SameOrientation>
HostGrid half_pass(HostGrid src, float radius, sycl::queue& q) {
  const usm_ptr<float, 2> in = upload(src, q);
  const usm_ptr<float, 2> out(src.extent(), q);
  fastblur_half_pass<AlongRows, SameOrientation>(q, in.data(), out.data(), src.rows, radius);
  return download(out);
}

// ---- All four instances against the direct sum -----------------------------------

struct BlurCase {
  int n;
  float radius;
};

class FastBlurCases : public testing::TestWithParam<BlurCase> {};

TEST_P(FastBlurCases, EveryInstanceMatchesTheDirectWindowSum) {
  const BlurCase c = GetParam();
  const HostGrid src = random_grid(c.n, c.n, 17u + c.n);
  const HostGrid rows_blurred = reference_rows(src, c.radius);
  const HostGrid columns_blurred = transpose(reference_rows(transpose(src), c.radius));
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  constexpr float tolerance = 2e-3f;  // the running sum drifts by a few ulp of ~2500 per step
  expect_near(rows_blurred, half_pass<true, true>(src, c.radius, q), tolerance);
  expect_near(transpose(rows_blurred), half_pass<true, false>(src, c.radius, q), tolerance);
  expect_near(columns_blurred, half_pass<false, true>(src, c.radius, q), tolerance);
  expect_near(transpose(columns_blurred), half_pass<false, false>(src, c.radius, q), tolerance);
}

// n = 2r + 3 is the shortest line that takes the head / middle / tail split;
// shorter lines, down to one sample, clamp every sample.
INSTANTIATE_TEST_SUITE_P(Windows, FastBlurCases,
                         testing::Values(BlurCase{64, 12.0f}, BlurCase{27, 12.0f}, BlurCase{26, 12.0f},
                                         BlurCase{10, 12.0f}, BlurCase{1, 3.0f}, BlurCase{2, 0.5f},
                                         BlurCase{40, 0.0f}, BlurCase{40, 1.0f}, BlurCase{40, 0.5f},
                                         BlurCase{33, 2.75f}, BlurCase{5, 7.3f}),
                         [](const testing::TestParamInfo<BlurCase>& info) {
                           std::string name = "n" + std::to_string(info.param.n) + "_R" +
                                              std::to_string(static_cast<int>(info.param.radius * 100));
                           return name;
                         });

// ---- Closed forms ------------------------------------------------------------------

// Small integer samples keep every running sum exact, so these hold bit for bit.
HostGrid integer_grid(int n) {
  HostGrid g(n, n);
  for (int k = 0; k < n * n; ++k) g.cells[k] = static_cast<float>((k * 37) % 23 - 11);
  return g;
}

TEST(FastBlur, RadiusZeroCopiesOrTransposes) {
  const HostGrid src = integer_grid(30);
  sycl::queue q{sycl::cpu_selector_v};
  expect_same_bits(src, half_pass<true, true>(src, 0.0f, q));
  expect_same_bits(transpose(src), half_pass<true, false>(src, 0.0f, q));
}

TEST(FastBlur, RadiusOneHalfAndOneFollowTheirWindows) {
  const HostGrid src = integer_grid(30);
  sycl::queue q{sycl::cpu_selector_v};
  const HostGrid half = half_pass<true, true>(src, 0.5f, q);
  const HostGrid one = half_pass<true, true>(src, 1.0f, q);
  for (int l = 0; l < 30; ++l)
    for (int x = 0; x < 30; ++x) {
      const float left = src.at(l, std::max(x - 1, 0));
      const float right = src.at(l, std::min(x + 1, 29));
      ASSERT_EQ(half.at(l, x), (src.at(l, x) + 0.5f * (left + right)) / 2) << l << ", " << x;
      ASSERT_NEAR(one.at(l, x), (left + src.at(l, x) + right) / 3, 1e-5f) << l << ", " << x;
    }
  EXPECT_NEAR(one.at(4, 0), (2 * src.at(4, 0) + src.at(4, 1)) / 3, 1e-5f);
}

TEST(FastBlur, ConstantsStayAndARampIsUnchangedAwayFromTheEnds) {
  constexpr int n = 40;
  constexpr float radius = 3.6f;
  constexpr int r = 3;
  HostGrid src(n, n);
  for (int l = 0; l < n; ++l)
    for (int k = 0; k < n; ++k) src.at(l, k) = l < n / 2 ? 5.25f : static_cast<float>(k);
  // Line 0 gets the same first r + 2 samples as a constant line, then junk.
  for (int k = r + 2; k < n; ++k) src.at(0, k) = 1000.0f + k;
  sycl::queue q{sycl::cpu_selector_v};
  const HostGrid out = half_pass<true, true>(src, radius, q);
  EXPECT_NEAR(out.at(0, 0), 5.25f, 1e-5f);
  for (int l = 1; l < n / 2; ++l)
    for (int x = 0; x < n; ++x) ASSERT_NEAR(out.at(l, x), 5.25f, 1e-5f) << l << ", " << x;
  for (int l = n / 2; l < n; ++l) {
    for (int x = r + 1; x <= n - r - 2; ++x) ASSERT_NEAR(out.at(l, x), static_cast<float>(x), 1e-4f) << l << ", " << x;
    for (int x = 0; x < n; ++x) ASSERT_EQ(out.at(l, x), out.at(n / 2, x));  // no offset that depends on the line
  }
}

// Four half-passes of radius 12 on an impulse: each axis is blurred by a box of
// 25 twice, a triangle p(d) = (25 − |d|) / 625 for |d| ≤ 24, and the result is
// separable: out[y][x] = p(y − y0) p(x − x0).
TEST(FastBlur, FourPassesOnAnImpulseGiveASeparableTriangle) {
  constexpr int n = 80;
  constexpr int centre = 40;
  HostGrid src(n, n);
  src.at(centre, centre) = 1.0f;
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  const usm_ptr<float, 2> level = upload(src, q);
  const usm_ptr<float, 2> scratch(src.extent(), q);
  const usm_ptr<float, 2> result(src.extent(), q);
  fastblur_half_pass<true, true>(q, level.data(), scratch.data(), n, 12.0f);
  fastblur_half_pass<true, false>(q, scratch.data(), result.data(), n, 12.0f);
  fastblur_half_pass<true, true>(q, result.data(), scratch.data(), n, 12.0f);
  fastblur_half_pass<true, false>(q, scratch.data(), result.data(), n, 12.0f);
  const HostGrid out = download(result);
  const auto p = [](int d) { return std::abs(d) <= 24 ? (25.0 - std::abs(d)) / 625.0 : 0.0; };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) ASSERT_NEAR(out.at(y, x), p(y - centre) * p(x - centre), 1e-6) << y << ", " << x;
  expect_same_bits(src, download(level));  // the level grid is only read
}

// Both row half-passes in one kernel give the two half-passes' bits, on
// rectangles either way round and on lines shorter than the window.
TEST(FastBlur, RowsTwiceEqualsItsTwoHalfPassesBitForBit) {
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  struct Shape {
    int rows, columns;
    float radius;
  };
  for (const Shape c : {Shape{37, 90, 12.0f}, Shape{90, 37, 12.0f}, Shape{5, 200, 2.3f}, Shape{64, 9, 12.0f}}) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.columns << ", R " << c.radius);
    HostGrid src = random_grid(c.rows, c.columns, 41u + c.rows);
    const usm_ptr<float, 2> in = upload(src, q);
    const usm_ptr<float, 2> scratch(src.extent(), q);
    const usm_ptr<float, 2> expected(src.extent(), q);
    const usm_ptr<float, 2> fused(src.extent(), q);
    fastblur_half_pass<true, true>(q, in.data(), scratch.data(), c.rows, c.columns, c.radius);
    fastblur_half_pass<true, false>(q, scratch.data(), expected.data(), c.rows, c.columns, c.radius);
    blur::detail::fastblur_rows_twice(q, in.data(), scratch.data(), fused.data(), c.rows, c.columns, c.radius);
    q.wait();
    expect_same_bits(download(expected), download(fused));
  }
}

// ---- The split line against clamping every sample ------------------------------------

// The head / middle / tail split reads exactly the samples that clamping every
// index would: the same running sum, bit for bit.
TEST(FastBlur, SplitLinesEqualFullyClampedLinesBitForBit) {
  for (int n : {27, 30, 64})
    for (float radius : {0.0f, 0.5f, 1.0f, 3.25f, 12.0f}) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", R " << radius);
      const HostGrid g = random_grid(1, n, 5u + n);
      const blur::detail::fastblur_window w = blur::detail::fastblur_window_of(radius);
      std::vector<float> split(n);
      blur::detail::fastblur_line(blur::detail::strided_line<const float>{g.cells.data(), 1}, n, w,
                                  blur::detail::strided_line<float>{split.data(), 1});
      // The same sum with every index clamped.
      const auto s = [&](long k) { return g.cells[blur::detail::fastblur_clamp(k, n)]; };
      float inner = 0.0f;
      for (int k = 1; k <= w.r; ++k) inner += s(k);
      float sum = sycl::fma(w.fraction, s(w.r + 1L), (w.radius + 1.0f) * s(0) + inner);
      ASSERT_EQ(split[0], sum * w.norm);
      for (int x = 1; x < n; ++x) {
        sum = blur::detail::fastblur_step(sum, s(x + w.r), s(x - w.r - 1L), s(x + w.r + 1L), s(x - w.r - 2L), w);
        ASSERT_EQ(split[x], sum * w.norm) << x;
      }
    }
}

TEST(FastBlur, NegativeOrNaNRadiusBlursNothing) {
  for (float radius : {-2.5f, std::nanf("")}) {
    const blur::detail::fastblur_window w = blur::detail::fastblur_window_of(radius);
    EXPECT_EQ(w.r, 0);
    EXPECT_EQ(w.fraction, 0.0f);
    EXPECT_EQ(w.norm, 1.0f);
  }
}

// ---- Execution modes and devices ----------------------------------------------------------

TEST(FastBlur, SameBitsInEveryModeAndOnASimulatedGpu) {
  expect_same_in_every_config([](sycl::queue& q) {
    std::vector<HostGrid> results;
    for (const BlurCase c : {BlurCase{96, 12.0f}, BlurCase{20, 12.0f}, BlurCase{45, 2.3f}}) {
      const HostGrid src = random_grid(c.n, c.n, 23u);
      results.push_back(half_pass<true, true>(src, c.radius, q));
      results.push_back(half_pass<true, false>(src, c.radius, q));
      HostGrid copy = src;
      const usm_ptr<float, 2> in = upload(copy, q);
      const usm_ptr<float, 2> scratch(src.extent(), q);
      const usm_ptr<float, 2> out(src.extent(), q);
      blur::detail::fastblur_rows_twice(q, in.data(), scratch.data(), out.data(), c.n, c.n, c.radius);
      results.push_back(download(out));
    }
    return results;
  });
}

}  // namespace
