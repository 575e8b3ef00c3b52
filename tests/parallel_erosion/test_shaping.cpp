// The shaping pass's per-cell rules: the mean-drop limit, flat ground, the
// mask growth from the flow map and the mask's creep up steep banks, and the
// two variants on a level against the rules.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "parallel_erosion/shaping.hpp"
#include "resampling/resampling_support.hpp"

namespace {

using namespace parallel_erosion;
using resampling_test::HostGrid;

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

TEST(ErosionShaping, TheMaskGrowsFromTheFlowAndCreepsOnlyUpSteepBanks) {
  EXPECT_EQ(grown_mask(0.0f, 1.0f), 0.25f);
  EXPECT_EQ(grown_mask(0.0f, 4.0f), 1.0f);
  EXPECT_EQ(grown_mask(0.0f, 40.0f), 1.0f);
  EXPECT_EQ(grown_mask(0.6f, 1.0f), 0.6f);  // never lowered
  EXPECT_EQ(grown_mask(0.0f, std::numeric_limits<float>::quiet_NaN()), 1.0f);

  const float K = 1.0f;
  neighbourhood3 mask{};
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
  EXPECT_NE(after.cells, heights.cells);
  for (std::size_t k = 0; k < after.cells.size(); ++k)
    EXPECT_EQ(after.cells[k], heights.cells[k] + eroded.cells[k]) << k;
}

}  // namespace
