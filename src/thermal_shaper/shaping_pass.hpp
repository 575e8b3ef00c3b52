// The shaping pass of the thermal shaper and the schedule of its passes.
//
// One pass looks at the 3 × 3 neighbourhood of every cell (borders repeat the
// first or last row and column) and moves the cell in one of two ways:
//
//   wearing   a cell sinks where its slope outweighs a scaled curvature term,
//             weighted by a response that saturates with the slope;
//   settling  a cell never sinks below its lowest neighbour (diagonal
//             neighbours counted at 1/√2 of their height difference), and a
//             cell lower than all its neighbours (a pit) rises to that level.
//
// With the neighbourhood named by compass points (north = row i − 1):
//
//      NW  N  NE        gy = 10 (N − S) + 3 ((NW + NE) − (SE + SW))
//      W   c   E        gx = 10 (E − W) + 3 ((NE + SE) − (NW + SW))
//      SW  S  SE
//
// (the derivative weights of Scharr 2000: H. Scharr, "Optimale Operatoren in
// der digitalen Bildverarbeitung", dissertation, Universität Heidelberg,
// doi:10.11588/heidok.00000962); the weights 3, 10, 3 over two cells make
// gx / 32 the slope in height units
// per column (a ramp rising by one unit per column gives gx = 32). With the
// cell ratio ρ (height units per column, see cell_ratio) and e = 1 / ρ:
//
//   A  = e |(gx, gy)| / 32                                  slope
//   B  = 1 − 1 / (1 + (A / 10)^0.7071)    (0 when A ≤ 0)   slope response
//   L8 = Σ w_k (n_k − c), w = 0.14644662 on the edges,      curvature: the
//        0.10355339 on the diagonals (they add up to 1)     neighbour mean − c
//   D  = e t L8 − A                                         t grows per level
//   d  = B min(D, 0) ω [× mask]                             wear (≤ 0)
//   drop = max(0.7071 max_diag(c − n), max_edge(c − n))     the lowest neighbour
//   c' = c + max(d, −e drop) ρ
//
// Since e ρ = 1, a cell sinks by at most `drop`, and a pit (drop < 0) rises by
// −drop whenever the wear is not positive (ω ≥ 0, mask ≥ 0).
//
// The schedule: a pyramid of L levels, the coarsest with level index 0 and the
// finest with L − 1. A level of index k runs n = ⌈b⌉ passes, all of weight
// ω = strength except the last, which carries the fractional part of b:
//
//   b = B 2^−(k − 1 + φ)  for k > 0,   b = φ B  on the coarsest level,
//
// where φ is the fractional part of the pyramid depth and B the iteration
// budget, 64 / (1 + f + … + f^(L−1)) with f = (1 + strength) / 4. The
// curvature gain is t = 1.5^max(0, k − 1 + φ). So the passes halve per level
// towards the finest while the cells grow fourfold, and most of the effort
// sits on the coarse levels.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/neighbourhood.hpp"
#include "resampling/pyramid.hpp"

