// Flow accumulation: the operation behind FlowSimulation.
//
// The heights are copied into work heights whose pits are filled on a
// pyramid (pit_filling.hpp). Then at most one particle per cell is seeded by
// the density grid, the particles and the direction table are shuffled from
// the seed, and the particles are traced downhill in at most 32 batches
// (particles.hpp, tracing.hpp). After each batch every cell folds its visit
// count G into the flow map and the work heights rise where particles
// passed, so later batches spread out:
//
//   t = f G,   flow += (t / 32) / (t + 8),   work_height += h G
//
// with f the batch weight and h = 1e-5 × height_feedback. An increment
// stays below 1/32, so after at most 32 batches the map lies in [0, 1). A
// batch whose weight is NaN, infinite or negative adds nothing to the map.
//
// The host's grids are wrapped as buffers: heights and seed density are only
// read; the flow map is cleared first (it holds zeros when no cell seeds a
// particle) and reaches the host's array when the Flow object is destroyed.
// Progress: 64 units are announced and one is counted per batch, so reports
// stop at 50 % after 32 batches; the host can cancel at each report, and the
// batches done until then stay in the map.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "flow/parameters.hpp"
#include "flow/particles.hpp"
#include "kernel/strip.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"

namespace flow {

// ---- Constants --------------------------------------------------------------

inline constexpr double flow_work_units = 64.0;  // announced work; one unit per batch
inline constexpr float flow_share = 0.03125f;    // 1/32: the most a batch adds to a cell
inline constexpr float flow_half_weight = 8.0f;  // t at which a batch adds half of that

// ---- Per-cell rule --------------------------------------------------------------

// The flow-map increment of a cell visited `visits` times in a batch of
// weight f ≥ 0: (t / 32) / (t + 8) with t = f × visits; 1/32, the limit,
// when t overflows to infinity.
// Written with a select, so that a strip of cells becomes vector code.
VORN_CELL_INLINE float flow_increment(float weight, float visits) {
  const float t = weight * visits;
  return stencil::choose(t > 3.4028235e38f, flow_share, (t * flow_share) / (t + flow_half_weight));
}

// The weight a batch is folded in with: f, or 0 (nothing added) when f is
// NaN, infinite or negative.
inline float usable_weight(float weight) { return weight >= 0.0f && weight <= 3.4028235e38f ? weight : 0.0f; }

// ---- The operation ----------------------------------------------------------------

struct Flow : ComputeTask {
  // Reports progress 0, installs the callbacks as the flow family's table
  // and wraps the grids (width × height from the record, at least 1 × 1 and
  // fewer than 2^31 cells; a null seed density seeds every cell).
  Flow(sycl::queue* queue, const Parameters* parameters, float* heights, float* flow_map, float* seed_density,
       const HostCallbacks* callbacks);

  // The driver (header comment). Leaves `cancelled` set when the host asked
  // to stop. Waits on the queue only at progress reports and to read the
  // seed density.
  void process();

  sycl::queue kernel_queue;  // every kernel of the run goes here
  sycl::range<2> range;      // (height, width)
  Parameters params;
  sycl::buffer<float, 2> heights;       // over the host's heights; only read
  sycl::buffer<float, 2> work_heights;  // pit-filled, raised after every batch
  sycl::buffer<float, 2> flow_map;      // over the host's flow map
  sycl::buffer<std::uint32_t, 2> visit_count;  // visits of the current batch (trace_step.hpp)
  sycl::buffer<float, 2> seed_density;  // over the host's densities, or the 1 × 1 placeholder

 private:
  // Traces particles [first, first + count) with the given step limit.
  void flow(sycl::buffer<Position, 1>& particles, std::uint32_t first, std::uint32_t count, std::uint32_t step_limit,
            sycl::buffer<Position, 1>& directions);
  void fill_pits_pyramid();
  void clear_flow();
  void accumulate(float weight, float feedback);
};

}  // namespace flow
