// The shaping pass of the erosion: after the particle passes of an
// iteration, every cell of the level moves by a change that cuts steep slopes
// back and reshapes the surface by its curvature, never lowering a cell by
// more than the weighted mean drop to its lower neighbours. The change goes
// into the heights and, with the same sign, into the erosion map.
//
// Neighbourhood: h(di, dj) is the height at row i + di, column j + dj, the
// row and column clamped to the grid (border cells repeat themselves);
// K = cell_to_height = terrain_size / (cols × height_scale), b = shape_mix.
//
//   mask dilation (masked form): a neighbour lower than the cell by more than
//     0.35773504 K per cell of distance (× √2 diagonally) passes on its mask;
//     mask = max(own mask, those masks)
//   mean drop: over the lower neighbours n (δ = h0 − h(n), q = δ / K),
//     drop = −Σ q δ / Σ q (0 with none), never positive
//   gradient (Sobel / 8): gy = (2 (S − N) + SE + SW − NW − NE) / 8,
//     gx = (2 (E − W) + SE + NE − NW − SW) / 8, grad = |(gx, gy)|
//   slope = (grad (1 − wb) − wb drop) b, wb = 0.9 b²
//   curv = h0 − 0.14644720 (edges + 0.7071 diagonals)   (height above the
//     weighted neighbour mean)
//   r = curv × curvature_factor × 0.02 (b − 1)
//       − 30 max(slope − K, 0) − 0.7 max(slope − 0.3 K, 0)
//   c = max(r, drop) (r when r > drop); delta = c × shaping_factor (× mask)
//
// The step reads only the heights and the mask and writes the delta, the
// next mask and the erosion map; a second kernel then adds the delta to the
// heights. Each work-item writes only its own cell.
#pragma once

#include <sycl/sycl.hpp>

#include "parallel_erosion/particle_rules.hpp"
// choose, larger, positive_part: branch-free selects the strip loop vectorises.
#include "thermal/cell_math.hpp"

