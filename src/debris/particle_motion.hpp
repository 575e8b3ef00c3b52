// The motion of a batch: every particle is a point mass on the terrain
// surface, stepped 1000 times with time step dt unless it leaves the terrain.
// Gravity pulls it down the local slope, kinetic friction slows it, and
// running into rising ground damps and deflects it. One step of particle
// (x, y) with velocity v and previous surface velocity w:
//
//   trace   the cell under the particle gets |v| × 0.001 (v before the step)
//   slope   the footprint square of half-size h = 1.5 max(r, 0.501) + 1.5
//           cells, its corners sampled at clamped cells:
//
//             (x0, y0) h00 ──── h01 (x1, y0)
//                       │        │
//             (x0, y1) h10 ──── h11 (x1, y1)
//
//           gx = ((h01 − (h00 + h10)) + h11) s / max(x1 − x0, 1)
//           gy = ((h10 − (h00 + h01)) + h11) s / max(y1 − y0, 1)
//           with s = slope_scale = N × 0.5 × height_scale / T: the 0.5
//           averages the two differences, N / T turns them per terrain unit
//   normal  n = (−gx, −gy, 1) / √(1 + gx² + gy²)
//   gravity θ = atan |g|, u = g / |g| (uphill; 0 on flat ground):
//           v ← v − u (g sin θ) dt
//   friction s = |v| > 0: v ← v max(0, s − (g μ) cos θ dt) / s  (never reverses)
//   impact  c = (w · n) / |w| (|w| = 0 counts as 1); when c < 0 or NaN:
//           v ← (1 − e) v (1 + 0.75 c) + e (v + 2c u)
//
// and then, from the new v:
//
//   k = v · n.xy, A = v − k n.xy, a_z = −k n.z, D = |(A, a_z)|
//   w' = (A, a_z) |v| / D  (0 when D is 0 or NaN): v turned into the tangent
//        plane and rescaled to its length
//   x ← fma(dt w'.x, 1 / cell_size, x), y likewise
//   the particle leaves (becomes inactive) when x or y is NaN, below 0 or
//   above T.
//
// The move divides by cell_size although positions are in terrain units, so
// one step covers dt |w'| N / T terrain units. The footprint takes the radius
// as a number of cells, unconverted.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/debris.hpp"
#include "kernel/conversions.hpp"
#include "kernel/grid_index.hpp"

