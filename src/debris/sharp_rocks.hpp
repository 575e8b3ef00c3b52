// Faceted rocks: every particle is drawn from two random rock shapes.
//
// A rock shape lives on the unit square (X, Y) ∈ [0, 1]². Four corners
// P0 … P3 lie near the circle of radius 0.5 about (0.5, 0.5), at increasing
// angles; an apex Q lies strictly inside their quadrilateral. Side plane k
// holds the edge Pk Pk+1 at height 0 and rises to 2 at Q; the top facet is the
// plane through an equilateral triangle inscribed in the same circle, apex up
// or down, with random heights in [0.3, 2]. The surface is the minimum of the
// five planes: negative outside the quadrilateral.
//
//   corner angle (turns)  a_k = p + k/4 + 0.2 d(k+2),  p = jitter + 0.1 d1
//   corner                P_k = (0.5 + q(a_k − 0.25), 0.5 − q(a_k)),
//                         q(t) = 2A (1 − |A|), A = 2 fract(t) − 1  (≈ −½ sin 2πt)
//   apex                  Q = wy (wx P0 + (1 − wx) P1) + (1 − wy) (wx P2 + (1 − wx) P3),
//                         wx = 0.1 + 0.8 d6, wy = 0.1 + 0.8 d7
//   side plane k          through (Pk, 0), (Pk+1, 0), (Q, 2):
//                         D = (Xn − Xk) Qy + (Xk Yn − Xn Yk) + Qx (Yk − Yn)
//                         a = 2 (Yk − Yn) / D, b = 2 (Xn − Xk) / D, c = 2 (Xk Yn − Xn Yk) / D
//   top                   heights e_i = 0.3 + 1.7 d(8 + i), orientation from d11,
//                         solved by Cramer's rule
//
// with d1 … d11 the unit values of eleven xorshift32 states from seed + 47.
// A draw scaled by 0.1, 0.2, 0.8 or 1.7 is one multiplication of the raw draw
// by that factor times 2^-32.
//
// A cell of a particle's window (rock_drawing.hpp) at offset (dx, dy), with
// u the unit ground gradient, σ the ground's rise over run and r the radius
// in cells:
//
//   along = u · (dx, dy), across = u × (dx, dy)
//   an = along (1 + 0.255 σ) / r,  κ = 1 − 1 / (1 + 6σ)
//   bn = an + κ (0.5 − an)(0.5 + an)        bent along the slope
//   warp = A[row][col] + B[row][col] at col = (tw − 1) across / r + tw/2,
//          row = (tw − 1) bn + tw/2 (both clamped to [0, tw − 1]) + u(s1) tw
//   (dx', dy') = bn r u + across u⊥, X = 0.5 − 1.2 dx' / r, Y = 0.5 − 1.2 dy' / r
//   s = 0.22 (hA + hB + min(hA, hB)) of the two shapes at (X, Y)
//   g = s (s ≥ 0), s / (s + 1) (−1 < s < 0), −99999.9 otherwise (NaN too)
//   H = (g + 0.025 warp) rock_height (1 + 0.7σ) + slope · (dx', dy') + ground
//
// The rock is displaced against the ground gradient by up to κ r / 4 cells
// and sits on the fitted ground plane. The id of the rock is u(s3) of three
// xorshift32 states from shape_seed; u(s1) picks its rows of the warp tables.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/debris.hpp"
#include "debris/rock_drawing.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/random.hpp"

