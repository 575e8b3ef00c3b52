// Shade end to end through its entry point: the refusals before any
// callback, the frame's callbacks and statuses on the processor and on a
// simulated GPU, which arrays a call writes, the composition's flag table,
// the hybrid occlusion pyramid, and the same bits in every execution mode.
#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lighting/compose.hpp"
#include "lighting/hybrid_ao.hpp"
#include "lighting/parameters.hpp"
#include "lighting/sample_directions.hpp"
#include "lighting_support.hpp"
#include "resampling/resampling_support.hpp"
#include "support/runtime_fixture.hpp"

extern "C" std::int32_t Shade(sycl::queue* queue, float* heights, float* diffuse, float* shadows,
                              float* ambient_occlusion, float* light_r, float* light_g, float* light_b,
                              float* color_r, float* color_g, float* color_b, const lighting::Parameters* parameters,
                              const HostCallbacks* callbacks);

namespace {

using namespace lighting;
using namespace lighting_test;
using vorn_test::CallbackEvent;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The ten arrays of a call, each filled with its own marker value so that an
// untouched array is easy to recognise.
struct Arrays {
  std::vector<float> heights, diffuse, shadows, ao, light_r, light_g, light_b, color_r, color_g, color_b;

  Arrays(int rows, int columns, std::uint32_t seed) {
    const std::size_t n = static_cast<std::size_t>(rows) * columns;
    heights = random_terrain(rows, columns, seed);
    diffuse.assign(n, 0.5f);
    shadows.assign(n, 0.25f);
    ao.assign(n, 0.75f);
    light_r.assign(n, -1.0f);
    light_g.assign(n, -2.0f);
    light_b.assign(n, -3.0f);
    color_r.assign(n, 2.0f);
    color_g.assign(n, 3.0f);
    color_b.assign(n, 4.0f);
  }
};

// Which arrays a call passes: a cleared flag passes null.
struct Passed {
  bool heights = true, diffuse = true, shadows = true, ao = true, light = true, color = false;
};

float* maybe(std::vector<float>& v, bool passed) { return passed ? v.data() : nullptr; }

std::int32_t shade(sycl::queue* q, Arrays& a, const Parameters* p, const HostCallbacks* callbacks, Passed passed = {}) {
  return Shade(q, maybe(a.heights, passed.heights), maybe(a.diffuse, passed.diffuse),
               maybe(a.shadows, passed.shadows), maybe(a.ao, passed.ao), maybe(a.light_r, passed.light),
               maybe(a.light_g, passed.light), maybe(a.light_b, passed.light), maybe(a.color_r, passed.color),
               maybe(a.color_g, passed.color), maybe(a.color_b, passed.color), p, callbacks);
}

// Every term on: diffuse with 61 shadow samples, and occlusion at level 1.
Parameters full_record(int rows, int columns) {
  Parameters p = record_for(rows, columns);
  p.diffuse_enabled = p.ambient_enabled = p.shadows_enabled = p.ao_enabled = 1;
  p.shadow_samples = 4;
  p.sun_size = 3.0f;
  p.ao_subdivisions = 1;
  p.sky_color[2] = 1.5f;
  p.sun_intensity = 2.0f;
  return p;
}

class ShadeRun : public vorn_test::RuntimeStateTest {
 protected:
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
  HostCallbacks callbacks = recorder.callbacks();
};

// ---- Refusals ------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  void (*change)(Parameters&, Passed&, bool& null_queue, bool& null_record, bool& null_callbacks);
};