namespace debris {

// ---- Constants ------------------------------------------------------------------

inline constexpr std::uint32_t motion_steps = 1000;
inline constexpr float trace_speed_factor = 0.001f;  // trace = speed × 0.001
inline constexpr float footprint_radius_factor = 1.5f;
inline constexpr float footprint_margin = 1.5f;  // cells added to 1.5 × radius
inline constexpr float footprint_min_radius = 0.501f;
inline constexpr float impact_damping = 0.75f;   // v (1 + 0.75 c) on a head-on rise
inline constexpr float impact_deflection = 2.0f; // v + 2c u

// ---- One step -----------------------------------------------------------------

// The trace store of one step: the cell and the value.
struct TraceStore {
  std::int32_t row;
  std::int32_t column;
  float value;
};

// The cell under a position (truncated, negative and NaN to 0, at most N − 1).
inline std::int32_t trace_index(float cells, std::int32_t n) {
  return clamp_high(clamp_low(saturating_cast<std::int32_t>(cells)), n);
}

inline float length2(sycl::float2 v) { return sycl::sqrt(v.x() * v.x() + v.y() * v.y()); }

// particle_step: updates v and returns the unit surface normal; `trace` gets
// the step's trace store.
inline sycl::float3 particle_step(device_grid<const float> h, const DebrisConstants& c, float x, float y,
                                  float radius, sycl::float3 w, sycl::float2& v, TraceStore& trace) {
  const std::int32_t n = static_cast<std::int32_t>(c.params.resolution);
  const float cx = x * c.cells_per_unit;
  const float cy = y * c.cells_per_unit;
  trace = TraceStore{trace_index(cy, n), trace_index(cx, n), length2(v) * trace_speed_factor};

  const float half = sycl::fma(footprint_radius_factor, sycl::fmax(radius, footprint_min_radius), footprint_margin);
  const std::int32_t x0 = clamp_index(saturating_cast<std::int32_t>(cx - half), h.columns());
  const std::int32_t x1 = clamp_index(saturating_cast<std::int32_t>(cx + half), h.columns());
  const std::int32_t y0 = clamp_index(saturating_cast<std::int32_t>(cy - half), h.rows());
  const std::int32_t y1 = clamp_index(saturating_cast<std::int32_t>(cy + half), h.rows());
  const float h00 = h(y0, x0);
  const float h01 = h(y0, x1);
  const float h10 = h(y1, x0);
  const float h11 = h(y1, x1);
  const float xdiff = (h01 - (h00 + h10)) + h11;
  const float ydiff = (h10 - (h00 + h01)) + h11;
  const float dx = static_cast<float>(sycl::max(x1 - x0, 1));
  const float dy = static_cast<float>(sycl::max(y1 - y0, 1));
  const float gx = (xdiff * c.slope_scale) / dx;
  const float gy = (ydiff * c.slope_scale) / dy;

  const float norm = sycl::sqrt((1.0f + gx * gx) + gy * gy);
  const sycl::float3 normal(-gx / norm, -gy / norm, 1.0f / norm);

  const float slope = sycl::sqrt(gx * gx + gy * gy);
  const float theta = sycl::atan(slope);
  const sycl::float2 uphill = slope > 0.0f ? sycl::float2(gx / slope, gy / slope) : sycl::float2(0.0f, 0.0f);

  // Gravity along the slope.
  const float pull = (c.gravity * sycl::sin(theta)) * c.time_step;
  v = sycl::float2(sycl::fma(-uphill.x(), pull, v.x()), sycl::fma(-uphill.y(), pull, v.y()));

  // Kinetic friction: the speed drops, never below 0.
  const float speed = length2(v);
  if (speed > 0.0f) {
    const float slowed = sycl::fmax(0.0f, speed - ((c.gravity * c.params.friction) * sycl::cos(theta)) * c.time_step);
    const float ratio = slowed / speed;
    v = sycl::float2(v.x() * ratio, v.y() * ratio);
  }

  // Impact: the previous surface velocity runs into the surface.
  const float w_length = sycl::sqrt((w.x() * w.x() + w.y() * w.y()) + w.z() * w.z());
  const float cosine =
      ((w.x() * normal.x() + w.y() * normal.y()) + w.z() * normal.z()) / (w_length > 0.0f ? w_length : 1.0f);
  if (!(cosine >= 0.0f)) {
    const float e = c.params.restitution;
    const float damping = sycl::fma(cosine, impact_damping, 1.0f);
    const float push = impact_deflection * cosine;
    const sycl::float2 damped(v.x() * damping, v.y() * damping);
    const sycl::float2 deflected(v.x() + push * uphill.x(), v.y() + push * uphill.y());
    v = sycl::float2((1.0f - e) * damped.x() + e * deflected.x(), (1.0f - e) * damped.y() + e * deflected.y());
  }
  return normal;
}

// v turned into the tangent plane of `normal` and rescaled to |v|; 0 when
// the projection has no length (or is NaN).
inline sycl::float3 surface_velocity_of(sycl::float2 v, sycl::float3 normal) {
  const float k = v.x() * normal.x() + v.y() * normal.y();
  const float ax = v.x() - k * normal.x();
  const float ay = v.y() - k * normal.y();
  const float az = k * -normal.z();
  const float d = sycl::sqrt((az * az + ax * ax) + ay * ay);
  if (!(d != 0.0f && d == d)) return sycl::float3(0.0f, 0.0f, 0.0f);
  const float speed = length2(v);
  const float inverse = 1.0f / d;
  return sycl::float3((ax * speed) * inverse, (ay * speed) * inverse, (speed * az) * inverse);
}

// One whole step of an active particle: the step, the new surface velocity,
// the move and the test for leaving the terrain. Returns the trace store.
inline TraceStore advance_particle(device_grid<const float> h, const DebrisConstants& c, float inverse_cell_size,
                                   sycl::float4& position, ParticleState& state) {
  TraceStore trace{};
  const sycl::float3 normal =
      particle_step(h, c, position.x(), position.y(), position.w(), state.surface_velocity, state.velocity, trace);
  state.surface_velocity = surface_velocity_of(state.velocity, normal);
  const float x = sycl::fma(c.time_step * state.surface_velocity.x(), inverse_cell_size, position.x());
  const float y = sycl::fma(c.time_step * state.surface_velocity.y(), inverse_cell_size, position.y());
  position = sycl::float4(x, y, 0.0f, position.w());
  const float t = c.params.terrain_size;
  // Written so that NaN fails: a particle stays only while both coordinates
  // lie in [0, T].
  if (!(x >= 0.0f && y >= 0.0f && x <= t && y <= t)) state.active = 0;
  return trace;
}

// Whether two states of a particle are equal bit for bit (position,
// velocity, surface velocity and the active flag; the radius never changes).
inline bool same_motion_state(const sycl::float4& p0, const ParticleState& s0, const sycl::float4& p1,
                              const ParticleState& s1) {
  const auto same = [](float a, float b) { return sycl::bit_cast<std::uint32_t>(a) == sycl::bit_cast<std::uint32_t>(b); };
  return same(p0.x(), p1.x()) && same(p0.y(), p1.y()) && same(s0.velocity.x(), s1.velocity.x()) &&
         same(s0.velocity.y(), s1.velocity.y()) && same(s0.surface_velocity.x(), s1.surface_velocity.x()) &&
         same(s0.surface_velocity.y(), s1.surface_velocity.y()) &&
         same(s0.surface_velocity.z(), s1.surface_velocity.z()) && s0.active == s1.active;
}

}  // namespace debris
