// The colour tracing kernel on buffers (the trace is in color_tracing.hpp).
//
// One work-item per particle, in a spread launch (flow/trace_step.hpp). The
// only shared writes are the atomic additions of a visit into its cell's
// colour sums and count (color_sums.hpp): the sums may differ in their last
// bits with the order of the work-items, the counts are exact in any order.
#include "color_transport/color_tracing.hpp"

#include <cmath>

#include "flow/views.hpp"
#include "kernel/conversions.hpp"

namespace color_transport {
namespace {

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using sums_accessor = sycl::accessor<ColorSums, 2, sycl::access_mode::read_write, sycl::target::device>;
using position_accessor = sycl::accessor<Position, 1, sycl::access_mode::read, sycl::target::device>;

struct color_trace_kernel {
  position_accessor particles;
  position_accessor directions;
  read_accessor heights;
  read_accessor plane_1;
  read_accessor plane_2;
  read_accessor plane_3;
  read_accessor scale;
  sums_accessor sums;
  std::uint32_t first;
  flow::SpreadLaunch spread;
  ColorTrace settings;

  void operator()(sycl::item<1> item) const {
    std::uint32_t i = 0;
    if (!spread.particle_of(item[0], i)) return;
    const std::uint32_t k = first + i;
    const device_grid<ColorSums> cells = grid_of(sums);
    const Planes<device_grid<const float>> planes{grid_of(plane_1), grid_of(plane_2), grid_of(plane_3)};
    const device_grid<const float> scale_grid = grid_of(scale);
    const bool has_scale = scale_grid.width != 1 || scale_grid.height != 1;
    const Position* table = directions.get_multi_ptr<sycl::access::decorated::no>().get();
    trace_color_particle(settings, k, particles[k], grid_of(heights), planes, scale_grid, has_scale, table,
                         [cells](int row, int column, const Color& colour) { add_visit(cells(row, column), colour); });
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

void trace_colors(sycl::queue& queue, sycl::buffer<Position, 1>& particles, std::uint32_t first, std::uint32_t count,
                  const ColorTrace& settings, const TraceGrids& grids, sycl::buffer<Position, 1>& directions) {
  const flow::SpreadLaunch spread = flow::spread_launch(count);
  queue.submit([&](sycl::handler& cgh) {
    const color_trace_kernel kernel{position_accessor(particles, cgh, sycl::read_only),
                                    position_accessor(directions, cgh, sycl::read_only),
                                    read_accessor(grids.heights, cgh, sycl::read_only),
                                    read_accessor(grids.plane_1, cgh, sycl::read_only),
                                    read_accessor(grids.plane_2, cgh, sycl::read_only),
                                    read_accessor(grids.plane_3, cgh, sycl::read_only),
                                    read_accessor(grids.trace_length_scale, cgh, sycl::read_only),
                                    sums_accessor(grids.sums, cgh, sycl::read_write),
                                    first,
                                    spread,
                                    settings};
    cgh.parallel_for(sycl::range<1>(spread.items()), kernel);
  });
}

}  // namespace color_transport
