// The rasterizers against the index-order references: whole grids, bit for
// bit, on the processor (one work-item per triangle) and on a simulated GPU
// (one work-item per candidate pixel; work groups), in every execution mode.
// Also the candidate numbering, the coverage of a right triangle, the size
// limit, and the agreement of the two rasterizers.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "mesh_rasterizer/raster_math.hpp"
#include "mesh_support.hpp"

namespace {

using mesh_test::HostMesh;
using mesh_test::Raster;
using mesh_test::same_bits;
using vorn_test::Device;

// Fixture for tests that run on both devices; each test builds its queue with make_queue inside
// its own loop or case.
class RasterizerTest : public vorn_test::CpuAndGpuTest {};

// ---- Candidate numbering ------------------------------------------------------------

// The in-grid pixels of the span are exactly the in-grid candidates of the
// numbering (ox + g mod w', oy + g div w'), g < count, each once.
TEST(CandidateSpan, HoldsExactlyTheInGridCandidates) {
  using mesh_rasterizer::triangle_corners;
  // The coordinate range [−6, 14) exceeds the 9 × 7 grid on every side, so the triangles straddle
  // each border and the in-grid filter is tested in both directions.
  const int width = 9, height = 7;
  std::mt19937 generator(5);
  std::uniform_real_distribution<float> coordinate(-6.0f, 14.0f);
  for (int trial = 0; trial < 400; ++trial) {
    triangle_corners t{};
    t.a = mesh_test::vec3(coordinate(generator), coordinate(generator), 0.0f);
    t.b = mesh_test::vec3(coordinate(generator), coordinate(generator), 0.0f);
    t.c = mesh_test::vec3(coordinate(generator), coordinate(generator), 0.0f);
    // With no_candidate_limit no triangle is dropped for its size, so each span can be compared
    // whole.
    const mesh_rasterizer::candidate_span span =
        mesh_rasterizer::candidates_of(t, mesh_rasterizer::no_candidate_limit, width, height);
    // A multiset keeps duplicates, so a pixel that the span lists twice makes got differ from
    // expected, where each pixel appears once because g maps to (g mod row, g div row) one to one.
    std::multiset<std::pair<int, int>> got, expected;
    // Every index below span.count() is turned into a pixel by span.pixel; the assertion below
    // requires these to be exactly the in-grid candidates.
    for (std::uint64_t g = 0; g < span.count(); ++g) {
      int px = 0, py = 0;
      span.pixel(g, px, py);
      got.insert({px, py});
    }
    const float min_x = std::fmin(std::fmin(t.a.x(), t.b.x()), t.c.x());
    const float max_x = std::fmax(std::fmax(t.a.x(), t.b.x()), t.c.x());
    const float min_y = std::fmin(std::fmin(t.a.y(), t.b.y()), t.c.y());
    const float max_y = std::fmax(std::fmax(t.a.y(), t.b.y()), t.c.y());
    // The count uses floor and ceil, so for min_x = −1.5 and max_x = 2.3 it allows 3 − (−2) + 1 =
    // 6 columns, while the row length below is 2 − (−1) + 1 = 4.
    const std::int64_t count = (std::int64_t(std::ceil(max_x)) - std::int64_t(std::floor(min_x)) + 1) *
                               (std::int64_t(std::ceil(max_y)) - std::int64_t(std::floor(min_y)) + 1);
    // trunc rounds toward zero, so a negative minimum such as −1.5 gives an origin of −1 rather
    // than −2.
    const std::int64_t ox = std::int64_t(std::trunc(min_x)), oy = std::int64_t(std::trunc(min_y));
    const std::int64_t row = std::int64_t(std::trunc(max_x)) - ox + 1;
    // Because the count is at least row times the rows, g div row can run past the box's last row;
    // the grid test below drops whatever falls outside.
    for (std::int64_t g = 0; g < count; ++g) {
      const std::int64_t px = ox + g % row, py = oy + g / row;
      if (px >= 0 && py >= 0 && px < width && py < height) expected.insert({int(px), int(py)});
    }
    ASSERT_EQ(got, expected) << "trial " << trial;
  }
}

// ---- Coverage -------------------------------------------------------------------------

TEST_F(RasterizerTest, RightTriangleCoversTheCellsBelowItsHypotenuse) {
  for (const Device device : {Device::cpu, Device::gpu}) {
    sycl::queue queue = make_queue(device);
    HostMesh mesh;
    // Legs of 4 along both axes at height 1, drawn with render_max onto zeros, so every covered
    // cell becomes 1.
    mesh.vertices = {mesh_test::vec3(0, 0, 1), mesh_test::vec3(4, 0, 1), mesh_test::vec3(0, 4, 1)};
    mesh.triangles = {mesh_test::uvec3(0, 1, 2)};
    std::vector<float> heights(64, 0.0f);
    mesh_test::run_raster(queue, mesh, 8, 8, heights, nullptr, Raster::render_max);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) EXPECT_EQ(heights[y * 8 + x], x + y <= 3 ? 1.0f : 0.0f) << x << "," << y;
  }
}

