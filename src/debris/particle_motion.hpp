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

inline float length2(float x, float y) { return sycl::sqrt(x * x + y * y); }

// A particle's motion state in scalars, the form the steps run on: kept
// apart from the vector types of the particle arrays, whose element accesses
// would cost a shuffle each.
struct MotionState {
  float x;  // position, terrain units
  float y;
  float z;       // the position's third element (0 after a step)
  float radius;  // the position's fourth element
  float vx;      // velocity
  float vy;
  float wx;  // surface velocity
  float wy;
  float wz;
  std::uint32_t active;
};

inline MotionState motion_state_of(const sycl::float4& position, const ParticleState& state) {
  return MotionState{position.x(),         position.y(),         position.z(),
                     position.w(),         state.velocity.x(),   state.velocity.y(),
                     state.surface_velocity.x(), state.surface_velocity.y(), state.surface_velocity.z(),
                     state.active};
}

inline void store_motion_state(const MotionState& m, sycl::float4& position, ParticleState& state) {
  position = sycl::float4(m.x, m.y, m.z, m.radius);
  state.velocity = sycl::float2(m.vx, m.vy);
  state.surface_velocity = sycl::float3(m.wx, m.wy, m.wz);
  state.active = m.active;
}

// particle_step: updates the velocity (vx, vy) and writes the unit surface
// normal into (nx, ny, nz); returns the step's trace store.
inline TraceStore particle_step(device_grid<const float> h, const DebrisConstants& c, MotionState& m, float& nx,
                                float& ny, float& nz) {
  const std::int32_t n = static_cast<std::int32_t>(c.params.resolution);
  const float cx = m.x * c.cells_per_unit;
  const float cy = m.y * c.cells_per_unit;
  const TraceStore trace{trace_index(cy, n), trace_index(cx, n), length2(m.vx, m.vy) * trace_speed_factor};

  const float half = sycl::fma(footprint_radius_factor, sycl::fmax(m.radius, footprint_min_radius), footprint_margin);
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
  nx = -gx / norm;
  ny = -gy / norm;
  nz = 1.0f / norm;

  const float slope = sycl::sqrt(gx * gx + gy * gy);
  const float theta = sycl::atan(slope);
  const float ux = slope > 0.0f ? gx / slope : 0.0f;
  const float uy = slope > 0.0f ? gy / slope : 0.0f;

  // Gravity along the slope.
  const float pull = (c.gravity * sycl::sin(theta)) * c.time_step;
  float vx = sycl::fma(-ux, pull, m.vx);
  float vy = sycl::fma(-uy, pull, m.vy);

  // Kinetic friction: the speed drops, never below 0.
  const float speed = length2(vx, vy);
  if (speed > 0.0f) {
    const float slowed = sycl::fmax(0.0f, speed - ((c.gravity * c.params.friction) * sycl::cos(theta)) * c.time_step);
    const float ratio = slowed / speed;
    vx = vx * ratio;
    vy = vy * ratio;
  }

  // Impact: the previous surface velocity runs into the surface.
  const float w_length = sycl::sqrt((m.wx * m.wx + m.wy * m.wy) + m.wz * m.wz);
  const float cosine = ((m.wx * nx + m.wy * ny) + m.wz * nz) / (w_length > 0.0f ? w_length : 1.0f);
  if (!(cosine >= 0.0f)) {
    const float e = c.params.restitution;
    const float damping = sycl::fma(cosine, impact_damping, 1.0f);
    const float push = impact_deflection * cosine;
    const float damped_x = vx * damping;
    const float damped_y = vy * damping;
    const float deflected_x = vx + push * ux;
    const float deflected_y = vy + push * uy;
    vx = (1.0f - e) * damped_x + e * deflected_x;
    vy = (1.0f - e) * damped_y + e * deflected_y;
  }
  m.vx = vx;
  m.vy = vy;
  return trace;
}

// The surface velocity: v turned into the tangent plane of the normal and
// rescaled to |v|; 0 when the projection has no length (or is NaN).
inline void surface_velocity_of(MotionState& m, float nx, float ny, float nz) {
  const float k = m.vx * nx + m.vy * ny;
  const float ax = m.vx - k * nx;
  const float ay = m.vy - k * ny;
  const float az = k * -nz;
  const float d = sycl::sqrt((az * az + ax * ax) + ay * ay);
  if (!(d != 0.0f && d == d)) {
    m.wx = 0.0f;
    m.wy = 0.0f;
    m.wz = 0.0f;
    return;
  }
  const float speed = length2(m.vx, m.vy);
  const float inverse = 1.0f / d;
  m.wx = (ax * speed) * inverse;
  m.wy = (ay * speed) * inverse;
  m.wz = (speed * az) * inverse;
}

// One whole step of an active particle: the step, the new surface velocity,
// the move and the test for leaving the terrain. Returns the trace store.
inline TraceStore advance_particle(device_grid<const float> h, const DebrisConstants& c, float inverse_cell_size,
                                   MotionState& m) {
  float nx = 0.0f;
  float ny = 0.0f;
  float nz = 0.0f;
  const TraceStore trace = particle_step(h, c, m, nx, ny, nz);
  surface_velocity_of(m, nx, ny, nz);
  m.x = sycl::fma(c.time_step * m.wx, inverse_cell_size, m.x);
  m.y = sycl::fma(c.time_step * m.wy, inverse_cell_size, m.y);
  m.z = 0.0f;
  const float t = c.params.terrain_size;
  // Written so that NaN fails: a particle stays only while both coordinates
  // lie in [0, T].
  if (!(m.x >= 0.0f && m.y >= 0.0f && m.x <= t && m.y <= t)) m.active = 0;
  return trace;
}

// The same step on the particle arrays' types.
inline TraceStore advance_particle(device_grid<const float> h, const DebrisConstants& c, float inverse_cell_size,
                                   sycl::float4& position, ParticleState& state) {
  MotionState m = motion_state_of(position, state);
  const TraceStore trace = advance_particle(h, c, inverse_cell_size, m);
  store_motion_state(m, position, state);
  return trace;
}

// Whether two states of a particle are equal bit for bit (position,
// velocity, surface velocity and the active flag; the radius never changes).
inline bool same_motion_state(const MotionState& a, const MotionState& b) {
  const auto same = [](float u, float v) { return sycl::bit_cast<std::uint32_t>(u) == sycl::bit_cast<std::uint32_t>(v); };
  return same(a.x, b.x) && same(a.y, b.y) && same(a.vx, b.vx) && same(a.vy, b.vy) && same(a.wx, b.wx) &&
         same(a.wy, b.wy) && same(a.wz, b.wz) && a.active == b.active;
}

}  // namespace debris
