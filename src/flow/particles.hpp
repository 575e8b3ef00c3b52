// The particle road that the flow accumulation and the colour transport
// share: seeding by a density grid, the reproducible shuffles of the
// particles and of the 32-entry direction table, and the batch plan with its
// per-batch weight.
//
// Seeding (row by row, columns within a row, one xorshift32 state s running
// through the whole grid, a zero seed replaced by 0xA2351342):
//
//   with a density grid:  u = unit(next s); the cell seeds unless u ≥ density
//                         (a NaN density seeds; a cell that does not seed
//                         takes no further draw)
//   without one:          every cell seeds, without a draw
//   a seeding cell:       first = next draw, second = next draw (as floats)
//                         x = fma(second, 0.8 × 2^-32, c + 0.1)
//                         y = fma(first,  0.8 × 2^-32, r + 0.1)
//
// so every particle starts inside its cell, at least 0.1 from its borders.
// The list is shuffled with MT19937 seeded with `seed` (zero included), the
// direction table with `seed` + 14.
//
// Batches over n particles:
//
//   chunk = ⌈n / 32⌉            particles per batch (at most 32 batches)
//   full_count = ⌊min(n, 262144) / 32⌋
//   batch at start:  b = min(chunk, n − start)
//                    short_count = max(b − full_count, 0)   traced 16 steps
//                    then min(full_count, b) traced over the whole trace length
//
// and the weight f of a batch (S the trace length, m = min(S, 16)):
//
//   w = short_count × m + full_count × S,   a = (m + S)(short_count + full_count) / w
//   c = −0.25 − 0.7 n / cells,              f = a + c (a − n / w)
//
// which spreads the per-batch increments of the flow map and the colour
// blend over runs of different particle counts and trace lengths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sycl/sycl.hpp>

#include "runtime/compute_task.hpp"

namespace flow {

// ---- Constants --------------------------------------------------------------

inline constexpr std::int32_t max_batches = 32;
inline constexpr std::int32_t max_full_traced = 262144;   // particles of a run traced over the whole length
inline constexpr std::uint32_t short_trace_steps = 16;     // step limit of the short traces
inline constexpr float short_trace_length = 16.0f;
inline constexpr std::uint32_t direction_count = 32;       // entries of the direction table (a power of two)
inline constexpr std::uint32_t direction_seed_offset = 14; // the table's shuffle seed is seed + 14

// A particle position (x = column, y = row) or a direction vector.
using Position = sycl::float2;

// ---- Seeding ----------------------------------------------------------------

// Writes the particles of a width × height grid, in row-major order of their
// cells, to `out` (room for width × height) and returns how many it wrote.
// `density` is the row-major density grid, or null when every cell seeds.
std::size_t seed_particles(const float* density, std::int32_t width, std::int32_t height, std::uint32_t seed,
                           Position* out);

// The same as a list.
std::vector<Position> seed_particles(const float* density, std::int32_t width, std::int32_t height,
                                     std::uint32_t seed);

// ---- Direction table ----------------------------------------------------------

// Entry k = (cos a_k, sin a_k), a_k = k × π/16 in single precision, each
// component correctly rounded; before the shuffle.
std::array<Position, direction_count> unshuffled_directions();

// The table shuffled with MT19937 seeded with seed + 14 (wrapping).
std::array<Position, direction_count> direction_table(std::uint32_t seed);

// ---- Batches --------------------------------------------------------------------

struct BatchPlan {
  std::int32_t particle_count;  // n (0: no particle, and no batch)
  std::int32_t chunk;           // ⌈n / 32⌉
  std::int32_t full_count;      // ⌊min(n, 262144) / 32⌋

  std::int32_t batch_count() const { return chunk == 0 ? 0 : (particle_count + chunk - 1) / chunk; }
};

BatchPlan plan_batches(std::int32_t particle_count);

// One batch: the short traces [start, start + short_count), then the full
// traces [full_start, full_start + full_traced).
struct Batch {
  std::uint32_t start;
  std::uint32_t short_count;
  std::uint32_t full_start;
  std::uint32_t full_traced;
};

Batch batch_at(const BatchPlan& plan, std::int32_t start);

// S = fma(width, step_factor, 2) in single precision.
float trace_length(std::int32_t width, float step_factor);

// The step limit of the short traces as a float: min(S, 16) (16 for a NaN S).
float short_length(float trace_length);

// The batch weight f (header comment). Note that full_count, not the batch's
// own full_traced, enters: the last batch is weighed like the others.
float batch_weight(const BatchPlan& plan, const Batch& batch, float trace_length, std::uint64_t cell_count);

// ---- The shared road ------------------------------------------------------------

// The shuffled particles and direction table of a run, uploaded. The
// particles are seeded and shuffled in the storage of their buffer, which
// has room for one per cell; the first plan.particle_count are the run's.
// No host list of millions of positions is made and copied.
struct ParticleSet {
  // Seeds the particles of a width × height grid with the density buffer (a
  // buffer of exactly one element, the placeholder of a missing grid or a
  // one-cell grid, seeds every cell without reading it; pending writers are
  // waited for), shuffles them with `seed`, and builds the direction table
  // shuffled with seed + 14. There may be no particle.
  ParticleSet(sycl::buffer<float, 2>& density, std::int32_t width, std::int32_t height, std::uint32_t seed);
  ParticleSet(const ParticleSet&) = delete;
  ParticleSet& operator=(const ParticleSet&) = delete;

  std::array<Position, direction_count> direction_list;
  sycl::buffer<Position, 1> particles;
  sycl::buffer<Position, 1> directions;
  BatchPlan plan;
};

// The batch loop: trace(batch) submits the tracing of one batch,
// finish(weight) the kernel that folds its counts in; after each batch the
// task advances one unit, and the loop stops once the host has cancelled.
template <typename Trace, typename Finish>
void run_batches(ComputeTask& task, const BatchPlan& plan, Trace&& trace, Finish&& finish) {
  for (std::int64_t start = 0; start < plan.particle_count; start += plan.chunk) {
    const Batch batch = batch_at(plan, static_cast<std::int32_t>(start));
    trace(batch);
    finish(batch);
    task.advance(1.0);
    if (task.cancelled) break;
  }
}

}  // namespace flow
