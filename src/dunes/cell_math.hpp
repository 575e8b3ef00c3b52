// Per-cell rules of the dune simulation, as plain inline functions of values
// so that the kernels and the tests share them. All arithmetic is single
// precision; where a rule names a fused multiply-add it is sycl::fma, every
// other expression is evaluated as written (the build does not contract).
//
// Coordinates: x is the column (toward increasing column index), y the row
// (toward increasing row index); the cell in row y and column x is element
// y × W + x, and its centre lies at (x + 0.5, y + 0.5).
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/min_max.hpp"
#include "kernel/random.hpp"
#include "kernel/strip.hpp"

namespace arrakis {

// ---- Constants ------------------------------------------------------------------

// Weights of the Scharr derivative: 3, 10, 3 across the derivative.
inline constexpr float scharr_side = 3.0f;
inline constexpr float scharr_centre = 10.0f;
// 1/32: the Scharr weights sum to 16 per side and the sides are two cells
// apart, so this turns the stencil sum into height change per cell.
inline constexpr float scharr_norm = 0.03125f;
// Slopes longer than 1.5 / 0.25 = 6 are shortened to length 6.
inline constexpr float slope_limit_test = 0.25f;
inline constexpr float slope_limit_bound = 1.5f;
inline constexpr float slope_limit_length = 1.5f * 4.0f;

// The upwind walk: 16 steps, and the steepest rise weighs (h_k − h) / k.
inline constexpr int upwind_steps = 16;
inline constexpr float upwind_inverse_distance[upwind_steps + 1] = {
    0.0f,       1.0f,       0.5f,        0.33333334f, 0.25f,       0.2f,       0.16666667f, 0.14285715f, 0.125f,
    0.11111111f, 0.1f, 0.09090909f, 0.083333336f, 0.07692308f, 0.071428575f, 0.06666667f, 0.0625f};
// Shelter: 1 up to a rise of 0.1 cell extents per cell, 0 from 0.27 on.
inline constexpr float shelter_low = 0.1f;
inline constexpr float shelter_high = 0.27f;
inline constexpr float shelter_span = 0.17000002f;  // 0.27f − 0.1f in single precision

// Saltation draws: 0.6 × 2^-32 (hop length above 0.4), 2^-32, 0.99 × 2^-32
// (start inside the cell), 20 × 2^-32 (stretch of a hop out of full shadow).
inline constexpr float hop_length_scale = 1.3969839e-10f;
inline constexpr float hop_length_base = 0.4f;
inline constexpr float start_offset_scale = 2.3050234e-10f;
inline constexpr float shadow_stretch_scale = 4.656613e-9f;
inline constexpr float jitter_length = 0.25f;
inline constexpr int max_hops = 16;

// Avalanching: the diagonal drop weighs 0.7071 (just under 1/√2); the whole
// drop weighs 0.6 and its excess over the talus drop 0.4.
inline constexpr float diagonal_weight = 0.7071f;
inline constexpr float drop_weight = 0.6f;
inline constexpr float excess_weight = 0.4f;
inline constexpr int avalanche_passes = 10;
inline constexpr int talus_passes = 8;  // passes 0 … 7 use the talus drop; 8 and 9 use 0 and halve

// Streaks: one streak per 256 cells, W / 16 steps, tent peak 0.7.
inline constexpr int streak_cells_shift = 8;
inline constexpr int streak_length_shift = 4;
inline constexpr float streak_peak = 0.7f;

// The fast blur of the surface: radius 12 (weight 1/25 per sample).
inline constexpr float smoothing_radius = 12.0f;

// ---- Positions on the torus -------------------------------------------------------

// v wrapped into [0, extent): fmodf(v, extent) made non-negative. Sums in
// [0, 2 extent) take one exact conditional subtraction, which is fmodf's
// result bit for bit; other finite sums (hops longer than the grid, negative
// sums) take the remainder and add the extent to a negative one. A result
// that rounds up to the extent, and NaN, become 0, so every position maps to
// a cell of the grid.
inline float wrap_coordinate(float v, float extent) {
  if (v >= 0.0f && v < extent) return v;
  const float once = v - extent;
  if (once >= 0.0f && once < extent) return once;
  float r = sycl::fmod(v, extent);
  if (r < 0.0f) r += extent;
  return r < extent ? r : 0.0f;
}

// wrap_coordinate's two usual cases as selects, for loops over several
// walks that the compiler vectorises: v when it lies in [0, extent), else
// v − extent. `outside` is set when neither lies in [0, extent); the caller
// then takes wrap_coordinate(v, extent) for that walk instead, so every walk
// gets wrap_coordinate's bits.
VORN_CELL_INLINE float wrap_coordinate_usual(float v, float extent, bool& outside) {
  const bool inside = (v >= 0.0f) & (v < extent);
  const float once = v - extent;
  outside = !(inside | ((once >= 0.0f) & (once < extent)));
  return inside ? v : once;
}

// The cell of a wrapped position p (both coordinates in [0, extent)).
inline int cell_of(float px, float py, int width) {
  return static_cast<int>(py) * width + static_cast<int>(px);
}

// ---- Wind field -------------------------------------------------------------------

// The smoothed surface around a cell, borders clamped: rows ym, y, yp and
// columns xm, x, xp.
struct scharr_window {
  float up_left, up, up_right;
  float left, right;
  float down_left, down, down_right;
};

struct wind_vector {
  float x;
  float y;
};

// The unit wind of a cell: base wind (1, 0) minus the slope of the smoothed
// surface, the slope limited to length 6. A zero sum keeps the base wind.
// Free of branches (both sides computed, then selected), so that a loop over
// the cells of a row vectorises.
VORN_CELL_INLINE wind_vector wind_of_cell(const scharr_window& s, float inv_cell_extent) {
  using stencil::choose;
  const float gx = scharr_centre * (s.right - s.left) +
                   scharr_side * ((s.up_right - s.up_left) + (s.down_right - s.down_left));
  const float gy = scharr_centre * (s.up - s.down) +
                   scharr_side * ((s.up_right + s.up_left) - (s.down_left + s.down_right));
  float slope_x = inv_cell_extent * (scharr_norm * gx);
  float slope_y = inv_cell_extent * (-scharr_norm * gy);
  const float slope_length = sycl::sqrt(slope_x * slope_x + slope_y * slope_y);
  const bool limited = slope_limit_test * slope_length > slope_limit_bound;
  const float shorten = slope_limit_length / slope_length;
  slope_x = choose(limited, slope_x * shorten, slope_x);
  slope_y = choose(limited, slope_y * shorten, slope_y);
  const float wx = 1.0f - slope_x;
  const float wy = 0.0f - slope_y;
  const float length = sycl::sqrt(wx * wx + wy * wy);
  const bool still = length == 0.0f;
  return wind_vector{choose(still, 1.0f, wx / length), choose(still, 0.0f, wy / length)};
}

// The shelter of a cell from its steepest upwind rise (height per cell of
// distance): 1 up to 0.1 cell extents, falling linearly to 0 at 0.27.
inline float shelter_of_rise(float rise, float cell_extent) {
  const float lo = shelter_low * cell_extent;
  const float hi = shelter_high * cell_extent;
  const float c = max_of(min_of(rise, hi), lo);
  return (lo - c) / (cell_extent * shelter_span) + 1.0f;
}

// One walk against the wind from the centre of cell (x, y): position,
// current cell and the steepest rise so far (height per cell of distance
// above `own_height`). The walk wraps around the grid.
struct upwind_walk {
  float px;
  float py;
  int current;
  float own_height;
  float rise;

