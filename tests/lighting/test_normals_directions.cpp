// Normals and diffuse light against Horn's gradient on planes and quadratics
// (the slope of both stencils is exact there in the interior), with the
// border and degenerate cases; the shadow samples and the icosphere
// directions of the sweeps.
#include "lighting/normals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lighting/sample_directions.hpp"
#include "lighting_support.hpp"

namespace {

using namespace lighting;
using namespace lighting_test;

struct NormalsRun {
  std::vector<sycl::float3> normals;
  std::vector<float> diffuse;
  std::vector<Accumulator> photonmap;
};

NormalsRun run_normals(const Parameters& p, const std::vector<float>& heights) {
  sycl::queue q = host_queue();
  auto h = grid_buffer(heights, p.height, p.width);
  sycl::buffer<Accumulator, 2> photonmap = grid_buffer(std::vector<Accumulator>(heights.size(), 77), p.height, p.width);
  sycl::buffer<sycl::float3, 2> normals(h.get_range());
  sycl::buffer<float, 2> diffuse(h.get_range());
  compute_normals_and_init_photonmap(p, h, photonmap, normals, q);
  compute_diffuse(p, normals, diffuse, q);
  return {read_back(normals), read_back(diffuse), read_back(photonmap)};
}

// ---- Diffuse light against Horn's method ------------------------------------------------

struct SurfaceCase {
  const char* name;
  std::function<double(double row, double column)> height;
  float light[3];
};

// The hillshade of Horn's gradient (as gdaldem hillshade -alg Horn computes
// it before its byte scaling): slopes from the 1-2-1 weighted differences,
// n = (−∂z/∂x, −∂z/∂y, 1) / |…|, shade = max(0, n · L / |L|) × |L|.
double horn_diffuse(const SurfaceCase& s, const Parameters& p, int r, int c) {
  const auto z = [&](int dr, int dc) { return s.height(r + dr, c + dc) * p.height_scale; };
  const double cell = static_cast<double>(p.terrain_size) / p.width;
  const double zx = ((z(-1, 1) + 2 * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2 * z(0, -1) + z(1, -1))) / (8 * cell);
  const double zy = ((z(1, -1) + 2 * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1))) / (8 * cell);
  const double length = std::sqrt(zx * zx + zy * zy + 1.0);
  const double d = (-zx * s.light[0] - zy * s.light[1] + s.light[2]) / length;
  return d > 0 ? d : 0;
}

const SurfaceCase surfaces[] = {
    {"rising_columns", [](double, double c) { return 0.5 * c; }, {-0.6f, 0.0f, 0.8f}},
    {"rising_rows", [](double r, double) { return -0.25 * r + 3.0; }, {0.0f, 0.6f, 0.8f}},
    {"oblique_plane", [](double r, double c) { return 0.3 * c - 0.7 * r; }, {0.48f, -0.36f, 0.8f}},
    {"bowl", [](double r, double c) { return 0.01 * (c - 9) * (c - 9) + 0.02 * (r - 6) * (r - 6); }, {0.3f, 0.4f, 0.866f}},
    {"saddle", [](double r, double c) { return 0.02 * (c - 8) * (r - 7); }, {-0.5f, 0.1f, 0.86f}},
    {"light_below", [](double r, double c) { return 0.1 * c + 0.1 * r; }, {0.0f, 0.0f, -1.0f}},
};

class DiffuseLight : public testing::TestWithParam<SurfaceCase> {};

TEST_P(DiffuseLight, MatchesHornsHillshadeInTheInterior) {
  const SurfaceCase s = GetParam();
  Parameters p = record_for(14, 18);
  p.terrain_size = 36.0f;  // cells of 2 units
  p.height_scale = 1.5f;
  for (int k = 0; k < 3; ++k) p.light_direction[k] = s.light[k];
  std::vector<float> heights;
  for (int r = 0; r < p.height; ++r)
    for (int c = 0; c < p.width; ++c) heights.push_back(static_cast<float>(s.height(r, c)));
  const NormalsRun run = run_normals(p, heights);
  for (int r = 1; r + 1 < p.height; ++r)
    for (int c = 1; c + 1 < p.width; ++c) {
      const float got = run.diffuse[static_cast<std::size_t>(r) * p.width + c];
      ASSERT_NEAR(got, horn_diffuse(s, p, r, c), 2e-6) << "row " << r << ", column " << c;
      ASSERT_GE(got, 0.0f);
    }
  for (Accumulator v : run.photonmap) ASSERT_EQ(v, 0) << "the normals pass clears the photon map";
}

INSTANTIATE_TEST_SUITE_P(Surfaces, DiffuseLight, testing::ValuesIn(surfaces),
                         [](const testing::TestParamInfo<SurfaceCase>& info) { return std::string(info.param.name); });

