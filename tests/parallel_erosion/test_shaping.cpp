// The shaping pass's per-cell rules: the mean-drop limit, flat ground, the
// mask growth from the flow map and the mask's creep up steep banks, and the
// two variants on a level against the rules.
#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>

#include <gtest/gtest.h>

#include "parallel_erosion/shaping.hpp"
#include "resampling/resampling_support.hpp"

namespace {

using namespace parallel_erosion;
using resampling_test::HostGrid;

// Every one of the nine heights is h, so any rate a test then sees comes only from the cells it
// changes afterwards.
neighbourhood3 uniform(float h) {
  neighbourhood3 n{};
  for (auto& row : n.h)
    for (float& v : row) v = h;
  return n;
}

TEST(ErosionShaping, FlatGroundDoesNotMove) {
  const shaping_constants k{0.5f, 0.6f, 1.0f, 3.0f};
  // No lower neighbour: drop 0, gradient 0, curvature a rounding residue.
  EXPECT_NEAR(shaping_rate(uniform(7.0f), k), 0.0f, 1e-5f);
}

// The centre alone is raised by δ above eight equal neighbours, so the mean drop to the lower
// cells is exactly δ. For every blend the rate must be non-positive and no lower than −δ, with a
// relative margin of 1e-6 for rounding. For example, δ = 1 on a base of 2 must give a rate in
// [−1.000001, 0].
TEST(ErosionShaping, ARaisedCellSinksAtMostByItsMeanDrop) {
  for (const float blend : {0.0f, 0.6f, 1.0f}) {
    for (const float delta : {0.01f, 1.0f, 50.0f}) {
      SCOPED_TRACE(delta);
      neighbourhood3 n = uniform(2.0f);
      n.h[1][1] = 2.0f + delta;
      const shaping_constants k{0.5f, blend, 1.0f, 4.0f};
      const float c = shaping_rate(n, k);
      EXPECT_LE(c, 0.0f);
      EXPECT_GE(c, -delta * (1.0f + 1e-6f));  // never below the mean drop −δ
    }
  }
}

// The first checks pin down the growth rule: flow 1 gives 0.25, flow 4 or more saturates at 1, NaN
// flow counts as full, and a larger existing mask is kept. The cases then bound the creep
// thresholds with K = 1. An edge drop of 0.35 passes nothing and 0.36 passes; a diagonal drop of
// 0.5 passes nothing and 0.51 passes. When both neighbours pass, the larger mask wins.
TEST(ErosionShaping, TheMaskGrowsFromTheFlowAndCreepsOnlyUpSteepBanks) {
  EXPECT_EQ(grown_mask(0.0f, 1.0f), 0.25f);
  EXPECT_EQ(grown_mask(0.0f, 4.0f), 1.0f);
  EXPECT_EQ(grown_mask(0.0f, 40.0f), 1.0f);
  EXPECT_EQ(grown_mask(0.6f, 1.0f), 0.6f);  // never lowered
  EXPECT_EQ(grown_mask(0.0f, std::numeric_limits<float>::quiet_NaN()), 1.0f);

  const float K = 1.0f;
  neighbourhood3 mask{};
  // The centre and the six other neighbours hold a mask of 0, so only these two cells can pass a
  // value to the centre.
  mask.h[1][2] = 0.8f;  // the east neighbour carries the mask
  mask.h[2][2] = 0.9f;  // and the south-east one
  struct Case {
    float east_drop, south_east_drop, expected;
  };
  for (const Case& c : {Case{0.35f, 0.5f, 0.0f}, Case{0.36f, 0.5f, 0.8f}, Case{0.36f, 0.51f, 0.9f},
                        Case{0.0f, 0.51f, 0.9f}}) {
    neighbourhood3 h = uniform(10.0f);
    h.h[1][2] = 10.0f - c.east_drop;
    h.h[2][2] = 10.0f - c.south_east_drop;
    EXPECT_EQ(dilated_mask(h, mask, K), c.expected) << c.east_drop << ", " << c.south_east_drop;
  }
}

// All flow and all masks are zero, so the masked pass scales every change by a zero mask; heights
// must stay bit-identical and delta must stay zero.
TEST(ErosionShaping, ZeroFlowKeepsTheMaskedPassStill) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  HostGrid heights = resampling_test::random_grid(12, 14, 3u);
  sycl::buffer<float, 2> h = resampling_test::make_buffer(heights);
  sycl::buffer<float, 2> flow = resampling_test::make_buffer(HostGrid(12, 14));
  sycl::buffer<float, 2> delta = resampling_test::make_buffer(HostGrid(12, 14));
  sycl::buffer<float, 2> mask = resampling_test::make_buffer(HostGrid(12, 14));
  sycl::buffer<float, 2> mask_next = resampling_test::make_buffer(HostGrid(12, 14));
  sycl::buffer<float, 2> erosion = resampling_test::make_buffer(HostGrid(12, 14));
  submit_shaping<true>(q, h, flow, delta, mask, mask_next, erosion, shaping_constants{0.5f, 0.6f, 1.0f, 2.0f});
  resampling_test::expect_same_bits(heights, resampling_test::read_buffer(h));
  resampling_test::expect_same_bits(HostGrid(12, 14), resampling_test::read_buffer(delta));
  // Without the mask the same terrain moves, and the erosion map took the same change.
  submit_shaping<false>(q, h, flow, delta, mask, mask_next, erosion, shaping_constants{0.5f, 0.6f, 1.0f, 2.0f});
  const HostGrid after = resampling_test::read_buffer(h);
  const HostGrid eroded = resampling_test::read_buffer(erosion);
  // The random terrain is not flat, so at least one cell must move in the unmasked pass. The
  // erosion map started at zero, so it must equal each cell's change exactly.
  EXPECT_NE(after.cells, heights.cells);
  for (std::size_t k = 0; k < after.cells.size(); ++k)
    EXPECT_EQ(after.cells[k], heights.cells[k] + eroded.cells[k]) << k;
}

