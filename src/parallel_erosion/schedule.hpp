// The host-side arithmetic of an erosion run: the soft clamp of the feature
// size, the pyramid depth and level count, the iterations of every level and
// the three per-level factors. All in single precision, with the fused
// multiply-adds written here; expf and log2f are the platform's.
//
//   feature size: r = (1 / terrain_size) × feature_size; above 0.2,
//     r = −0.16666667 / fma(r, 6, −0.20000005) + 0.36666667 (meets the
//     identity at 0.2 with slope 1, tends to 11/30); feature_size = r × terrain_size
//   depth = log2((feature_size × 0.5) × (width × (1 / terrain_size))):
//     log2 of half the feature size in cells of the finest level
//   levels = ceil(depth), at least 1; a non-finite depth is one level
//   fraction f: e = depth (≥ 1) or exp(depth − 1) (below 1); f = e − floor(e),
//     1 when that is 0
//   iterations of the level of depth d (0 the coarsest):
//     o = max(f + (d − 3.5), 0), x = 4/3 e^(−0.75 o) + o − 4/3, g = 2^−x,
//     n = ceil(iterations × (d > 0 ? 1 : f) × g), saturated, at least 0
//   factors, with the ramp R_a(x) = (1/a) e^(−a x) + x − 1/a:
//     level erosion strength = erosion_strength × 0.6^R_1.2(max(f + (d − 2), 0))
//     shaping factor = shape_strength × 0.4^R_10(max(f + ((d − 1) − offset), 0))
//     curvature factor = max(2^R_10(max((d − 1) + f, 0)), 1)
//   with offset = log2(1 / shape_detail), or 100 when shape_detail is 0 or NaN.
#pragma once

#include <cstdint>

namespace parallel_erosion {

// The feature size after the soft clamp.
float soft_clamped_feature_size(float feature_size, float terrain_size);

// log2 of half the (clamped) feature size in cells of a grid `width` columns wide.
float pyramid_depth(float clamped_feature_size, std::int32_t width, float terrain_size);

// ceil(depth), at least 1; 1 for a non-finite depth.
std::int32_t level_count_of(float depth);

// The fractional part f of the depth, in (0, 1] (NaN for a NaN depth).
float level_fraction(float depth);

// Iterations of the level at depth `levels_done` (0 the coarsest), at least 0.
std::int32_t level_iterations(float depth, float iterations, std::int32_t levels_done);

// log2(1 / shape_detail), or 100 for 0 and NaN.
float shaping_level_offset_of(float shape_detail);

struct level_factors {
  float erosion_strength;
  float shaping_factor;
  float curvature_factor;
};

level_factors level_factors_of(float depth, std::int32_t levels_done, float erosion_strength, float shape_strength,
                               float shaping_level_offset);

// Particles of a level: one per 256 cells, at least one.
std::uint32_t particle_count(std::size_t rows, std::size_t columns);

}  // namespace parallel_erosion