const RefusalCase refusals[] = {
    {"null_queue", [](Parameters&, Passed&, bool& q, bool&, bool&) { q = true; }},
    {"null_record", [](Parameters&, Passed&, bool&, bool& r, bool&) { r = true; }},
    {"null_callbacks", [](Parameters&, Passed&, bool&, bool&, bool& c) { c = true; }},
    {"null_heights", [](Parameters&, Passed& a, bool&, bool&, bool&) { a.heights = false; }},
    {"null_light", [](Parameters&, Passed& a, bool&, bool&, bool&) { a.light = false; }},
    {"null_diffuse_when_diffuse_on", [](Parameters&, Passed& a, bool&, bool&, bool&) { a.diffuse = false; }},
    {"null_shadows_when_traced", [](Parameters&, Passed& a, bool&, bool&, bool&) { a.shadows = false; }},
    {"null_ao_when_composed",
     [](Parameters& p, Passed& a, bool&, bool&, bool&) {
       a.ao = false;
       p.keep_ao = 1;
     }},
    {"zero_width", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.width = 0; }},
    {"negative_height", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.height = -3; }},
    {"two_to_the_31_cells",
     [](Parameters& p, Passed&, bool&, bool&, bool&) {
       p.width = 65536;
       p.height = 32768;
     }},
    {"eighteen_rings", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.shadow_samples = 18; }},
    {"huge_rings", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.shadow_samples = 1 << 30; }},
    {"unknown_pattern", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.shadow_samples = -5; }},
    {"negative_subdivisions", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.ao_subdivisions = -1; }},
    {"deep_subdivisions", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.ao_subdivisions = 14; }},
    {"subdivisions_past_the_memory_bound", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.ao_subdivisions = 11; }},
    {"hybrid_subdivisions_past_the_memory_bound",
     [](Parameters& p, Passed&, bool&, bool&, bool&) {
       p.hybrid_ao = 1;
       p.hybrid_ao_subdivisions = 11;
     }},
    {"infinite_intensity", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.intensity = INFINITY; }},
    {"nan_sky_colour", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.sky_color[1] = nan; }},
    {"overflowing_sun_factor",
     [](Parameters& p, Passed&, bool&, bool&, bool&) {
       p.intensity = 1e30f;
       p.sun_intensity = 1e30f;
     }},
    {"infinite_light_direction", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.light_direction[2] = -INFINITY; }},
    {"light_times_sun_overflows",
     [](Parameters& p, Passed&, bool&, bool&, bool&) {
       p.light_direction[0] = 1e30f;
       p.sun_intensity = 1e10f;
     }},
    {"infinite_exposure", [](Parameters& p, Passed&, bool&, bool&, bool&) { p.exposure = INFINITY; }},
    {"deep_hybrid_subdivisions",
     [](Parameters& p, Passed&, bool&, bool&, bool&) {
       p.hybrid_ao = 1;
       p.hybrid_ao_subdivisions = 1 << 30;
     }},
};

class ShadeRefusal : public ShadeRun, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ShadeRefusal, ReturnsThreeBeforeAnyCallback) {
  Parameters p = full_record(6, 5);
  Passed passed;
  bool null_queue = false, null_record = false, null_callbacks = false;
  GetParam().change(p, passed, null_queue, null_record, null_callbacks);
  Arrays a(6, 5, 1);
  const Arrays before = a;
  EXPECT_EQ(shade(null_queue ? nullptr : &queue, a, null_record ? nullptr : &p, null_callbacks ? nullptr : &callbacks,
                  passed),
            3);
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(bits(a.light_r), bits(before.light_r));
}

INSTANTIATE_TEST_SUITE_P(Cases, ShadeRefusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The deepest accepted occlusion level is 10 (its directions take about
// 1.2 GB while they are made; 11 would take four times as much), for either
// method; a level that is not in effect is not looked at.
TEST(ShadeRanges, OcclusionLevelsUpToTen) {
  Parameters p = full_record(6, 5);
  for (const std::int32_t hybrid : {0, 1}) {
    p.hybrid_ao = hybrid;
    for (const std::int32_t level : {0, 10, 11}) {
      (hybrid != 0 ? p.hybrid_ao_subdivisions : p.ao_subdivisions) = level;
      (hybrid != 0 ? p.ao_subdivisions : p.hybrid_ao_subdivisions) = 13;
      EXPECT_EQ(shade_parameters_valid(p, false), level <= 10) << "hybrid " << hybrid << ", level " << level;
    }
  }
}

// Settings of a pass that does not run are not looked at, and an array the
// flags leave out may be missing.
TEST_F(ShadeRun, FieldsAndArraysOfPassesThatDoNotRunAreNotChecked) {
  Parameters p = record_for(6, 5);
  p.ambient_enabled = 1;
  p.shadows_enabled = 1;  // without diffuse: no shadows
  p.shadow_samples = 99;
  p.ao_subdivisions = -7;  // ao off
  Arrays a(6, 5, 2);
  Passed passed;
  passed.diffuse = passed.shadows = passed.ao = false;
  EXPECT_EQ(shade(&queue, a, &p, &callbacks, passed), 0);
}

// Light factors of a term that is not composed are not looked at, and
// exposure does not enter the colour composition: finite light either way.
TEST_F(ShadeRun, FactorsThatDoNotEnterTheLightAreAccepted) {
  Parameters p = record_for(6, 5);
  p.ambient_enabled = 1;
  p.sun_intensity = INFINITY;
  p.sun_color[0] = nan;
  Arrays a(6, 5, 2);
  ASSERT_EQ(shade(&queue, a, &p, &callbacks), 0);
  for (float v : a.light_r) EXPECT_EQ(v, 1.0f);
  p.exposure = INFINITY;
  Passed colour;
  colour.color = true;
  ASSERT_EQ(shade(&queue, a, &p, &callbacks, colour), 0);
  for (float v : a.light_r) EXPECT_EQ(v, 2.0f);
}

// ---- The frame ------------------------------------------------------------------------------

// A call reserves at least 64 MiB (the estimate, 72 bytes a cell, when
// larger), reports progress 0 once, never asks to cancel, and releases.
TEST_F(ShadeRun, ReservesReportsZeroOnceAndReleases) {
  recorder.cancel_from_query(1);
  for (const auto& [rows, columns, reserved] :
       {std::tuple{6, 5, 64 * MiB}, std::tuple{1024, 1100, std::uint64_t{72} * 1024 * 1100}}) {
    recorder.clear();
    Parameters p = record_for(rows, columns);
    p.ambient_enabled = 1;
    Arrays a(rows, columns, 3);
    EXPECT_EQ(shade(&queue, a, &p, &callbacks), 0);
    EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{vorn_test::reserve_event(reserved),
                                                             vorn_test::progress_event(0),
                                                             vorn_test::release_event(reserved)}));
  }
  EXPECT_EQ(recorder.cancel_queries(), 0u);
}