// Heights rising by 1 per column with a cell of one height unit: 45° in the
// interior, and half the slope in the first and last column, whose missing
// neighbour repeats the cell.
TEST(Normals, UnitRampAndItsBorders) {
  Parameters p = record_for(3, 6);
  std::vector<float> heights;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 6; ++c) heights.push_back(static_cast<float>(c));
  const NormalsRun run = run_normals(p, heights);
  const float edge_length = std::sqrt(16.0f * 16.0f + 32.0f * 32.0f);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 6; ++c) {
      const sycl::float3 n = run.normals[static_cast<std::size_t>(r) * 6 + c];
      const bool border = c == 0 || c == 5;
      EXPECT_NEAR(n.x(), border ? -16.0f / edge_length : -0.7071068f, 1e-6f);
      EXPECT_EQ(n.y(), 0.0f);
      EXPECT_NEAR(n.z(), border ? 32.0f / edge_length : 0.7071068f, 1e-6f);
    }
}

// Degenerate grids and scales: a flat grid or height_scale 0 gives (0, 0, 1)
// and full light from above; terrain_size 0 on a flat grid gives the zero
// normal and no light; a single row has no slope across it.
TEST(Normals, DegenerateCases) {
  struct Case {
    const char* name;
    int rows, columns;
    float terrain_size, height_scale;
    bool flat;
    sycl::float3 normal;
    float diffuse;
  };
  const Case cases[] = {
      {"flat", 4, 5, 5.0f, 1.0f, true, {0, 0, 1}, 1.0f},
      {"no_height_scale", 4, 5, 5.0f, 0.0f, false, {0, 0, 1}, 1.0f},
      {"no_terrain_size", 4, 5, 0.0f, 1.0f, true, {0, 0, 0}, 0.0f},
      {"one_row_flat_across", 1, 5, 5.0f, 1.0f, true, {0, 0, 1}, 1.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Parameters p = record_for(k.rows, k.columns);
    p.terrain_size = k.terrain_size;
    p.height_scale = k.height_scale;
    p.light_direction[0] = p.light_direction[1] = 0.0f;
    p.light_direction[2] = 1.0f;
    std::vector<float> heights;
    for (int i = 0; i < k.rows * k.columns; ++i) heights.push_back(k.flat ? 2.0f : static_cast<float>(i * i % 7));
    const NormalsRun run = run_normals(p, heights);
    for (std::size_t i = 0; i < heights.size(); ++i) {
      EXPECT_EQ(run.normals[i].x(), k.normal.x());
      EXPECT_EQ(run.normals[i].y(), k.normal.y());
      EXPECT_EQ(run.normals[i].z(), k.normal.z());
      EXPECT_EQ(run.diffuse[i], k.diffuse);
    }
  }
}

// ---- Shadow samples ---------------------------------------------------------------------

struct Samples {
  std::vector<sycl::float3> directions = std::vector<sycl::float3>(shadow_slot_count);
  std::vector<sycl::float2> offsets = std::vector<sycl::float2>(shadow_slot_count);
  std::int32_t count = 0;
};

Samples samples_of(std::int32_t shadow_samples, float sun_size, sycl::float3 light) {
  Parameters p = record_for(4, 4);
  p.shadow_samples = shadow_samples;
  p.sun_size = sun_size;
  p.light_direction[0] = light.x();
  p.light_direction[1] = light.y();
  p.light_direction[2] = light.z();
  Samples s;
  s.count = make_shadow_samples(p, s.directions.data(), s.offsets.data());
  return s;
}

// The angle between two vectors, from the lengths of their cross and dot
// products (accurate for small angles).
double angle_degrees(sycl::float3 a, sycl::float3 b) {
  const double ax = a.x(), ay = a.y(), az = a.z(), bx = b.x(), by = b.y(), bz = b.z();
  const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), ax * bx + ay * by + az * bz) * 180.0 / M_PI;
}

TEST(ShadowSamples, CountsOfEveryKind) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{-8, 8}, {-4, 4}, {0, 1},   {1, 7},
                                                         {2, 19}, {3, 37}, {4, 61}, {17, 919}};
  for (const auto& [n, count] : cases) {
    EXPECT_EQ(samples_of(n, 3.0f, {0.3f, 0.4f, 0.8f}).count, count) << n;
    if (n >= 0) {
      EXPECT_EQ(ring_slot_count(n), count);
    }
  }
}

