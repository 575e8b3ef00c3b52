// The host-side numbers of a thermal weathering run: how deep the pyramid is,
// how many iterations each level runs, which variant of the passes each
// iteration uses, and the per-level values the passes receive.
//
// Depth and levels. The pyramid depth is
//
//   b = log2(W × feature_size / terrain_size)
//
// (float arithmetic), the number of halvings at which a feature of
// `feature_size` shrinks to about two cells. The pyramid has L = ceil(b)
// levels (at least 1), but never more than 1 + floor(log2(min(W, H))), so
// that every level keeps at least one row and one column (this also bounds
// b = +∞, from a zero terrain_size).
//
// Iterations. Level k (0 the coarsest, L − 1 the finest) runs
//
//   n_k = ceil(s × amount × 2560 × 2^−x),   x = h − 1/6 + e^(−6h) / 6,
//   h = max(0, k − 2.5 + g),
//
// with s = g on the coarsest level and 1 elsewhere. g is the fractional part
// of the depth above one level: g = frac(b) for b ≥ 1 (1 for a whole b) and
// g = frac(e^(b − 1)) below (1 when that is 0, as for feature_size 0). x is a
// smooth ramp that stays 0 while h = 0 and approaches h − 1/6, so the two or
// three coarsest levels run the full count and each finer level about half
// as many as the one before. A count that is not finite (NaN or infinite
// parameters) or negative is 0; a count beyond the int32 range saturates.
//
// Variants within a level of n iterations (index i from 0):
//   - the talus terms are 0 from i ≥ n − 8 on (on the coarsest level, k = 0,
//     from the start);
//   - the rest-plane variant runs on the finest level of a deeper pyramid for
//     n − min(n / 2, 20) ≤ i < n − 8, the talus variant everywhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "resampling/pyramid.hpp"
#include "thermal/parameters.hpp"

namespace thermal {

// ---- Pyramid depth and iteration counts ----------------------------------------

// b = log2f((float(W) × feature_size) / terrain_size).
float pyramid_depth(const Parameters& parameters);

// g: the share of a level that the coarsest level stands for, in (0, 1] for
// finite depths (NaN for b = +∞, whose counts then come out as 0 on the
// coarsest level).
float coarsest_fraction(float depth);

// 1 + floor(log2(min(W, H))): the most levels a W × H grid can be halved
// into with every level keeping a row and a column (the pyramid's rule).
using pyramid::max_level_count;

// L = ceilf(b) when that is at least 1, else 1, capped at max_level_count.
int level_count(float depth, std::int32_t width, std::int32_t height);

// n_k as the float ceilf value of the formula above (may be NaN or infinite).
float level_iterations(int level_index, float fraction, float amount);

// A float count as the iterations to run: 0 when not finite or negative,
// else saturated to the int32 range.
std::int32_t iteration_count(float iterations);

// The whole schedule of a run.
struct LevelSchedule {
  float depth;                           // b
  float fraction;                        // g
  int level_count;                       // L
  std::vector<std::int32_t> iterations;  // n_k, k = 0 (coarsest) … L − 1 (finest)
};

LevelSchedule make_schedule(const Parameters& parameters);

// ---- Values of the passes on one level ----------------------------------------

// What the kernels of one level receive (the talus terms as they stand before
// the last iterations switch them off).
struct PassValues {
  float cell_ratio;        // terrain_size / (columns × height_scale): a cell's width in height units
  float inv_cell_ratio;    // 1 / cell_ratio
  float talus_slope;       // atan(talus_angle in radians), as a rise over run
  float talus_drop;        // talus_slope × cell_ratio: the height step of one cell at the talus
  float focus_convexity;   // max(4/3 × weathering_focus − 1/3, 0); NaN gives 0
  float focus_blend;       // min(4 × weathering_focus, 1); NaN gives 1
  float weathering_rate;
  float removal_strength;
  bool weathering_mask_active;  // the option is on and the level has a mask (not 1 × 1)
  bool removal_map_active;      // the option is on and the level has a removal map (not 1 × 1)
};

// atan(talus_angle × π / 180), with the degree factor rounded to float and
// the arc tangent taken in double. It is atan, not tan: 45 degrees gives
// 0.66577375.
float talus_slope_of(float talus_angle);

// cell_ratio for a level of `columns` columns.
float cell_ratio_of(const Parameters& parameters, std::int32_t columns);

// The values for a level of `columns` columns whose mask and removal map
// hold `mask_cells` and `removal_cells` cells (1: absent).
PassValues pass_values(const Parameters& parameters, std::int32_t columns, std::size_t mask_cells,
                       std::size_t removal_cells);

// ---- Accepted parameters ------------------------------------------------------------

// Whether the parameters give a finite result for every finite height field
// (the extent must pass grid_extent_valid):
//   - the cell ratio and its reciprocal are finite on every level, from the
//     finest (W columns) to the coarsest (at least one column): a zero or
//     non-finite terrain_size or height_scale makes the slope s = slope /
//     cell_ratio or the talus drop infinite or NaN;
//   - weathering_rate is not negative (NaN allowed): a negative rate weathers
//     negative amounts, the negative loose layer no longer shields but
//     multiplies the next amount (1 − 0.15 sediment / cell_ratio grows), and
//     the layer grows without bound. A NaN rate makes every weathered amount
//     the cap s × cell_ratio, which is finite;
//   - weathering_focus is in [0, 1], NaN or +inf: with c1 = max(4/3 f − 1/3, 0)
//     and c2 = min(4 f, 1), f in [0, 1] keeps the response r =
//     (1 − c2)(1 − c1) + c2 s m and the amounts non-negative; f > 1 makes
//     1 − c1 negative and f < 0 makes c2 negative, so r turns negative and the
//     layer grows without bound as above. NaN acts as 0.25 (c1 = 0, c2 = 1);
//     +inf makes r NaN above the talus, so every amount is the finite cap;
//   - removal_strength is in [0, 1]: the transport keeps (1 − e) of what
//     arrives, e = strength × removal map value; e outside [0, 1] creates
//     material or removes more than arrives, and either grows without bound
//     over the iterations. (The removal map must hold values in [0, 1] for
//     the same reason; its values are the host's data and are not checked.)
// Every other field gives finite results whatever its value: amount,
// talus_angle and feature_size only set counts and constants through
// saturating or NaN-safe steps.
bool parameters_valid(const Parameters& parameters);

// ---- Variant schedule within one level -------------------------------------------

class IterationPlan {
 public:
  // n iterations on a level with index `level_index`; `finest` for the level
  // at the host's resolution.
  IterationPlan(std::int32_t iterations, int level_index, bool finest);

  // Iteration i runs the rest-plane variant of the three passes.
  bool use_rest_plane(std::int32_t i) const;
  // Iteration i runs with talus_slope and talus_drop set to 0.
  bool talus_off(std::int32_t i) const;
  // Some iteration runs the rest-plane variant.
  bool any_rest_plane() const;

  float rest_plane_start;  // n − min(0.5 n, 20)
  float zero_talus_start;  // n − 8, or 0 on the coarsest level

 private:
  bool finest_;
};

}  // namespace thermal
