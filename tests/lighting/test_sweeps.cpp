// The shadow and occlusion sweeps against an independent line-by-line
// oracle, bit for bit, on random terrains of square and rectangular grids;
// the same bits in serial, reverse and parallel runs; a wall's shadow; the
// occlusion of a flat field against its closed form.
#include "lighting/sweeps.hpp"

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lighting/normals.hpp"
#include "lighting/sample_directions.hpp"
#include "lighting_support.hpp"
#include "reference/line_oracle.hpp"

namespace {

using namespace lighting;
using namespace lighting_test;
using hostsycl::exec_mode;

struct Extent {
  const char* name;
  int rows;
  int columns;
};

// Grids with a side of 1040 have enough lines for the processor's launch per
// direction with plain additions; the others take the atomic form.
const Extent extents[] = {{"square", 64, 64},    {"wide", 40, 64},           {"tall", 64, 40},
                          {"one_row", 1, 37},    {"one_column", 37, 1},      {"many_rows", 1040, 24},
                          {"many_columns", 24, 1040}};

// Shadow samples: two jittered rings around an oblique sun, then directions
// along the axes, an exact diagonal, straight up and down, below the horizon,
// and start offsets outside the cell.
std::vector<oracle::Direction> shadow_directions() {
  Parameters p = record_for(8, 8);
  p.shadow_samples = 2;
  p.sun_size = 5.0f;
  std::vector<sycl::float3> d(shadow_slot_count);
  std::vector<sycl::float2> o(shadow_slot_count);
  const std::int32_t count = make_shadow_samples(p, d.data(), o.data());
  std::vector<oracle::Direction> out;
  for (std::int32_t k = 0; k < count; ++k) out.push_back({{d[k].x(), d[k].y(), d[k].z()}, o[k].x(), o[k].y()});
  out.push_back({{1.0f, 0.0f, 0.3f}, 0.5f, 0.5f});
  out.push_back({{0.0f, -1.0f, 0.2f}, 0.5f, 0.5f});
  out.push_back({{-1.0f, -1.0f, 0.4f}, 0.3f, 0.7f});
  out.push_back({{0.2f, 0.9f, 0.1f}, 1.1708204f, -0.1708204f});
  out.push_back({{0.0f, 0.0f, 1.0f}, 0.5f, 0.5f});
  out.push_back({{0.0f, 0.0f, -1.0f}, 0.5f, 0.5f});
  out.push_back({{-0.7f, 0.2f, -0.1f}, 0.5f, 0.5f});
  return out;
}

// Occlusion directions: the level-1 sphere plus straight up and an offset
// start.
std::vector<oracle::Direction> occlusion_directions() {
  std::vector<oracle::Direction> out;
  for (const sycl::float3& d : make_ao_directions(1).directions) out.push_back({{d.x(), d.y(), d.z()}, 0.5f, 0.5f});
  out.push_back({{0.0f, 0.0f, 1.0f}, 0.5f, 0.5f});
  out.push_back({{0.3f, -0.8f, 0.4f}, 0.25f, 0.75f});
  return out;
}

std::vector<sycl::float3> directions_of(const std::vector<oracle::Direction>& set) {
  std::vector<sycl::float3> out;
  for (const auto& d : set) out.emplace_back(d.d.x, d.d.y, d.d.z);
  return out;
}

std::vector<sycl::float2> offsets_of(const std::vector<oracle::Direction>& set) {
  std::vector<sycl::float2> out;
  for (const auto& d : set) out.emplace_back(d.ox, d.oy);
  return out;
}

std::vector<float> run_shadows(const Extent& e, const std::vector<float>& terrain,
                               const std::vector<oracle::Direction>& set) {
  sycl::queue q = host_queue();
  const Parameters p = record_for(e.rows, e.columns);
  auto heights = grid_buffer(terrain, e.rows, e.columns);
  auto directions = buffer_from(directions_of(set));
  auto offsets = buffer_from(offsets_of(set));
  sycl::buffer<Accumulator, 2> photonmap = grid_buffer(std::vector<Accumulator>(terrain.size(), 0), e.rows, e.columns);
  sycl::buffer<float, 2> shadows(heights.get_range());
  raytrace_shadows(p, heights, directions, offsets, static_cast<std::int32_t>(set.size()), photonmap, shadows, q);
  const std::vector<Accumulator> left = read_back(photonmap);
  for (Accumulator v : left) EXPECT_EQ(v, 0) << "the photon map is cleared";
  return read_back(shadows);
}

// Occlusion outputs of raytrace_ao (weights empty) or raytrace_ao_sl, with the
// normals the library computes for the terrain; `normals_out` receives them.
std::vector<float> run_occlusion(const Extent& e, const std::vector<float>& terrain,
                                 const std::vector<oracle::Direction>& set, const std::vector<float>& weights,
                                 float scale, std::vector<sycl::float3>& normals_out) {
  sycl::queue q = host_queue();
  const Parameters p = record_for(e.rows, e.columns);
  auto heights = grid_buffer(terrain, e.rows, e.columns);
  auto directions = buffer_from(directions_of(set));
  auto offsets = buffer_from(offsets_of(set));
  sycl::buffer<Accumulator, 2> photonmap(heights.get_range());
  sycl::buffer<sycl::float3, 2> normals(heights.get_range());
  sycl::buffer<float, 2> output(heights.get_range());
  compute_normals_and_init_photonmap(p, heights, photonmap, normals, q);
  const auto n = static_cast<std::int32_t>(set.size());
  if (weights.empty()) {
    raytrace_ao(p, heights, normals, output, photonmap, directions, offsets, q, n, n + 5);
  } else {
    auto w = buffer_from(weights);
    raytrace_ao_sl(p, heights, normals, output, photonmap, directions, offsets, w, q, n, scale);
  }
  normals_out = read_back(normals);
  return read_back(output);
}

// ---- Against the oracle ---------------------------------------------------------------

class SweepOracle : public testing::TestWithParam<Extent> {};

TEST_P(SweepOracle, ShadowCountsMatchTheLineOracle) {
  const Extent e = GetParam();
  const auto set = shadow_directions();
  for (const std::uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::vector<float> terrain = random_terrain(e.rows, e.columns, seed);
    const oracle::Grid grid{e.rows, e.columns, terrain};
    const auto counts = oracle::sweep(grid, set, 1.0f, oracle::Sampling::bilinear,
                                      [](std::size_t, long long, long long) { return 1LL; });
    const float r = 1.0f / static_cast<float>(set.size());
    std::vector<float> expected;
    for (long long c : counts) {
      ASSERT_LE(c, static_cast<long long>(set.size())) << "a cell is visited once per sample";
      expected.push_back(static_cast<float>(c) * r);
    }
    hostsycl::scoped_exec_mode serial(exec_mode::serial);
    EXPECT_EQ(bits(run_shadows(e, terrain, set)), bits(expected));
  }
}

TEST_P(SweepOracle, OcclusionSumsMatchTheLineOracle) {
  const Extent e = GetParam();
  const auto set = occlusion_directions();
  const std::vector<float> terrain = random_terrain(e.rows, e.columns, 7);
  const oracle::Grid grid{e.rows, e.columns, terrain};
  std::vector<float> weights;
  for (std::size_t k = 0; k < set.size(); ++k) weights.push_back(0.2f + 0.05f * static_cast<float>(k));
  hostsycl::scoped_exec_mode serial(exec_mode::serial);
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "raytrace_ao_sl" : "raytrace_ao");
    std::vector<sycl::float3> normals;
    const float scale = 1e-6f;
    const std::vector<float> got = run_occlusion(e, terrain, set, weighted ? weights : std::vector<float>{}, scale, normals);
    const auto weight = [&](std::size_t k, long long row, long long column) -> long long {
      const sycl::float3 n = normals[static_cast<std::size_t>(row * e.columns + column)];
      const oracle::Vec3 d = set[k].d;
      float w;
      if (weighted) {
        w = std::fma(d.z, n.z(), std::fma(d.y, n.y(), d.x * n.x())) * (262144.0f * weights[k]);
      } else {
        w = std::fma(d.z * 262144.0f, n.z(), std::fma(d.y * 262144.0f, n.y(), d.x * 262144.0f * n.x()));
      }
      return static_cast<long long>(std::trunc(w));
    };
    const auto sums = oracle::sweep(grid, set, 1.0f, oracle::Sampling::point, weight);
    const float f = 0x1p-16f / static_cast<float>(set.size() + 5);
    std::vector<float> expected;
    for (long long s : sums) {
      const float v = weighted ? static_cast<float>(s) * scale : static_cast<float>(s) * f;
      expected.push_back(weighted || v > 0.0f ? v : 0.0f);
    }
    EXPECT_EQ(bits(got), bits(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Extents, SweepOracle, testing::ValuesIn(extents),
                         [](const testing::TestParamInfo<Extent>& info) { return std::string(info.param.name); });

// ---- Order of the work-items ------------------------------------------------------------

TEST(Sweeps, SameBitsInEveryOrderAndThreadCount) {
  const Extent e{"rectangular", 48, 80};
  const std::vector<float> terrain = random_terrain(e.rows, e.columns, 11);
  const auto shadows_set = shadow_directions();
  const auto occlusion_set = occlusion_directions();
  std::vector<sycl::float3> normals;
  std::vector<float> shadows_reference, occlusion_reference;
  {
    hostsycl::scoped_exec_mode serial(exec_mode::serial);
    shadows_reference = run_shadows(e, terrain, shadows_set);
    occlusion_reference = run_occlusion(e, terrain, occlusion_set, {}, 0.0f, normals);
  }
  const unsigned threads_before = hostsycl::get_thread_count();
  for (const exec_mode mode : {exec_mode::reverse, exec_mode::shuffled, exec_mode::parallel}) {
    for (const unsigned threads : {2u, 8u}) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << ", threads " << threads);
      hostsycl::set_thread_count(threads);
      hostsycl::scoped_exec_mode scoped(mode);
      EXPECT_EQ(bits(run_shadows(e, terrain, shadows_set)), bits(shadows_reference));
      EXPECT_EQ(bits(run_occlusion(e, terrain, occlusion_set, {}, 0.0f, normals)), bits(occlusion_reference));
    }
  }
  hostsycl::set_thread_count(threads_before);
}

