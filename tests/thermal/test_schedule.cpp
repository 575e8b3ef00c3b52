// The numbers of a thermal run: pyramid depth, level count (with its cap),
// iteration counts per level for a table of depths and amounts, the variant
// plan inside a level, the per-level pass values, and the parameter record's
// layout against the public C header.
#include "thermal/schedule.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.hpp"

#include "thermal_support.hpp"

// The public header in a namespace of its own, to compare its record with the
// library's in one translation unit.
#include <stddef.h>
#include <stdint.h>
namespace public_api {
#include "vorn/vorn.h"
}

namespace {

using thermal_test::parameters;

// ---- The record ----------------------------------------------------------------------

#define THERMAL_SAME_FIELD(field)                                                                 \
  static_assert(offsetof(public_api::ThermalParameters, field) == offsetof(thermal::Parameters, field), \
                "ThermalParameters::" #field)

// A fixed size of 44 bytes, with the offset checks below, makes any added, reordered or resized
// field of the public record break the build.
static_assert(sizeof(public_api::ThermalParameters) == 44);
static_assert(sizeof(public_api::ThermalParameters) == sizeof(thermal::Parameters));
// Each line compares one field's offset in the public record with the library's; the macro puts
// the field name into the assertion message.
THERMAL_SAME_FIELD(width);
THERMAL_SAME_FIELD(height);
THERMAL_SAME_FIELD(amount);
THERMAL_SAME_FIELD(weathering_rate);
THERMAL_SAME_FIELD(weathering_focus);
THERMAL_SAME_FIELD(talus_angle);
THERMAL_SAME_FIELD(feature_size);
THERMAL_SAME_FIELD(terrain_size);
THERMAL_SAME_FIELD(height_scale);
THERMAL_SAME_FIELD(removal_strength);
THERMAL_SAME_FIELD(use_weathering_mask);
THERMAL_SAME_FIELD(use_removal_map);

// ---- Levels and iteration counts --------------------------------------------------------

struct ScheduleCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  float feature_size;
  float terrain_size;
  float amount;
  int levels;
  // One count per level, coarsest first, as make_schedule's iterations vector lists them.
  std::vector<std::int32_t> iterations;  // coarsest first
};

void PrintTo(const ScheduleCase& c, std::ostream* out) { *out << c.name; }

class Schedule : public testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, LevelsAndIterationCounts) {
  const ScheduleCase& c = GetParam();
  thermal::Parameters p = parameters(c.width, c.height, 0.0f, c.amount);
  p.feature_size = c.feature_size;
  p.terrain_size = c.terrain_size;
  const thermal::LevelSchedule s = thermal::make_schedule(p);
  EXPECT_EQ(s.level_count, c.levels);
  EXPECT_EQ(s.iterations, c.iterations);
}

// The expected count when amount × 2560 exceeds what an int32 can hold, as in the amount_huge
// case.
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
const float nan = std::numeric_limits<float>::quiet_NaN();
const float infinity = std::numeric_limits<float>::infinity();

