// Rounded rocks: every particle drawn as a dome, a spherical cap whose
// outline is displaced by value noise and by the two warp tables, stretched
// along the ground slope and set on the fitted ground plane. Nothing in the
// run draws with it; it is the alternative to the faceted rocks.
//
// A cell of a particle's window (rock_drawing.hpp) at offset (dx, dy), with u
// the unit ground gradient, σ the ground's rise over run, r the radius in
// cells and s1 … s6 six xorshift32 states from shape_seed:
//
//   along = u · (dx, dy), across = u × (dx, dy), along' = along (1 + 0.55σ)
//   a = across / r, b = along' / r
//   na = vnoise(1.5a + 100 u(s2), 1.5b + 100 u(s1)), nb likewise with s4, s3
//   ta, tb = the tables at col = W a + W/2, row = W b + W/2 (each clamped to
//            [0, W − 1]) + u(s5) 7W, the row clamped to the table's last row
//   P = position + across u⊥ + along' u + 0.1 r (na + 0.7 ta, nb + 0.7 tb)
//   q = |P − position|² / (0.1 r²),  z = √(1 − q), or −10 beyond the rim (q > 1)
//   p = (z + 0.13 (ta + tb)) (1 + 0.5σ) − 0.5σ
//   H = ground + slope · (P − position) + r cell_to_height (0.3 − 0.1 size_ratio) (1 + 0.7σ) p
//
// The dome's rim lies √0.1 r cells from the particle before displacement. The
// random row offset spans 7W rows, so tables of at least 8W rows are read
// whole; shorter tables (the 2W-row warp tables) repeat their last row.
//
// Value noise: the lattice values are the sine-free hash of Dave Hoskins
// ("Hash without Sine", 2014, shadertoy.com/view/4djSRW) blended with the
// quintic fade:
//
//   hash(p) = fract((a + d + b + d)(a + d)),  a = fract(0.1031 px), b = fract(0.1031 py),
//             d = a (b + 33.33) + b (a + 33.33) + a (a + 33.33)
//   vnoise(x, y) = 2 lerp(lerp(h00, h10, ux), lerp(h01, h11, ux), uy) − 1  ∈ [−1, 1)
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/debris.hpp"
#include "debris/rock_drawing.hpp"
#include "debris/sharp_rocks.hpp"
#include "debris/warp_noise.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/random.hpp"

