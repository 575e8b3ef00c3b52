// Ambient occlusion on a pyramid: traced on the coarsest level only, carried
// back to full resolution with the shared upsampling rule, and on the last
// step shaped by the detail the coarse trace cannot see.
//
// Levels: level 0 is the full grid; level k holds the heights of level k − 1
// halved (resampling::downsampled_magic). Only the coarsest level is traced
// (sweeps.hpp, with its own normals and cell size), which costs 4^(L − 1)
// times less than the full grid. Reconstruction from the coarsest level
// upsamples two grids into the finer level: the occlusion, and the coarsest
// heights (so that level 0 learns the terrain the trace saw). On the step into
// level 0, with h the full heights, g = the coarsest heights brought up, nz
// the normal's z component and W1 = the columns of level 1:
//
//   q = (h − (edges)/6 − (corners)/12) × curvature_gain     crest > 0 > hollow
//   κ = 0.7 × clamp(q, −0.5, 0.5)
//   δ = (h − g) × detail_gain                               above the traced terrain > 0
//   e = κ s (κ > 0 ? 0.5 : 1.5) + (δ > 0 ? 1.7 : 0.85) δ
//   f = exp(s (0.7 nz − 0.7) + min(e, 0))                   darker on slopes and below
//   ao = min(1, (e > 0 ? 1 + e : 1) × ao × f)
//
//   curvature_gain = W1 × height_scale / terrain_size
//   detail_gain    = 0.04 × curvature_gain
//   s              = 0.3 × (levels − 1)
//
// The level count is hybrid_ao_levels, capped so that every level has at
// least two cells along each axis; below 2 the occlusion is traced on the
// full grid and not shaped. Odd extents use the shared clamped upsampling.
#pragma once

#include <cstdint>
#include <memory>

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"
#include "lighting/parameters.hpp"

namespace lighting {

// ---- Constants --------------------------------------------------------------------

inline constexpr float detail_gain_factor = 0.04f;
inline constexpr float shape_strength_per_level = 0.3f;
inline constexpr float curvature_edge_weight = -0.16666667f;    // −1/6
inline constexpr float curvature_corner_weight = -0.083333336f;  // −1/12
inline constexpr float curvature_limit = 0.5f;
inline constexpr float curvature_factor = 0.7f;
inline constexpr float convex_gain = 0.5f;   // e per κ s on crests
inline constexpr float concave_gain = 1.5f;  // e per κ s in hollows
inline constexpr float raised_gain = 1.7f;   // e per δ above the traced terrain
inline constexpr float sunken_gain = 0.85f;  // e per δ below it
inline constexpr float slope_darkening = 0.7f;

// ---- Per-cell rule ------------------------------------------------------------------

struct shaping_factors {
  float detail_gain;
  float curvature_gain;
  float shape_strength;
};

// The factors for a full grid of `columns` columns and `levels` levels.
shaping_factors shaping_factors_of(const Parameters& p, std::int32_t columns, std::int32_t levels);

// The shaped occlusion of cell (r, c) of level 0.
template <typename Grid>
float shaped_occlusion(const Grid& h, int r, int c, float coarse_height, float normal_z, float occlusion,
                       const shaping_factors& k) {
  const int up = clamp_low(r - 1);
  const int down = clamp_high(r + 1, h.rows());
  const int left = clamp_low(c - 1);
  const int right = clamp_high(c + 1, h.columns());
  const float corners = h(up, right) + h(up, left) + h(down, left) + h(down, right);
  const float edges = h(r, left) + h(up, c) + h(r, right) + h(down, c);
  const float q = sycl::fma(corners, curvature_corner_weight, sycl::fma(curvature_edge_weight, edges, h(r, c))) *
                  k.curvature_gain;
  const float kappa = curvature_factor * sycl::fmin(curvature_limit, sycl::fmax(-curvature_limit, q));
  const float delta = (h(r, c) - coarse_height) * k.detail_gain;
  const float e = sycl::fma(kappa * k.shape_strength, kappa > 0.0f ? convex_gain : concave_gain,
                            (delta > 0.0f ? raised_gain : sunken_gain) * delta);
  const float f = sycl::exp(sycl::fma(k.shape_strength, sycl::fma(slope_darkening, normal_z, -slope_darkening),
                                      sycl::fmin(e, 0.0f)));
  return sycl::fmin(1.0f, ((e > 0.0f ? e + 1.0f : 1.0f) * occlusion) * f);
}

// ---- The pyramid ----------------------------------------------------------------------

// The levels a rows × columns grid gets for `requested` levels: at most
// ⌊log2 min(rows, columns)⌋, so the coarsest level keeps two cells per axis,
// and at least 1.
std::int32_t hybrid_level_count(std::int32_t requested, std::int32_t rows, std::int32_t columns);

// One level of the lighting pyramid; it keeps no detail grid.
class LaplacianLevel {
 public:
  // A level over `heights` with its occlusion grid `ao` (of the same extent)
  // and, on level 0, the normal z grid `local`; linked to the finer level
  // `previous` (null on level 0). coarse_heights is created without contents.
  LaplacianLevel(sycl::buffer<float, 2> heights, sycl::buffer<float, 2> ao, sycl::buffer<float, 2> local,
                 sycl::queue* queue, LaplacianLevel* previous = nullptr);

  // The next coarser level: halved heights, a new occlusion grid.
  std::unique_ptr<LaplacianLevel> create_subsequent_level();

  // Upsamples this level's coarse_heights and ao into the finer level; into
  // level 0 it upsamples and applies the shaping rule in one pass.
  void reconstruct(const Parameters& params, std::int32_t levels);

  sycl::queue* queue;
  sycl::range<2> range;
  LaplacianLevel* previous;
  sycl::buffer<float, 2> heights;
  sycl::buffer<float, 2> coarse_heights;  // not written on level 0
  sycl::buffer<float, 2> local;
  sycl::buffer<float, 2> ao;
};

// Writes the occlusion of `heights` into `ambient_occlusion` by the pyramid
// method, tracing the first n of the given directions (total generated).
// `normals` are those of the full grid.
void compute_hybrid_ao(const Parameters& params, sycl::buffer<float, 2>& heights,
                       sycl::buffer<sycl::float3, 2>& normals, sycl::buffer<float, 2>& ambient_occlusion,
                       sycl::buffer<sycl::float3, 1>& directions, sycl::buffer<sycl::float2, 1>& offsets,
                       std::int32_t n, std::int32_t total, sycl::queue& queue);

}  // namespace lighting
