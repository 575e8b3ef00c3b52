// Debris::simulation_async: the motion kernel (the step in particle_motion.hpp)
// and the order-free trace.
//
// Particles of one batch may cross the same cell; the trace must keep the
// store that comes last when the particles run one after another in index
// order, each for all its steps: the highest particle index and, within it,
// the latest step. Each particle offers (key = 1024 i + step, value) to the
// cell's claim with an order-free maximum, and a second kernel writes the
// winning values into the trace and empties the claims. A particle often stays
// in one cell for several steps; only its last store there can win, so it
// offers a store when it moves on to another cell (and at the end), not at
// every step. Only the particle index decides between particles (the step
// takes the low 10 bits of the key), so the step of a particle's last store
// may be any step after its earlier ones.
//
// A step is a function of the particle's state alone (the heights do not
// change during the kernel). A particle whose step leaves its state unchanged,
// bit for bit, has come to rest: every later step would give the same state
// and store the same trace value in the same cell, so its loop ends there.
#include "debris/particle_motion.hpp"

#include "kernel/max_payload.hpp"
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
// return at once. The host runtime cuts launches into chunks of at least 4096
// work-items, so a batch of 512 single-item groups would run on one thread;
// 512 items a group spread a full batch over 64 chunks of 8 groups, which
// balances particles that leave or stop early against those that run all
// their steps.
constexpr std::size_t motion_lanes = 512;

// Trace keys: 1024 steps per particle index leave room for the 1000 steps.
constexpr std::uint32_t trace_key_stride = 1024;

// One particle of a group: its state, position and the trace store it has
// not offered yet.
struct moving_particle {
  MotionState state;
  TraceStore pending;
  std::uint32_t pending_step;
  bool has_pending;
  bool moving;
};

struct motion_kernel {
  ParticleState* states;
  sycl::float4* positions;
  const DebrisConstants* constants;
  device_grid<const float> heights;
  std::uint64_t* claims;
  std::int32_t trace_columns;
  float inverse_cell_size;
  std::uint32_t count;

  void offer(std::uint32_t particle, std::uint32_t step, const TraceStore& store) const {
    const std::size_t cell = static_cast<std::size_t>(store.row) * static_cast<std::size_t>(trace_columns) +
                             static_cast<std::size_t>(store.column);
    const float key = static_cast<float>(particle * trace_key_stride + step);
    atomic_max_payload(claims[cell], key, sycl::bit_cast<std::uint32_t>(store.value));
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
        if (m.has_pending && (store.row != m.pending.row || store.column != m.pending.column))
          offer(first + k, m.pending_step, m.pending);
        m.pending = store;
        m.pending_step = step;
        m.has_pending = true;
        // Ends when the particle has left the terrain, or is at rest: every
        // further step would repeat this one.
        m.moving = m.state.active != 0 && !same_motion_state(before, m.state);
        any = any || m.moving;
      }
      if (!any) break;
    }
    for (std::uint32_t k = 0; k < group; ++k) {
      if (p[k].has_pending) offer(first + k, p[k].pending_step, p[k].pending);
      store_motion_state(p[k].state, positions[first + k], states[first + k]);
    }
  }
};

// Writes the winning trace stores and empties the claims.
struct trace_resolve_kernel {
  device_grid<float> trace;
  device_grid<std::uint64_t> claims;

  void operator()(sycl::item<2> item) const {
    const int r = static_cast<int>(item[0]);
    const int col = static_cast<int>(item[1]);
    std::uint64_t& claim = claims(r, col);
    if (claim == max_payload_empty) return;
    trace(r, col) = sycl::bit_cast<float>(unpack_payload(claim));
    claim = max_payload_empty;
  }
};

}  // namespace

void Debris::simulation_async(std::uint32_t count) {
  // The move divides by cell_size of the host's record, in single precision.
  const float cell_size = params.terrain_size / static_cast<float>(params.resolution);
  const motion_kernel motion{particle_states.data(), particle_positions.data(), constants_buffer.data(),
                             grid_of(heights),      claims.data(),             grid_of(trace).width,
                             1.0f / cell_size,      count};
  const std::size_t groups = (count + motion_interleave - 1) / motion_interleave;
  device_queue->parallel_for(sycl::range<2>(groups, motion_lanes), motion);
  device_queue->parallel_for(grid_range, trace_resolve_kernel{grid_of(trace), grid_of(claims)});
}

}  // namespace debris