namespace debris {

// ---- Constants ------------------------------------------------------------------

inline constexpr float hash_scale = 0.1031f;
inline constexpr float hash_offset = 33.33f;
inline constexpr float dome_stretch = 0.55f;       // along' = along (1 + 0.55σ)
inline constexpr float noise_frequency = 1.5f;
inline constexpr float noise_plane_offset = 100.0f;
inline constexpr float row_span_scale = 1.6298145e-9f;  // 7 × 2^-32: the row offset spans 7W rows
inline constexpr float displacement = 0.1f;        // of the radius
inline constexpr float table_displacement = 0.7f;
inline constexpr float dome_area = 0.1f;           // q = d² / (0.1 r²)
inline constexpr float beyond_rim = -10.0f;
inline constexpr float table_profile = 0.13f;
inline constexpr float steep_profile = 0.5f;

// ---- Value noise -------------------------------------------------------------------

inline float lattice_hash(float px, float py) {
  const float a = fract_of(hash_scale * px);
  const float b = fract_of(hash_scale * py);
  const float d = (a * (b + hash_offset) + b * (a + hash_offset)) + a * (a + hash_offset);
  return fract_of((((a + d) + b) + d) * (a + d));
}

// Always inlined: g++ otherwise keeps it out of line, two calls per drawn cell.
[[gnu::always_inline]] inline float value_noise_2d(float x, float y) {
  const float ix = sycl::floor(x);
  const float iy = sycl::floor(y);
  const float ux = quintic_fade(x - ix);
  const float uy = quintic_fade(y - iy);
  const float h00 = lattice_hash(ix, iy);
  const float h10 = lattice_hash(ix + 1.0f, iy);
  const float h01 = lattice_hash(ix, iy + 1.0f);
  const float h11 = lattice_hash(ix + 1.0f, iy + 1.0f);
  const float m0 = h00 + ux * (h10 - h00);
  const float m1 = h01 + ux * (h11 - h01);
  return 2.0f * (m0 + uy * (m1 - m0)) - 1.0f;
}

// ---- The dome ----------------------------------------------------------------------

// The six draws of a particle: s1 … s6 from shape_seed.
struct DomeDraws {
  std::uint32_t s[7];  // s[1] … s[6]
};

inline DomeDraws dome_draws(std::uint32_t shape_seed) {
  DomeDraws d{};
  std::uint32_t x = xorshift32_seed(shape_seed);
  for (int i = 1; i <= 6; ++i) d.s[i] = xorshift32(x);
  return d;
}

inline float rounded_rock_id(std::uint32_t shape_seed) { return xorshift32_unit(dome_draws(shape_seed).s[6]); }

// The candidate height of a rounded rock at window cell offset (dx, dy).
inline float rounded_rock_height(const ParticleRenderInfo& info, device_grid<const float> warp_a,
                                 device_grid<const float> warp_b, float cell_to_height, float dx, float dy) {
  const DomeDraws draws = dome_draws(info.shape_seed);
  const float r = info.radius_cells;
  const SlopeFrame f = slope_frame(info, cell_to_height, dx, dy);
  const float stretched = f.along * (dome_stretch * f.steepness) + f.along;
  const float a = f.across / r;
  const float b = stretched / r;

  const float na = value_noise_2d(noise_frequency * a + noise_plane_offset * xorshift32_unit(draws.s[2]),
                                  noise_frequency * b + noise_plane_offset * xorshift32_unit(draws.s[1]));
  const float nb = value_noise_2d(noise_frequency * a + noise_plane_offset * xorshift32_unit(draws.s[4]),
                                  noise_frequency * b + noise_plane_offset * xorshift32_unit(draws.s[3]));

  const std::uint32_t w = static_cast<std::uint32_t>(warp_a.columns());
  const float width = static_cast<float>(w);
  const float last = static_cast<float>(w - 1);
  const float middle = static_cast<float>(w >> 1);
  const float column = sycl::fmax(sycl::fmin(width * a + middle, last), 0.0f);
  const float row_offset = xorshift32_draw_float(draws.s[5]) * (width * row_span_scale);
  const float row = sycl::fmax(sycl::fmin(width * b + middle, last), 0.0f) + row_offset;
  const int table_row = clamp_high(static_cast<int>(row), warp_a.rows());
  const int table_column = static_cast<int>(column);
  const float ta = warp_a(table_row, table_column);
  const float tb = warp_b(table_row, table_column);

  const float reach = displacement * r;
  const float px = ((info.cell_position.x() - f.across * f.uy) + stretched * f.ux) + reach * (na + table_displacement * ta);
  const float py = ((info.cell_position.y() + f.across * f.ux) + stretched * f.uy) + reach * (nb + table_displacement * tb);
  const float ddx = px - info.cell_position.x();
  const float ddy = py - info.cell_position.y();
  const float q = (ddx * ddx + ddy * ddy) / (dome_area * (r * r));
  const float z = q > 1.0f ? beyond_rim : sycl::sqrt(1.0f - q);
  const float profile = (z + table_profile * (ta + tb)) * (1.0f + steep_profile * f.steepness) - steep_profile * f.steepness;
  const float size_factor = info.size_ratio * rock_height_size_factor + rock_height_base;
  const float scale = ((r * cell_to_height) * size_factor) * (1.0f + steep_height_gain * f.steepness);
  const float base = (info.ground_height + ddx * info.ground_slope.x()) + ddy * info.ground_slope.y();
  return base + scale * profile;
}

}  // namespace debris
