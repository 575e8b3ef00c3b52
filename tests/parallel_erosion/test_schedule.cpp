// The host-side arithmetic of a run against worked examples: the feature-size
// clamp, depth and level count, the iterations of every level and their
// total, the level factors and the particle counts.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "parallel_erosion/schedule.hpp"

namespace {

using namespace parallel_erosion;

std::vector<std::int32_t> schedule_of(float depth, float iterations) {
  std::vector<std::int32_t> result;
  for (std::int32_t d = 0; d < level_count_of(depth); ++d) result.push_back(level_iterations(depth, iterations, d));
  return result;
}

TEST(ErosionSchedule, SoftClampOfTheFeatureSize) {
  EXPECT_EQ(soft_clamped_feature_size(150.0f, 1000.0f), 150.0f);
  EXPECT_EQ(soft_clamped_feature_size(200.0f, 1000.0f), 200.0f);
  EXPECT_NEAR(soft_clamped_feature_size(500.0f, 1000.0f), 307.14285f, 1e-3f);
  EXPECT_LE(soft_clamped_feature_size(1e30f, 1000.0f), 0.36666667f * 1000.0f);
  EXPECT_GT(soft_clamped_feature_size(1e30f, 1000.0f), 366.6f);
}

struct WorkedExample {
  float feature_size;
  float depth;
  std::vector<std::int32_t> iterations;  // coarsest first
};

TEST(ErosionSchedule, WorkedExamplesOfDepthLevelsAndIterations) {
  const std::vector<WorkedExample> examples = {
      {500.0f, 7.2969818f, {30, 100, 100, 100, 88, 58, 33, 18}},
      {150.0f, 6.2630343f, {27, 100, 100, 100, 89, 59, 34}},
  };
  for (const WorkedExample& e : examples) {
    SCOPED_TRACE(e.feature_size);
    const float depth = pyramid_depth(soft_clamped_feature_size(e.feature_size, 1000.0f), 1024, 1000.0f);
    EXPECT_NEAR(depth, e.depth, 2e-6f);
    EXPECT_EQ(schedule_of(depth, 100.0f), e.iterations);
  }
  // The announced total of the first example: each level's cells × iterations.
  const float depth = pyramid_depth(soft_clamped_feature_size(500.0f, 1000.0f), 1024, 1000.0f);
  const std::int32_t levels = level_count_of(depth);
  ASSERT_EQ(levels, 8);
  std::uint64_t total = 0;
  for (std::int32_t d = 0; d < levels; ++d) {
    const std::uint64_t side = 1024u >> (levels - 1 - d);
    total += side * side * static_cast<std::uint64_t>(level_iterations(depth, 100.0f, d));
  }
  EXPECT_EQ(total, 33307520u);
  EXPECT_NEAR(level_fraction(depth), 0.2969818f, 2e-6f);
}

TEST(ErosionSchedule, WholeAndShallowDepths) {
  // A depth of exactly 3: three levels, the coarsest with the full count.
  const float three = pyramid_depth(16.0f, 1024, 1024.0f);
  EXPECT_EQ(three, 3.0f);
  EXPECT_EQ(level_fraction(three), 1.0f);
  EXPECT_EQ(schedule_of(three, 100.0f), (std::vector<std::int32_t>{100, 100, 100}));
  // At most one level: ceil(iterations × f), f = exp(depth − 1) below 1.
  EXPECT_EQ(level_count_of(1.0f), 1);
  EXPECT_EQ(level_count_of(0.3f), 1);
  EXPECT_EQ(level_count_of(-40.0f), 1);
  EXPECT_EQ(level_iterations(1.0f, 100.0f, 0), 100);
  EXPECT_EQ(level_iterations(0.0f, 100.0f, 0), static_cast<std::int32_t>(std::ceil(100.0f * std::exp(-1.0f))));
  // A depth that is not a number is one level and runs nothing; huge and
  // negative iteration amounts saturate or run nothing.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(level_count_of(nan), 1);
  EXPECT_EQ(level_count_of(std::numeric_limits<float>::infinity()), 1);
  EXPECT_EQ(level_iterations(nan, 100.0f, 0), 0);
  EXPECT_EQ(level_iterations(3.0f, std::numeric_limits<float>::infinity(), 0),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(level_iterations(3.0f, -5.0f, 0), 0);
  EXPECT_EQ(level_iterations(3.0f, nan, 0), 0);
}

TEST(ErosionSchedule, ShapingLevelOffset) {
  EXPECT_EQ(shaping_level_offset_of(0.0f), 100.0f);
  EXPECT_EQ(shaping_level_offset_of(std::numeric_limits<float>::quiet_NaN()), 100.0f);
  EXPECT_EQ(shaping_level_offset_of(0.25f), 2.0f);
}

struct FactorRow {
  std::int32_t levels_done;
  float erosion;
  float shaping;
  float curvature;
};

TEST(ErosionSchedule, LevelFactorsOfTheWorkedExample) {
  const std::vector<FactorRow> rows = {
      {0, 1.0f, 1.0f, 1.0f},           {1, 1.0f, 1.0f, 1.15038f},       {2, 0.97620f, 1.0f, 2.29260f},
      {3, 0.72136f, 0.83094f, 4.58519f}, {4, 0.46084f, 0.33394f, 9.17038f}, {5, 0.28178f, 0.13358f, 18.3408f},
      {6, 0.17003f, 0.053431f, 36.6815f}, {7, 0.10219f, 0.021372f, 73.3631f},
  };
  // The table has five significant digits: half a unit of the last is 5e-5 relative.
  for (const FactorRow& row : rows) {
    SCOPED_TRACE(row.levels_done);
    const level_factors f = level_factors_of(7.2969818f, row.levels_done, 1.0f, 1.0f, 2.0f);
    EXPECT_NEAR(f.erosion_strength, row.erosion, 5e-5f * row.erosion);
    EXPECT_NEAR(f.shaping_factor, row.shaping, 5e-5f * row.shaping);
    EXPECT_NEAR(f.curvature_factor, row.curvature, 5e-5f * row.curvature);
  }
  // A whole depth (f = 1); no fading of the shaping with offset 100.
  const float curvature[] = {1.0f, 1.86607f, 3.73213f};
  const float erosion[] = {1.0f, 1.0f, 0.80787f};
  for (std::int32_t d = 0; d < 3; ++d) {
    const level_factors f = level_factors_of(3.0f, d, 1.0f, 0.7f, 100.0f);
    EXPECT_NEAR(f.curvature_factor, curvature[d], 5e-5f * curvature[d]);
    EXPECT_NEAR(f.erosion_strength, erosion[d], 5e-5f);
    EXPECT_EQ(f.shaping_factor, 0.7f);
  }
}

TEST(ErosionSchedule, OneParticlePer256CellsAndAtLeastOne) {
  EXPECT_EQ(particle_count(8, 8), 1u);
  EXPECT_EQ(particle_count(16, 16), 1u);
  EXPECT_EQ(particle_count(32, 32), 4u);
  EXPECT_EQ(particle_count(1024, 1024), 4096u);
  EXPECT_EQ(particle_count(4096, 4096), 65536u);
  EXPECT_EQ(particle_count(1, 1), 1u);
}

}  // namespace
