// The parts of the debris scatter one by one: the drop against the
// reference; the motion on flat ground, on an inclined plane (the closed-form
// slide, rest below the friction angle) and off the terrain's edge; the
// noise functions and the warp-noise tables against the reference; the work
// counts of clipped windows against a count of the full window; the
// flat-ground fallback of the ground fit; rock shapes; and the rounded rocks
// against the reference, with tables tall enough and with the short warp
// tables whose rows are clamped.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "debris/particle_drop.hpp"
#include "debris/particle_motion.hpp"
#include "debris/render_preparation.hpp"
#include "debris/rounded_rocks.hpp"
#include "debris/sharp_rocks.hpp"
#include "debris/warp_noise.hpp"
#include "debris_support.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using debris::DebrisConstants;
using debris::Parameters;
using debris_test::HostGrid;
using resampling_test::expect_same_bits;

std::uint32_t bits(float v) {
  std::uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

device_grid<const float> view(const HostGrid& g) { return device_grid<const float>{g.cells.data(), g.cols, g.rows}; }

// ---- Drop ---------------------------------------------------------------------------------

TEST(DebrisDrop, PointsRadiiAndSeedsMatchTheReference) {
  std::vector<Parameters> records;
  records.push_back(debris_test::parameters(64, 100.0f, 1, 4.0f, 0.5f, 1u));
  records.push_back(debris_test::parameters(64, 3.0f, 1, 0.25f, 2.0f, 1u));  // min above max
  records.back().size_bias = 0x80000000u;
  records.push_back(debris_test::parameters(64, 1e6f, 1, 1e3f, 0.0f, 1u));
  records.back().size_bias = 1;
  for (const Parameters& p : records)
    for (std::uint32_t seed : {0u, 1u, 0x2545F491u, 0x7FFFFFFFu})
      for (std::uint32_t k = 0; k < debris::batch_capacity; k += 31) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " particle " << k << " bias " << p.size_bias);
        const debris::DroppedParticle got = debris::drop_particle(k, seed, p);
        const debris_reference::Drop want = debris_reference::drop(k, seed, debris_test::record_of(p));
        ASSERT_EQ(bits(got.x), bits(want.x));
        ASSERT_EQ(bits(got.y), bits(want.y));
        ASSERT_EQ(bits(got.radius), bits(want.radius));
        ASSERT_EQ(bits(got.size_ratio), bits(want.size_ratio));
        ASSERT_EQ(got.shape_seed, want.shape_seed);
        ASSERT_GE(got.x, 0.0f);
        ASSERT_LE(got.x, p.terrain_size);
        ASSERT_LT(got.shape_seed, 0x80000000u);
      }
}

// ---- Motion -------------------------------------------------------------------------------

struct Particle {
  sycl::float4 position;
  debris::ParticleState state{};
};

Particle dropped_at(float x, float y, float radius) {
  Particle p;
  p.position = sycl::float4(x, y, 0.0f, radius);
  p.state.velocity = sycl::float2(0.0f, 0.0f);
  p.state.surface_velocity = sycl::float3(0.0f, 0.0f, 0.0f);
  p.state.active = 1;
  return p;
}

// A plane rising by `rise` per column (terrain extent = N, so per terrain unit).
HostGrid tilted_plane(int n, float rise) {
  HostGrid g(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) g.at(i, j) = rise * static_cast<float>(j);
  return g;
}

TEST(DebrisMotion, FlatGroundNeverMoves) {
  const Parameters p = debris_test::parameters(32, 32.0f, 1, 1.0f, 1.0f, 1u);
  const DebrisConstants c = debris::make_constants(p);
  const HostGrid flat(32, 32, 3.0f);
  Particle particle = dropped_at(10.3f, 20.7f, 0.8f);
  for (std::uint32_t step = 0; step < debris::motion_steps; ++step) {
    const debris::TraceStore store = debris::advance_particle(view(flat), c, 1.0f, particle.position, particle.state);
    ASSERT_EQ(store.value, 0.0f);
    ASSERT_EQ(store.row, 20);
    ASSERT_EQ(store.column, 10);
  }
  EXPECT_EQ(bits(particle.position.x()), bits(10.3f));
  EXPECT_EQ(bits(particle.position.y()), bits(20.7f));
  EXPECT_EQ(particle.state.active, 1u);
}

