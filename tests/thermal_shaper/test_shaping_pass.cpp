// The shaping pass per cell and the pass schedule, without a queue: pits rise
// to their lowest neighbour and other cells never rise nor sink past it, on
// random neighbourhoods; planar ramps against the closed form of the slope
// response; flat neighbourhoods and the mask; then the depth, the budget and
// the per-level pass counts on tables of sizes.
#include "thermal_shaper/shaping_pass.hpp"
#include "support/case_name.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace thermal_shaper;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// ---- Neighbourhoods ----------------------------------------------------------------

// The nine cells of a neighbourhood, drawn in the order c, then N, S, W, E,
// then NW, NE, SW, SE.
neighbourhood random_neighbourhood(std::mt19937& engine, float spread) {
  std::uniform_real_distribution<float> value(-spread, spread);
  float v[9];
  for (float& x : v) x = value(engine);
  return {.nw = v[5], .n = v[1], .ne = v[6], .w = v[3], .c = v[0], .e = v[4], .sw = v[7], .s = v[2], .se = v[8]};
}

float lowest_edge(const neighbourhood& h) { return std::min({h.n, h.s, h.w, h.e}); }
float lowest_diagonal(const neighbourhood& h) {
  return std::min({h.nw, h.ne, h.sw, h.se});
}

// The height a pit rises to, or the floor a cell may not sink below: the
// smaller of the lowest edge neighbour and c + 0.7071 (lowest diagonal − c).
double settling_level(const neighbourhood& h) {
  const double c = h.c;
  return std::min<double>(lowest_edge(h), c + 0.7071 * (static_cast<double>(lowest_diagonal(h)) - c));
}

bool is_pit(const neighbourhood& h) {
  return h.c < lowest_edge(h) && h.c < lowest_diagonal(h);
}

// Pass constants with e ρ = 1 as every level has them: ρ, t and ω vary.
struct ConstantsCase {
  float rho;
  float gain;
  float weight;
};

const ConstantsCase constants_cases[] = {
    {1.0f, 1.0f, 1.0f}, {0.25f, 1.5f, 2.0f}, {4.0f, 3.375f, 0.5f}, {1.0f, 1.0f, 0.0f}, {0.01f, 1.0f, 30.0f},
};

pass_constants constants_of(const ConstantsCase& c) { return {1.0f / c.rho, c.gain, c.weight, c.rho}; }

// ---- The pass kernel ----------------------------------------------------------------------

// A pass over a grid large enough to run as strips (whole interior strips in
// vector code, the border and the short last strip cell by cell) gives, in
// every cell, the bits of the one-cell form on the clamped neighbourhood;
// masked and unmasked, on rough ground with flat patches (zero slope) and
// on a smaller grid that runs one work-item per cell.
TEST(ShapingPass, KernelGivesTheOneCellFormInEveryCell) {
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  for (const auto& [rows, cols] : {std::pair{130, 8197}, std::pair{37, 53}}) {
    std::mt19937 engine(static_cast<std::uint32_t>(rows * cols));
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::vector<float> source(cells), mask(cells);
    for (std::size_t n = 0; n < cells; ++n) {
      source[n] = (n / 7) % 5 == 0 ? 1.0f : value(engine);  // every fifth run of seven cells flat
      mask[n] = unit(engine);
    }
    const pass_constants k = constants_of(constants_cases[1]);
    const device_grid<const float> grid{source.data(), cols, rows};
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(testing::Message() << rows << " x " << cols << (masked ? " masked" : ""));
      float* out = sycl::malloc_shared<float>(cells, queue);
      float* in = sycl::malloc_shared<float>(cells, queue);
      float* m = sycl::malloc_shared<float>(cells, queue);
      std::copy(source.begin(), source.end(), in);
      std::copy(mask.begin(), mask.end(), m);
      submit_shaping_pass(queue, in, out, masked ? m : nullptr, rows, cols, k);
      queue.wait();
      int wrong = 0;
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
          const neighbourhood h = stencil::clamped_neighbourhood(grid, i, j);
          const std::size_t n = static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j);
          const float expected = masked ? shaped_height<true>(h, k, mask[n]) : shaped_height<false>(h, k, 0.0f);
          if (std::bit_cast<std::uint32_t>(expected) != std::bit_cast<std::uint32_t>(out[n]) && ++wrong <= 3)
            ADD_FAILURE() << "cell (" << i << ", " << j << "): " << out[n] << ", expected " << expected;
        }
      EXPECT_EQ(wrong, 0);
      sycl::free(out, queue);
      sycl::free(in, queue);
      sycl::free(m, queue);
    }
  }
}

// ---- Settling: pits rise, nothing sinks past its lowest neighbour ----------------------