TEST(ShadowSamples, FixedPatternsKeepTheLightDirection) {
  const sycl::float3 light(0.3f, -0.4f, 0.6f);
  const Samples four = samples_of(-4, 10.0f, light);
  const float expected[4][2] = {{0.625f, 0.125f}, {0.125f, 0.375f}, {0.875f, 0.625f}, {0.375f, 0.875f}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(four.offsets[k].x(), expected[k][0]);
    EXPECT_EQ(four.offsets[k].y(), expected[k][1]);
    EXPECT_EQ(four.directions[k].x(), light.x());
    EXPECT_EQ(four.directions[k].z(), light.z());
  }
  const Samples eight = samples_of(-8, 10.0f, light);
  EXPECT_EQ(eight.offsets[3].x(), 0.4375f);
  EXPECT_EQ(eight.offsets[3].y(), 0.9375f);
  const Samples one = samples_of(0, 10.0f, light);
  EXPECT_EQ(one.offsets[0].x(), 0.5f);
  EXPECT_EQ(one.directions[0].y(), light.y());
}

// The outermost ring lies at half the sun's diameter from the light, inner
// rings closer; every offset lies on the turned square of half-size around
// the centre; a sun of no size puts every ring sample on the light; the same
// record gives the same slots; a sun at the zenith still gets a disc.
TEST(ShadowSamples, RingsSpanTheSunDisc) {
  for (const sycl::float3 light : {sycl::float3(0.36f, 0.48f, 0.8f), sycl::float3(-0.6f, 0.0f, 0.8f),
                                   sycl::float3(0.0f, 0.0f, 1.0f)}) {
    SCOPED_TRACE(testing::Message() << "light " << light.x() << " " << light.y() << " " << light.z());
    const Samples s = samples_of(3, 4.0f, light);
    int slot = 1;
    for (int ring = 1; ring <= 3; ++ring)
      for (int j = 0; j < 6 * ring; ++j, ++slot) {
        const double expected = std::atan(ring / 3.0 * std::tan(2.0 * M_PI / 180.0)) * 180.0 / M_PI;
        EXPECT_NEAR(angle_degrees(s.directions[slot], light), expected, 2e-3);
        const double dx = s.offsets[slot].x() - 0.5, dy = s.offsets[slot].y() - 0.5;
        EXPECT_NEAR(std::fmax(std::fabs(2 * dx + dy), std::fabs(2 * dy - dx)), 1.118034, 1e-5);
      }
    const Samples point_sun = samples_of(2, 0.0f, light);
    for (int k = 0; k < point_sun.count; ++k) EXPECT_LT(angle_degrees(point_sun.directions[k], light), 1e-4);
    const Samples again = samples_of(3, 4.0f, light);
    for (int k = 0; k < s.count; ++k) {
      EXPECT_EQ(bits(again.directions[k].x()), bits(s.directions[k].x()));
      EXPECT_EQ(bits(again.offsets[k].y()), bits(s.offsets[k].y()));
    }
  }
}

// ---- Occlusion directions ---------------------------------------------------------------

TEST(OcclusionDirections, SphereSizesAndKeptDirections) {
  const std::tuple<int, std::size_t, std::size_t> cases[] = {{0, 12, 7}, {1, 42, 23}, {2, 162, 94}, {-3, 12, 7}};
  for (const auto& [level, generated, kept] : cases) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    const std::vector<Direction> sphere = create_icosphere_directions(level);
    EXPECT_EQ(sphere.size(), generated);
    for (const Direction& d : sphere) EXPECT_NEAR(d.x * d.x + d.y * d.y + d.z * d.z, 1.0f, 1e-6f);
    const OcclusionDirections set = make_ao_directions(level);
    EXPECT_EQ(set.total, static_cast<std::int32_t>(generated));
    EXPECT_EQ(set.directions.size(), kept);
    for (const sycl::float3& d : set.directions) {
      EXPECT_GT(d.z(), -0.15f);
      EXPECT_FALSE(d.x() == 0.0f && d.y() == 0.0f);
    }
  }
  const std::vector<Direction> level1 = create_icosphere_directions(1);
  EXPECT_NEAR(level1[12].x, 0.8506508f, 1e-7f);
  EXPECT_EQ(level1[12].y, 0.0f);
  EXPECT_NEAR(level1[12].z, 0.5257311f, 1e-7f);
}

// Every direction is generated once: at level 3 no two of the 642 lie closer
// than half the smallest edge of the subdivided icosahedron.
TEST(OcclusionDirections, EveryDirectionOnce) {
  const std::vector<Direction> sphere = create_icosphere_directions(3);
  ASSERT_EQ(sphere.size(), 642u);
  double closest = 10.0;
  for (std::size_t i = 0; i < sphere.size(); ++i)
    for (std::size_t j = i + 1; j < sphere.size(); ++j) {
      const double dx = sphere[i].x - sphere[j].x, dy = sphere[i].y - sphere[j].y, dz = sphere[i].z - sphere[j].z;
      closest = std::fmin(closest, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  EXPECT_GT(closest, 0.07);
}

}  // namespace
