// MeshRasterizer_RenderPointCloud over regular lattices, whose squares (and
// the hexagonal lattice's rhombi) have four co-circular corners, so both
// diagonals are Delaunay: the heights and random values are those of the
// triangulation that plain double predicates give (the independent sweep of
// tests/reference/delaunay_reference), drawn by the index-order reference,
// bit for bit, on both devices and in every execution mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "mesh_support.hpp"
#include "reference/delaunay_reference.hpp"

using mesh_rasterizer::Parameters;

extern "C" std::int32_t MeshRasterizer_RenderPointCloud(sycl::queue*, const float*, float*, float*, float*, float*,
                                                        float*, Parameters*, const HostCallbacks*);

namespace {

using vorn_test::Device;

constexpr std::int32_t status_done = 0;
constexpr int side = 40;  // the grid is side × side

// Lattice points origin + i a + j b (float arithmetic), those with both
// coordinates in [1, side − 1), where the export leaves them where they are.
struct Lattice {
  const char* name;
  float origin_x, origin_y;
  float ax, ay;  // first step
  float bx, by;  // second step
};

void PrintTo(const Lattice& l, std::ostream* out) { *out << l.name; }

std::vector<float> lattice_points(const Lattice& l) {
  std::vector<float> points;
  for (int j = -2 * side; j < 2 * side; ++j)
    for (int i = -2 * side; i < 2 * side; ++i) {
      const float x = l.origin_x + static_cast<float>(i) * l.ax + static_cast<float>(j) * l.bx;
      const float y = l.origin_y + static_cast<float>(i) * l.ay + static_cast<float>(j) * l.by;
      if (!(x >= 1.0f && x < side - 1.0f && y >= 1.0f && y < side - 1.0f)) continue;
      // A smooth height with some relief, so that the two diagonals of a
      // square give different heights.
      const float z = 0.5f + 0.3f * std::sin(0.37f * x) * std::cos(0.23f * y) + 0.01f * x;
      points.insert(points.end(), {x, y, z});
    }
  return points;
}

class PointCloudLattice : public vorn_test::CpuAndGpuTest, public ::testing::WithParamInterface<Lattice> {};

TEST_P(PointCloudLattice, HeightsAreThoseOfThePlainDoubleTriangulation) {
  const Lattice& lattice = GetParam();
  const std::vector<float> points = lattice_points(lattice);
  const std::size_t n = points.size() / 3;
  ASSERT_GT(n, 100u);
  std::vector<double> xy;
  std::vector<mesh_reference::vertex> vertices;
  for (std::size_t k = 0; k < n; ++k) {
    xy.insert(xy.end(), {points[3 * k], points[3 * k + 1]});
    vertices.push_back({points[3 * k], points[3 * k + 1], points[3 * k + 2], 0.0f});
  }
  const std::vector<std::uint64_t> corners = delaunay_reference::sweep_hull_triangles(xy);
  std::vector<mesh_reference::triangle> triangles;
  for (std::size_t t = 0; t < corners.size(); t += 3)
    triangles.push_back({static_cast<std::uint32_t>(corners[t]), static_cast<std::uint32_t>(corners[t + 1]),
                         static_cast<std::uint32_t>(corners[t + 2]), 0});
  mesh_reference::images expected{side, side, std::vector<float>(side * side, -1.0f),
                                  std::vector<float>(side * side, -2.0f)};
  mesh_reference::two_pass_reference(vertices, triangles, expected, false, std::numeric_limits<double>::infinity());
  for (const Device device : {Device::cpu, Device::gpu})
    for (const hostsycl::exec_mode mode : mesh_test::all_modes) {
      const hostsycl::scoped_exec_mode scope(mode);
      sycl::queue queue = make_queue(device);
      const HostCallbacks callbacks = recorder.callbacks();
      Parameters record{};
      record.width = side;
      record.height = side;
      record.point_count = static_cast<std::int32_t>(n);
      std::vector<float> heights(side * side, -1.0f), randoms(side * side, -2.0f);
      ASSERT_EQ(MeshRasterizer_RenderPointCloud(&queue, points.data(), heights.data(), randoms.data(), nullptr,
                                                nullptr, nullptr, &record, &callbacks),
                status_done);
      int differing = 0;
      for (int m = 0; m < side * side; ++m) differing += heights[m] != expected.heights[m] ? 1 : 0;
      EXPECT_EQ(differing, 0) << "heights, device " << int(device) << " mode " << int(mode);
      EXPECT_TRUE(mesh_test::same_bits(heights, expected.heights));
      EXPECT_TRUE(mesh_test::same_bits(randoms, expected.randoms)) << "device " << int(device) << " mode " << int(mode);
    }
}

constexpr float root3_half = 0.8660254f;

INSTANTIATE_TEST_SUITE_P(
    Lattices, PointCloudLattice,
    ::testing::Values(Lattice{"square_1_7_from_2_3", 2.3f, 2.3f, 1.7f, 0.0f, 0.0f, 1.7f},
                      Lattice{"square_1_1_from_1_3", 1.3f, 1.3f, 1.1f, 0.0f, 0.0f, 1.1f},
                      Lattice{"square_0_9_from_1_0", 1.0f, 1.0f, 0.9f, 0.0f, 0.0f, 0.9f},
                      Lattice{"square_2_0_from_1_5", 1.5f, 1.5f, 2.0f, 0.0f, 0.0f, 2.0f},
                      Lattice{"square_1_3_from_1_7", 1.7f, 1.7f, 1.3f, 0.0f, 0.0f, 1.3f},
                      Lattice{"square_0_7_from_1_15", 1.15f, 1.05f, 0.7f, 0.0f, 0.0f, 0.7f},
                      Lattice{"square_2_6_from_3_1", 3.1f, 2.9f, 2.6f, 0.0f, 0.0f, 2.6f},
                      Lattice{"rectangle_1_3_by_0_7", 1.1f, 1.9f, 1.3f, 0.0f, 0.0f, 0.7f},
                      Lattice{"rectangle_0_45_by_1_6", 2.05f, 1.35f, 0.45f, 0.0f, 0.0f, 1.6f},
                      Lattice{"hexagonal_1_9", 1.2f, 1.2f, 1.9f, 0.0f, 0.95f, 1.9f * root3_half},
                      Lattice{"hexagonal_1_3", 1.45f, 1.1f, 1.3f, 0.0f, 0.65f, 1.3f * root3_half}),
    [](const ::testing::TestParamInfo<Lattice>& info) { return std::string(info.param.name); });

}  // namespace