// On random neighbourhoods (some made pits): a pit rises to the settling
// level whatever the wear, the weight or a non-negative mask; any other cell
// does not rise and does not sink below the settling level.
TEST(ShapingPass, PitsRiseToTheLowestNeighbourAndNoCellSinksPastIt) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    int pits = 0;
    for (int n = 0; n < 4000; ++n) {
      neighbourhood h = random_neighbourhood(engine, 10.0f);
      if (n % 3 == 0) h.c = std::min(lowest_edge(h), lowest_diagonal(h)) - 5.0f * unit(engine) - 0.01f;
      const double level = settling_level(h);
      const float mask = n % 2 == 0 ? 0.0f : 2.0f * unit(engine);
      for (const ConstantsCase& c : constants_cases) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", case " << n << ", rho " << c.rho);
        const pass_constants k = constants_of(c);
        const float unmasked = shaped_height<false>(h, k, 0.0f);
        const float masked = shaped_height<true>(h, k, mask);
        const double tolerance = 1e-5 * (1.0 + std::fabs(h.c));
        if (is_pit(h)) {
          ++pits;
          ASSERT_NEAR(unmasked, level, tolerance);
          ASSERT_NEAR(masked, level, tolerance);
        } else {
          for (const float out : {unmasked, masked}) {
            ASSERT_LE(out, h.c);
            ASSERT_GE(out, level - tolerance);
          }
        }
      }
    }
    EXPECT_GT(pits, 1000);
  }
}

TEST(ShapingPass, FlatNeighbourhoodStaysExactly) {
  for (const float v : {0.0f, -3.5f, 1234.5f, 1e-30f}) {
    const neighbourhood h{v, v, v, v, v, v, v, v, v};
    for (const ConstantsCase& c : constants_cases) {
      EXPECT_EQ(shaped_height<false>(h, constants_of(c), 0.0f), v);
      EXPECT_EQ(shaped_height<true>(h, constants_of(c), 0.5f), v);
    }
  }
}

// A mask of 1 changes nothing; a mask of 0 leaves only the settling, so a
// cell that is not a pit keeps its height.
TEST(ShapingPass, MaskOfOneIsNoMaskAndMaskOfZeroOnlySettles) {
  std::mt19937 engine(9);
  for (int n = 0; n < 2000; ++n) {
    const neighbourhood h = random_neighbourhood(engine, 50.0f);
    for (const ConstantsCase& c : constants_cases) {
      const pass_constants k = constants_of(c);
      const float plain = shaped_height<false>(h, k, 0.0f);
      ASSERT_EQ(shaped_height<true>(h, k, 1.0f), plain);
      if (!is_pit(h)) {
        ASSERT_EQ(shaped_height<true>(h, k, 0.0f), h.c);
      }
    }
  }
}

// ---- Planar ramps: slope normalisation and response ----------------------------------

// On a plane the curvature vanishes, so the wear is −B(A) A ω with A = e × the
// slope in height units per column: a ramp of slope s along x, along y or
// along the diagonal (slope s √2) sinks by min(B(A) A ω ρ, drop).
TEST(ShapingPass, RampSinksByTheSlopeResponseUpToItsDrop) {
  struct RampCase {
    const char* name;
    float dx;  // height step per column
    float dy;  // height step per row
  };
  const RampCase ramps[] = {{"along_x", 1.0f, 0.0f}, {"along_y", 0.0f, -1.0f}, {"diagonal", 1.0f, 1.0f}};
  for (const RampCase& ramp : ramps)
    for (const float step : {0.05f, 0.5f, 4.0f, 40.0f})
      for (const ConstantsCase& c : constants_cases) {
        SCOPED_TRACE(testing::Message() << ramp.name << ", step " << step << ", rho " << c.rho);
        const float c0 = 100.0f;
        const auto at = [&](int di, int dj) { return c0 + step * (ramp.dx * dj + ramp.dy * di); };
        const neighbourhood h{at(-1, -1), at(-1, 0), at(-1, 1), at(0, -1), at(0, 0),
                              at(0, 1),   at(1, -1), at(1, 0),  at(1, 1)};
        const pass_constants k = constants_of(c);
        const double slope = step * std::hypot(ramp.dx, ramp.dy);  // height units per cell
        const double a = slope / c.rho;                              // e × slope
        const double response = 1.0 - 1.0 / (1.0 + std::pow(0.1 * a, 0.7071));
        const double drop = std::max<double>(std::max(std::fabs(ramp.dx), std::fabs(ramp.dy)) * step,
                                             0.7071 * (std::fabs(ramp.dx) + std::fabs(ramp.dy)) * step);
        const double expected = c0 - std::min(response * a * c.weight * c.rho, drop);
        EXPECT_NEAR(shaped_height<false>(h, k, 0.0f), expected, 2e-4 * (1.0 + drop));
      }
}

