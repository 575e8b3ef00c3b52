// Pyramid depth, iteration schedule and per-level pass values of the thermal
// weathering run (the formulas are in schedule.hpp). Everything is evaluated
// in float with the constants below, so that the counts come out the same on
// every machine.
#include "thermal/schedule.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "kernel/conversions.hpp"

namespace thermal {
namespace {

// ---- Constants ------------------------------------------------------------------

constexpr float iterations_per_amount = 2560.0f;  // iterations of a full-count level per unit of `amount`
constexpr float level_offset = -2.5f;             // h = max(0, k − 2.5 + g)
constexpr float ramp_exponent = -6.0f;            // e^(−6h) in the ramp x
constexpr float one_sixth = 0.16666667f;          // the float nearest 1/6
constexpr float minus_ln2 = -0.6931472f;          // the float nearest −ln 2: e^(−ln2 · x) = 2^−x
constexpr float degree_factor = 0.0055555557f;    // 1/180 rounded to float
constexpr float four_thirds = 1.3333334f;         // the float nearest 4/3
constexpr float minus_one_third = -0.33333334f;   // the float nearest −1/3
constexpr float blend_slope = 4.0f;               // focus_blend = min(4 × focus, 1)
constexpr float talus_iterations = 8.0f;          // the last 8 iterations of a level run without talus terms
constexpr float rest_plane_iterations = 20.0f;    // the rest-plane window starts at most 20 before the end

}  // namespace

// ---- Pyramid depth and iteration counts ------------------------------------------

float pyramid_depth(const Parameters& parameters) {
  return std::log2((static_cast<float>(parameters.width) * parameters.feature_size) / parameters.terrain_size);
}

float coarsest_fraction(float depth) {
  const float e = depth >= 1.0f ? depth : std::exp(depth - 1.0f);
  const float g = e - std::floor(e);
  return g == 0.0f ? 1.0f : g;
}

int level_count(float depth, std::int32_t width, std::int32_t height) {
  const float levels = std::ceil(depth);
  const int wanted = levels >= 1.0f ? saturating_cast<std::int32_t>(levels) : 1;
  return std::min(wanted, max_level_count(width, height));
}

float level_iterations(int level_index, float fraction, float amount) {
  const float s = level_index == 0 ? fraction : 1.0f;
  // std::max(0, NaN) keeps 0: a NaN fraction runs the finer levels in full.
  const float h = std::max(0.0f, (static_cast<float>(level_index) + level_offset) + fraction);
  const float x = std::fma(std::exp(ramp_exponent * h), one_sixth, h + (-one_sixth));
  return std::ceil((s * (amount * iterations_per_amount)) * std::exp(minus_ln2 * x));
}

std::int32_t iteration_count(float iterations) {
  if (!std::isfinite(iterations)) return 0;
  return std::max(saturating_cast<std::int32_t>(iterations), std::int32_t{0});
}

LevelSchedule make_schedule(const Parameters& parameters) {
  LevelSchedule schedule;
  schedule.depth = pyramid_depth(parameters);
  schedule.fraction = coarsest_fraction(schedule.depth);
  schedule.level_count = level_count(schedule.depth, parameters.width, parameters.height);
  schedule.iterations.resize(static_cast<std::size_t>(schedule.level_count));
  for (int k = 0; k < schedule.level_count; ++k)
    schedule.iterations[static_cast<std::size_t>(k)] =
        iteration_count(level_iterations(k, schedule.fraction, parameters.amount));
  return schedule;
}

// ---- Values of the passes on one level --------------------------------------------

float talus_slope_of(float talus_angle) {
  const double radians = static_cast<double>(talus_angle * degree_factor) * std::numbers::pi;
  return static_cast<float>(std::atan(radians));
}

float cell_ratio_of(const Parameters& parameters, std::int32_t columns) {
  return parameters.terrain_size / (static_cast<float>(columns) * parameters.height_scale);
}

PassValues pass_values(const Parameters& parameters, std::int32_t columns, std::size_t mask_cells,
                       std::size_t removal_cells) {
  PassValues v{};
  v.cell_ratio = cell_ratio_of(parameters, columns);
  v.inv_cell_ratio = 1.0f / v.cell_ratio;
  v.talus_slope = talus_slope_of(parameters.talus_angle);
  v.talus_drop = v.talus_slope * v.cell_ratio;
  // fmax / fmin return the other operand for a NaN focus: 0 and 1.
  v.focus_convexity = std::fmax(std::fma(parameters.weathering_focus, four_thirds, minus_one_third), 0.0f);
  v.focus_blend = std::fmin(blend_slope * parameters.weathering_focus, 1.0f);
  v.weathering_rate = parameters.weathering_rate;
  v.removal_strength = parameters.removal_strength;
  v.weathering_mask_active = parameters.use_weathering_mask != 0 && mask_cells != 1;
  v.removal_map_active = parameters.use_removal_map != 0 && removal_cells != 1;
  return v;
}

// ---- Accepted parameters ------------------------------------------------------------

bool parameters_valid(const Parameters& parameters) {
  const auto usable = [](float ratio) { return std::isfinite(ratio) && std::isfinite(1.0f / ratio); };
  const float focus = parameters.weathering_focus;
  const float removal = parameters.removal_strength;
  return usable(cell_ratio_of(parameters, parameters.width)) && usable(cell_ratio_of(parameters, 1)) &&
         !(parameters.weathering_rate < 0.0f) && ((focus >= 0.0f && focus <= 1.0f) || std::isnan(focus) ||
                                                 focus == std::numeric_limits<float>::infinity()) &&
         removal >= 0.0f && removal <= 1.0f;
}

// ---- Variant schedule within one level ---------------------------------------------

IterationPlan::IterationPlan(std::int32_t iterations, int level_index, bool finest) : finest_(finest) {
  const float n = static_cast<float>(iterations);
  rest_plane_start = n - std::min(0.5f * n, rest_plane_iterations);
  zero_talus_start = level_index != 0 ? n - talus_iterations : 0.0f;
}

bool IterationPlan::use_rest_plane(std::int32_t i) const {
  const float index = static_cast<float>(i);
  return index < zero_talus_start && index >= rest_plane_start && finest_;
}

bool IterationPlan::talus_off(std::int32_t i) const { return static_cast<float>(i) >= zero_talus_start; }

// The first index at or after rest_plane_start (never negative) is one of the
// iterations, since zero_talus_start ≤ n.
bool IterationPlan::any_rest_plane() const { return finest_ && std::ceil(rest_plane_start) < zero_talus_start; }

}  // namespace thermal