// Boxes of 16384 × 16384 pixels are dropped; 16383 × 16384 are drawn.
TEST_F(RasterizerTest, TrianglesOfTheLimitSizeAreDropped) {
  struct Case {
    float extent_x;
    bool drawn;
  };
  // By the candidate count above, extent 16383 gives a box of (16383 − 0 + 1) × (16383 − 0 + 1) =
  // 16384 × 16384 cells, which is dropped, while 16382 gives 16383 × 16384, which is drawn.
  for (const Case c : {Case{16383.0f, false}, Case{16382.0f, true}}) {
    for (const Device device : {Device::cpu, Device::gpu}) {
      sycl::queue queue = make_queue(device);
      HostMesh mesh;
      mesh.vertices = {mesh_test::vec3(0, 0, 1), mesh_test::vec3(c.extent_x, 0, 1), mesh_test::vec3(0, 16383, 1)};
      mesh.triangles = {mesh_test::uvec3(0, 1, 2)};
      std::vector<float> heights(16, 0.0f);
      mesh_test::run_raster(queue, mesh, 4, 4, heights, nullptr, Raster::render_max);
      // Pixel 0 lies inside the triangle in both cases, so it reads 1 exactly when the triangle is
      // drawn.
      EXPECT_EQ(heights[0], c.drawn ? 1.0f : 0.0f) << c.extent_x;
    }
  }
}

// ---- Whole grids against the references ---------------------------------------------

struct GridCase {
  // Seed shared by random_mesh and starting_heights, so each case is reproducible.
  std::uint32_t seed;
  int triangles;
  int width;
  int height;
};

// From 12 triangles on a 10 × 12 grid up to 260 triangles on 300 × 210.
const GridCase grid_cases[] = {{1, 12, 10, 12}, {2, 30, 23, 17}, {3, 150, 130, 110}, {4, 260, 300, 210}};

TEST_F(RasterizerTest, MaximumMergeWithRandomValuesEqualsIndexOrder) {
  for (const GridCase& c : grid_cases) {
    const HostMesh mesh = mesh_test::random_mesh(c.seed, c.triangles, c.width, c.height);
    mesh_reference::images expected{c.width, c.height, mesh_test::starting_heights(c.seed, c.width, c.height),
                                    std::vector<float>(std::size_t(c.width) * c.height, -1.0f)};
    // The reference writes its result into expected, so the starting heights are copied before it
    // runs.
    const std::vector<float> start = expected.heights;
    mesh_reference::two_pass_reference(mesh.reference_vertices(), mesh.reference_triangles(), expected, true,
                                       16384.0 * 16384.0);
    for (const Device device : {Device::cpu, Device::gpu})
      for (const hostsycl::exec_mode mode : mesh_test::all_modes) {
        const hostsycl::scoped_exec_mode scope(mode);
        sycl::queue queue = make_queue(device);
        // Each device and mode starts from a fresh copy, so no run sees another run's output.
        std::vector<float> heights = start;
        std::vector<float> randoms(heights.size(), -1.0f);
        mesh_test::run_raster(queue, mesh, c.width, c.height, heights, &randoms, Raster::render_max_random);
        EXPECT_TRUE(same_bits(heights, expected.heights)) << "seed " << c.seed << " mode " << int(mode);
        EXPECT_TRUE(same_bits(randoms, expected.randoms)) << "seed " << c.seed << " mode " << int(mode);
      }
  }
}