// ---- Schedule ------------------------------------------------------------------------------

struct DepthCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  float feature_size;
  float terrain_size;
  float fraction;
  int levels;
};

class PyramidDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(PyramidDepth, FractionAndLevels) {
  const DepthCase& c = GetParam();
  const depth_schedule depth = pyramid_depth(c.width, c.height, c.feature_size, c.terrain_size);
  EXPECT_NEAR(depth.fraction, c.fraction, 1e-5f);
  EXPECT_GE(depth.fraction, 0.0f);
  EXPECT_LT(depth.fraction, 1.0f);
  EXPECT_EQ(depth.levels, c.levels);
  // Every level keeps a row and a column.
  EXPECT_GE(std::min(c.width, c.height) >> (depth.levels - 1), 1);
}

// tanh(x − 1) + 1 for the shallow depths x = 0 and x = log2(1.5).
const float shallow_zero = std::tanh(-1.0f) + 1.0f;
const float shallow_log_1_5 = std::tanh(std::log2(1.5f) - 1.0f) + 1.0f;

INSTANTIATE_TEST_SUITE_P(
    Sizes, PyramidDepth,
    testing::Values(DepthCase{"whole_depth_8", 1024, 1024, 1.0f, 4.0f, 0.0f, 8},
                    DepthCase{"depth_8_585", 1024, 1024, 1.5f, 4.0f, std::log2(384.0f) - 8.0f, 9},
                    DepthCase{"depth_9_966_odd_width", 1000, 1000, 1.0f, 1.0f, std::log2(1000.0f) - 9.0f, 10},
                    DepthCase{"deepest_4096", 4096, 4096, 2.0f, 1.0f, 0.0f, 13},
                    DepthCase{"shallow_x_0", 8, 8, 1.0f, 8.0f, shallow_zero, 1},
                    DepthCase{"shallow_x_0_585", 3, 3, 1.0f, 2.0f, shallow_log_1_5, 1},
                    DepthCase{"capped_by_rows", 1024, 16, 1.0f, 1.0f, 0.0f, 5},
                    DepthCase{"capped_beyond_the_grid", 64, 64, 1000.0f, 1.0f, 0.0f, 7},
                    DepthCase{"one_row", 1024, 1, 1.0f, 1.0f, 0.0f, 1},
                    DepthCase{"one_cell", 1, 1, 1.0f, 0.25f, 0.0f, 1},
                    DepthCase{"zero_terrain_size", 256, 256, 1.0f, 0.0f, 0.0f, 1},
                    DepthCase{"zero_feature_size", 256, 256, 0.0f, 1.0f, 0.0f, 1},
                    DepthCase{"zero_over_zero", 256, 256, 0.0f, 0.0f, 0.0f, 1},
                    DepthCase{"negative_terrain_size", 256, 256, 1.0f, -1.0f, 0.0f, 1},
                    DepthCase{"infinite_feature_size", 256, 256, inf, 1.0f, 0.0f, 1},
                    DepthCase{"nan_feature_size", 256, 256, nan, 1.0f, 0.0f, 1},
                    DepthCase{"overflowing_product", 256, 256, 3e38f, 1e-3f, 0.0f, 1}),
    vorn_test::case_name);

// 64 / (1 + f + … + f^(L−1)), f = (1 + strength) / 4, in closed form.
double closed_form_budget(double strength, int levels) {
  const double f = 0.25 * (1.0 + strength);
  double sum = 0;
  for (int i = 0; i < levels; ++i) sum += std::pow(f, i);
  return 64.0 / sum;
}

TEST(PassSchedule, BudgetIsSpreadAsAGeometricSeries) {
  for (const float strength : {0.0f, 0.5f, 1.0f, 3.0f, 7.0f, 20.0f})
    for (const int levels : {1, 2, 3, 5, 8, 13}) {
      SCOPED_TRACE(testing::Message() << "strength " << strength << ", " << levels << " levels");
      EXPECT_NEAR(rescaled_budget(initial_iteration_budget, strength, levels), closed_form_budget(strength, levels),
                  1e-4 * closed_form_budget(strength, levels));
    }
  EXPECT_EQ(rescaled_budget(initial_iteration_budget, 5.0f, 1), 64.0f);
  EXPECT_EQ(rescaled_budget(initial_iteration_budget, 3.0f, 4), 16.0f);  // f = 1: 64 / 4, exact
}

struct LevelCase {
  int level_index;
  float fraction;
  float budget;
  std::int32_t passes;
  float last_weight;
  float gain;
};

