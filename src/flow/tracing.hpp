// The flow tracing kernel: a run of particles traced down the work heights,
// each adding 1 to the visit count of every cell it stands on before a move.
//
// Trace of particle k at p (trace_step.hpp for the sample and live test):
//
//   s = k + seed (0 replaced); not live, or |g| not > 0 at p: nothing recorded
//   s = next(s); d = −g / |g|; prev = height; moves = uphill = 0
//   repeat:
//     visits[⌊y⌋][⌊x⌋] += 1
//     p += d; not live: end
//     s = next(s); sample h', g' at p
//     |g'| > 0:  d = t / |t|,  t = 1.2 d − g'/|g'| + 0.7 table[index(s)]
//                (flat ground keeps the direction; the draw is not used)
//     h' < prev or else uphill += 1; prev = h'; moves += 1
//     uphill > max(0.08 S, 4) or moves = S − 1: end
//
// The direction keeps inertia, turns downhill and wanders by a random table
// vector. A step limit S ≥ 2 records at most S − 1 visits; S = 0 or 1 never
// ends a trace by count (S − 1 wraps, or moves ≥ 1 when tested), only the
// uphill limit or the grid's edge does. A trace depends only on the
// particle's index and position, the seed, the grids and the table.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "flow/particles.hpp"
#include "flow/trace_step.hpp"

namespace flow {

// ---- Constants --------------------------------------------------------------

inline constexpr float flow_inertia = 1.2f;        // weight of the previous direction
inline constexpr float flow_uphill_factor = 0.08f; // uphill moves allowed per step of the limit
inline constexpr float min_uphill_limit = 4.0f;    // smallest uphill limit

// ---- Per-particle rule --------------------------------------------------------

struct FlowTrace {
  std::uint32_t seed;
  std::uint32_t step_limit;  // S
  float uphill_limit;        // max(0.08 S, 4), formed in single precision
};

inline FlowTrace flow_trace(std::uint32_t seed, std::uint32_t step_limit) {
  const float uphill = flow_uphill_factor * static_cast<float>(step_limit);
  return FlowTrace{seed, step_limit, uphill > min_uphill_limit ? uphill : min_uphill_limit};
}

// Traces particle k from p over `heights`, calling record(row, column) for
// every visit; `table` points to the 32 direction vectors.
template <typename Grid, typename Record>
void trace_flow_particle(const FlowTrace& settings, std::uint32_t k, Position p, const Grid& heights,
                         const Position* table, Record&& record) {
  const LiveArea live = live_area(heights.columns(), heights.rows());
  std::uint32_t s = particle_state(k, settings.seed);
  if (!live.contains(p)) return;
  const HeightSample start = sample_heights(heights, p);
  const float slope = gradient_length(start);
  if (!(slope > 0.0f)) return;
  s = xorshift32_step(s);
  Position d(-start.gx / slope, -start.gy / slope);
  float prev = start.height;
  std::uint32_t moves = 0;
  std::uint32_t uphill = 0;
  for (;;) {
    record(cell_row(p), cell_column(p));
    p += d;
    if (!live.contains(p)) return;
    s = xorshift32_step(s);
    const HeightSample here = sample_heights(heights, p);
    const float length = gradient_length(here);
    if (length > 0.0f) {
      const Position r = table[direction_index(s)];
      d = normalized(Position(flow_inertia * d.x() - here.gx / length + wander_weight * r.x(),
                              flow_inertia * d.y() - here.gy / length + wander_weight * r.y()));
    }
    if (!(here.height < prev)) ++uphill;
    prev = here.height;
    ++moves;
    if (static_cast<float>(uphill) > settings.uphill_limit || moves == settings.step_limit - 1u) return;
  }
}

// ---- Host part ------------------------------------------------------------------

// Submits the tracing of particles [first, first + count) over `heights`,
// adding to the integer `visits` (the extent of heights). Submits, never waits.
void trace_flow(sycl::queue& queue, sycl::buffer<Position, 1>& particles, std::uint32_t first, std::uint32_t count,
                const FlowTrace& settings, sycl::buffer<float, 2>& heights, sycl::buffer<std::uint32_t, 2>& visits,
                sycl::buffer<Position, 1>& directions);

}  // namespace flow
