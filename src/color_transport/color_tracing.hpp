// The colour tracing kernel: particles traced down the work heights as in the
// flow (flow/trace_step.hpp), each carrying the colours of three planes and
// adding them, with a visit, to every cell it stands on before a move. The
// colour a particle carries is that of its last pick-up cell, and the planes
// do not change during a batch, so a trace records each visit with its
// pick-up cell, and the colours are read when the visits are summed
// (ordered_visits.hpp).
//
// Trace of particle k at p, with step limit S and pick-up interval V:
//
//   s = k + seed (0 replaced); not live, or gx² + gy² below 2^-126 (or NaN)
//   at p: nothing recorded
//   start cell (r, c); L = f S − 1 (one rounding; f = trace_length_scale at
//   the start cell, 1 without that grid); U = max(trunc(0.2 S), 4)
//   s = next(next(s)); T = draw(s) V; d = −g / |g|; pick-up = (r, c)
//   m = u = 0; prev = start height
//   repeat:
//     sums[⌊y⌋][⌊x⌋] += planes[pick-up], visits[⌊y⌋][⌊x⌋] += 1
//     m ≥ T: pick-up = (⌊y⌋, ⌊x⌋); s = next(s); T = fma(draw(s), V, T)
//     p += d; not live: end
//     s = next(s); sample h', g'
//     |g'| > 0: d = t / |t|, t = 0.9 d − g'/|g'| + 0.7 q,
//               q = table[index(s)], or (0, 0) without wander
//     m += 1; h' ≥ prev: u += 1 (a NaN height does not count); prev = h'
//     u > U or m ≥ L: end
//
// A particle carries the colour of its last pick-up, on average V / 2 moves
// apart; the moves of the pick-ups depend only on the index, the seed and V.
// The differences from the flow's trace: a float step limit, two generator
// steps before the loop, the colour, inertia 0.9 instead of 1.2, the
// optional wander, the integer uphill limit and the per-start-cell limit.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "color_transport/ordered_visits.hpp"
#include "flow/particles.hpp"
#include "flow/trace_step.hpp"

namespace color_transport {

using flow::Position;

// ---- Constants --------------------------------------------------------------

inline constexpr float color_inertia = 0.9f;            // weight of the previous direction
inline constexpr float color_uphill_factor = 0.2f;      // uphill moves allowed per step of the limit
inline constexpr std::int32_t min_color_uphill = 4;     // smallest uphill limit
inline constexpr float min_start_slope = 1.17549435e-38f;  // 2^-126: least gx² + gy² at the start

// Pick-up interval V = (h / (e^5 − 1)) (e^(5a) − 1) + 400 (a − 0.95)² h above
// a = 0.95, h the rows: from 0 at a = 0 through h at a = 1, then steeply on.
inline constexpr float pickup_gain = 0.0067836549f;     // 1 / (e^5 − 1)
inline constexpr float pickup_exponent = 5.0f;
inline constexpr float pickup_knee = 0.95f;
inline constexpr float pickup_steepness = 400.0f;

// ---- Per-particle rule --------------------------------------------------------

struct ColorTrace {
  std::uint32_t seed;
  float step_limit;        // S
  float pickup_interval;   // V
  std::int32_t uphill_limit;  // U = max(trunc(0.2 S), 4)
  bool wander;             // random turns from the table
};

// V for a grid of `rows` rows and the record's carry distance.
float pickup_interval(std::size_t rows, float carry_distance);

ColorTrace color_trace(std::uint32_t seed, float step_limit, float pickup_interval, bool wander);

// Traces particle k from p, calling record(row, column, pick-up row,
// pick-up column) for every visit. `scale` is the trace-length scale grid,
// read only when has_scale.
template <typename Grid, typename Record>
void trace_color_particle(const ColorTrace& settings, std::uint32_t k, Position p, const Grid& heights,
                          const Grid& scale, bool has_scale, const Position* table, Record&& record) {
  const flow::LiveArea live = flow::live_area(heights.columns(), heights.rows());
  std::uint32_t s = flow::particle_state(k, settings.seed);
  if (!live.contains(p)) return;
  const flow::HeightSample start = flow::sample_heights(heights, p);
  const float slope_squared = start.gx * start.gx + start.gy * start.gy;
  if (!(slope_squared >= min_start_slope)) return;
  const int start_row = flow::cell_row(p);
  const int start_column = flow::cell_column(p);
  const float factor = has_scale ? scale(start_row, start_column) : 1.0f;
  const float move_limit = sycl::fma(factor, settings.step_limit, -1.0f);
  const std::uint32_t uphill_limit = static_cast<std::uint32_t>(settings.uphill_limit);
  s = xorshift32_step(xorshift32_step(s));
  float mark = xorshift32_unit(s) * settings.pickup_interval;
  const float slope = sycl::sqrt(slope_squared);
  Position d(-start.gx / slope, -start.gy / slope);
  int pickup_row = start_row;
  int pickup_column = start_column;
  float moves = 0.0f;
  std::uint32_t uphill = 0;
  float prev = start.height;
  for (;;) {
    const int row = flow::cell_row(p);
    const int column = flow::cell_column(p);
    record(row, column, pickup_row, pickup_column);
    if (moves >= mark) {
      pickup_row = row;
      pickup_column = column;
      s = xorshift32_step(s);
      mark = sycl::fma(xorshift32_unit(s), settings.pickup_interval, mark);
    }
    p += d;
    if (!live.contains(p)) return;
    s = xorshift32_step(s);
    const flow::HeightSample here = flow::sample_heights(heights, p);
    const float length = flow::gradient_length(here);
    if (length > 0.0f) {
      const Position q = settings.wander ? table[flow::direction_index(s)] : Position(0.0f, 0.0f);
      d = flow::normalized(Position(color_inertia * d.x() - here.gx / length + flow::wander_weight * q.x(),
                                    color_inertia * d.y() - here.gy / length + flow::wander_weight * q.y()));
    }
    moves += 1.0f;
    if (here.height >= prev) ++uphill;
    prev = here.height;
    if (uphill > uphill_limit || moves >= move_limit) return;
  }
}

// ---- Host part ------------------------------------------------------------------

struct TraceGrids {
  sycl::buffer<float, 2>& heights;
  sycl::buffer<float, 2>& trace_length_scale;  // the 1 × 1 placeholder when absent
};

// Submits the tracing of particles [first, first + count) into the log, as
// the batch's blocks from `first_block` on; returns the blocks it used.
// Submits, never waits.
std::uint32_t trace_colors(sycl::queue& queue, sycl::buffer<Position, 1>& particles, std::uint32_t first,
                           std::uint32_t count, const ColorTrace& settings, const TraceGrids& grids,
                           sycl::buffer<Position, 1>& directions, const VisitLogView& log, std::uint32_t first_block);

}  // namespace color_transport