TEST(PassSchedule, PassesPerLevel) {
  const LevelCase cases[] = {
      {0, 0.0f, 64.0f, 0, 0.0f, 1.0f},                                         // whole depth: coarsest idle
      {0, 0.5f, 64.0f, 32, 0.0f, 1.0f},                                        // φ B on the coarsest
      {0, 0.25f, 10.0f, 3, 0.5f, 1.0f},                                        // 2.5 passes
      {1, 0.5f, 64.0f, 46, 64.0f / std::sqrt(2.0f) - 45.0f, std::sqrt(1.5f)},  // B 2^−φ
      {3, 0.0f, 64.0f, 16, 0.0f, 2.25f},                                       // b whole: last weight 0
      {7, 0.0f, 32.0f, 1, 0.5f, 11.390625f},                                   // 32 / 64
      {1, 0.0f, nan, 0, 0.0f, 1.0f},                                           // non-finite budgets
      {1, 0.0f, inf, 0, 0.0f, 1.0f},                                           //   run no pass
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.level_index << ", phi " << c.fraction << ", B " << c.budget);
    const level_schedule s = level_passes(c.level_index, c.fraction, c.budget);
    EXPECT_EQ(s.passes, c.passes);
    EXPECT_NEAR(s.last_weight, c.last_weight, 1e-4f);
    EXPECT_NEAR(s.curvature_gain, c.gain, 1e-5f * c.gain);
  }
}

// The whole schedule of a run on a table of grids: depth, budget and the
// passes of every level, against the closed forms in double.
struct RunScheduleCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  float feature_size;
  float terrain_size;
  float strength;
  std::vector<std::int32_t> passes;  // coarsest level first
};

TEST(PassSchedule, PassesOfWholeRuns) {
  const RunScheduleCase cases[] = {
      // x = 8, f = 0.5: B = 64 / 1.9921875 = 32.13; b_k = B 2^−(k − 1).
      {"depth_8", 1024, 1024, 1.0f, 4.0f, 1.0f, {0, 33, 17, 9, 5, 3, 2, 1}},
      // x = log2(80) = 6.32, f = 0.25: B = 48.0; b_0 = 0.32 B, b_k = B 2^−(k − 0.68) = 38.4 / 2^(k − 1).
      {"depth_6_32", 1024, 512, 2.5f, 32.0f, 0.0f, {16, 39, 20, 10, 5, 3, 2}},
      // x = 2, f = 0.5: B = 64 / 1.5; the coarse level idle.
      {"depth_2", 64, 64, 1.0f, 16.0f, 1.0f, {0, 43}},
      // x = 1 exactly: one level, idle (its fraction is 0).
      {"depth_1", 64, 64, 1.0f, 32.0f, 1.0f, {0}},
      // Shallow: one level with φ B passes, φ = tanh(−1) + 1.
      {"shallow", 16, 16, 1.0f, 16.0f, 2.0f, {16}},
      // Capped: x = 10 on a 32-row grid becomes 6 levels, φ = 0.
      {"capped", 1024, 32, 1.0f, 1.0f, 1.0f, {0, 33, 17, 9, 5, 3}},
  };
  for (const RunScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const depth_schedule depth = pyramid_depth(c.width, c.height, c.feature_size, c.terrain_size);
    ASSERT_EQ(depth.levels, static_cast<int>(c.passes.size()));
    const float budget = rescaled_budget(initial_iteration_budget, c.strength, depth.levels);
    std::vector<std::int32_t> passes;
    for (int k = 0; k < depth.levels; ++k) {
      const level_schedule s = level_passes(k, depth.fraction, budget);
      const double expected = (k == 0 ? depth.fraction : 1.0) * closed_form_budget(c.strength, depth.levels) *
                              std::exp2(-std::max(0.0, k - 1.0 + depth.fraction));
      EXPECT_NEAR(s.budget, expected, 1e-4 * (1.0 + expected)) << "level " << k;
      passes.push_back(s.passes);
    }
    EXPECT_EQ(passes, c.passes);
  }
}

TEST(PassSchedule, CellRatioIsHeightScaleOverColumnsTimesTerrainSize) {
  EXPECT_FLOAT_EQ(cell_ratio(2.0f, 100, 0.5f), 0.04f);
  EXPECT_FLOAT_EQ(cell_ratio(512.0f, 512, 1.0f), 1.0f);
  EXPECT_FLOAT_EQ(cell_ratio(3.0f, 1, 6.0f), 0.5f);
}

TEST(PassSchedule, MaxLevelsKeepsARowAndAColumn) {
  const std::int32_t cases[][3] = {{1, 1, 1}, {2, 2, 2}, {3, 7, 2}, {4, 4096, 3}, {4096, 4096, 13}, {1000, 999, 10}};
  for (const auto& c : cases) EXPECT_EQ(max_level_count(c[0], c[1]), c[2]) << c[0] << " x " << c[1];
}

}  // namespace
