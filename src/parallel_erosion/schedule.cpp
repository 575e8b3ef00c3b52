// The host-side arithmetic of an erosion run (see schedule.hpp).
#include "parallel_erosion/schedule.hpp"

#include <cmath>
#include <cstddef>

#include "kernel/conversions.hpp"

namespace parallel_erosion {
namespace {

// ---- Constants ------------------------------------------------------------------

// Soft clamp of the feature size relative to the terrain.
constexpr float clamp_knee = 0.2f;
// The soft clamp leaves r up to 0.2 unchanged; at r = 0.2 the fma gives 1.0, so the curve starts
// at 0.36666667 − 0.16666667 = 0.2. At r = 1 it gives 5.8, so r becomes 0.3379.
constexpr float clamp_slope = 6.0f;
constexpr float clamp_offset = -0.20000005f;
constexpr float clamp_numerator = -0.16666667f;
constexpr float clamp_limit = 0.36666667f;  // 11/30
// Iteration fall-off towards the finer levels.
constexpr float full_iteration_depth = 3.5f;
constexpr float iteration_ramp_rate = -0.75f;
constexpr float iteration_ramp_scale = 1.3333334f;  // 1 / 0.75
// exp(x × minus_ln2) computes 2^−x and exp(x × ln2) computes 2^x, in single precision.
constexpr float minus_ln2 = -0.6931472f;
constexpr float ln2 = 0.6931472f;
// Level factors: ramp rates and scales, and the logarithms of their bases.
constexpr float erosion_ramp_start = 2.0f;
constexpr float erosion_ramp_rate = -1.2f;
constexpr float erosion_ramp_scale = 0.8333333f;  // 1 / 1.2
constexpr float ln_0_6 = -0.5108256f;
constexpr float shaping_ramp_rate = -10.0f;
constexpr float shaping_ramp_scale = 0.1f;
constexpr float ln_0_4 = -0.9162907f;
// With this offset, x2 stays 0 on any level, so the ramp is 0 and the shaping factor equals
// shape_strength.
constexpr float no_fading_offset = 100.0f;
// Cells per particle, as a shift.
constexpr unsigned cells_per_particle_log2 = 8;

// std::fmax returns the other argument when x is NaN, so a NaN input becomes 0.
float non_negative(float x) { return std::fmax(x, 0.0f); }

}  // namespace

float soft_clamped_feature_size(float feature_size, float terrain_size) {
  float r = (1.0f / terrain_size) * feature_size;
  if (r > clamp_knee) r = clamp_numerator / std::fma(r, clamp_slope, clamp_offset) + clamp_limit;
  return r * terrain_size;
}

float pyramid_depth(float clamped_feature_size, std::int32_t width, float terrain_size) {
  // Example: clamped size 64, width 1024, terrain_size 1024 gives log2(32 × 1) = 5, which is 5
  // levels.
  return std::log2((clamped_feature_size * 0.5f) * (static_cast<float>(width) * (1.0f / terrain_size)));
}

std::int32_t level_count_of(float depth) {
  // An infinite or NaN depth, for example from terrain_size 0, falls back to one level.
  if (!std::isfinite(depth)) return 1;
  const std::int32_t levels = saturating_cast<std::int32_t>(std::ceil(depth));
  return levels < 1 ? 1 : levels;
}

float level_fraction(float depth) {
  // For example, depth 2.7 gives f = 0.7, and depth 3 gives 1. Depth 0.5 gives exp(−0.5), so f =
  // 0.6065.
  const float e = depth >= 1.0f ? depth : std::exp(depth - 1.0f);
  const float f = e - std::floor(e);
  return f == 0.0f ? 1.0f : f;
}

std::int32_t level_iterations(float depth, float iterations, std::int32_t levels_done) {
  const float f = level_fraction(depth);
  const float d = static_cast<float>(levels_done);
  // o stays 0 until d + f passes 3.5, so g = 1 on the coarse levels. With f = 1 and d = 3, o =
  // 0.5, x = 0.083 and g = 0.944. For large o, x approaches o − 4/3, so each further level halves
  // the iterations.
  const float o = non_negative(f + (d - full_iteration_depth));
  const float x = std::fma(std::exp(o * iteration_ramp_rate), iteration_ramp_scale, o - iteration_ramp_scale);
  const float g = std::exp(x * minus_ln2);
  // Only the coarsest level is scaled by the partial fraction f. With 100 iterations and f = 0.7,
  // it gets 70.
  const float s = levels_done > 0 ? 1.0f : f;
  const std::int32_t n = saturating_cast<std::int32_t>(std::ceil((iterations * s) * g));
  return n < 0 ? 0 : n;
}

float shaping_level_offset_of(float shape_detail) {
  if (shape_detail > 0.0f || shape_detail < 0.0f) return std::log2(1.0f / shape_detail);
  return no_fading_offset;
}

level_factors level_factors_of(float depth, std::int32_t levels_done, float erosion_strength, float shape_strength,
                               float shaping_level_offset) {
  const float f = level_fraction(depth);
  const float d = static_cast<float>(levels_done);
  const float x1 = non_negative(f + (d - erosion_ramp_start));
  const float e1 = std::fma(std::exp(x1 * erosion_ramp_rate), erosion_ramp_scale, x1 - erosion_ramp_scale);
  const float x2 = non_negative(f + ((d - 1.0f) - shaping_level_offset));
  const float e2 = std::fma(std::exp(x2 * shaping_ramp_rate), shaping_ramp_scale, x2 - shaping_ramp_scale);
  const float x3 = non_negative((d - 1.0f) + f);
  const float e3 = std::fma(std::exp(x3 * shaping_ramp_rate), shaping_ramp_scale, x3 - shaping_ramp_scale);
  // R is 0 at x3 = 0, so the first levels get a factor of 1. The comparison keeps the factor at
  // least 1 and turns NaN into 1.
  const float curvature = std::exp(e3 * ln2);
  return level_factors{erosion_strength * std::exp(e1 * ln_0_6), shape_strength * std::exp(e2 * ln_0_4),
                       curvature > 1.0f ? curvature : 1.0f};
}

std::uint32_t particle_count(std::size_t rows, std::size_t columns) {
  // The product is widened to 64 bits before the multiply.
  const std::uint64_t cells = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns);
  const std::int32_t n = static_cast<std::int32_t>(static_cast<std::uint32_t>(cells >> cells_per_particle_log2));
  // Fewer than 512 cells still give one particle.
  return n < 2 ? 1u : static_cast<std::uint32_t>(n);
}

}  // namespace parallel_erosion
