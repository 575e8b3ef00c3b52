// The colour tracing kernel on buffers (the trace is in color_tracing.hpp).
//
// One work-item per particle, in a spread launch (flow/trace_step.hpp). The
// shared writes are atomic float additions into the three colour sums, which
// may differ in their last bits with the order of the work-items, and
// integer additions into the visit counts, which are exact in any order.
#include "color_transport/color_tracing.hpp"

#include <cmath>

#include "flow/views.hpp"
#include "kernel/conversions.hpp"

namespace color_transport {
namespace {

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using update_accessor = sycl::accessor<float, 2, sycl::access_mode::read_write, sycl::target::device>;
using count_accessor = sycl::accessor<std::uint32_t, 2, sycl::access_mode::read_write, sycl::target::device>;
using position_accessor = sycl::accessor<Position, 1, sycl::access_mode::read, sycl::target::device>;

struct color_trace_kernel {
  position_accessor particles;
  position_accessor directions;
  read_accessor heights;
  read_accessor plane_1;
  read_accessor plane_2;
  read_accessor plane_3;
  read_accessor scale;
  update_accessor sum_1;
  update_accessor sum_2;
  update_accessor sum_3;
  count_accessor visits;
  std::uint32_t first;
  flow::SpreadLaunch spread;
  ColorTrace settings;

  void operator()(sycl::item<1> item) const {
    std::uint32_t i = 0;
    if (!spread.particle_of(item[0], i)) return;
    const std::uint32_t k = first + i;
    const auto s1 = flow::view_of(sum_1);
    const auto s2 = flow::view_of(sum_2);
    const auto s3 = flow::view_of(sum_3);
    flow::VisitCache<device_grid<std::uint32_t>> cache(flow::view_of(visits));
    const Planes<device_grid<const float>> planes{flow::view_of(plane_1), flow::view_of(plane_2),
                                                 flow::view_of(plane_3)};
    const device_grid<const float> scale_grid = flow::view_of(scale);
    const bool has_scale = scale_grid.width != 1 || scale_grid.height != 1;
    const Position* table = directions.get_multi_ptr<sycl::access::decorated::no>().get();
    trace_color_particle(settings, k, particles[k], flow::view_of(heights), planes, scale_grid, has_scale, table,
                         [s1, s2, s3, visited = &cache](int row, int column, const Color& colour) {
                           flow::atomic_add(s1(row, column), colour.c1);
                           flow::atomic_add(s2(row, column), colour.c2);
                           flow::atomic_add(s3(row, column), colour.c3);
                           visited->add(row, column);
                         });
    cache.flush();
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
                                    update_accessor(grids.sum_1, cgh, sycl::read_write),
                                    update_accessor(grids.sum_2, cgh, sycl::read_write),
                                    update_accessor(grids.sum_3, cgh, sycl::read_write),
                                    count_accessor(grids.visits, cgh, sycl::read_write),
                                    first,
                                    spread,
                                    settings};
    cgh.parallel_for(sycl::range<1>(spread.items()), kernel);
  });
}

}  // namespace color_transport