// Down a plane of slope tan θ with friction μ < tan θ the speed grows by
// a dt per step, a = g (sin θ − μ cos θ), and the surface velocity's x part is
// v cos θ; so after n steps x = x0 − a dt² cos θ n (n + 1) / 2.
TEST(DebrisMotion, SlidesDownAnInclinedPlaneAsTheClosedFormSays) {
  const float rise = 0.5f;
  Parameters p = debris_test::parameters(64, 64.0f, 1, 1.0f, 1.0f, 1u);
  p.friction = 0.1f;
  p.restitution = 0.0f;
  const DebrisConstants c = debris::make_constants(p);
  const HostGrid plane = tilted_plane(64, rise);
  Particle particle = dropped_at(60.0f, 30.0f, 0.5f);
  const int steps = 20;
  for (int s = 0; s < steps; ++s) debris::advance_particle(view(plane), c, 1.0f, particle.position, particle.state);
  const double theta = std::atan(static_cast<double>(rise));
  const double a = 9.81 * (std::sin(theta) - 0.1 * std::cos(theta));
  const double expected = 60.0 - a * 0.03 * 0.03 * std::cos(theta) * steps * (steps + 1) / 2.0;
  EXPECT_NEAR(particle.position.x(), expected, 1e-4 * (60.0 - expected));
  EXPECT_EQ(particle.position.y(), 30.0f);
  EXPECT_NEAR(particle.state.velocity.x(), -a * 0.03 * steps, 1e-4 * a * 0.03 * steps);
  EXPECT_EQ(particle.state.active, 1u);
}

TEST(DebrisMotion, RestsWhereTheSlopeIsBelowTheFriction) {
  Parameters p = debris_test::parameters(64, 64.0f, 1, 1.0f, 1.0f, 1u);
  p.friction = 0.5f;  // tan θ = 0.2
  const DebrisConstants c = debris::make_constants(p);
  const HostGrid plane = tilted_plane(64, 0.2f);
  Particle particle = dropped_at(40.0f, 30.0f, 0.5f);
  for (int s = 0; s < 200; ++s) {
    const debris::TraceStore store = debris::advance_particle(view(plane), c, 1.0f, particle.position, particle.state);
    ASSERT_EQ(store.value, 0.0f);
  }
  EXPECT_EQ(particle.position.x(), 40.0f);
  EXPECT_EQ(particle.state.velocity.x(), 0.0f);
  EXPECT_EQ(particle.state.active, 1u);
}

// A particle sliding off the low edge becomes inactive on the step that
// takes it below 0, keeps that position, and that step's trace is the cell it
// left from.
TEST(DebrisMotion, LeavingTheTerrainEndsTheParticle) {
  Parameters p = debris_test::parameters(32, 32.0f, 1, 1.0f, 1.0f, 1u);
  p.friction = 0.0f;
  const DebrisConstants c = debris::make_constants(p);
  const HostGrid plane = tilted_plane(32, 1.0f);
  Particle particle = dropped_at(2.0f, 5.5f, 0.5f);
  int steps = 0;
  debris::TraceStore last{};
  while (particle.state.active != 0 && steps < 1000) {
    last = debris::advance_particle(view(plane), c, 1.0f, particle.position, particle.state);
    ++steps;
  }
  ASSERT_LT(steps, 1000);
  EXPECT_LT(particle.position.x(), 0.0f);
  EXPECT_EQ(last.column, 0);
  EXPECT_EQ(last.row, 5);
  EXPECT_GT(last.value, 0.0f);
}

// ---- Noise and tables -----------------------------------------------------------------------

TEST(DebrisNoise, ClassicAndValueNoiseMatchTheReference) {
  std::mt19937 engine(5);
  std::uniform_real_distribution<float> coordinate(-700.0f, 3000.0f);
  for (int k = 0; k < 20000; ++k) {
    const float x = coordinate(engine);
    const float y = coordinate(engine);
    ASSERT_EQ(bits(debris::classic_noise_2d(x, y)), bits(debris_reference::classic_noise(x, y))) << x << ", " << y;
    ASSERT_EQ(bits(debris::value_noise_2d(x, y)), bits(debris_reference::value_noise(x, y))) << x << ", " << y;
  }
}