// ---- Known answers -------------------------------------------------------------------------

// A wall of height 10 in column 20 under a sun from −x at a slope of 1/2
// (δ = 0.5 per cell): columns 21 to 40 lie in its shadow (the horizon meets
// the ground exactly at column 40, which counts as blocked), everything else
// is lit, on a square and on a wider-than-tall grid.
TEST(Sweeps, AWallCastsAShadowOfItsHeightOverTheSlope) {
  for (const Extent e : {Extent{"square", 64, 64}, Extent{"wide", 24, 64}, Extent{"tall", 80, 64}}) {
    SCOPED_TRACE(e.name);
    std::vector<float> terrain(static_cast<std::size_t>(e.rows) * e.columns, 0.0f);
    for (int r = 0; r < e.rows; ++r) terrain[static_cast<std::size_t>(r) * e.columns + 20] = 10.0f;
    const std::vector<float> got = run_shadows(e, terrain, {{{-1.0f, 0.0f, 0.5f}, 0.5f, 0.5f}});
    for (int r = 0; r < e.rows; ++r)
      for (int c = 0; c < e.columns; ++c)
        ASSERT_EQ(got[static_cast<std::size_t>(r) * e.columns + c], c >= 21 && c <= 40 ? 0.0f : 1.0f)
            << "row " << r << ", column " << c;
  }
}

