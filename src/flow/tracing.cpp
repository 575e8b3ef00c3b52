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

// Particles traced together by one work-item, their steps interleaved: each
// step is a long chain of dependent operations (sample, square roots,
// divisions), and independent chains side by side keep a processor's
// pipelines busy. Visits are integer counts, so the interleaving changes
// nothing in the result.
constexpr std::uint32_t lanes = 4;

struct flow_trace_kernel {
  position_accessor particles;
  position_accessor directions;
  read_accessor heights;
  count_accessor visits;
  std::uint32_t first;
  SpreadLaunch spread;
  FlowTrace settings;

  std::uint32_t count;

  void operator()(sycl::item<1> item) const {
    std::uint32_t group = 0;
    if (!spread.particle_of(item[0], group)) return;
    const auto grid = view_of(heights);
    const LiveArea live = live_area(grid.columns(), grid.rows());
    const Position* table = directions.get_multi_ptr<sycl::access::decorated::no>().get();
    const device_grid<std::uint32_t> counts = view_of(visits);
    using Cache = VisitCache<device_grid<std::uint32_t>>;
    Cache caches[lanes] = {Cache(counts), Cache(counts), Cache(counts), Cache(counts)};
    FlowTracer tracers[lanes];
    bool active[lanes];
    for (std::uint32_t l = 0; l < lanes; ++l) {
      const std::uint32_t i = group * lanes + l;
      active[l] = i < count && tracers[l].begin(settings, live, first + i, particles[first + i], grid);
    }
    for (bool any = true; any;) {
      any = false;
      for (std::uint32_t l = 0; l < lanes; ++l) {
        if (!active[l]) continue;
        auto record = [cache = &caches[l]](int row, int column) { cache->add(row, column); };
        active[l] = tracers[l].step(settings, live, grid, table, record);
        any = any || active[l];
      }
    }
    for (auto& cache : caches) cache.flush();
  }
};

}  // namespace

void trace_flow(sycl::queue& queue, sycl::buffer<Position, 1>& particles, std::uint32_t first, std::uint32_t count,
                const FlowTrace& settings, sycl::buffer<float, 2>& heights, sycl::buffer<std::uint32_t, 2>& visits,
                sycl::buffer<Position, 1>& directions) {
  const SpreadLaunch spread = spread_launch((count + lanes - 1) / lanes);
  queue.submit([&](sycl::handler& cgh) {
    const flow_trace_kernel kernel{position_accessor(particles, cgh, sycl::read_only),
                                   position_accessor(directions, cgh, sycl::read_only),
                                   read_accessor(heights, cgh, sycl::read_only),
                                   count_accessor(visits, cgh, sycl::read_write), first, spread,
                                   settings, count};
    cgh.parallel_for(sycl::range<1>(spread.items()), kernel);
  });
}

}  // namespace flow