namespace debris {

// ---- Constants ------------------------------------------------------------------

inline constexpr std::uint32_t rock_seed_offset = 47;       // seed + 47 starts a shape's generator
inline constexpr std::uint32_t second_shape_offset = 1234;  // shape B's seed: shape_seed + 1234
inline constexpr float second_shape_jitter = 0.1f;          // shape B turned by 0.1 turn more
// Draw factors times 2^-32: 0.1, 0.2, 0.8 and 1.7.
inline constexpr float draw_scale_0_1 = 2.3283064e-11f;
inline constexpr float draw_scale_0_2 = 4.656613e-11f;
inline constexpr float draw_scale_0_8 = 1.8626451e-10f;
inline constexpr float draw_scale_1_7 = 3.958121e-10f;
inline constexpr float apex_weight_min = 0.1f;  // wx, wy in [0.1, 0.9]
inline constexpr float apex_weight_max = 0.9f;
inline constexpr float top_height_min = 0.3f;   // e in [0.3, 2.0]
inline constexpr float apex_height = 2.0f;
// The top triangle: the f32 values of 0.5 ± 0.5 cos 30°.
inline constexpr float triangle_low = 0.0669873f;
inline constexpr float triangle_high = 0.9330127f;
inline constexpr float along_compression = 0.255f;
inline constexpr float bend_steepness = 6.0f;
inline constexpr float rock_footprint = 1.2f;  // the unit square spans r / 1.2 cells
inline constexpr float surface_weight = 0.22f;
inline constexpr float empty_surface = -99999.9f;
inline constexpr float warp_amplitude = 0.025f;
inline constexpr float steep_height_gain = 0.7f;

// ---- Shapes -----------------------------------------------------------------------

struct RockPlane {
  float a;
  float b;
  float c;
};

struct RockShape {
  RockPlane sides[4];
  RockPlane top;
};
static_assert(sizeof(RockShape) == 15 * sizeof(float));

inline float fract_of(float t) { return t - sycl::floor(t); }

// The parabolic approximation of −½ sin 2πt.
inline float corner_wave(float t) {
  const float a = 2.0f * fract_of(t) - 1.0f;
  return (2.0f * a) * (1.0f - sycl::fabs(a));
}

// The plane a X + b Y + c through three points (x_i, y_i, e_i), by Cramer's rule.
inline RockPlane plane_through(const float x[3], const float y[3], const float e[3]) {
  const float det = x[0] * (y[1] - y[2]) - y[0] * (x[1] - x[2]) + (x[1] * y[2] - x[2] * y[1]);
  const float det_a = e[0] * (y[1] - y[2]) - y[0] * (e[1] - e[2]) + (e[1] * y[2] - e[2] * y[1]);
  const float det_b = x[0] * (e[1] - e[2]) - e[0] * (x[1] - x[2]) + (x[1] * e[2] - x[2] * e[1]);
  const float det_c =
      x[0] * (y[1] * e[2] - y[2] * e[1]) - y[0] * (x[1] * e[2] - x[2] * e[1]) + e[0] * (x[1] * y[2] - x[2] * y[1]);
  return RockPlane{det_a / det, det_b / det, det_c / det};
}

inline void random_rock_shape(RockShape& out, std::uint32_t seed, float jitter) {
  std::uint32_t x = xorshift32_seed(seed + rock_seed_offset);
  float draw[12];  // draw[n] = float(raw draw n), n = 1 … 11
  for (int n = 1; n <= 11; ++n) draw[n] = xorshift32_draw_float(xorshift32(x));

  const float phase = jitter + draw[1] * draw_scale_0_1;
  float cx[4];
  float cy[4];
  for (int k = 0; k < 4; ++k) {
    const float angle = (phase + static_cast<float>(k) * 0.25f) + draw[k + 2] * draw_scale_0_2;
    cx[k] = 0.5f + corner_wave(angle - 0.25f);
    cy[k] = 0.5f - corner_wave(angle);
  }
  const float wx = apex_weight_min + draw[6] * draw_scale_0_8;
  const float wx_rest = apex_weight_max - draw[6] * draw_scale_0_8;
  const float wy = apex_weight_min + draw[7] * draw_scale_0_8;
  const float wy_rest = apex_weight_max - draw[7] * draw_scale_0_8;
  const float qx = wy * (wx * cx[0] + wx_rest * cx[1]) + wy_rest * (wx * cx[2] + wx_rest * cx[3]);
  const float qy = wy * (wx * cy[0] + wx_rest * cy[1]) + wy_rest * (wx * cy[2] + wx_rest * cy[3]);

  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) & 3;
    const float cross = cx[k] * cy[n] - cx[n] * cy[k];
    const float d = ((cx[n] - cx[k]) * qy + cross) + qx * (cy[k] - cy[n]);
    out.sides[k] = RockPlane{(apex_height * (cy[k] - cy[n])) / d, (apex_height * (cx[n] - cx[k])) / d,
                             (apex_height * cross) / d};
  }

  const float e[3] = {top_height_min + draw[8] * draw_scale_1_7, top_height_min + draw[9] * draw_scale_1_7,
                      top_height_min + draw[10] * draw_scale_1_7};
  const bool apex_up = draw[11] * xorshift32_unit_scale < 0.5f;
  const float tx[3] = {0.5f, apex_up ? triangle_low : triangle_high, apex_up ? triangle_high : triangle_low};
  const float ty[3] = {apex_up ? 1.0f : 0.0f, apex_up ? 0.25f : 0.75f, apex_up ? 0.25f : 0.75f};
  out.top = plane_through(tx, ty, e);
}

