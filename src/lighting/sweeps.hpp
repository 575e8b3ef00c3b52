// Shadow and ambient-occlusion ray sweeps over a height field.
//
// Every direction is traced from every cell at once by sweeping the grid
// along parallel lines that run away from the direction (kernel/line_sweep.hpp)
// and carrying a running horizon height along each line. At each step the
// horizon falls by δ, the height drop of the direction per cell:
//
//   c = terrain_size / (W × height_scale)      height units per cell width
//   δ = c × d.z / m                            m = the major component |dx| or |dy|
//
//   H ← H − δ
//   X = terrain at the position
//   X > H (not H ≥ X, so a value that is not a number counts too):
//       the cell sees along the direction: a hit, and H ← X
//
// so H is the highest terrain seen so far along the line, lowered by the
// slope of the direction over the distance since. The horizon starts again
// wherever a line re-enters the grid on the opposite edge: nothing shadows
// across the grid's border.
//
//   shadows   terrain read by bilinear interpolation at the 16.16 position;
//             the horizon starts at the terrain one step before the start (or
//             the re-entry); a hit counts 1. shadows = count / samples.
//   ambient   terrain read at the cell containing the position; the horizon
//   occlusion starts at the start (or re-entry) cell itself, so that cell is
//             a hit whenever δ > 0; a hit adds the weight
//               w = trunc(d · N × 2^18)           (raytrace_ao)
//               w = trunc(d · N × 2^18 × weight)  (raytrace_ao_sl)
//             with N the cell's normal, negative below its tangent plane.
//             raytrace_ao: output = max(0, sum × 2^−16 / total);
//             raytrace_ao_sl: output = sum × scale.
//
// A direction with no horizontal part is never blocked by a height field: it
// lights every cell when d.z > 0 and none otherwise. Its drop is δ = +∞ or −∞,
// so that H − δ is −∞ (every terrain rises above it) or +∞ (none does).
//
// Sums are exact integers (64-bit, each weight saturated to 32 bits) added
// with integer atomics, so every cell's sum is the same whatever order the
// lines run in; the accumulator holds zeros on entry and again on exit.
// Grids may have any extent: lines run along one extent and step along the
// other, and positions wrap per axis.
#pragma once

#include <cstdint>
#include <limits>

#include <sycl/sycl.hpp>

#include "kernel/conversions.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/line_sweep.hpp"
#include "lighting/parameters.hpp"