// W × feature_size / terrain_size = 2^b. For b = 3: levels 0 and 1 run the
// full ceil(amount × 2560), the finest 2^−(1/3 + e^−3/6) of it. For b = 2.25
// the coarsest runs a quarter. For b ≤ 1 one level runs g = e^(b−1) of it
// (g = 1 at b = 1 and for feature_size 0).
INSTANTIATE_TEST_SUITE_P(
    Thermal, Schedule,
    testing::Values(
        ScheduleCase{"depth3", 64, 64, 8.0f, 64.0f, 0.5f, 3, {1280, 1280, 1011}},
        ScheduleCase{"depth8", 4096, 4096, 256.0f, 4096.0f, 0.5f, 8, {1280, 1280, 1011, 508, 254, 127, 64, 32}},
        ScheduleCase{"depth2_25", 64, 64, std::exp2(2.25f), 64.0f, 0.5123f, 3, {328, 1312, 1312}},
        ScheduleCase{"depth1", 64, 64, 2.0f, 64.0f, 0.5f, 1, {1280}},
        ScheduleCase{"depth0", 64, 64, 1.0f, 64.0f, 0.5f, 1, {471}},
        ScheduleCase{"depth_minus1", 64, 64, 0.5f, 64.0f, 1.0f, 1, {347}},
        ScheduleCase{"feature_size_0", 64, 64, 0.0f, 64.0f, 0.5f, 1, {1280}},
        ScheduleCase{"amount_0", 64, 64, 8.0f, 64.0f, 0.0f, 3, {0, 0, 0}},
        ScheduleCase{"amount_small", 64, 64, 8.0f, 64.0f, 0.037f, 3, {95, 95, 75}},
        ScheduleCase{"amount_negative", 64, 64, 8.0f, 64.0f, -1.0f, 3, {0, 0, 0}},
        ScheduleCase{"amount_nan", 64, 64, 8.0f, 64.0f, nan, 3, {0, 0, 0}},
        ScheduleCase{"amount_infinite", 64, 64, 8.0f, 64.0f, infinity, 3, {0, 0, 0}},
        ScheduleCase{"amount_huge", 64, 64, 8.0f, 64.0f, 1e9f, 3, {int_max, int_max, int_max}},
        // b = +∞ (terrain_size 0): as many levels as the grid allows, 1 + floor(log2 32);
        // g is NaN, so the coarsest runs nothing and the others the full count.
        ScheduleCase{"terrain_size_0", 64, 32, 1.0f, 0.0f, 0.5f, 6, {0, 1280, 1280, 1280, 1280, 1280}},
        // b = 10 on a 64 × 48 grid: capped at 1 + floor(log2 48) = 6 levels.
        ScheduleCase{"capped", 64, 48, 1024.0f, 64.0f, 0.5f, 6, {1280, 1280, 1011, 508, 254, 127}},
        ScheduleCase{"one_cell", 1, 1, 1024.0f, 1.0f, 0.5f, 1, {1280}}),
    vorn_test::case_name);