namespace parallel_erosion {

// ---- Constants ------------------------------------------------------------------

inline constexpr float mask_edge_drop = 0.35773504f;      // per cell of distance, in units of K
inline constexpr float mask_diagonal_drop = 0.50591373f;  // √2 × mask_edge_drop
inline constexpr float mask_flow_gain = 0.25f;            // four visits saturate the mask
inline constexpr float sobel_normalisation = 0.125f;
inline constexpr float mean_drop_weight = 0.9f;           // wb = 0.9 b²
inline constexpr float curvature_diagonal_weight = 0.7071f;
inline constexpr float curvature_normalisation = 0.14644720f;  // 1 / (4 + 4 × 0.7071)
inline constexpr float curvature_rate = 0.02f;                 // r = curv × 0.02 (b − 1)
inline constexpr float steep_cut_rate = 30.0f;                 // per unit of slope beyond K
inline constexpr float slope_cut_threshold = 0.3f;             // in units of K
inline constexpr float slope_cut_rate = 0.7f;

// What the shaping step reads besides the grids.
struct shaping_constants {
  float cell_to_height;
  float blend;             // shape_mix
  float shaping_factor;    // the level's factor from shape_strength
  float curvature_factor;  // the level's curvature weight (≥ 1)
};

// A 3 × 3 neighbourhood, h[di + 1][dj + 1].
struct neighbourhood3 {
  float h[3][3];
  float at(int di, int dj) const { return h[di + 1][dj + 1]; }
};

// The mask after one growth step from the flow map: max(mask, min(0.25 flow, 1)), NaN flow → 1.
inline float grown_mask(float mask, float flow) {
  const float scaled = mask_flow_gain * flow;
  const float m = scaled < 1.0f ? scaled : 1.0f;
  return m > mask ? m : mask;
}

// One neighbour's contribution to the dilated mask: its mask when it lies
// below `threshold` (a NaN height contributes 0), kept when larger.
[[gnu::always_inline]] inline float mask_from(float height, float mask, float threshold, float result) {
  const float contribution = thermal::choose(height < threshold, mask, 0.0f);
  return thermal::larger(contribution, result);
}

// The dilated mask of the centre cell from the neighbourhood's heights and
// masks. The neighbours are written out one by one (no inner loop), so that
// a loop over the cells of a strip can be vectorised.
[[gnu::always_inline]] inline float dilated_mask(const neighbourhood3& h, const neighbourhood3& mask,
                                                 float cell_to_height) {
  const float h0 = h.at(0, 0);
  const float edge = sycl::fma(cell_to_height, -mask_edge_drop, h0);
  const float diagonal = sycl::fma(cell_to_height, -mask_diagonal_drop, h0);
  float result = mask.at(0, 0);
  result = mask_from(h.at(-1, -1), mask.at(-1, -1), diagonal, result);
  result = mask_from(h.at(-1, 0), mask.at(-1, 0), edge, result);
  result = mask_from(h.at(-1, 1), mask.at(-1, 1), diagonal, result);
  result = mask_from(h.at(0, -1), mask.at(0, -1), edge, result);
  result = mask_from(h.at(0, 1), mask.at(0, 1), edge, result);
  result = mask_from(h.at(1, -1), mask.at(1, -1), diagonal, result);
  result = mask_from(h.at(1, 0), mask.at(1, 0), edge, result);
  result = mask_from(h.at(1, 1), mask.at(1, 1), diagonal, result);
  return result;
}

// One neighbour's share of the mean drop: a neighbour below h0 adds
// q = (h0 − n) / K to q_sum and −q (h0 − n) to sq_sum; any other leaves both
// sums exactly as they were. Selects, not branches: whether a neighbour is
// lower depends on the data, and mispredictions would cost more than the
// arithmetic.
[[gnu::always_inline]] inline void add_drop(float h0, float n, float cell_to_height, float& q_sum, float& sq_sum) {
  const bool lower = n < h0;
  const float delta = h0 - n;
  const float q = delta / cell_to_height;
  q_sum = thermal::choose(lower, q_sum + q, q_sum);
  sq_sum = thermal::choose(lower, sycl::fma(-q, delta, sq_sum), sq_sum);
}

// The change c before the shaping factor and the mask; the neighbours are
// written out in row-major order, without an inner loop.
[[gnu::always_inline]] inline float shaping_rate(const neighbourhood3& h, const shaping_constants& k) {
  const float h0 = h.at(0, 0);
  const float kk = k.cell_to_height;
  // Mean drop.
  float q_sum = 0.0f;
  float sq_sum = 0.0f;
  add_drop(h0, h.at(-1, -1), kk, q_sum, sq_sum);
  add_drop(h0, h.at(-1, 0), kk, q_sum, sq_sum);
  add_drop(h0, h.at(-1, 1), kk, q_sum, sq_sum);
  add_drop(h0, h.at(0, -1), kk, q_sum, sq_sum);
  add_drop(h0, h.at(0, 1), kk, q_sum, sq_sum);
  add_drop(h0, h.at(1, -1), kk, q_sum, sq_sum);
  add_drop(h0, h.at(1, 0), kk, q_sum, sq_sum);
  add_drop(h0, h.at(1, 1), kk, q_sum, sq_sum);
  const float drop = thermal::choose(q_sum > 0.0f, sq_sum / q_sum, sq_sum);
  // Gradient.
  const float gy =
      sycl::fma(2.0f, h.at(1, 0) - h.at(-1, 0), h.at(1, 1) + (h.at(1, -1) - (h.at(-1, -1) + h.at(-1, 1)))) *
      sobel_normalisation;
  const float gx =
      (h.at(1, 1) + sycl::fma(2.0f, h.at(0, 1) - h.at(0, -1), h.at(-1, 1) - (h.at(-1, -1) + h.at(1, -1)))) *
      sobel_normalisation;
  const float grad = sycl::sqrt(sycl::fma(gy, gy, gx * gx));
  // Slope measure.
  const float b = k.blend;
  const float wb = b * b * mean_drop_weight;
  const float slope = sycl::fma(grad, 1.0f - wb, -(wb * drop)) * b;
  // Curvature.
  const float edges = (h.at(-1, 0) + h.at(0, -1)) + (h.at(1, 0) + h.at(0, 1));
  const float diagonals = (h.at(-1, -1) + h.at(-1, 1)) + (h.at(1, 1) + h.at(1, -1));
  const float curv = sycl::fma(-sycl::fma(diagonals, curvature_diagonal_weight, edges), curvature_normalisation, h0);
  // Rate.
  float r = curv * k.curvature_factor * sycl::fma(b, curvature_rate, -curvature_rate);
  r = sycl::fma(thermal::positive_part(slope - kk), -steep_cut_rate, r);
  r = sycl::fma(thermal::positive_part(sycl::fma(kk, -slope_cut_threshold, slope)), -slope_cut_rate, r);
  return thermal::choose(r > drop, r, drop);
}

// Submits the shaping pass on a level's grids: with WithMask, the mask growth,
// the masked step and the delta application (the caller then exchanges the
// two mask buffers); without, the unmasked step and the delta application.
template <bool WithMask>
void submit_shaping(sycl::queue& queue, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map,
                    sycl::buffer<float, 2>& shape_delta, sycl::buffer<float, 2>& channel_mask,
                    sycl::buffer<float, 2>& channel_mask_next, sycl::buffer<float, 2>& erosion_map,
                    const shaping_constants& constants);

}  // namespace parallel_erosion