TEST(DebrisNoise, DefiningValues) {
  for (float x : {0.0f, 1.0f, -3.0f, 288.0f})
    for (float y : {0.0f, 7.0f, -1.0f}) EXPECT_EQ(debris::classic_noise_2d(x, y), 0.0f) << x << ", " << y;
  EXPECT_EQ(debris::classic_noise_2d(289.5f, 0.5f), debris::classic_noise_2d(0.5f, 0.5f));
  EXPECT_EQ(debris::classic_noise_2d(0.25f, 289.75f), debris::classic_noise_2d(0.25f, 0.75f));
  EXPECT_EQ(debris::value_noise_2d(0.0f, 0.0f), -1.0f);
}

TEST(DebrisNoise, TableSeeds) {
  struct Case {
    std::uint32_t seed, a, b;
  };
  for (const Case& c : {Case{0, 32, 419}, Case{1, 381, 105}, Case{42, 112, 14}, Case{0xFFFFFFFFu, 31, 279}}) {
    EXPECT_EQ(debris::warp_seed_a(c.seed), c.a) << c.seed;
    EXPECT_EQ(debris::warp_seed_b(c.seed), c.b) << c.seed;
  }
}

std::vector<float> read_back(sycl::queue& queue, const usm_ptr<float, 2>& array) {
  std::vector<float> host(array.count());
  queue.memcpy(host.data(), array.data(), array.byte_size());
  queue.wait_and_throw();
  return host;
}

class DebrisObject : public vorn_test::RuntimeStateTest {
 protected:
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

TEST_F(DebrisObject, WarpTablesMatchTheReference) {
  for (std::uint32_t seed : {0u, 0xA2351342u, 478u}) {
    SCOPED_TRACE(seed);
    const Parameters p = debris_test::parameters(4, 4.0f, 0, 1.0f, 1.0f, seed);
    HostGrid grid(4, 4);
    const HostCallbacks callbacks = recorder.callbacks();
    debris::Debris d(&queue, grid.cells.data(), grid.cells.data(), grid.cells.data(), grid.cells.data(), &p,
                     &callbacks);
    const std::vector<float> a = read_back(queue, d.warpnoise_a);
    const std::vector<float> b = read_back(queue, d.warpnoise_b);
    const std::vector<float> want_a = debris_reference::warp_table(debris_reference::table_seed_a(seed));
    const std::vector<float> want_b = debris_reference::warp_table(debris_reference::table_seed_b(seed));
    ASSERT_EQ(a.size(), want_a.size());
    ASSERT_EQ(std::memcmp(a.data(), want_a.data(), a.size() * sizeof(float)), 0);
    ASSERT_EQ(std::memcmp(b.data(), want_b.data(), b.size() * sizeof(float)), 0);
  }
}

// ---- Work counts and ground fit ---------------------------------------------------------------

// The cells of the full (3k + 1)² window that pass the clip, counted one by one.
std::uint64_t full_window_count(float cell_x, float cell_y, float radius_cells, std::uint32_t n) {
  const std::uint64_t side = debris::window_side(radius_cells);
  const float half = static_cast<float>(side >> 1);
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  for (std::uint64_t i = 0; i < side; ++i) {
    const float px = (cell_x - half) + static_cast<float>(i);
    const float py = (cell_y - half) + static_cast<float>(i);
    columns += px >= 0.0f && px < static_cast<float>(n) ? 1 : 0;
    rows += py >= 0.0f && py < static_cast<float>(n) ? 1 : 0;
  }
  return columns * rows;
}

TEST(DebrisWork, WindowsInsideKeepEveryUnitAndWindowsPastTheEdgeOnlyTheirCellsOnTheGrid) {
  Parameters p = debris_test::parameters(40, 40.0f, 1, 1.0f, 1.0f, 1u);
  const DebrisConstants c = debris::make_constants(p);
  struct Case {
    float x, y, radius;
    std::uint64_t expected;  // 0: compare with the full-window count only
  };
  const std::vector<Case> cases = {
      {20.0f, 20.0f, 0.4f, 1},           // k = 0: one unit
      {20.0f, 20.0f, 1.0f, 16},          // k = 1
      {20.5f, 19.2f, 2.7f, 49},          // k = 2
      {20.0f, 20.0f, 5.99f, 256},        // k = 5
      {0.3f, 20.0f, 4.0f, 0},            // past the low column edge
      {39.9f, 39.9f, 6.0f, 0},           // past both high edges
      {-3.0f, 10.0f, 2.0f, 0},           // centre off the grid
      {20.0f, 20.0f, 100.0f, 40 * 40},   // window larger than the grid
      {45.0f, 20.0f, 1.0f, 0},           // all of the window off the grid
      // Huge: k saturates at 2^31 − 1 and the window coordinates are whole
      // multiples of 128 (their float spacing), so 129 window columns (and
      // rows) round onto the grid, most onto column 0.
      {20.0f, 20.0f, 1e9f, 129 * 129},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.x << ", " << k.y << " r " << k.radius);
    debris::ParticleRenderInfo info{};
    info.drop_position = sycl::float2(-1.0f, -1.0f);
    debris::count_rock_work(c, sycl::float4(k.x, k.y, 0.0f, k.radius), info);
    if (k.radius < 1e6f) {
      EXPECT_EQ(info.work_count, full_window_count(k.x, k.y, info.radius_cells, 40));
    }
    if (k.expected != 0) {
      EXPECT_EQ(info.work_count, k.expected);
    }
    if (k.x == 45.0f) {
      EXPECT_EQ(info.work_count, 0u);
    }
    // The first counted column and row pass the clip; the one before does not.
    if (info.work_count != 0) {
      const std::uint64_t side = debris::window_side(info.radius_cells);
      const float column = debris::window_coordinate(debris::window_origin(info.cell_position.x(), side),
                                                     info.window_column);
      EXPECT_GE(column, 0.0f);
      if (info.window_column > 0) {
        EXPECT_LT(debris::window_coordinate(debris::window_origin(info.cell_position.x(), side),
                                            info.window_column - 1),
                  0.0f);
      }
    }
  }
}

