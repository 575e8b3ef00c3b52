// MeshRasterizer_RenderPointCloud: the border moves (non-finite coordinates
// included), one triangle, the attribute pick and its tie between candidates,
// and whole grids against the index-order reference over the
// same triangulation, on both devices and in every execution mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "delaunay/delaunay_triangulation.hpp"
#include "mesh_rasterizer/point_cloud.hpp"
#include "mesh_support.hpp"

using mesh_rasterizer::Parameters;

extern "C" std::int32_t MeshRasterizer_RenderPointCloud(sycl::queue*, const float*, float*, float*, float*, float*,
                                                        float*, Parameters*, const HostCallbacks*);

namespace {

using vorn_test::Device;

constexpr std::int32_t status_done = 0;

TEST(BorderMove, FirstAndLastPixelColumnsMoveOffTheGrid) {
  struct Case {
    float v;
    float moved;
  };
  const int w = 20;
  for (const Case c : {Case{0.5f, -10.0f}, Case{0.999f, -10.0f}, Case{1.0f, 1.0f}, Case{18.5f, 18.5f},
                       Case{19.0f, 29.0f}, Case{25.0f, 29.0f}, Case{-3.0f, -10.0f}})
    EXPECT_EQ(mesh_rasterizer::border_moved(c.v, w), c.moved) << c.v;
}

// The 13-candidate pick, written from the formula.
mesh_test::vec3 pick(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& c, int w,
                     int h, const mesh_reference::vertex& p0, const mesh_reference::vertex& p1,
                     const mesh_reference::vertex& p2) {
  const float weights[13][3] = {{0.333f, 0.333f, 0.333f}, {0.6f, 0.2f, 0.2f},  {0.2f, 0.6f, 0.2f},
                                {0.2f, 0.2f, 0.6f},       {0.4f, 0.4f, 0.2f},  {0.4f, 0.2f, 0.4f},
                                {0.2f, 0.4f, 0.4f},       {0.7f, 0.15f, 0.15f}, {0.15f, 0.7f, 0.15f},
                                {0.15f, 0.15f, 0.7f},     {0.5f, 0.25f, 0.25f}, {0.25f, 0.5f, 0.25f},
                                {0.25f, 0.25f, 0.5f}};
  float s[13][3];
  for (int k = 0; k < 13; ++k) {
    const float x = weights[k][0] * p0.x + weights[k][1] * p1.x + weights[k][2] * p2.x;
    const float y = weights[k][0] * p0.y + weights[k][1] * p1.y + weights[k][2] * p2.y;
    const int px = std::min(std::max(static_cast<int>(x), 0), w - 1);
    const int py = std::min(std::max(static_cast<int>(y), 0), h - 1);
    s[k][0] = a[py * w + px];
    s[k][1] = b[py * w + px];
    s[k][2] = c[py * w + px];
  }
  float best = 0;
  mesh_test::vec3 value(0, 0, 0);
  for (int k = 0; k < 13; ++k) {
    float score = 0;
    for (int j = 0; j < 13; ++j) {
      const float da = s[k][0] - s[j][0], db = s[k][1] - s[j][1], dc = s[k][2] - s[j][2];
      score += 1.0f / (da * da + db * db + dc * dc + 0.001f);
    }
    if (score > best) {
      best = score;
      value = mesh_test::vec3(s[k][0], s[k][1], s[k][2]);
    }
  }
  return value;
}

class PointCloudTest : public vorn_test::CpuAndGpuTest {};

TEST_F(PointCloudTest, WholeGridsEqualIndexOrderPlainStores) {
  const int w = 70, h = 50, n = 300;
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> x(0.0f, w), y(0.0f, h), z(0.0f, 1.0f);
  std::vector<float> points;
  for (int i = 0; i < n; ++i) points.insert(points.end(), {x(generator), y(generator), z(generator)});
  std::vector<float> map_a(w * h), map_b(w * h), map_c(w * h);
  for (int i = 0; i < w * h; ++i) {
    map_a[i] = float((i * 7) % 5);
    map_b[i] = float((i / w) % 3);
    map_c[i] = std::sin(0.01f * i);
  }
  // The expected result: the same preparation and triangulation, then index order.
  std::vector<double> coordinates;
  std::vector<mesh_reference::vertex> vertices;
  for (int i = 0; i < n; ++i) {
    const float px = mesh_rasterizer::border_moved(points[3 * i], w);
    const float py = mesh_rasterizer::border_moved(points[3 * i + 1], h);
    coordinates.insert(coordinates.end(), {px, py});
    vertices.push_back({px, py, points[3 * i + 2], 0});
  }
  const delaunay::DelaunayTriangulation triangulation(coordinates);
  std::vector<mesh_reference::triangle> triangles;
  for (std::size_t t = 0; t < triangulation.corner_vertices.size(); t += 3)
    triangles.push_back({std::uint32_t(triangulation.corner_vertices[t]),
                         std::uint32_t(triangulation.corner_vertices[t + 1]),
                         std::uint32_t(triangulation.corner_vertices[t + 2]), 0});
  mesh_reference::images expected{w, h, std::vector<float>(w * h, -1.0f), std::vector<float>(w * h, -2.0f)};
  mesh_reference::two_pass_reference(vertices, triangles, expected, false, std::numeric_limits<double>::infinity());
  // The maps: the pick of the triangle whose height remains (same claims).
  std::vector<float> expected_a = map_a, expected_b = map_b, expected_c = map_c;
  for (int m = 0; m < w * h; ++m) {
    for (std::uint32_t t = std::uint32_t(triangles.size()); t-- > 0;) {
      const auto& tri = triangles[t];
      const float zz = mesh_reference::interpolate(vertices[tri.a], vertices[tri.b], vertices[tri.c],
                                                   float(m % w) + 0.5f, float(m / w) + 0.5f);
      if (!(zz > -std::numeric_limits<float>::max())) continue;
      const mesh_test::vec3 v = pick(map_a, map_b, map_c, w, h, vertices[tri.a], vertices[tri.b], vertices[tri.c]);
      expected_a[m] = v.x();
      expected_b[m] = v.y();
      expected_c[m] = v.z();
      break;
    }
  }
  for (const Device device : {Device::cpu, Device::gpu})
    for (const hostsycl::exec_mode mode : mesh_test::all_modes) {
      const hostsycl::scoped_exec_mode scope(mode);
      sycl::queue queue = make_queue(device);
      const HostCallbacks callbacks = recorder.callbacks();
      Parameters record{};
      record.width = w;
      record.height = h;
      record.point_count = n;
      std::vector<float> heights(w * h, -1.0f), randoms(w * h, -2.0f);
      std::vector<float> a = map_a, b = map_b, c = map_c;
      ASSERT_EQ(MeshRasterizer_RenderPointCloud(&queue, points.data(), heights.data(), randoms.data(), a.data(),
                                                b.data(), c.data(), &record, &callbacks),
                status_done);
      EXPECT_TRUE(mesh_test::same_bits(heights, expected.heights)) << int(mode);
      EXPECT_TRUE(mesh_test::same_bits(randoms, expected.randoms)) << int(mode);
      EXPECT_TRUE(mesh_test::same_bits(a, expected_a) && mesh_test::same_bits(b, expected_b) &&
                  mesh_test::same_bits(c, expected_c))
          << int(mode);
      // Without all three maps: the same heights, the maps untouched.
      std::vector<float> plain(w * h, -1.0f), plain_random(w * h, -2.0f), untouched = map_a;
      ASSERT_EQ(MeshRasterizer_RenderPointCloud(&queue, points.data(), plain.data(), plain_random.data(),
                                                untouched.data(), b.data(), nullptr, &record, &callbacks),
                status_done);
      EXPECT_TRUE(mesh_test::same_bits(plain, expected.heights));
      EXPECT_TRUE(mesh_test::same_bits(untouched, map_a));
    }
}

// Three points (and one with a NaN height, left out): one triangle with the
// random value of triangle 0; constant maps give their constant; every other
// pixel keeps its value.
TEST_F(PointCloudTest, OneTriangleOverConstantMaps) {
  const int w = 12, h = 10;
  const std::vector<float> points = {2.2f, 1.5f, 0.5f, 9.7f, 3.1f, 0.8f, 4.4f, 8.2f, 0.2f,
                                     5.0f, 4.0f, std::nanf("")};  // left out: its height is NaN
  std::vector<float> heights(w * h, -1.0f), randoms(w * h, -2.0f), a(w * h, 3.0f), b(w * h, -4.0f), c(w * h, 0.25f);
  Parameters record{};
  record.width = w;
  record.height = h;
  record.point_count = 4;
  sycl::queue queue = make_queue(Device::gpu);
  const HostCallbacks callbacks = recorder.callbacks();
  ASSERT_EQ(MeshRasterizer_RenderPointCloud(&queue, points.data(), heights.data(), randoms.data(), a.data(), b.data(),
                                            c.data(), &record, &callbacks),
            status_done);
  int drawn = 0;
  for (int m = 0; m < w * h; ++m) {
    if (heights[m] == -1.0f) {
      EXPECT_EQ(randoms[m], -2.0f);
      continue;
    }
    ++drawn;
    EXPECT_GE(heights[m], 0.2f);
    EXPECT_LE(heights[m], 0.8f);
    EXPECT_EQ(randoms[m], mesh_reference::random_of(0));
    EXPECT_EQ(a[m], 3.0f);
    EXPECT_EQ(b[m], -4.0f);
    EXPECT_EQ(c[m], 0.25f);
  }
  EXPECT_GT(drawn, 15);
}

// A point with a non-finite x or y takes part, moved like any other: NaN and
// +∞ to extent + 9, −∞ to −10. A point with a non-finite height is left out.
// The points (2, 2), (6, 2), (2, 6) at height 0 plus a fourth at height 1;
// the heights below are those of the plane through the triangle that the
// fourth point forms with two of the others, worked by hand, as the
// rasterizer draws it: enlarged by 1.005 about its centroid, where the height
// is 1/3, so a plane height z is drawn as 1/3 + (z − 1/3) / 1.005.
TEST_F(PointCloudTest, NonFiniteCoordinatesAreMovedNonFiniteHeightsLeftOut) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float untouched = -1.0f;
  const auto drawn = [](double z) { return static_cast<float>(1.0 / 3 + (z - 1.0 / 3) / 1.005); };
  const int w = 8, h = 8;
  struct Probe {
    int column, row;
    float height;
  };
  struct Case {
    const char* name;
    float x, y, z;
    std::vector<Probe> probes;
  };
  // (3, 3) lies in the triangle of the first three points (height 0) in every case.
  const Case cases[] = {
      // (17, 2): triangle (6, 2), (17, 2), (2, 6), z = (x + y − 8) / 11.
      {"NaN x", nan, 2.0f, 1.0f, {{3, 3, 0.0f}, {5, 3, drawn(1.0 / 11)}, {7, 2, drawn(2.0 / 11)}, {7, 5, untouched}}},
      {"+inf x", inf, 2.0f, 1.0f, {{3, 3, 0.0f}, {5, 3, drawn(1.0 / 11)}, {7, 2, drawn(2.0 / 11)}, {7, 5, untouched}}},
      // (−10, 4): triangle (2, 2), (2, 6), (−10, 4), z = (2 − x) / 12.
      {"-inf x", -inf, 4.0f, 1.0f, {{3, 3, 0.0f}, {1, 4, drawn(1.0 / 24)}, {0, 4, drawn(0.125)}, {5, 5, untouched}}},
      // (4, 17): triangle (6, 2), (4, 17), (2, 6), z = (x + y − 8) / 13.
      {"NaN y", 4.0f, nan, 1.0f, {{3, 3, 0.0f}, {5, 3, drawn(1.0 / 13)}, {0, 0, untouched}}},
      // (4, −10): triangle (2, 2), (4, −10), (6, 2), z = (2 − y) / 12.
      {"-inf y", 4.0f, -inf, 1.0f, {{3, 3, 0.0f}, {4, 1, drawn(1.0 / 24)}, {4, 0, drawn(0.125)}, {5, 3, untouched}}},
      // Left out: (4, 4) would lie in the triangle (6, 2), (5, 5), (2, 6).
      {"NaN z", 5.0f, 5.0f, nan, {{3, 3, 0.0f}, {4, 4, untouched}}},
      {"+inf z", 5.0f, 5.0f, inf, {{3, 3, 0.0f}, {4, 4, untouched}}},
      {"-inf z", 5.0f, 5.0f, -inf, {{3, 3, 0.0f}, {4, 4, untouched}}},
  };
  sycl::queue queue = make_queue(Device::cpu);
  const HostCallbacks callbacks = recorder.callbacks();
  for (const Case& c : cases) {
    const std::vector<float> points = {2.0f, 2.0f, 0.0f, 6.0f, 2.0f, 0.0f, 2.0f, 6.0f, 0.0f, c.x, c.y, c.z};
    Parameters record{};
    record.width = w;
    record.height = h;
    record.point_count = 4;
    std::vector<float> heights(w * h, untouched), randoms(w * h, -2.0f);
    ASSERT_EQ(MeshRasterizer_RenderPointCloud(&queue, points.data(), heights.data(), randoms.data(), nullptr,
                                              nullptr, nullptr, &record, &callbacks),
              status_done)
        << c.name;
    for (const Probe& p : c.probes) {
      const float got = heights[p.row * w + p.column];
      if (p.height == untouched)
        EXPECT_EQ(got, untouched) << c.name << " at (" << p.column << ", " << p.row << ")";
      else
        EXPECT_NEAR(got, p.height, 1e-6f) << c.name << " at (" << p.column << ", " << p.row << ")";
    }
  }
}