// Which arrays a call writes: the light grids always, every cell; diffuse,
// shadows and occlusion only when their pass runs; the rest never.
TEST_F(ShadeRun, OnlyThePassesThatRunWriteTheirArrays) {
  struct Case {
    const char* name;
    void (*set)(Parameters&);
    bool diffuse, shadows, ao;
  };
  const Case cases[] = {
      {"all_off", [](Parameters&) {}, false, false, false},
      {"shadows_without_diffuse", [](Parameters& p) { p.shadows_enabled = 1; }, false, false, false},
      {"ao_without_ambient", [](Parameters& p) { p.ao_enabled = 1; }, false, false, false},
      {"keep_ao",
       [](Parameters& p) {
         p.ambient_enabled = p.ao_enabled = p.keep_ao = 1;
       },
       false, false, false},
      {"diffuse", [](Parameters& p) { p.diffuse_enabled = 1; }, true, false, false},
      {"everything", [](Parameters& p) { p = full_record(p.height, p.width); }, true, true, true},
      {"hybrid",
       [](Parameters& p) {
         p = full_record(p.height, p.width);
         p.hybrid_ao = 1;
         p.hybrid_ao_levels = 3;
       },
       true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameters p = record_for(12, 16);
    c.set(p);
    const Parameters copy = p;
    Arrays a(12, 16, 4);
    const Arrays before = a;
    ASSERT_EQ(shade(&queue, a, &p, &callbacks), 0);
    EXPECT_EQ(std::memcmp(&p, &copy, sizeof p), 0) << "the caller's record is not written";
    EXPECT_EQ(bits(a.heights), bits(before.heights));
    EXPECT_EQ(bits(a.diffuse) == bits(before.diffuse), !c.diffuse);
    EXPECT_EQ(bits(a.shadows) == bits(before.shadows), !c.shadows);
    EXPECT_EQ(bits(a.ao) == bits(before.ao), !c.ao);
    for (float v : a.light_r) EXPECT_GE(v, 0.0f);
    for (float v : a.ao) EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  }
}

// ---- Composition ------------------------------------------------------------------------------

// The flag table on one cell (diffuse 0.5, shadows 0.25, occlusion 0.75), in
// both kernels. Without colour planes exposure scales the sum; with them the
// colours do and exposure does not.
TEST(Composition, FlagTable) {
  struct Case {
    bool diffuse, shadows, ambient, ao;
    float direct, ambient_factor;
  };
  const Case cases[] = {{false, false, false, false, 0.0f, 0.0f}, {false, true, false, true, 0.0f, 0.0f},
                        {true, false, false, false, 0.5f, 0.0f},  {true, true, false, false, 0.125f, 0.0f},
                        {false, false, true, false, 0.0f, 1.0f},  {false, false, true, true, 0.0f, 0.75f},
                        {true, true, true, true, 0.125f, 0.75f}};
  for (const bool with_color : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "colour " << with_color << ", flags " << c.diffuse << c.shadows << c.ambient
                                      << c.ao);
      Parameters p = record_for(2, 3);
      p.diffuse_enabled = c.diffuse;
      p.shadows_enabled = c.shadows;
      p.ambient_enabled = c.ambient;
      p.ao_enabled = c.ao;
      p.intensity = 2.0f;
      p.sun_intensity = 3.0f;
      p.sky_intensity = 0.5f;
      p.exposure = 0.25f;
      const float sun[3] = {1.0f, 2.0f, 3.0f}, sky[3] = {0.5f, 1.0f, 1.5f}, color[3] = {2.0f, 3.0f, 4.0f};
      for (int k = 0; k < 3; ++k) {
        p.sun_color[k] = sun[k];
        p.sky_color[k] = sky[k];
      }
      sycl::queue q = host_queue();
      auto grid = [](float v) { return grid_buffer(std::vector<float>(6, v), 2, 3); };
      sycl::buffer<float, 2> diffuse = grid(0.5f), shadows = grid(0.25f), ao = grid(0.75f);
      sycl::buffer<float, 2> lr = grid(nan), lg = grid(nan), lb = grid(nan);
      sycl::buffer<float, 2> cr = grid(color[0]), cg = grid(color[1]), cb = grid(color[2]);
      sycl::buffer<float, 2>* light[3] = {&lr, &lg, &lb};
      sycl::buffer<float, 2>* colors[3] = {&cr, &cg, &cb};
      compose_light(p, with_color, diffuse, shadows, ao, light, colors, q);
      for (int k = 0; k < 3; ++k) {
        const float s = sun[k] * (2.0f * 3.0f), a = sky[k] * (2.0f * 0.5f);
        const float expected = with_color ? (c.direct * s + c.ambient_factor * a) * color[k]
                                          : c.direct * (s * 0.25f) + c.ambient_factor * (a * 0.25f);
        for (float v : read_back(*light[k])) ASSERT_EQ(v, expected) << "channel " << k;
      }
    }
  }
}