TEST(DebrisWork, UnmovedParticlesAreDrawnOnlyWhenAsked) {
  Parameters p = debris_test::parameters(40, 40.0f, 1, 1.0f, 1.0f, 1u);
  debris::ParticleRenderInfo info{};
  info.drop_position = sycl::float2(12.0f, 13.0f);
  debris::count_rock_work(debris::make_constants(p), sycl::float4(12.0f, 13.0f, 0.0f, 2.0f), info);
  EXPECT_EQ(info.work_count, 0u);
  p.render_unmoved = 1;
  debris::count_rock_work(debris::make_constants(p), sycl::float4(12.0f, 13.0f, 0.0f, 2.0f), info);
  EXPECT_EQ(info.work_count, 49u);
  p.render_unmoved = 0;
  debris::count_rock_work(debris::make_constants(p), sycl::float4(std::nextafter(12.0f, 13.0f), 13.0f, 0.0f, 2.0f),
                          info);
  EXPECT_EQ(info.work_count, 49u);
}

TEST(DebrisGround, FlatGroundAndZeroWidthSquaresFallBack) {
  const float cth = 0.5f;
  const float slope_scale = 3.0f;
  struct Case {
    int n;
    float x, y;
    bool flat_terrain;
  };
  for (const Case& k : {Case{16, 8.0f, 8.0f, true}, Case{1, 0.3f, 0.7f, false}, Case{16, 30.0f, 8.0f, false},
                        Case{16, 8.0f, -9.0f, false}}) {
    SCOPED_TRACE(testing::Message() << "n " << k.n << " at " << k.x << ", " << k.y);
    const HostGrid h = k.flat_terrain ? HostGrid(k.n, k.n, 2.5f) : debris_test::terrain(k.n, 3u);
    debris::ParticleRenderInfo info{};
    info.cell_position = sycl::float2(k.x, k.y);
    info.radius_cells = 2.7f;
    info.size_ratio = 0.6f;
    debris::fit_ground(view(h), cth, slope_scale, info);
    EXPECT_EQ(info.ground_slope.x(), 1e-24f);
    EXPECT_EQ(info.ground_slope.y(), 0.0f);
    EXPECT_EQ(info.slope_length, 1e-24f);
    if (k.flat_terrain) {
      EXPECT_EQ(info.ground_height, 2.5f);
      EXPECT_EQ(info.rock_height, std::fma(-0.1f, 0.6f, 0.3f) * (2.7f * cth));
    }
  }
}

// ---- Rock shapes ------------------------------------------------------------------------------

