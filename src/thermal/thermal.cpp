// The thermal weathering operation: the finest level over the host's grids,
// the coarse-to-fine driver and the iterations of one level.
#include "thermal/thermal.hpp"

#include <cstddef>
#include <utility>

#include "resampling/pyramid.hpp"
#include "runtime/host_buffer.hpp"
#include "thermal/passes.hpp"
#include "thermal/schedule.hpp"

namespace thermal {
namespace {

// The finest level over the host's five arrays. The buffers write back into
// the arrays when their last handle goes; a null map gives the 1 × 1
// placeholder, which no kernel reads.
LaplacianLevel make_finest_level(sycl::queue& queue, const sycl::range<2>& range, float* heights, float* sediment,
                                 float* weathering, float* weathering_mask, float* removal_map) {
  sycl::buffer<float, 2> removal_grid = make_host_buffer(removal_map, range, queue, true);
  sycl::buffer<float, 2> mask_grid = make_host_buffer(weathering_mask, range, queue, true);
  sycl::buffer<float, 2> weathering_grid = make_host_buffer(weathering, range, queue, true);
  sycl::buffer<float, 2> sediment_grid = make_host_buffer(sediment, range, queue, true);
  sycl::buffer<float, 2> heights_grid = make_host_buffer(heights, range, queue, true);
  return LaplacianLevel(std::move(heights_grid), std::move(sediment_grid), std::move(weathering_grid),
                        std::move(mask_grid), std::move(removal_grid), queue);
}

// Rows × columns of a level; levels hold fewer than 2^31 cells.
std::int64_t cell_count(const LaplacianLevel& level) {
  return static_cast<std::int64_t>(level.range[0] * level.range[1]);
}

// Copies the current heights and sediment into the back grids and exchanges
// the handles, so that the grids that were in the front slots before an odd
// number of exchanges are there again, holding the current state.
void bring_back_front_grids(sycl::queue& queue, LaplacianLevel& level) {
  // The pair is taken apart inside the command group: a structured binding
  // cannot be captured by a lambda under every SYCL compiler.
  for (const auto& grids : {std::pair{&level.heights, &level.heights_back},
                            std::pair{&level.sediment, &level.sediment_back}}) {
    queue.submit([&](sycl::handler& cgh) {
      sycl::accessor from(*grids.first, cgh, sycl::read_only);
      sycl::accessor to(*grids.second, cgh, sycl::write_only);
      cgh.copy(from, to);
    });
    std::swap(*grids.first, *grids.second);
  }
}

}  // namespace

Thermal::Thermal(sycl::queue* queue, float* heights, float* sediment, float* weathering, float* weathering_mask,
                 float* removal_map, const Parameters* record, const HostCallbacks* host_callbacks)
    : ComputeTask(queue, *host_callbacks, CallbackFamily::thermal),
      grid_range(static_cast<std::size_t>(static_cast<std::int64_t>(record->height)),
                 static_cast<std::size_t>(static_cast<std::int64_t>(record->width))),
      top(make_finest_level(*queue, grid_range, heights, sediment, weathering, weathering_mask, removal_map)),
      parameters(*record) {}

void Thermal::run() {
  const LevelSchedule schedule = make_schedule(parameters);
  const int levels = schedule.level_count;
  const auto iterations_of = [&](int level_index) { return schedule.iterations[static_cast<std::size_t>(level_index)]; };
  const auto work_of = [&](const LaplacianLevel& level, int level_index) {
    return static_cast<double>(cell_count(level) * std::int64_t{iterations_of(level_index)});
  };

  // Build finest to coarsest, announcing each level's work as it is made.
  pyramid::LevelChain<LaplacianLevel> chain(top);
  add_total_work(work_of(top, levels - 1));
  chain.build(levels, [&](LaplacianLevel& finer) {
    std::unique_ptr<LaplacianLevel> coarser = finer.create_subsequent_level(parameters);
    add_total_work(work_of(*coarser, levels - 1 - static_cast<int>(chain.size())));
    return coarser;
  });

  // Coarsest to finest: simulate (unless cancelled), then fold into the finer level.
  chain.run(
      [&](LaplacianLevel& level, int depth) {
        if (cancelled) return;
        const int level_index = levels - 1 - depth;
        simulation(iterations_of(level_index), level, level_index);
      },
      [&](LaplacianLevel& coarse) { coarse.reconstruct_previous_level(parameters); });
}

void Thermal::simulation(std::int32_t iterations, LaplacianLevel& level, int level_index) {
  PassValues values = pass_values(parameters, static_cast<std::int32_t>(level.range[1]),
                                  level.weathering_mask.get_range().size(), level.removal_map.get_range().size());
  const IterationPlan plan(iterations, level_index, level.previous == nullptr);
  sycl::buffer<float, 2> slope(level.range);
  // The rest gradient only where the rest-plane variant runs (a 1 × 1 stand-in elsewhere).
  const sycl::range<2> rest_range = plan.any_rest_plane() ? level.range : sycl::range<2>(1, 1);
  sycl::buffer<float, 2> rest_gradient_x(rest_range);
  sycl::buffer<float, 2> rest_gradient_y(rest_range);
  // The references name the level's slots, so after each exchange the next
  // iteration's kernels bind the exchanged grids.
  IterationGrids grids{level.heights,       level.sediment,    level.weathering,      level.heights_back,
                       level.sediment_back, level.transfer,    level.weathering_mask, level.removal_map,
                       slope,               rest_gradient_x,   rest_gradient_y};
  const double cells = static_cast<double>(cell_count(level));

  std::int32_t exchanges = 0;
  for (std::int32_t i = 0; i < iterations; ++i) {
    if (plan.talus_off(i)) {
      values.talus_slope = 0.0f;
      values.talus_drop = 0.0f;
    }
    submit_iteration(queue, plan.use_rest_plane(i) ? Variant::rest_plane : Variant::talus, grids, values);
    std::swap(level.heights, level.heights_back);
    std::swap(level.sediment, level.sediment_back);
    ++exchanges;
    advance(cells);
    if (cancelled) break;
  }
  // On the finest level the host's heights and sediment must hold the final state.
  if (level.previous == nullptr && exchanges % 2 != 0) bring_back_front_grids(queue, level);
}

}  // namespace thermal