// ---- Shadows and the whole run ------------------------------------------------------------------

// The wall of the sweep tests through the export: the shadow grid, and the
// light of a cell in the shadow (only the sky) and outside it.
TEST_F(ShadeRun, AWallShadowsTheLight) {
  Parameters p = record_for(10, 48);
  p.diffuse_enabled = p.shadows_enabled = p.ambient_enabled = 1;
  p.light_direction[0] = -1.0f;
  p.light_direction[1] = 0.0f;
  p.light_direction[2] = 0.5f;
  p.sky_intensity = 0.25f;
  Arrays a(10, 48, 5);
  std::fill(a.heights.begin(), a.heights.end(), 0.0f);
  for (int r = 0; r < 10; ++r) a.heights[static_cast<std::size_t>(r) * 48 + 20] = 10.0f;
  ASSERT_EQ(shade(&queue, a, &p, &callbacks), 0);
  for (int c : {5, 30, 44}) {
    const std::size_t cell = 4 * 48 + static_cast<std::size_t>(c);
    const bool dark = c >= 21 && c <= 40;
    EXPECT_EQ(a.shadows[cell], dark ? 0.0f : 1.0f) << c;
    EXPECT_EQ(a.light_r[cell], dark ? 0.25f : 0.5f + 0.25f) << c;
  }
}

// A sun straight overhead lights every cell and one straight below none,
// with every shadow-sample pattern, each direction on its own, on a rough
// terrain: shadows exactly 1 (0) everywhere, and the diffuse light of the
// cell's normal passes unshadowed (is cut to 0). The ring samples lean from
// the zenith by at most half of sun_size, far steeper than any slope here.
TEST_F(ShadeRun, ASunStraightOverheadLightsEveryCell) {
  constexpr int rows = 24, columns = 24;
  for (const float z : {1.0f, -1.0f}) {
    for (const std::int32_t samples : {-8, -4, 0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << "light (0, 0, " << z << "), shadow_samples " << samples);
      Parameters p = record_for(rows, columns);
      p.diffuse_enabled = p.shadows_enabled = 1;
      p.light_direction[0] = p.light_direction[1] = 0.0f;
      p.light_direction[2] = z;
      p.shadow_samples = samples;
      p.sun_size = 1.0f;
      Arrays a(rows, columns, 31);
      ASSERT_EQ(shade(&queue, a, &p, &callbacks), 0);
      for (std::size_t cell = 0; cell < a.shadows.size(); ++cell) {
        ASSERT_EQ(a.shadows[cell], z > 0.0f ? 1.0f : 0.0f) << "cell " << cell;
        ASSERT_EQ(a.light_r[cell], a.diffuse[cell]) << "cell " << cell;
      }
    }
  }
}