namespace thermal_shaper {

// ---- Constants ------------------------------------------------------------------

// Gradient weights: 10 for the axis neighbours, 3 for the diagonals; a
// difference across two cells weighs 2 × (3 + 10 + 3) = 32.
inline constexpr float gradient_axis_weight = stencil::scharr_axis_weight;
inline constexpr float gradient_diagonal_weight = stencil::scharr_diagonal_weight;
inline constexpr float gradient_normalisation = stencil::scharr_normalisation;

// Slope response B = 1 − 1 / (1 + (scale × A)^exponent); the exponent is 1/√2
// rounded to four places.
inline constexpr float slope_response_scale = 0.1f;
inline constexpr float slope_response_exponent = 0.7071f;

// Curvature weights: (2 − √2) / 4 on the edges, (√2 − 1) / 4 = edge / √2 on
// the diagonals; four of each add up to 1.
inline constexpr float curvature_edge_weight = 0.14644662f;
inline constexpr float curvature_diagonal_weight = 0.10355339f;

// A diagonal neighbour lies √2 cells away: its height difference counts 1/√2
// (rounded to four places) when the lowest neighbour is sought.
inline constexpr float diagonal_drop_factor = stencil::diagonal_weight;

// log2(1.5): the curvature gain grows by 1.5 per level towards the finest.
inline constexpr float curvature_growth_log2 = 0.5849625f;

// The iteration budget of every shaper before it is spread over the levels:
// the passes of a one-level pyramid.
inline constexpr float initial_iteration_budget = 64.0f;

// f = 0.25 + 0.25 × strength: the budget factor from one level to the next.
inline constexpr float budget_factor_base = 0.25f;

// ---- The schedule -----------------------------------------------------------------

// The pyramid depth of a run.
struct depth_schedule {
  float fraction;  // φ, in [0, 1): the fractional part of the depth
  int levels;      // L ≥ 1: the levels of the pyramid, the finest included
};

// The most levels a width × height grid can hold (the pyramid's rule).
using pyramid::max_level_count;

// The depth x = log2(width × feature_size / terrain_size) as levels and
// fraction. Below 1 the depth is squeezed into [0, 1) as tanh(x − 1) + 1 (one
// level). A depth that is not finite (a zero, negative or non-finite size)
// counts as the smallest, x → −∞: one level, fraction 0, so no pass runs. A
// depth beyond what the grid can hold is cut to max_level_count exactly (fraction
// 0, so the coarsest level runs no pass, as for any whole depth).
depth_schedule pyramid_depth(std::int32_t width, std::int32_t height, float feature_size, float terrain_size);

// The budget spread over `levels` levels:
// budget² / (budget + f budget + f² budget + … + f^(levels−1) budget),
// f = fma(0.25, strength, 0.25), the sum accumulated with fused multiply-adds
// from the coarsest level. One level keeps the budget.
float rescaled_budget(float budget, float strength, int levels);

// The passes of one level.
struct level_schedule {
  float budget;          // b: the total weight of the level's passes, in units of strength
  std::int32_t passes;   // n = ⌈b⌉ (0 when b is not finite or not positive)
  float last_weight;     // r = b − ⌊b⌋: the weight of the last pass (0 for a whole b)
  float curvature_gain;  // t
};

level_schedule level_passes(int level_index, float fraction, float budget);

// ρ = height_scale / (columns × terrain_size), the product taken first.
float cell_ratio(float height_scale, std::int32_t columns, float terrain_size);

// ---- The pass -----------------------------------------------------------------------

// What one pass over a level applies to every cell.
struct pass_constants {
  float slope_scale;     // e = 1 / ρ
  float curvature_gain;  // t
  float weight;          // ω = strength, or r × strength on a level's last pass
  float cell_ratio;      // ρ
};

// The 3 × 3 neighbourhood of a cell (NW … SE), borders already clamped.
using stencil::neighbourhood;

// The lowest-neighbour term: the largest drop from the cell to a neighbour,
// diagonal drops scaled by 1/√2; negative for a pit.
//
// The maxima are sycl::max (y if x < y, else x), which compiles to one
// instruction; sycl::fmax would be a library call on the host, nine per cell,
// costing more than the rest of the pass. They differ only for NaN operands.
VORN_CELL_INLINE float largest_drop(const neighbourhood& h) {
  const float c = h.c;
  const float diagonal = sycl::max(sycl::max(c - h.nw, c - h.ne),
                                   sycl::max(c - h.sw, c - h.se));
  const float edge = sycl::max(sycl::max(c - h.n, c - h.w), sycl::max(c - h.e, c - h.s));
  return sycl::max(diagonal_drop_factor * diagonal, edge);
}

// The wear d before the mask, B min(D, 0) ω, in three steps, so that a
// strip of cells can take the square roots and powers (library calls on the
// host) in a loop of their own and run the rest as vector code:
//
//   squared_slope   A² (from the gradient)
//   slope_power     (A / 10)^0.7071 for A > 0, else 0 (not used)
//   wear_of         d from the neighbourhood, A and the power
//
// wear(h, k) chains them for one cell.
inline float squared_slope(const neighbourhood& h, const pass_constants& k) {
  const float gy = sycl::fma(h.n - h.s, gradient_axis_weight,
                             gradient_diagonal_weight * ((h.nw + h.ne) - (h.se + h.sw)));
  const float gx = sycl::fma(h.se + (h.ne - (h.nw + h.sw)), gradient_diagonal_weight,
                             gradient_axis_weight * (h.e - h.w));
  const float slope_y = -gradient_normalisation * k.slope_scale * gy;
  const float slope_x = gradient_normalisation * k.slope_scale * gx;
  return slope_y * slope_y + slope_x * slope_x;
}

inline float slope_power(float slope) {
  return slope <= 0.0f ? 0.0f : sycl::pow(slope_response_scale * slope, slope_response_exponent);
}

VORN_CELL_INLINE float wear_of(const neighbourhood& h, const pass_constants& k, float slope,
                                 float power) {
  const float response = stencil::choose(slope <= 0.0f, 0.0f, 1.0f - 1.0f / (1.0f + power));
  const float edges = (h.w + h.n) + (h.e + h.s);
  const float diagonals = (h.se + h.sw) + (h.nw + h.ne);
  const float centre_less_edges = sycl::fma(-curvature_edge_weight, edges, h.c);
  const float curvature = sycl::fma(curvature_diagonal_weight, diagonals, -centre_less_edges);
  const float excess = sycl::fma(curvature, k.slope_scale * k.curvature_gain, -slope);
  return response * (excess < 0.0f ? excess : 0.0f) * k.weight;
}

inline float wear(const neighbourhood& h, const pass_constants& k) {
  const float slope = sycl::sqrt(squared_slope(h, k));
  return wear_of(h, k, slope, slope_power(slope));
}

// The cell after one pass, from its wear d before the mask. The masked form
// scales the wear by the mask value; the other ignores `mask_value`.
template <bool Masked>
VORN_CELL_INLINE float shaped_from_wear(const neighbourhood& h, const pass_constants& k, float d,
                                          float mask_value) {
  if constexpr (Masked) d *= mask_value;
  return sycl::fma(sycl::max(d, -k.slope_scale * largest_drop(h)), k.cell_ratio, h.c);
}

// The cell after one pass.
template <bool Masked>
inline float shaped_height(const neighbourhood& h, const pass_constants& k, float mask_value) {
  return shaped_from_wear<Masked>(h, k, wear(h, k), mask_value);
}

// One pass over a rows × columns grid: destination = pass(source), one
// work-item per cell on `queue`. A null `mask` runs the unmasked form;
// otherwise `mask` is a grid of the same extent. Source and destination must
// not overlap. Nothing waits.
void submit_shaping_pass(sycl::queue& queue, const float* source, float* destination, const float* mask,
                         std::int32_t rows, std::int32_t columns, const pass_constants& constants);

}  // namespace thermal_shaper