TEST(DebrisShapes, MatchTheReferenceAndStartFromTheZeroSeedState) {
  for (std::uint32_t seed : {0u, 5u, 0x7FFFFFFFu, 0xFFFFFFD1u, 0xA2351342u - 47u})
    for (float jitter : {0.0f, 0.1f}) {
      debris::RockShape shape{};
      debris::random_rock_shape(shape, seed, jitter);
      const debris_reference::Shape want = debris_reference::rock_shape(seed, jitter);
      ASSERT_EQ(std::memcmp(&shape, want.plane, sizeof shape), 0) << seed << " " << jitter;
    }
  // seed + 47 wrapping to 0 starts the generator from the zero-seed state.
  debris::RockShape wrapped{};
  debris::RockShape direct{};
  debris::random_rock_shape(wrapped, 0xFFFFFFD1u, 0.0f);
  debris::random_rock_shape(direct, 0xA2351342u - 47u, 0.0f);
  EXPECT_EQ(std::memcmp(&wrapped, &direct, sizeof wrapped), 0);
}

// The surface is the lowest of five planes: at most 2 (the apex of the
// sides), negative at the unit square's corners (outside the quadrilateral
// of corners near the inscribed circle), and positive at the centre.
TEST(DebrisShapes, SurfaceIsARockOverTheUnitSquare) {
  for (std::uint32_t seed = 1; seed < 200; seed += 7) {
    debris::RockShape shape{};
    debris::random_rock_shape(shape, seed, 0.0f);
    EXPECT_GT(debris::rock_surface(shape, 0.5f, 0.5f), 0.0f) << seed;
    for (float x : {0.0f, 1.0f})
      for (float y : {0.0f, 1.0f}) EXPECT_LT(debris::rock_surface(shape, x, y), 0.0f) << seed;
    for (float x = 0.0f; x <= 1.0f; x += 0.05f)
      for (float y = 0.0f; y <= 1.0f; y += 0.05f) EXPECT_LE(debris::rock_surface(shape, x, y), 2.0001f);
  }
}

// ---- Rounded rocks ----------------------------------------------------------------------------

struct RoundedCase {
  const char* name;
  std::uint32_t table_rows;
};

class DebrisRounded : public DebrisObject, public testing::WithParamInterface<RoundedCase> {};

// One batch dropped, moved and prepared by the library, then drawn as domes by
// the library and by the reference with the same tables.
TEST_P(DebrisRounded, DrawsTheReferenceDomes) {
  hostsycl::scoped_exec_mode mode(hostsycl::exec_mode::serial);
  const std::uint32_t rows = GetParam().table_rows;
  const int n = 40;
  Parameters p = debris_test::parameters(n, 40.0f, 300, 8.0f, 1.0f, 17u);
  p.render_unmoved = 1;
  HostGrid heights = debris_test::terrain(n, 8u, 3.0f);
  HostGrid ids(n, n, 0.0f);
  HostGrid mask(n, n, 0.0f);
  HostGrid trace(n, n, 0.0f);
  const std::vector<float> table_a = debris_reference::warp_table(3, rows);
  const std::vector<float> table_b = debris_reference::warp_table(4, rows);
  std::vector<debris_reference::Particle> particles;
  HostGrid heights_before;
  const HostCallbacks callbacks = recorder.callbacks();
  {
    debris::Debris d(&queue, heights.cells.data(), ids.cells.data(), mask.cells.data(), trace.cells.data(), &p,
                     &callbacks);
    std::vector<float> a = table_a;
    std::vector<float> b = table_b;
    const usm_ptr<float, 2> warp_a(sycl::range<2>(rows, 256), queue, a.data(), false, true);
    const usm_ptr<float, 2> warp_b(sycl::range<2>(rows, 256), queue, b.data(), false, true);
    d.place_particles(300, 12345u);
    d.simulation_async(300);
    d.prepare_render(300);
    std::vector<debris::ParticleRenderInfo> infos(300);
    queue.memcpy(infos.data(), d.render_infos.data(), sizeof(debris::ParticleRenderInfo) * 300);
    queue.wait_and_throw();
    heights_before = heights;
    for (const debris::ParticleRenderInfo& info : infos) {
      debris_reference::Particle r{};
      r.cell_x = info.cell_position.x();
      r.cell_y = info.cell_position.y();
      r.shape_seed = info.shape_seed;
      const std::uint64_t side = debris::window_side(info.radius_cells);
      r.work_count = info.work_count == 0 ? 0 : static_cast<std::uint32_t>(side * side);
      r.radius_cells = info.radius_cells;
      r.size_ratio = info.size_ratio;
      r.rock_height = info.rock_height;
      r.slope_x = info.ground_slope.x();
      r.slope_y = info.ground_slope.y();
      r.slope_length = info.slope_length;
      r.ground_height = info.ground_height;
      particles.push_back(r);
    }
    d.render_rounded(warp_a, warp_b, 300, 0);
  }
  HostGrid want_heights = heights_before;
  HostGrid want_ids(n, n, 0.0f);
  debris_reference::draw_rounded(debris_test::record_of(p), particles, table_a, table_b, rows, want_heights.cells,
                                 want_ids.cells);
  expect_same_bits(want_heights, heights);
  expect_same_bits(want_ids, ids);
  int raised = 0;
  for (std::size_t i = 0; i < heights.cells.size(); ++i) raised += heights.cells[i] > heights_before.cells[i] ? 1 : 0;
  EXPECT_GT(raised, n);
}