inline float plane_height(const RockPlane& p, float x, float y) { return (p.a * x + p.b * y) + p.c; }

// The minimum of a shape's five planes at (X, Y).
inline float rock_surface(const RockShape& shape, float x, float y) {
  float h = plane_height(shape.top, x, y);
  for (const RockPlane& side : shape.sides) h = sycl::fmin(h, plane_height(side, x, y));
  return h;
}

// The three xorshift32 states of a particle's draw: s1 picks the warp rows,
// s3 the rock id.
struct ShapeDraws {
  std::uint32_t s1;
  std::uint32_t s3;
};

inline ShapeDraws shape_draws(std::uint32_t shape_seed) {
  std::uint32_t x = xorshift32_seed(shape_seed);
  ShapeDraws d{};
  d.s1 = xorshift32(x);
  xorshift32(x);
  d.s3 = xorshift32(x);
  return d;
}

inline float sharp_rock_id(std::uint32_t shape_seed) { return xorshift32_unit(shape_draws(shape_seed).s3); }

// The candidate height of a sharp rock at window cell offset (dx, dy).
inline float sharp_rock_height(const ParticleRenderInfo& info, const RockShape& rock_a, const RockShape& rock_b,
                               device_grid<const float> warp_a, device_grid<const float> warp_b, float cell_to_height,
                               float dx, float dy) {
  const float r = info.radius_cells;
  const SlopeFrame f = slope_frame(info, cell_to_height, dx, dy);
  const float an = (f.along * (1.0f + along_compression * f.steepness)) / r;
  const float kappa = 1.0f - 1.0f / (1.0f + bend_steepness * f.steepness);
  const float bn = an + (kappa * (0.5f - an)) * (0.5f + an);

  const std::uint32_t tw = static_cast<std::uint32_t>(warp_a.columns());
  const float last = static_cast<float>(tw - 1);
  const float middle = static_cast<float>(tw >> 1);
  const float column = sycl::fmin(sycl::fmax((last * f.across) / r + middle, 0.0f), last);
  const float row_in_window = sycl::fmin(sycl::fmax(last * bn + middle, 0.0f), last);
  const float row_offset = xorshift32_unit(shape_draws(info.shape_seed).s1) * static_cast<float>(tw);
  // In [0, 2 tw − 1]: the tables have 2 tw rows; the clamp only guards tables
  // of another shape.
  const int row = clamp_high(static_cast<int>(row_in_window + row_offset), warp_a.rows());
  const int col = static_cast<int>(column);
  const float noise = warp_a(row, col) + warp_b(row, col);

  const float along_bent = bn * r;
  const float dxb = f.ux * along_bent - f.uy * f.across;
  const float dyb = f.uy * along_bent + f.ux * f.across;
  const float x = 0.5f - (rock_footprint * dxb) / r;
  const float y = 0.5f - (rock_footprint * dyb) / r;

  const float ha = rock_surface(rock_a, x, y);
  const float hb = rock_surface(rock_b, x, y);
  const float s = surface_weight * ((ha + hb) + sycl::fmin(ha, hb));
  const float g = s >= 0.0f ? s : (s > -1.0f ? s / (s + 1.0f) : empty_surface);

  const float z = g + warp_amplitude * noise;
  const float scale = info.rock_height * (1.0f + steep_height_gain * f.steepness);
  const float base = (info.ground_slope.x() * dxb + info.ground_slope.y() * dyb) + info.ground_height;
  return z * scale + base;
}

}  // namespace debris
