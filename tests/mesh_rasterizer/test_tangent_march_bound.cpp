// The early stop of the tangent-space march: the range of heights a walk can
// meet, as the bake computes it, includes the slope the sampling continues
// before column 0 in every row, on the side it continues to. A field that is
// 0 but for a steep first column in one middle row, h[r][0] = 1, rises along
// that row as 9 (1.5 − x) (s = 9), 9 at x = 0.5 and 13.5 at x = 0, where the
// sampling continues the slope of columns 1 and 0 (2 h[r][0] − h[r][1] = 2,
// 18 scaled, is its extreme). A walk along the row from (1.5, r + 0.5, −1),
// rising by 9.8 per pixel, meets it at x = 1.5 − 1 / 0.8 = 0.25, height 11.25:
// above every cell, so a range of the cells alone (or the slope continued on
// the wrong side, 2 h[r][1] − h[r][0] = −1) stops the walk at about 11 steps,
// before its crossing at about 12.3, and the walk ends at the grid's edge
// instead. The walk with the bake's range must end where the same walk
// without an early stop ends.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "mesh_rasterizer/tangent_normals.hpp"
#include "mesh_support.hpp"

namespace {

using mesh_rasterizer::vec3;
using vorn_test::Device;

class TangentMarchBound : public vorn_test::CpuAndGpuTest, public ::testing::WithParamInterface<int> {};

TEST_P(TangentMarchBound, SteepFirstColumnInAMiddleRowKeepsTheCrossing) {
  constexpr int w = 9, h = 7;
  constexpr float s = 9.0f;
  const int row = GetParam();
  std::vector<float> field(w * h, 0.0f);
  field[row * w] = 1.0f;
  const vec3 start(1.5f, static_cast<float>(row) + 0.5f, -1.0f);
  const vec3 d = sycl::normalize(vec3(-1.0f, 0.0f, 9.8f));
  constexpr float inf = std::numeric_limits<float>::infinity();
  vec3 direction = d;
  const vec3 unbounded =
      mesh_rasterizer::march_to_heightfield(field.data(), start, direction, sycl::int2(w, h), s, {-inf, inf});
  // The crossing lies where the slope is continued: x near 0.25.
  ASSERT_GT(unbounded.x(), 0.2f);
  ASSERT_LT(unbounded.x(), 0.3f);
  // A range of the cells alone loses it.
  direction = d;
  const vec3 cells_only =
      mesh_rasterizer::march_to_heightfield(field.data(), start, direction, sycl::int2(w, h), s, {0.0f, s});
  ASSERT_NE(std::memcmp(&cells_only, &unbounded, 3 * sizeof(float)), 0);
  for (const Device device : {Device::cpu, Device::gpu}) {
    sycl::queue queue = make_queue(device);
    usm_ptr<float, 2> heights(sycl::range<2>(h, w), queue, field.data(), false, true);
    const mesh_rasterizer::height_range range = mesh_rasterizer::reachable_range(heights, s);
    EXPECT_EQ(range.highest, 2.0f * s) << "row " << row;
    // Row 1 also lowers the corner term, 4 h00 − 2 h01 − 2 h10 + h11 = −2.
    EXPECT_EQ(range.lowest, row == 1 ? -2.0f * s : 0.0f) << "row " << row;
    direction = d;
    const vec3 got = mesh_rasterizer::march_to_heightfield(field.data(), start, direction, sycl::int2(w, h), s, range);
    EXPECT_EQ(std::memcmp(&got, &unbounded, 3 * sizeof(float)), 0)
        << "row " << row << ": (" << got.x() << ", " << got.y() << ", " << got.z() << ") vs (" << unbounded.x()
        << ", " << unbounded.y() << ", " << unbounded.z() << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(MiddleRows, TangentMarchBound, ::testing::Values(1, 3, 5));

}  // namespace