// coarsest_fraction takes the depth b: whole depths above 1 give 1, 2.25 gives its fractional part
// 0.25, b ≤ 1 gives e^(b − 1), so 0 gives e^−1, and −∞ (feature_size 0) gives 1 rather than e^−∞ =
// 0.
TEST(ScheduleDepth, FractionOfTheCoarsestLevel) {
  EXPECT_EQ(thermal::coarsest_fraction(3.0f), 1.0f);
  EXPECT_EQ(thermal::coarsest_fraction(2.25f), 0.25f);
  EXPECT_EQ(thermal::coarsest_fraction(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(thermal::coarsest_fraction(0.0f), std::exp(-1.0f));
  EXPECT_EQ(thermal::coarsest_fraction(-infinity), 1.0f);
  // max_level_count is 1 + floor(log2) of the smaller extent: 4096 gives 1 + 12 = 13, 5 × 1000
  // gives 1 + 2 = 3, 1 × 1 gives 1.
  EXPECT_EQ(thermal::max_level_count(4096, 4096), 13);
  EXPECT_EQ(thermal::max_level_count(5, 1000), 3);
  EXPECT_EQ(thermal::max_level_count(1, 1), 1);
}

// ---- Variant plan inside a level ------------------------------------------------------

struct PlanCase {
  const char* name;
  std::int32_t iterations;
  int level_index;
  bool finest;
  // Rest-plane iterations run from rest_first up to but not including rest_end.
  int rest_first;  // first rest-plane iteration (rest_end == rest_first: none)
  int rest_end;
  int talus_off_from;  // first iteration without talus terms
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

class IterationPlan : public testing::TestWithParam<PlanCase> {};

TEST_P(IterationPlan, VariantAndTalusOfEveryIteration) {
  const PlanCase& c = GetParam();
  const thermal::IterationPlan plan(c.iterations, c.level_index, c.finest);
  // A plan reports any rest-plane iteration exactly when the expected half-open range is not
  // empty.
  EXPECT_EQ(plan.any_rest_plane(), c.rest_end > c.rest_first);
  for (std::int32_t i = 0; i < c.iterations; ++i) {
    SCOPED_TRACE(testing::Message() << "iteration " << i);
    EXPECT_EQ(plan.use_rest_plane(i), i >= c.rest_first && i < c.rest_end);
    EXPECT_EQ(plan.talus_off(i), i >= c.talus_off_from);
  }
}

// On a finest level above index 0, the rest plane runs from ceil(n / 2) to n − 8 and talus terms
// stop for the last 8 iterations: 41 gives 21 to 33. With 16 iterations that range is empty; a
// middle level only drops talus for its last 8 (all of them with 5); level 0 drops talus
// throughout, even when it is also the finest.
INSTANTIATE_TEST_SUITE_P(Thermal, IterationPlan,
                         testing::Values(PlanCase{"finest_40", 40, 2, true, 20, 32, 32},
                                         PlanCase{"finest_30", 30, 2, true, 15, 22, 22},
                                         PlanCase{"finest_16", 16, 2, true, 0, 0, 8},
                                         PlanCase{"finest_odd_41", 41, 5, true, 21, 33, 33},
                                         PlanCase{"middle_40", 40, 1, false, 0, 0, 32},
                                         PlanCase{"middle_5", 5, 1, false, 0, 0, 0},
                                         PlanCase{"coarsest_40", 40, 0, false, 0, 0, 0},
                                         PlanCase{"single_level_40", 40, 0, true, 0, 0, 0}),
                         vorn_test::case_name);

// ---- Pass values -------------------------------------------------------------------------

TEST(PassValues, TalusIsTheArcTangentOfTheAngle) {
  // The angle goes to radians before the arc tangent: 45° is π / 4 ≈ 0.7854, whose arc tangent is
  // 0.66577; 90° gives atan(π / 2) ≈ 1.00388.
  EXPECT_EQ(thermal::talus_slope_of(45.0f), 0.66577375f);
  EXPECT_EQ(thermal::talus_slope_of(90.0f), 1.0038848f);
  EXPECT_EQ(thermal::talus_slope_of(0.0f), 0.0f);
}

TEST(PassValues, CellRatioFocusAndMapsOfALevel) {
  thermal::Parameters p = parameters(64, 64, 3.0f, 1.0f);
  p.terrain_size = 100.0f;
  p.height_scale = 2.0f;
  p.weathering_focus = 1.0f;
  p.use_weathering_mask = 1;
  const thermal::PassValues v = thermal::pass_values(p, 32, 32 * 32, 1);
  // The cell ratio is terrain_size over the level's columns over height_scale: 100 / 32 / 2 =
  // 1.5625, and its reciprocal is 0.64.
  EXPECT_EQ(v.cell_ratio, 100.0f / 64.0f);
  EXPECT_EQ(v.inv_cell_ratio, 0.64f);
  // atan(30°) = 0.482347906 rise over run, over a cell 1.5625 height units wide.
  EXPECT_EQ(v.talus_slope, 0.482347906f);
  // The drop is the slope times the cell ratio: 0.482348 × 1.5625 ≈ 0.753669.
  EXPECT_EQ(v.talus_drop, 0.753668606f);
  // Focus 1 gives convexity 1 and blend 1; focus 0 below gives 0 for both.
  EXPECT_EQ(v.focus_convexity, 1.0f);
  EXPECT_EQ(v.focus_blend, 1.0f);
  // The flag is on and the mask has 32 × 32 cells, so the mask counts.
  EXPECT_TRUE(v.weathering_mask_active);
  EXPECT_FALSE(v.removal_map_active);  // option off

  p.use_removal_map = 1;
  p.weathering_focus = nan;
  const thermal::PassValues w = thermal::pass_values(p, 32, 1, 1);
  EXPECT_FALSE(w.weathering_mask_active);  // 1 × 1: no mask, whatever the flag says
  EXPECT_FALSE(w.removal_map_active);
  // A NaN focus yields convexity 0 but blend 1, unlike focus 0, which yields 0 for both.
  EXPECT_EQ(w.focus_convexity, 0.0f);  // NaN focus
  EXPECT_EQ(w.focus_blend, 1.0f);

  p.weathering_focus = 0.0f;
  const thermal::PassValues u = thermal::pass_values(p, 32, 4, 4);
  EXPECT_EQ(u.focus_convexity, 0.0f);
  EXPECT_EQ(u.focus_blend, 0.0f);
  // Only the cell count reaches pass_values, and any count other than 1 counts as a present map,
  // so 4 cells turn the removal map on.
  EXPECT_TRUE(u.removal_map_active);
}

}  // namespace

namespace {

// ---- Accepted parameters -----------------------------------------------------------------------

// The edges of each accepted range, from a record that is accepted.
struct AcceptCase {
  const char* name;
  void (*change)(thermal::Parameters&);
  bool accepted;
};

class AcceptedParameters : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptedParameters, EdgesOfTheRanges) {
  // The base record must be accepted, so each case tests only the one change it makes.
  thermal::Parameters p = parameters(64, 32, 3.0f, 1.0f);
  ASSERT_TRUE(thermal::parameters_valid(p));
  GetParam().change(p);
  EXPECT_EQ(thermal::parameters_valid(p), GetParam().accepted);
}

// Rates must not be negative (−0, NaN and +∞ pass); focus lies in [0, 1] or is NaN or +∞; removal
// strength lies in [0, 1] with NaN refused; terrain_size and height_scale must be nonzero and keep
// the level's cell ratio and its reciprocal finite; amount, talus angle and feature size are not
// checked.
INSTANTIATE_TEST_SUITE_P(
    Edges, AcceptedParameters,
    testing::Values(
        AcceptCase{"negative_sizes", [](thermal::Parameters& p) { p.terrain_size = -64.0f; p.height_scale = -1.0f; }, true},
        AcceptCase{"zero_terrain_size", [](thermal::Parameters& p) { p.terrain_size = 0.0f; }, false},
        AcceptCase{"zero_height_scale", [](thermal::Parameters& p) { p.height_scale = -0.0f; }, false},
        AcceptCase{"ratio_overflows_on_the_coarsest_level",
                   [](thermal::Parameters& p) { p.terrain_size = 3e38f; p.height_scale = 0.5f; }, false},
        AcceptCase{"ratio_reciprocal_overflows",
                   [](thermal::Parameters& p) { p.terrain_size = 1e-37f; p.height_scale = 1e3f; }, false},
        AcceptCase{"rate_zero", [](thermal::Parameters& p) { p.weathering_rate = -0.0f; }, true},
        AcceptCase{"rate_nan", [](thermal::Parameters& p) { p.weathering_rate = nan; }, true},
        AcceptCase{"rate_infinite", [](thermal::Parameters& p) { p.weathering_rate = infinity; }, true},
        AcceptCase{"rate_negative", [](thermal::Parameters& p) { p.weathering_rate = -1e-30f; }, false},
        AcceptCase{"focus_zero", [](thermal::Parameters& p) { p.weathering_focus = 0.0f; }, true},
        AcceptCase{"focus_one", [](thermal::Parameters& p) { p.weathering_focus = 1.0f; }, true},
        AcceptCase{"focus_above_one", [](thermal::Parameters& p) { p.weathering_focus = 1.0000001f; }, false},
        AcceptCase{"focus_negative", [](thermal::Parameters& p) { p.weathering_focus = -1e-30f; }, false},
        AcceptCase{"focus_nan", [](thermal::Parameters& p) { p.weathering_focus = nan; }, true},
        AcceptCase{"focus_plus_infinity", [](thermal::Parameters& p) { p.weathering_focus = infinity; }, true},
        AcceptCase{"focus_minus_infinity", [](thermal::Parameters& p) { p.weathering_focus = -infinity; }, false},
        AcceptCase{"removal_zero", [](thermal::Parameters& p) { p.removal_strength = 0.0f; }, true},
        AcceptCase{"removal_one", [](thermal::Parameters& p) { p.removal_strength = 1.0f; }, true},
        AcceptCase{"removal_above_one", [](thermal::Parameters& p) { p.removal_strength = 1.0000001f; }, false},
        AcceptCase{"removal_negative", [](thermal::Parameters& p) { p.removal_strength = -1e-30f; }, false},
        AcceptCase{"removal_nan", [](thermal::Parameters& p) { p.removal_strength = nan; }, false},
        AcceptCase{"any_amount_talus_and_feature_size",
                   [](thermal::Parameters& p) { p.amount = -infinity; p.talus_angle = nan; p.feature_size = infinity; }, true}),
    vorn_test::case_name);

}  // namespace
