// Debris::simulation_async: the motion kernel (the step in particle_motion.hpp)
// and the order-free trace.
//
// Particles of one batch may cross the same cell; the trace must keep the
// store that comes last when the particles run one after another in index
// order, each for all its steps: the highest particle index and, within it,
// the latest step. A particle often stays in one cell for several steps; only
// its last store there can win, so it offers a store when it moves on to
// another cell (and at the end), not at every step. Its k-th offer writes the
// value into row k of the trace log and offers key = 1024 i + k + 1 to the
// cell's 32-bit claim with an atomic maximum (k grows with the step, and 0
// stays the empty claim); a second kernel reads the winners' values from the
// log into the trace and empties the claims.
//
// A step is a function of the particle's state alone (the heights do not
// change during the kernel). A particle whose step leaves its state unchanged,
// bit for bit, has come to rest: every later step would give the same state
// and store the same trace value in the same cell, so its loop ends there.
#include "debris/particle_motion.hpp"

#include "runtime/device_grid.hpp"

namespace debris {
namespace {

// Particles one work-item moves side by side. A step is one long chain of
// dependent operations (divisions, square roots, atanf, sincosf), so a single
// particle leaves most of the core idle; the steps of independent particles
// interleaved in one loop overlap their chains. Each particle still runs
// exactly its own steps, in its own order.
constexpr std::uint32_t motion_interleave = 2;

// Work-items per group of motion_interleave particles; all but the first
// return at once. The host runtime cuts launches into chunks of at least 1024
// work-items, so a batch of 512 single-item groups would run on one thread;
// 512 items a group spread a full batch over 256 chunks of 2 groups, which
// balances particles that leave or stop early against those that run all
// their steps.
constexpr std::size_t motion_lanes = 512;

// Trace keys: 1024 offers per particle index leave room for the at most
// 1000 offers of its 1000 steps.
constexpr std::uint32_t trace_key_stride = 1024;

// One particle of a group: its state, position and the trace store it has
// not offered yet.
struct moving_particle {
  MotionState state;
  TraceStore pending;
  std::uint32_t offers;  // stores offered so far
  bool has_pending;
  bool moving;
};

struct motion_kernel {
  ParticleState* states;
  sycl::float4* positions;
  const DebrisConstants* constants;
  device_grid<const float> heights;
  device_grid<std::uint32_t> claims;
  float* log;
  float inverse_cell_size;
  std::uint32_t count;

  void offer(std::uint32_t particle, moving_particle& m) const {
    log[std::size_t{m.offers} * batch_capacity + particle] = m.pending.value;
    sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                     sycl::access::address_space::global_space>
        claim(claims(m.pending.row, m.pending.column));
    claim.fetch_max(particle * trace_key_stride + m.offers + 1);
    ++m.offers;
  }

  void operator()(sycl::item<2> item) const {
    if (item[1] != 0) return;
    const std::uint32_t first = static_cast<std::uint32_t>(item[0]) * motion_interleave;
    const std::uint32_t group = sycl::min(motion_interleave, count - first);
    const DebrisConstants c = *constants;
    moving_particle p[motion_interleave];
    for (std::uint32_t k = 0; k < motion_interleave; ++k) {
      p[k] = moving_particle{};
      if (k >= group) continue;
      p[k].state = motion_state_of(positions[first + k], states[first + k]);
      p[k].moving = p[k].state.active != 0;
    }
    for (std::uint32_t step = 0; step < motion_steps; ++step) {
      bool any = false;
      for (std::uint32_t k = 0; k < motion_interleave; ++k) {
        moving_particle& m = p[k];
        if (!m.moving) continue;
        const MotionState before = m.state;
        const TraceStore store = advance_particle(heights, c, inverse_cell_size, m.state);
        if (m.has_pending && (store.row != m.pending.row || store.column != m.pending.column)) offer(first + k, m);
        m.pending = store;
        m.has_pending = true;
        // Ends when the particle has left the terrain, or is at rest: every
        // further step would repeat this one.
        m.moving = m.state.active != 0 && !same_motion_state(before, m.state);
        any = any || m.moving;
      }
      if (!any) break;
    }
    for (std::uint32_t k = 0; k < group; ++k) {
      if (p[k].has_pending) offer(first + k, p[k]);
      store_motion_state(p[k].state, positions[first + k], states[first + k]);
    }
  }
};

// Writes the winning trace stores and empties the claims. The trace is
// written as bits, like the claims, so that the compiler keeps the two
// stores in order even where a caller passed one array for both.
struct trace_resolve_kernel {
  device_grid<std::uint32_t> trace_bits;
  device_grid<std::uint32_t> claims;
  const float* log;

  void operator()(sycl::item<2> item) const {
    const int r = static_cast<int>(item[0]);
    const int col = static_cast<int>(item[1]);
    std::uint32_t& claim = claims(r, col);
    if (claim == 0) return;
    const std::uint32_t offer = (claim - 1) % trace_key_stride;
    const std::uint32_t particle = (claim - 1) / trace_key_stride;
    // A claim no particle made (a motion started on claims that were not
    // empty) names no log entry; it is emptied, the trace left as it is.
    if (offer < motion_steps && particle < batch_capacity)
      trace_bits(r, col) = sycl::bit_cast<std::uint32_t>(log[std::size_t{offer} * batch_capacity + particle]);
    claim = 0;
  }
};

}  // namespace

void Debris::simulation_async(std::uint32_t count) {
  // The move divides by cell_size of the host's record, in single precision.
  const float cell_size = params.terrain_size / static_cast<float>(params.resolution);
  const motion_kernel motion{particle_states.data(), particle_positions.data(), constants_buffer.data(),
                             grid_of(heights),      claims(),                  trace_log.data(),
                             1.0f / cell_size,      count};
  const std::size_t groups = (count + motion_interleave - 1) / motion_interleave;
  device_queue->parallel_for(sycl::range<2>(groups, motion_lanes), motion);
  device_queue->parallel_for(grid_range, trace_resolve_kernel{trace_bits(), claims(), trace_log.data()});
}

}  // namespace debris
