// The flow tracing kernel on buffers (the trace is in tracing.hpp).
//
// One work-item per particle (in a spread launch, trace_step.hpp). The only shared writes are the atomic additions
// of 1.0 into the visit counts, exact below 2^24 per cell, so the counts do
// not depend on the order in which the particles run.
#include "flow/tracing.hpp"

#include "flow/views.hpp"

namespace flow {
namespace {

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using count_accessor = sycl::accessor<std::uint32_t, 2, sycl::access_mode::read_write, sycl::target::device>;
using position_accessor = sycl::accessor<Position, 1, sycl::access_mode::read, sycl::target::device>;

struct flow_trace_kernel {
  position_accessor particles;
  position_accessor directions;
  read_accessor heights;
  count_accessor visits;
  std::uint32_t first;
  SpreadLaunch spread;
  FlowTrace settings;

  void operator()(sycl::item<1> item) const {
    std::uint32_t i = 0;
    if (!spread.particle_of(item[0], i)) return;
    const std::uint32_t k = first + i;
    VisitCache<device_grid<std::uint32_t>> cache(grid_of(visits));
    const Position* table = directions.get_multi_ptr<sycl::access::decorated::no>().get();
    trace_flow_particle(settings, k, particles[k], grid_of(heights), table,
                        [visited = &cache](int row, int column) { visited->add(row, column); });
    cache.flush();
  }
};

}  // namespace

void trace_flow(sycl::queue& queue, sycl::buffer<Position, 1>& particles, std::uint32_t first, std::uint32_t count,
                const FlowTrace& settings, sycl::buffer<float, 2>& heights, sycl::buffer<std::uint32_t, 2>& visits,
                sycl::buffer<Position, 1>& directions) {
  const SpreadLaunch spread = spread_launch(count);
  queue.submit([&](sycl::handler& cgh) {
    const flow_trace_kernel kernel{position_accessor(particles, cgh, sycl::read_only),
                                   position_accessor(directions, cgh, sycl::read_only),
                                   read_accessor(heights, cgh, sycl::read_only),
                                   count_accessor(visits, cgh, sycl::read_write), first, spread,
                                   settings};
    cgh.parallel_for(sycl::range<1>(spread.items()), kernel);
  });
}

}  // namespace flow