// A flat field: every direction with d.z > 0 adds trunc(2^18 d.z) to every
// cell, the others nothing, so the occlusion is the sum of those over 2^16
// times the number of generated directions, at levels 0 to 4.
TEST(Sweeps, FlatFieldOcclusionIsTheClosedForm) {
  const Extent e{"flat", 24, 40};
  const std::vector<float> terrain(static_cast<std::size_t>(e.rows) * e.columns, 3.0f);
  for (std::int32_t level = 0; level <= 4; ++level) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    const OcclusionDirections set = make_ao_directions(level);
    std::int64_t sum = 0;
    std::vector<oracle::Direction> directions;
    for (const sycl::float3& d : set.directions) {
      if (d.z() > 0.0f) sum += static_cast<std::int64_t>(std::trunc(d.z() * 262144.0f));
      directions.push_back({{d.x(), d.y(), d.z()}, 0.5f, 0.5f});
    }
    sycl::queue q = host_queue();
    const Parameters p = record_for(e.rows, e.columns);
    auto heights = grid_buffer(terrain, e.rows, e.columns);
    auto dirs = buffer_from(set.directions);
    auto offs = buffer_from(offsets_of(directions));
    sycl::buffer<Accumulator, 2> photonmap(heights.get_range());
    sycl::buffer<sycl::float3, 2> normals(heights.get_range());
    sycl::buffer<float, 2> output(heights.get_range());
    compute_normals_and_init_photonmap(p, heights, photonmap, normals, q);
    raytrace_ao(p, heights, normals, output, photonmap, dirs, offs, q, static_cast<std::int32_t>(set.directions.size()),
                set.total);
    const float expected = static_cast<float>(sum) * (0x1p-16f / static_cast<float>(set.total));
    for (float v : read_back(output)) ASSERT_EQ(v, expected);
    EXPECT_NEAR(expected, 1.0f, 0.1f) << "an open flat cell sees about the whole sky";
  }
}