// The strip kernel against the per-cell rules applied one cell at a time
// (the defined form), on extents with border strips, partial strips and
// strips of the interior, with and without the mask.
neighbourhood3 clamped(const HostGrid& g, int i, int j) {
  // Rows and columns are clamped onto the grid, so border cells see their edge values repeated,
  // the same treatment the kernel is held to.
  neighbourhood3 n{};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      const int r = std::min(std::max(i - 1 + a, 0), g.rows - 1);
      const int c = std::min(std::max(j - 1 + b, 0), g.cols - 1);
      n.h[a][b] = g.at(r, c);
    }
  return n;
}

TEST(ErosionShaping, StripsGiveTheBitsOfTheCellByCellRule) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  // The trace shows only the column count, so each extent in the list has a distinct number of
  // columns.
  for (const auto [rows, cols] : {std::pair{13, 37}, std::pair{3, 10}, std::pair{9, 9}, std::pair{24, 64}}) {
    SCOPED_TRACE(cols);
    const HostGrid heights = resampling_test::random_grid(rows, cols, 31u);
    HostGrid masks = resampling_test::random_grid(rows, cols, 32u);
    // Positive random values are divided by 100 and the rest become 0, so the masks are
    // non-negative and mostly below 1.
    for (float& v : masks.cells) v = v > 0.0f ? v / 100.0f : 0.0f;
    const HostGrid erosion0 = resampling_test::random_grid(rows, cols, 33u);
    const shaping_constants k{20.0f, 0.6f, 0.7f, 2.5f};
    for (const bool with_mask : {false, true}) {
      SCOPED_TRACE(with_mask);
      sycl::buffer<float, 2> h = resampling_test::make_buffer(heights);
      sycl::buffer<float, 2> flow = resampling_test::make_buffer(HostGrid(rows, cols));
      sycl::buffer<float, 2> delta = resampling_test::make_buffer(HostGrid(rows, cols));
      sycl::buffer<float, 2> mask = resampling_test::make_buffer(masks);
      sycl::buffer<float, 2> mask_next = resampling_test::make_buffer(HostGrid(rows, cols));
      sycl::buffer<float, 2> erosion = resampling_test::make_buffer(erosion0);
      if (with_mask)
        submit_shaping<true>(q, h, flow, delta, mask, mask_next, erosion, k);
      else
        submit_shaping<false>(q, h, flow, delta, mask, mask_next, erosion, k);
      // Every expected value is computed from the unchanged input heights. The kernel must
      // therefore read only the heights from before the pass, never those it has already updated.
      HostGrid expected_heights = heights;
      HostGrid expected_erosion = erosion0;
      HostGrid expected_mask(rows, cols);
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
          const neighbourhood3 n = clamped(heights, i, j);
          const float c = shaping_rate(n, k);
          float change = c * k.shaping_factor;
          if (with_mask) {
            expected_mask.at(i, j) = dilated_mask(n, clamped(masks, i, j), k.cell_to_height);
            // The mask is multiplied by the factor first and the rate last. This grouping must
            // match the kernel, because float products regrouped can differ in the last bit.
            change = (expected_mask.at(i, j) * k.shaping_factor) * c;
          }
          expected_erosion.at(i, j) = change + erosion0.at(i, j);
          expected_heights.at(i, j) = heights.at(i, j) + change;
        }
      resampling_test::expect_same_bits(expected_heights, resampling_test::read_buffer(h));
      resampling_test::expect_same_bits(expected_erosion, resampling_test::read_buffer(erosion));
      // The dilated mask lands in mask_next, and only the masked variant writes it.
      if (with_mask) resampling_test::expect_same_bits(expected_mask, resampling_test::read_buffer(mask_next));
    }
  }
}

}  // namespace