// The merged heights are the cell-wise maximum of the start and of every
// triangle rendered alone.
TEST_F(RasterizerTest, MergeIsTheMaximumOfSingleTriangleRenders) {
  // The third case: 150 triangles on 130 × 110.
  const GridCase c = grid_cases[2];
  const HostMesh mesh = mesh_test::random_mesh(c.seed, c.triangles, c.width, c.height);
  sycl::queue queue = make_queue(Device::cpu);
  std::vector<float> start(std::size_t(c.width) * c.height, 0.0f);
  std::vector<float> expected = start;
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    // The single-triangle mesh keeps every vertex, so the original triangle indices stay valid.
    HostMesh single{mesh.vertices, {mesh.triangles[t]}};
    std::vector<float> alone = start;
    mesh_test::run_raster(queue, single, c.width, c.height, alone, nullptr, Raster::render_max);
    for (std::size_t m = 0; m < alone.size(); ++m) expected[m] = std::max(expected[m], alone[m]);
  }
  std::vector<float> merged = start;
  mesh_test::run_raster(queue, mesh, c.width, c.height, merged, nullptr, Raster::render_max);
  // A bit-for-bit match requires the merge to give the same result whatever order the triangles
  // are applied in.
  EXPECT_TRUE(same_bits(merged, expected));
}

TEST_F(RasterizerTest, PlainStoresEqualIndexOrder) {
  for (const GridCase& c : grid_cases) {
    const HostMesh mesh = mesh_test::random_mesh(c.seed, c.triangles, c.width, c.height);
    mesh_reference::images expected{c.width, c.height, mesh_test::starting_heights(c.seed, c.width, c.height),
                                    std::vector<float>(std::size_t(c.width) * c.height, -1.0f)};
    const std::vector<float> start = expected.heights;
    // false selects plain stores; in the point-cloud test the walk from the last triangle
    // backwards shows that the highest-index triangle covering a pixel is the one whose values
    // remain.
    mesh_reference::two_pass_reference(mesh.reference_vertices(), mesh.reference_triangles(), expected, false,
                                       16384.0 * 16384.0);
    for (const Device device : {Device::cpu, Device::gpu})
      for (const hostsycl::exec_mode mode : mesh_test::all_modes) {
        const hostsycl::scoped_exec_mode scope(mode);
        sycl::queue queue = make_queue(device);
        std::vector<float> heights = start;
        std::vector<float> randoms(heights.size(), -1.0f);
        mesh_test::run_raster(queue, mesh, c.width, c.height, heights, &randoms, Raster::render_plain);
        EXPECT_TRUE(same_bits(heights, expected.heights)) << "seed " << c.seed << " mode " << int(mode);
        EXPECT_TRUE(same_bits(randoms, expected.randoms)) << "seed " << c.seed << " mode " << int(mode);
      }
  }
}