// Same bits on the processor in every order and thread count and on a
// simulated GPU, with every pass running, on a square and a rectangular grid.
TEST(ShadeModes, SameBitsInEveryModeAndOnASimulatedGpu) {
  vorn_test::CallbackRecorder recorder;
  const HostCallbacks callbacks = recorder.callbacks();
  const auto run = [&](sycl::queue& q) {
    std::vector<std::vector<float>> results;
    for (const auto& [rows, columns, hybrid] : {std::tuple{32, 32, 0}, std::tuple{24, 40, 0}, std::tuple{40, 32, 3}}) {
      Parameters p = full_record(rows, columns);
      p.hybrid_ao = hybrid != 0;
      p.hybrid_ao_levels = hybrid;
      Arrays a(rows, columns, 9);
      EXPECT_EQ(shade(&q, a, &p, &callbacks, Passed{true, true, true, true, true, true}), 0);
      for (auto* v : {&a.diffuse, &a.shadows, &a.ao, &a.light_r, &a.light_g, &a.light_b}) results.push_back(*v);
    }
    return results;
  };
  const auto& configs = resampling_test::run_configs();
  const auto reference = resampling_test::run_in(configs.front(), run);
  for (std::size_t k = 1; k < configs.size(); ++k) {
    SCOPED_TRACE(configs[k].name);
    const auto result = resampling_test::run_in(configs[k], run);
    ASSERT_EQ(result.size(), reference.size());
    for (std::size_t g = 0; g < result.size(); ++g) EXPECT_EQ(bits(result[g]), bits(reference[g])) << "grid " << g;
  }
}

// ---- On a simulated GPU ------------------------------------------------------------------------

class ShadeOnGpu : public ShadeRun {
 protected:
  void use_gpu(std::uint64_t memory) {
    registry.emplace(std::vector<hostsycl::sim::device_desc>{hostsycl::sim::hip_gpu(gpu_name, "gfx1030", memory)});
    gpu_queue = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
  }

  static constexpr const char* gpu_name = "Radeon Test";
  std::optional<hostsycl::sim::scoped_registry> registry;
  std::optional<sycl::queue> gpu_queue;
};

TEST_F(ShadeOnGpu, EstimateBeyondTheDeviceGivesTwoBeforeAnyCallback) {
  use_gpu(257 * MiB);
  Parameters small = full_record(64, 64);  // 288 KiB
  Arrays a(64, 64, 6);
  EXPECT_EQ(shade(&*gpu_queue, a, &small, &callbacks), 0);
  recorder.clear();
  Parameters large = record_for(128, 128);  // 1.1 MiB
  Arrays b(128, 128, 6);
  const Arrays before = b;
  EXPECT_EQ(shade(&*gpu_queue, b, &large, &callbacks), 2);
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(bits(b.light_r), bits(before.light_r));
}

TEST_F(ShadeOnGpu, DeviceErrorDuringTheRunGivesThree) {
  use_gpu(8ull << 30);
  for (unsigned kernel = 1; kernel <= 3; ++kernel) {
    SCOPED_TRACE(testing::Message() << "failing kernel " << kernel);
    recorder.clear();
    hostsycl::sim::faults_of(gpu_queue->get_device()).kernel_failures = kernel;
    Parameters p = full_record(16, 16);
    Arrays a(16, 16, 7);
    EXPECT_EQ(shade(&*gpu_queue, a, &p, &callbacks), 3);
    hostsycl::sim::faults_of(gpu_queue->get_device()).kernel_failures = 0;
  }
}

// ---- Hybrid occlusion ---------------------------------------------------------------------------