namespace lighting {

// ---- Types and constants ---------------------------------------------------------

// The per-cell hit accumulator of the sweeps (the photon map).
using Accumulator = std::int64_t;

// Fixed-point scale of an occlusion weight: a unit direction onto a unit
// normal adds 2^18.
inline constexpr float hit_weight_scale = 262144.0f;  // 2^18

// 2^−16: the occlusion normalisation f = 2^−16 / total.
inline constexpr float occlusion_normalisation = 0x1p-16f;

// Lines swept together by one work-item. The per-step functions below are
// always inlined, so that the steps of the block's lines overlap.
inline constexpr int sweep_block = 16;

inline constexpr float infinity = std::numeric_limits<float>::infinity();

// ---- Per-step rules ----------------------------------------------------------------

// The vertical scale c = terrain_size / (float(W) × height_scale), W the
// columns of the traced grid.
inline float vertical_scale(const Parameters& p, std::int32_t columns) {
  return p.terrain_size / (static_cast<float>(columns) * p.height_scale);
}

// The horizon drop per step, δ = c × d.z / m; for a direction with no
// horizontal part +∞ when d.z > 0 (the horizon falls to −∞: every cell lit)
// and −∞ otherwise (it rises to +∞: none).
inline float horizon_drop(float c, float dz, float major) {
  if (!(major > 0.0f)) return dz > 0.0f ? infinity : -infinity;
  return c * dz / major;
}

// Bilinear height at a 16.16 position, with h = heights (any grid view):
//   tx = float(px) × 2^−16 − 0.5 (one fused multiply-add), likewise ty;
//   x0 = clamp(trunc(tx)), x1 = clamp(trunc(tx) + 1), y0, y1 likewise;
//   fx = tx − x0, fy = ty − y0, not clamped (the blend extrapolates before
//   the first cell centre and repeats the last cell after the last one);
//   a = (1 − fx) h[y0][x0] + fx h[y0][x1], b likewise on row y1,
//   B = a + fy (b − a).
template <typename Grid>
[[gnu::always_inline]] inline float bilinear_height(const Grid& h, std::int64_t px, std::int64_t py) {
  const float tx = sycl::fma(static_cast<float>(px), line_sweep::inverse_fixed_scale, -0.5f);
  const float ty = sycl::fma(static_cast<float>(py), line_sweep::inverse_fixed_scale, -0.5f);
  const std::int64_t ix = saturating_cast<std::int64_t>(tx);
  const std::int64_t iy = saturating_cast<std::int64_t>(ty);
  const std::int64_t last_x = h.columns() - 1;
  const std::int64_t last_y = h.rows() - 1;
  const auto clamp = [](std::int64_t v, std::int64_t last) { return static_cast<int>(v < 0 ? 0 : (v > last ? last : v)); };
  const int x0 = clamp(ix, last_x);
  const int x1 = clamp(ix + 1, last_x);
  const int y0 = clamp(iy, last_y);
  const int y1 = clamp(iy + 1, last_y);
  const float fx = tx - static_cast<float>(x0);
  const float fy = ty - static_cast<float>(y0);
  const float a = (1.0f - fx) * h(y0, x0) + fx * h(y0, x1);
  const float b = (1.0f - fx) * h(y1, x0) + fx * h(y1, x1);
  return a + fy * (b - a);
}

// The height of the cell containing a 16.16 position.
template <typename Grid>
[[gnu::always_inline]] inline float cell_height(const Grid& h, std::int64_t px, std::int64_t py) {
  return h(line_sweep::cell_of(py, h.rows()), line_sweep::cell_of(px, h.columns()));
}

// One horizon step: lowers the horizon by δ and tells whether terrain X
// rises above it (or either is not a number), in which case the horizon
// becomes X.
[[gnu::always_inline]] inline bool horizon_hit(float& horizon, float drop, float terrain) {
  horizon = horizon - drop;
  if (horizon >= terrain) return false;
  horizon = terrain;
  return true;
}

// The occlusion weight of a hit along d (pre-scaled by 2^18) on normal n:
// trunc(fma(d.z, n.z, fma(d.y, n.y, d.x × n.x))), saturated to 32 bits.
inline Accumulator occlusion_weight(const sycl::float3& scaled_direction, const sycl::float3& normal) {
  const float w = sycl::fma(scaled_direction.z(), normal.z(),
                            sycl::fma(scaled_direction.y(), normal.y(), scaled_direction.x() * normal.x()));
  return saturating_cast<std::int32_t>(w);
}

// The weighted hit of the sun-light sweep: trunc(d · n × (2^18 × weight)),
// the dot product formed with fused multiply-adds from x to z.
inline Accumulator weighted_hit(const sycl::float3& direction, const sycl::float3& normal, float weight_scale) {
  const float dot = sycl::fma(direction.z(), normal.z(), sycl::fma(direction.y(), normal.y(), direction.x() * normal.x()));
  return saturating_cast<std::int32_t>(dot * weight_scale);
}

// ---- The passes ----------------------------------------------------------------------
//
// All grids of one call share one extent (rows, columns), taken from
// `heights`; `parameters` gives terrain_size and height_scale. The
// accumulator holds zeros on entry and on exit. Each submits a sweep kernel
// and a normalising kernel and returns without waiting.

// shadows = (lit samples) / sample_count over the first sample_count entries
// of directions and offsets (sample_count ≥ 1).
void raytrace_shadows(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                      sycl::buffer<sycl::float3, 1>& directions, sycl::buffer<sycl::float2, 1>& offsets,
                      std::int32_t sample_count, sycl::buffer<Accumulator, 2>& photonmap,
                      sycl::buffer<float, 2>& shadows, sycl::queue& queue);

// output = max(0, Σ w × 2^−16 / total) over the first n directions.
void raytrace_ao(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                 sycl::buffer<sycl::float3, 2>& normals, sycl::buffer<float, 2>& output,
                 sycl::buffer<Accumulator, 2>& photonmap, sycl::buffer<sycl::float3, 1>& directions,
                 sycl::buffer<sycl::float2, 1>& offsets, sycl::queue& queue, std::int32_t n, std::int32_t total);

// output = Σ w × scale over the first n directions, each with its weight.
void raytrace_ao_sl(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                    sycl::buffer<sycl::float3, 2>& normals, sycl::buffer<float, 2>& output,
                    sycl::buffer<Accumulator, 2>& photonmap, sycl::buffer<sycl::float3, 1>& directions,
                    sycl::buffer<sycl::float2, 1>& offsets, sycl::buffer<float, 1>& weights, sycl::queue& queue,
                    std::int32_t n, float scale);

}  // namespace lighting