TEST_F(RasterizerTest, WorkGroupRasterizerEqualsIndexOrder) {
  for (const GridCase& c : grid_cases) {
    const HostMesh mesh = mesh_test::random_mesh(c.seed, c.triangles, c.width, c.height);
    // The work-group path takes no random image, so the random values are left empty and the
    // reference receives nullptr.
    mesh_reference::images expected{c.width, c.height, mesh_test::starting_heights(c.seed, c.width, c.height), {}};
    const std::vector<float> start = expected.heights;
    mesh_reference::render3_reference(mesh.reference_vertices(), mesh.reference_triangles(), expected, nullptr);
    // render3_max is run on the GPU queue and render3_cpu_max on the CPU queue, as chosen at the
    // queue line below.
    for (const Raster raster : {Raster::render3_max, Raster::render3_cpu_max})
      for (const hostsycl::exec_mode mode : mesh_test::all_modes) {
        const hostsycl::scoped_exec_mode scope(mode);
        sycl::queue queue = make_queue(raster == Raster::render3_max ? Device::gpu : Device::cpu);
        std::vector<float> heights = start;
        mesh_test::run_raster(queue, mesh, c.width, c.height, heights, nullptr, raster);
        EXPECT_TRUE(same_bits(heights, expected.heights)) << "seed " << c.seed << " mode " << int(mode);
      }
  }
}

// On an upward-facing mesh of small triangles both rasterizers draw the same
// pixels with the same heights.
TEST_F(RasterizerTest, TheTwoRasterizersAgreeOnUpwardFacingMeshes) {
  const HostMesh mesh = mesh_test::grid_mesh(61, 47, 12);
  const std::vector<float> start = mesh_test::starting_heights(9, 61, 47);
  sycl::queue queue = make_queue(Device::cpu);
  // Both copies start from the same heights and run on the same queue, so any difference comes
  // from the rasterizer alone.
  std::vector<float> two_pass = start, work_group = start;
  mesh_test::run_raster(queue, mesh, 61, 47, two_pass, nullptr, Raster::render_max);
  mesh_test::run_raster(queue, mesh, 61, 47, work_group, nullptr, Raster::render3_cpu_max);
  EXPECT_TRUE(same_bits(two_pass, work_group));
}

TEST_F(RasterizerTest, NonFiniteTrianglesAreDropped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const mesh_test::vec3 bad : {mesh_test::vec3(nan, 1, 1), mesh_test::vec3(1, inf, 1),
                                    mesh_test::vec3(1, 1, nan), mesh_test::vec3(-inf, 1, 1)}) {
    HostMesh mesh;
    // Vertex 1 is the bad one and belongs to both triangles, so both must be dropped and the grid
    // must stay zero.
    mesh.vertices = {mesh_test::vec3(0, 0, 1), bad, mesh_test::vec3(0, 4, 1), mesh_test::vec3(4, 4, 1)};
    mesh.triangles = {mesh_test::uvec3(0, 1, 2), mesh_test::uvec3(0, 3, 1)};
    // Each rasterizer gets its own fresh zero grid, and only the heights are checked.
    for (const Raster raster : {Raster::render_max, Raster::render_plain, Raster::render3_cpu_max}) {
      sycl::queue queue = make_queue(Device::cpu);
      std::vector<float> heights(64, 0.0f), randoms(64, 0.0f);
      mesh_test::run_raster(queue, mesh, 8, 8, heights, &randoms, raster);
      EXPECT_TRUE(same_bits(heights, std::vector<float>(64, 0.0f)));
    }
  }
}

TEST(TriangleRandomValue, TriangleZeroUsesTheZeroSeedState) {
  EXPECT_EQ(mesh_rasterizer::triangle_random_value(0), mesh_reference::random_of(0));
  // The test requires index 0xa2351342 to give the same value as index 0.
  EXPECT_EQ(mesh_rasterizer::triangle_random_value(0), mesh_rasterizer::triangle_random_value(0xa2351342u));
  // At least neighbouring indices 1 and 2 must give different values.
  EXPECT_NE(mesh_rasterizer::triangle_random_value(1), mesh_rasterizer::triangle_random_value(2));
}

}  // namespace