INSTANTIATE_TEST_SUITE_P(Tables, DebrisRounded,
                         testing::Values(RoundedCase{"eight_times_as_tall", 8 * 256},
                                         RoundedCase{"warp_tables_rows_clamped", 512}),
                         [](const testing::TestParamInfo<RoundedCase>& info) { return std::string(info.param.name); });

// 1024 rocks of 1400 cells on a 2048 × 2048 grid: each window (4201 cells a
// side, centred on the grid) is clipped to the grid's 2048² cells, and the
// batch's work, 2^32 units, is summed in 64 bits (it would wrap to 0 in 32).
TEST_F(DebrisObject, WorkOfABatchOfHugeRocksIsSummedIn64Bits) {
  const std::uint32_t n = 2048;
  Parameters p = debris_test::parameters(n, 2048.0f, 1024, 1400.0f, 1400.0f, 2u);
  p.render_unmoved = 1;
  std::vector<float> heights(std::size_t{n} * n, 1.0f);
  std::vector<float> scratch(std::size_t{n} * n, 0.0f);
  const HostCallbacks callbacks = recorder.callbacks();
  debris::Debris d(&queue, heights.data(), scratch.data(), scratch.data(), scratch.data(), &p, &callbacks);
  d.place_particles(1024, 77u);
  d.simulation_async(1024);
  d.prepare_render(1024);
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  d.calculate_work_amount(total, start, 1024, 0);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(total, std::uint64_t{1024} * n * n);
  std::vector<std::uint64_t> offsets(1024);
  queue.memcpy(offsets.data(), d.work_offsets.data(), sizeof(std::uint64_t) * 1024);
  queue.wait_and_throw();
  EXPECT_EQ(offsets[511], std::uint64_t{512} * n * n);
  EXPECT_EQ(offsets[1023], total);
}

// A batch drawn in launches of 7 units, cutting through particles, gives the
// bits of one launch.
TEST_F(DebrisObject, BatchesDrawnInSeveralLaunchesGiveTheSameBits) {
  const HostCallbacks callbacks = recorder.callbacks();
  const int n = 24;
  std::vector<HostGrid> results;
  for (std::uint64_t units : {debris::max_units_per_launch, std::uint64_t{7}}) {
    const Parameters p = debris_test::parameters(n, 24.0f, 700, 3.0f, 0.5f, 6u);
    HostGrid heights = debris_test::terrain(n, 2u);
    HostGrid ids(n, n);
    HostGrid mask(n, n);
    HostGrid trace(n, n);
    {
      debris::Debris d(&queue, heights.cells.data(), ids.cells.data(), mask.cells.data(), trace.cells.data(), &p,
                       &callbacks);
      d.launch_units = units;
      d.run();
    }
    results.push_back(heights);
    results.push_back(ids);
  }
  expect_same_bits(results[0], results[2]);
  expect_same_bits(results[1], results[3]);
}

TEST_F(DebrisObject, RoundedRocksGiveTheSameBitsInEveryMode) {
  const HostCallbacks callbacks = recorder.callbacks();
  resampling_test::expect_same_in_every_config([&](sycl::queue& q) {
    const int n = 32;
    Parameters p = debris_test::parameters(n, 32.0f, 500, 5.0f, 1.0f, 3u);
    HostGrid heights = debris_test::terrain(n, 9u, 3.0f);
    HostGrid ids(n, n, 0.0f);
    HostGrid scratch(n, n, 0.0f);
    {
      debris::Debris d(&q, heights.cells.data(), ids.cells.data(), scratch.cells.data(), scratch.cells.data(), &p,
                       &callbacks);
      d.place_particles(500, 99u);
      d.simulation_async(500);
      d.prepare_render(500);
      d.render_rounded(d.warpnoise_a, d.warpnoise_b, 500, 0);
    }
    return std::vector<HostGrid>{heights, ids};
  });
}

}  // namespace
