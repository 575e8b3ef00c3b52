// The flow accumulation operation: construction over the host's grids, the
// driver and its two per-cell kernels.
#include "flow/flow.hpp"

#include <vector>

#include "flow/pit_filling.hpp"
#include "flow/trace_step.hpp"
#include "flow/tracing.hpp"
#include "kernel/conversions.hpp"
#include "flow/views.hpp"
#include "kernel/strip.hpp"
#include "runtime/host_buffer.hpp"

namespace flow {
namespace {

using update_accessor = sycl::accessor<float, 2, sycl::access_mode::read_write, sycl::target::device>;
using count_accessor = sycl::accessor<std::uint32_t, 2, sycl::access_mode::read_write, sycl::target::device>;

// ---- Functors -----------------------------------------------------------------------

// Folds a batch into the flow map and the work heights and clears its
// counts: a cell-wise kernel over strips (kernel/strip.hpp).
struct accumulate_flow_kernel {
  // All three accessors cover the same (height, width) range, so one linear cell offset addresses
  // the same cell in each grid.
  update_accessor flow_map;
  update_accessor work_heights;
  count_accessor visit_count;
  float weight;    // f, 0 or more and finite
  float feedback;  // h

  // Each work-item comes from the strip range that accumulate launches. run_cells_item turns it
  // into calls of cells, using the flow map's range as the grid's extent.
  void operator()(sycl::item<2> item) const { stencil::run_cells_item(*this, item, flow_map.get_range()); }

  // cell is a row-major offset. The same offset is valid in all three grids because they share one
  // range.
  template <int Count>
  VORN_CELL_INLINE void cells(std::ptrdiff_t cell) const {
    fold_cells<Count>(data_of(flow_map) + cell, data_of(work_heights) + cell, data_of(visit_count) + cell, weight,
                      feedback);
  }

  // The three pointers come from distinct buffers, so __restrict holds and the fixed-count loop
  // can become vector code.
  template <int Count>
  VORN_CELL_INLINE static void fold_cells(float* __restrict map, float* __restrict heights,
                                          std::uint32_t* __restrict counts, float weight, float feedback) {
    for (int k = 0; k < Count; ++k) {
      const float visits = visit_value(counts[k]);
      // The increment is (t / 32) / (t + 8) with t = weight × visits. With weight 2 and 4 visits,
      // t = 8 and the map gains (8 / 32) / 16 = 1/64. A cell with no visits gains 0.
      map[k] += flow_increment(weight, visits);
      // Raising the work heights where particles passed makes later batches route around those
      // paths.
      heights[k] = raised_height(heights[k], feedback, visits);
      // The counts are cleared here so that the next batch counts from zero; without this, visits
      // would pile up across batches and be folded in again.
      counts[k] = 0;
    }
  }
};

}  // namespace

// range is initialized before the buffers that use it because it is declared before them. Only the
// flow map is wrapped with true; heights and seed density are only read.
Flow::Flow(sycl::queue* queue, const Parameters* parameters, float* heights_array, float* flow_map_array,
           float* seed_density_array, const HostCallbacks* callbacks)
    : ComputeTask(queue, *callbacks, CallbackFamily::flow),
      kernel_queue(*queue),
      range(flow::grid_range(parameters->width, parameters->height)),
      params(*parameters),
      heights(make_host_buffer(heights_array, range, kernel_queue, false)),
      work_heights(range),
      flow_map(make_host_buffer(flow_map_array, range, kernel_queue, true)),
      visit_count(range),
      seed_density(make_host_buffer(seed_density_array, range, kernel_queue, false)) {}

void Flow::process() {
  // Pit filling and raising work on the copy, so the host's heights are never changed.
  copy_heights(kernel_queue, heights, work_heights);
  fill_pits_pyramid();
  // The map is cleared before seeding, so a run that seeds no particle still returns a zeroed flow
  // map.
  clear_flow();

  const std::uint32_t seed = static_cast<std::uint32_t>(params.seed);
  ParticleSet set(seed_density, params.width, params.height, seed);
  // This returns before any work is announced, so an empty run reports no progress units.
  if (set.plan.particle_count == 0) return;
  add_total_work(flow_work_units);

  // The long traces' step limit: S truncated (NaN gives 0, a huge S saturates), its low 32 bits.
  const float length = trace_length(params.width, params.step_factor);
  const std::uint32_t full_limit = static_cast<std::uint32_t>(saturating_cast<std::int64_t>(length));
  const float feedback = feedback_rate * params.height_feedback;
  // For each batch, the first callback traces the batch's particles and the second folds their
  // visits into the grids.
  run_batches(
      *this, set.plan,
      [&](const Batch& batch) {
        // The short traces come first in a batch, with a fixed step limit; the particles after
        // them are traced up to the long limit.
        if (batch.short_count > 0) flow(set.particles, batch.start, batch.short_count, short_trace_steps, set.directions);
        if (batch.full_traced > 0) flow(set.particles, batch.full_start, batch.full_traced, full_limit, set.directions);
      },
      [&](const Batch& batch) {
        // A batch weight that is NaN, infinite or negative becomes 0, so that batch adds nothing
        // to the map.
        accumulate(usable_weight(batch_weight(set.plan, batch, length, range.size())), feedback);
      });
}

void Flow::flow(sycl::buffer<Position, 1>& particles, std::uint32_t first, std::uint32_t count,
                std::uint32_t step_limit, sycl::buffer<Position, 1>& directions) {
  // The tracer is seeded from the same unsigned seed that placed and shuffled the particles.
  trace_flow(kernel_queue, particles, first, count, flow_trace(static_cast<std::uint32_t>(params.seed), step_limit),
             work_heights, visit_count, directions);
}

void Flow::fill_pits_pyramid() { flow::fill_pits_pyramid(kernel_queue, work_heights, params.width); }

void Flow::clear_flow() {
  kernel_queue.submit([&](sycl::handler& cgh) {
    // no_init discards the old contents. Both the map and the counts start at zero, so the first
    // batch counts from a clean state.
    sycl::accessor map(flow_map, cgh, sycl::write_only, sycl::no_init);
    sycl::accessor counts(visit_count, cgh, sycl::write_only, sycl::no_init);
    cgh.parallel_for(range, [=](sycl::item<2> item) {
      map[item] = 0.0f;
      counts[item] = 0;
    });
  });
}

void Flow::accumulate(float weight, float feedback) {
  kernel_queue.submit([&](sycl::handler& cgh) {
    const accumulate_flow_kernel kernel{update_accessor(flow_map, cgh, sycl::read_write),
                                        update_accessor(work_heights, cgh, sycl::read_write),
                                        count_accessor(visit_count, cgh, sycl::read_write), weight, feedback};
    // Each work-item of the strip range covers a run of cells in a row rather than a single cell.
    cgh.parallel_for(stencil::strip_range(range), kernel);
  });
}

}  // namespace flow