// Two groups of candidates that score exactly the same: the first candidate
// in table order wins. Six candidates (0 to 5) sample 2048, six (6 to 11)
// sample 0 and candidate 12 samples −2048. Between the groups a term is
// 1 / (2048² + 0.001) = 2^-22 (the 0.001 is lost in float), too small to
// change a sum of the 1 / 0.001 terms, so both groups score exactly six of
// those, added in the same order, and candidate 12 one. Candidate 0 wins:
// 2048; "greater or equal" would take candidate 11's 0.
TEST_F(PointCloudTest, TiedScoresKeepTheFirstCandidateInTableOrder) {
  const int w = 48, h = 48;
  const std::vector<float> points = {2.0f, 2.0f, 0.5f, 42.0f, 2.0f, 0.5f, 2.0f, 42.0f, 0.5f};
  const std::vector<double> coordinates = {2.0, 2.0, 42.0, 2.0, 2.0, 42.0};
  const delaunay::DelaunayTriangulation triangulation(coordinates);
  ASSERT_EQ(triangulation.corner_vertices.size(), 3u);
  mesh_reference::vertex corner[3];
  for (int k = 0; k < 3; ++k) {
    const std::size_t v = triangulation.corner_vertices[k];
    corner[k] = {points[3 * v], points[3 * v + 1], points[3 * v + 2], 0};
  }
  const float weights[13][3] = {{0.333f, 0.333f, 0.333f}, {0.6f, 0.2f, 0.2f},  {0.2f, 0.6f, 0.2f},
                                {0.2f, 0.2f, 0.6f},       {0.4f, 0.4f, 0.2f},  {0.4f, 0.2f, 0.4f},
                                {0.2f, 0.4f, 0.4f},       {0.7f, 0.15f, 0.15f}, {0.15f, 0.7f, 0.15f},
                                {0.15f, 0.15f, 0.7f},     {0.5f, 0.25f, 0.25f}, {0.25f, 0.5f, 0.25f},
                                {0.25f, 0.25f, 0.5f}};
  std::vector<float> a(w * h, 0.0f), b(w * h, 0.0f), c(w * h, 0.0f);
  std::vector<int> sampled_by(w * h, -1);
  for (int k = 0; k < 13; ++k) {
    const float x = weights[k][0] * corner[0].x + weights[k][1] * corner[1].x + weights[k][2] * corner[2].x;
    const float y = weights[k][0] * corner[0].y + weights[k][1] * corner[1].y + weights[k][2] * corner[2].y;
    const int m = static_cast<int>(y) * w + static_cast<int>(x);
    ASSERT_EQ(sampled_by[m], -1) << "candidates " << sampled_by[m] << " and " << k << " share a pixel";
    sampled_by[m] = k;
    a[m] = k < 6 ? 2048.0f : (k < 12 ? 0.0f : -2048.0f);
  }
  Parameters record{};
  record.width = w;
  record.height = h;
  record.point_count = 3;
  sycl::queue queue = make_queue(Device::cpu);
  const HostCallbacks callbacks = recorder.callbacks();
  std::vector<float> heights(w * h, -1.0f), randoms(w * h, -2.0f);
  ASSERT_EQ(MeshRasterizer_RenderPointCloud(&queue, points.data(), heights.data(), randoms.data(), a.data(), b.data(),
                                            c.data(), &record, &callbacks),
            status_done);
  const int inside = 12 * w + 12;
  ASSERT_EQ(heights[inside], 0.5f);
  EXPECT_EQ(a[inside], 2048.0f);
  EXPECT_EQ(b[inside], 0.0f);
  EXPECT_EQ(c[inside], 0.0f);
}

}  // namespace