TEST(HybridLevels, CappedSoEveryLevelKeepsTwoCellsPerAxis) {
  const std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> cases[] = {
      {4, 64, 64, 4}, {10, 64, 64, 6}, {10, 64, 9, 3}, {0, 64, 64, 1},        {-5, 64, 64, 1},
      {3, 1, 100, 1}, {3, 3, 100, 1},  {2, 4, 4, 2},   {std::numeric_limits<std::int32_t>::max(), 1 << 20, 1 << 10, 10}};
  for (const auto& [requested, rows, columns, levels] : cases)
    EXPECT_EQ(hybrid_level_count(requested, rows, columns), levels) << requested << " " << rows << "x" << columns;
}

// One level (or none asked): the full-grid trace of the hybrid level's
// directions with recomputed normals, the same bits as the plain method.
TEST_F(ShadeRun, HybridOfOneLevelIsTheFullGridTrace) {
  Parameters plain = record_for(20, 28);
  plain.ambient_enabled = plain.ao_enabled = 1;
  plain.ao_subdivisions = 2;
  Parameters hybrid = plain;
  hybrid.ao_subdivisions = 0;
  hybrid.hybrid_ao = 1;
  hybrid.hybrid_ao_subdivisions = 2;
  for (const std::int32_t levels : {1, 0, -4}) {
    hybrid.hybrid_ao_levels = levels;
    Arrays a(20, 28, 8), b(20, 28, 8);
    ASSERT_EQ(shade(&queue, a, &plain, &callbacks), 0);
    ASSERT_EQ(shade(&queue, b, &hybrid, &callbacks), 0);
    EXPECT_EQ(bits(a.ao), bits(b.ao)) << levels;
  }
}

// A constant field: no curvature, no detail and vertical normals, so the
// shaping leaves the upsampled coarse occlusion, which is the flat field's
// closed form; odd extents and deep pyramids stay inside [0, 1].
TEST_F(ShadeRun, HybridOnFlatAndOddGrids) {
  Parameters p = record_for(40, 48);
  p.ambient_enabled = p.ao_enabled = p.hybrid_ao = 1;
  p.hybrid_ao_subdivisions = 2;
  p.hybrid_ao_levels = 3;
  Arrays flat(40, 48, 1);
  std::fill(flat.heights.begin(), flat.heights.end(), 2.0f);
  ASSERT_EQ(shade(&queue, flat, &p, &callbacks), 0);
  const OcclusionDirections set = make_ao_directions(2);
  std::int64_t sum = 0;
  for (const sycl::float3& d : set.directions)
    if (d.z() > 0.0f) sum += static_cast<std::int64_t>(std::trunc(d.z() * 262144.0f));
  const float closed_form = std::fmin(1.0f, static_cast<float>(sum) * (0x1p-16f / static_cast<float>(set.total)));
  for (float v : flat.ao) ASSERT_NEAR(v, closed_form, 1e-6f);

  for (const auto& [rows, columns, levels] : {std::tuple{37, 53, 4}, std::tuple{33, 17, 99}, std::tuple{5, 200, 3}}) {
    SCOPED_TRACE(testing::Message() << rows << "x" << columns << ", " << levels << " levels");
    Parameters odd = full_record(rows, columns);
    odd.hybrid_ao = 1;
    odd.hybrid_ao_subdivisions = 1;
    odd.hybrid_ao_levels = levels;
    Arrays a(rows, columns, 10);
    ASSERT_EQ(shade(&queue, a, &odd, &callbacks), 0);
    for (float v : a.ao) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  }
}

// A single raised cell on flat ground: brighter at the cell (capped at 1),
// darker at its edge neighbours, than the flat field around.
TEST_F(ShadeRun, HybridShapingBrightensAPeakAndDarkensItsFoot) {
  Parameters p = record_for(32, 32);
  p.ambient_enabled = p.ao_enabled = p.hybrid_ao = 1;
  p.hybrid_ao_subdivisions = 1;
  p.hybrid_ao_levels = 2;
  Arrays a(32, 32, 1);
  std::fill(a.heights.begin(), a.heights.end(), 0.0f);
  a.heights[16 * 32 + 16] = 1.0f;
  ASSERT_EQ(shade(&queue, a, &p, &callbacks), 0);
  const float far = a.ao[4 * 32 + 4];
  EXPECT_GT(a.ao[16 * 32 + 16], far);
  EXPECT_LE(a.ao[16 * 32 + 16], 1.0f);
  for (const int cell : {15 * 32 + 16, 17 * 32 + 16, 16 * 32 + 15, 16 * 32 + 17}) EXPECT_LT(a.ao[cell], far);
}

}  // namespace