// A direction with no horizontal part is never blocked by a height field:
// straight up it reaches every cell, straight down none. Each is traced on
// its own (together, an inverted rule for one would hide behind the other),
// on a rough terrain whose slopes would block any low sun, in every sweep:
// shadows count 1 or 0; the occlusion sweeps add each cell's own weight
// trunc(d · N × 2^18 (× weight)) or nothing.
TEST(Sweeps, StraightUpLightsEveryCellAndStraightDownNone) {
  const Extent e{"rough", 24, 40};
  const std::vector<float> terrain = random_terrain(e.rows, e.columns, 23);
  hostsycl::scoped_exec_mode serial(exec_mode::serial);
  for (const float z : {1.0f, -1.0f}) {
    SCOPED_TRACE(testing::Message() << "direction (0, 0, " << z << ")");
    const std::vector<oracle::Direction> set = {{{0.0f, 0.0f, z}, 0.5f, 0.5f}};
    for (float v : run_shadows(e, terrain, set)) ASSERT_EQ(v, z > 0.0f ? 1.0f : 0.0f);

    std::vector<sycl::float3> normals;
    const std::vector<float> ao = run_occlusion(e, terrain, set, {}, 0.0f, normals);
    const float weight = 0.75f, scale = 0x1p-20f;
    const std::vector<float> sl = run_occlusion(e, terrain, set, {weight}, scale, normals);
    const float f = 0x1p-16f / 6.0f;  // total = n + 5
    bool some_tilted = false;
    for (std::size_t cell = 0; cell < terrain.size(); ++cell) {
      const float nz = normals[cell].z();
      some_tilted = some_tilted || nz < 0.9f;
      // d · N = z × N.z: the dot product of a vertical direction.
      const float plain = z > 0.0f ? std::trunc(nz * 262144.0f) : 0.0f;
      const float weighted = z > 0.0f ? std::trunc(nz * (262144.0f * weight)) : 0.0f;
      ASSERT_EQ(ao[cell], plain * f) << "raytrace_ao, cell " << cell;
      ASSERT_EQ(sl[cell], weighted * scale) << "raytrace_ao_sl, cell " << cell;
    }
    EXPECT_TRUE(some_tilted) << "the terrain has slopes";
  }
}

// No directions: the occlusion is 0 everywhere.
TEST(Sweeps, NoDirectionsGiveNoOcclusion) {
  const Extent e{"small", 5, 7};
  std::vector<sycl::float3> normals;
  const std::vector<float> got = run_occlusion(e, random_terrain(5, 7, 3), {}, {}, 0.0f, normals);
  for (float v : got) EXPECT_EQ(v, 0.0f);
}

}  // namespace