  upwind_walk(int x, int y, int width, float own)
      : px(static_cast<float>(x) + 0.5f), py(static_cast<float>(y) + 0.5f), current(y * width + x), own_height(own),
        rise(0.0f) {}

  // Step k (1 … 16): one cell against the wind of the current cell.
  void step(int k, const float* heights, const float* wind_x, const float* wind_y, int width, float wf, float hf) {
    px = wrap_coordinate(px - wind_x[current] + wf, wf);
    py = wrap_coordinate(py - wind_y[current] + hf, hf);
    current = cell_of(px, py, width);
    const float above = heights[current] - own_height;
    rise = k == 1 ? max_of(above, 0.0f) : max_of(rise, above * upwind_inverse_distance[k]);
  }
};

// The steepest rise of the 16 cells met walking against the wind from the
// centre of cell (x, y).
inline float upwind_rise(int x, int y, const float* heights, const float* wind_x, const float* wind_y, int width,
                         float wf, float hf, float own_height) {
  upwind_walk walk(x, y, width, own_height);
  for (int k = 1; k <= upwind_steps; ++k) walk.step(k, heights, wind_x, wind_y, width, wf, hf);
  return walk.rise;
}

// ---- Saltation ----------------------------------------------------------------------

// The draws of one cell in one iteration.
struct hop_draws {
  float length;          // m in [0.4, 1]
  float jitter_x;        // t: a vector of length 0.25, or 0 when the draw has no direction
  float jitter_y;
  float start_x;         // a point inside the cell
  float start_y;
  float shadow_stretch;  // f in [0, 20]
};

// Seed x + W y + i W H (wrapping 32-bit arithmetic); six xorshift32 states.
// Free of branches (the jitter is computed and then selected), so that a loop
// drawing for several cells vectorises.
VORN_CELL_INLINE hop_draws draw_hop(int x, int y, std::uint32_t width, std::uint32_t height, std::uint32_t iteration) {
  std::uint32_t state = xorshift32_seed(static_cast<std::uint32_t>(x) + width * static_cast<std::uint32_t>(y) +
                                        iteration * width * height);
  const std::uint32_t s1 = xorshift32(state);
  const std::uint32_t s2 = xorshift32(state);
  const std::uint32_t s3 = xorshift32(state);
  const std::uint32_t s4 = xorshift32(state);
  const std::uint32_t s5 = xorshift32(state);
  const std::uint32_t s6 = xorshift32(state);
  hop_draws d{};
  d.length = sycl::fma(xorshift32_draw_float(s1), hop_length_scale, hop_length_base);
  const float dx = sycl::fma(xorshift32_draw_float(s3), xorshift32_unit_scale, -0.5f);
  const float dy = sycl::fma(xorshift32_draw_float(s2), xorshift32_unit_scale, -0.5f);
  const float norm = sycl::sqrt(dx * dx + dy * dy);
  d.jitter_x = stencil::choose(norm > 0.0f, jitter_length * dx / norm, 0.0f);
  d.jitter_y = stencil::choose(norm > 0.0f, jitter_length * dy / norm, 0.0f);
  d.start_x = sycl::fma(xorshift32_draw_float(s4), start_offset_scale, static_cast<float>(x));
  d.start_y = sycl::fma(xorshift32_draw_float(s5), start_offset_scale, static_cast<float>(y));
  d.shadow_stretch = xorshift32_draw_float(s6) * shadow_stretch_scale;
  return d;
}

// A bilinear splat about the cell centres, clamped at the border: the lower
// corner (x0, y0) and the fractions toward the next column and row.
struct splat_corner {
  int x0;
  int y0;
  float fx;
  float fy;
};

inline splat_corner splat_of(float px, float py, int width, int height) {
  const float bx = min_of(max_of(sycl::floor(px - 0.5f), 0.0f), static_cast<float>(width - 2));
  const float by = min_of(max_of(sycl::floor(py - 0.5f), 0.0f), static_cast<float>(height - 2));
  splat_corner s{};
  s.x0 = static_cast<int>(bx);
  s.y0 = static_cast<int>(by);
  s.fx = min_of(max_of(px - 0.5f - bx, 0.0f), 1.0f);
  s.fy = min_of(max_of(py - 0.5f - by, 0.0f), 1.0f);
  return s;
}

// ---- Avalanching ----------------------------------------------------------------------

// The neighbours in visiting order, as (column, row) offsets.
inline constexpr int avalanche_dx[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
inline constexpr int avalanche_dy[8] = {-1, 0, 1, -1, 1, -1, 0, 1};

// The weight m of a drop from a cell of height `from` to a neighbour of
// height `to`: m = 0.6 max(d', 0) + 0.4 max(d' − T, 0), d' = d when d > T,
// else 0, with d the drop (scaled by 0.7071 toward a diagonal neighbour).
// Written with selects of bits (stencil::choose) so that a loop over cells
// stays free of branches and vectorises.
VORN_CELL_INLINE float drop_share(float from, float to, bool diagonal, float talus) {
  using stencil::choose;
  float d = from - to;
  d = choose(diagonal, d * diagonal_weight, d);
  const float steep = choose(talus < d, d, 0.0f);
  const float excess = steep - talus;
  // max(x, 0) as max_of(x, 0): 0 for NaN x.
  return sycl::fma(excess_weight, choose(excess > 0.0f, excess, 0.0f),
                   drop_weight * choose(steep > 0.0f, steep, 0.0f));
}

// What a cell gives: q = M S / (M + S) (as M / (M / S + 1)) limited by its
// sand and halved in the halving passes, and S, the sum of its shares; a
// neighbour n receives (q m_n) / S. Nothing moves unless S > 0.
struct avalanche_outflow {
  float given;  // q
  float total;  // S
};

VORN_CELL_INLINE avalanche_outflow outflow_of(float sum, float largest, float sand, bool halve) {
  // Computed unconditionally and selected, so that loops over cells stay
  // free of branches.
  using stencil::choose;
  float q = largest / (largest / sum + 1.0f);
  q = min_of(q, sand);
  q = choose(halve, 0.5f * q, q);
  return avalanche_outflow{choose(sum > 0.0f, q, 0.0f), sum};
}


// ---- Streaks ------------------------------------------------------------------------

// The tent weight of step j of a streak of n steps: (n/2 − |n/2 − j|) × (2/n × 0.7).
inline float streak_weight(int j, float centre, float scale) {
  return (centre - sycl::fabs(centre - static_cast<float>(j))) * (scale * streak_peak);
}

}  // namespace arrakis
