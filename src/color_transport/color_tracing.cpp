// The colour tracing kernel on buffers (the trace is in color_tracing.hpp).
//
// One work-item per block of consecutive particles (ordered_visits.hpp), in
// the two-dimensional spread form (kernel/spread_launch.hpp), so that a
// processor runtime gives each block a chunk of its own: it empties its block's
// chains and traces its particles one after another, logging each visit in
// its block's chain of the visited cell's band. The only shared write is
// the counter by which chains take pages from the pool.
#include "color_transport/color_tracing.hpp"

#include <cmath>

#include "flow/views.hpp"
#include "kernel/conversions.hpp"
#include "kernel/spread_launch.hpp"

namespace color_transport {
namespace {

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using position_accessor = sycl::accessor<Position, 1, sycl::access_mode::read, sycl::target::device>;

struct color_trace_kernel {
  position_accessor particles;
  position_accessor directions;
  read_accessor heights;
  read_accessor scale;
  VisitLogView log;
  std::uint32_t first;      // the launch's first particle
  std::uint32_t count;      // its particles
  unit_blocks<std::uint32_t> blocks;
  std::uint32_t first_block;  // the launch's first block in the batch
  ColorTrace settings;

  // Block `unit` of the launch in item (unit, 0); the other items of its row
  // return at once.
  void operator()(sycl::item<2> item) const {
    if (item[1] != 0) return;
    const std::uint32_t unit = static_cast<std::uint32_t>(item[0]);
    const std::uint32_t block = first_block + unit;
    for (std::uint32_t band = 0; band < log.bands; ++band) log.chains[band * max_batch_blocks + block] = empty_chain;
    const device_grid<const float> height_grid = grid_of(heights);
    const device_grid<const float> scale_grid = grid_of(scale);
    const bool has_scale = scale_grid.width != 1 || scale_grid.height != 1;
    const Position* table = directions.get_multi_ptr<sycl::access::decorated::no>().get();
    const VisitLogView visit_log = log;
    const std::uint32_t w = log.width;
    const std::uint32_t begin = unit * blocks.length;
    const std::uint32_t end = sycl::min(begin + blocks.length, count);
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t k = first + i;
      trace_color_particle(settings, k, particles[k], height_grid, scale_grid, has_scale, table,
                           [&](int row, int column, int pickup_row, int pickup_column) {
                             const std::uint32_t r = static_cast<std::uint32_t>(row);
                             log_visit(visit_log, block, r, r * w + static_cast<std::uint32_t>(column),
                                       static_cast<std::uint32_t>(pickup_row) * w +
                                           static_cast<std::uint32_t>(pickup_column));
                           });
    }
  }
};

}  // namespace

float pickup_interval(std::size_t rows, float carry_distance) {
  const float h = static_cast<float>(rows);
  const float a = carry_distance;
  const float first = (pickup_gain * h) * (std::exp(pickup_exponent * a) - 1.0f);
  const float excess = a < pickup_knee ? 0.0f : (a - pickup_knee) * (a - pickup_knee) * pickup_steepness;
  return std::fma(excess, h, first);
}

ColorTrace color_trace(std::uint32_t seed, float step_limit, float pickup, bool wander) {
  const std::int32_t uphill = saturating_cast<std::int32_t>(color_uphill_factor * step_limit);
  return ColorTrace{seed, step_limit, pickup, uphill > min_color_uphill ? uphill : min_color_uphill, wander};
}

std::uint32_t trace_colors(sycl::queue& queue, sycl::buffer<Position, 1>& particles, std::uint32_t first,
                           std::uint32_t count, const ColorTrace& settings, const TraceGrids& grids,
                           sycl::buffer<Position, 1>& directions, const VisitLogView& log, std::uint32_t first_block) {
  const unit_blocks<std::uint32_t> blocks = visit_blocks_of(count);
  if (blocks.count == 0) return 0;
  queue.submit([&](sycl::handler& cgh) {
    const color_trace_kernel kernel{position_accessor(particles, cgh, sycl::read_only),
                                    position_accessor(directions, cgh, sycl::read_only),
                                    read_accessor(grids.heights, cgh, sycl::read_only),
                                    read_accessor(grids.trace_length_scale, cgh, sycl::read_only),
                                    log,
                                    first,
                                    count,
                                    blocks,
                                    first_block,
                                    settings};
    cgh.parallel_for(sycl::range<2>(blocks.count, spread_row_items(blocks.count)), kernel);
  });
  return blocks.count;
}

}  // namespace color_transport
