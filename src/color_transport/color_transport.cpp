// The colour transport operation: construction over the host's grids, the
// driver on the flow's particle road, and its clearing and blend kernels.
#include "color_transport/color_transport.hpp"

#include <vector>

#include "color_transport/color_tracing.hpp"
#include "color_transport/ordered_visits.hpp"
#include "flow/trace_step.hpp"
#include "flow/views.hpp"
#include "kernel/max_payload.hpp"
#include "kernel/strip.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/host_buffer.hpp"
#include "runtime/usm_ptr.hpp"

namespace color_transport {
namespace {

using update_accessor = sycl::accessor<float, 2, sycl::access_mode::read_write, sycl::target::device>;
using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using sums_accessor = sycl::accessor<ColorSums, 2, sycl::access_mode::read_write, sycl::target::device>;

// ---- Functors -----------------------------------------------------------------------

// Blends the visited cells of a batch, raises the work heights and clears
// the sums and counts: a cell-wise kernel over strips (kernel/strip.hpp).
// Planes and sums are written only where a strip holds a visited cell (the
// others' colours are what the blend leaves them), so the lines of strips no
// particle reached stay clean.
struct blend_kernel {
  update_accessor plane_1;
  update_accessor plane_2;
  update_accessor plane_3;
  sums_accessor sums;
  update_accessor work_heights;
  BlendWeights weights;

  void operator()(sycl::item<2> item) const { stencil::run_cells_item(*this, item, work_heights.get_range()); }

  template <int Count>
  VORN_CELL_INLINE void cells(std::ptrdiff_t cell) const {
    blend_cells<Count>(data_of(plane_1) + cell, data_of(plane_2) + cell, data_of(plane_3) + cell,
                       data_of(sums) + cell, data_of(work_heights) + cell, weights);
  }

  // Every pointer reaches a grid of its own, so the results go from vector
  // registers straight to the grids.
  template <int Count>
  VORN_CELL_INLINE static void blend_cells(float* __restrict c1, float* __restrict c2, float* __restrict c3,
                                           ColorSums* __restrict s, float* __restrict h, const BlendWeights& w) {
    std::uint32_t touched = 0;
    for (int k = 0; k < Count; ++k) touched |= s[k].visits;
    if (touched == 0) {
      // No visit: the colours stay; the heights take the rise of 0 visits.
      for (int k = 0; k < Count; ++k) h[k] = flow::raised_height(h[k], w.feedback, 0.0f);
      return;
    }
    // The sums and counts are taken out of their 16-byte cells first, so
    // that each plane's blend is one loop over whole vectors. Read from the
    // cells inside one loop for all planes, GCC left half of the blend
    // scalar, and the kernel took about twice as long.
    float s1[Count], s2[Count], s3[Count], v[Count];
    for (int k = 0; k < Count; ++k) s1[k] = s[k].s1;
    for (int k = 0; k < Count; ++k) s2[k] = s[k].s2;
    for (int k = 0; k < Count; ++k) s3[k] = s[k].s3;
    for (int k = 0; k < Count; ++k) v[k] = flow::visit_value(s[k].visits);
    for (int k = 0; k < Count; ++k) c1[k] = blend_cell(c1[k], s1[k], v[k], w, w.bounds[0]);
    for (int k = 0; k < Count; ++k) c2[k] = blend_cell(c2[k], s2[k], v[k], w, w.bounds[1]);
    for (int k = 0; k < Count; ++k) c3[k] = blend_cell(c3[k], s3[k], v[k], w, w.bounds[2]);
    for (int k = 0; k < Count; ++k) h[k] = flow::raised_height(h[k], w.feedback, v[k]);
    for (int k = 0; k < Count; ++k) s[k] = no_visit;
  }
};

// The least and greatest value of each plane, NaN left out, as orderable
// keys (kernel/max_payload.hpp: −0 below +0): a work-item per row, the rows
// meeting in integer minima and maxima, which are exact in any order, so the
// bounds have the same bits however the rows are grouped.
struct plane_keys_kernel {
  read_accessor plane_1;
  read_accessor plane_2;
  read_accessor plane_3;

  template <typename Low, typename High>
  void operator()(sycl::id<1> row, Low& low_1, High& high_1, Low& low_2, High& high_2, Low& low_3,
                  High& high_3) const {
    row_keys(plane_1, row[0], low_1, high_1);
    row_keys(plane_2, row[0], low_2, high_2);
    row_keys(plane_3, row[0], low_3, high_3);
  }

  template <typename Low, typename High>
  static void row_keys(const read_accessor& plane, std::size_t row, Low& low, High& high) {
    const std::size_t width = plane.get_range()[1];
    const float* line = data_of(plane) + row * width;
    std::uint32_t least = no_least_key;
    std::uint32_t greatest = no_greatest_key;
    for (std::size_t x = 0; x < width; ++x) {
      // Selects without branches, so that the loop becomes vector code.
      const float value = line[x];
      const std::uint32_t key = orderable_key(value);
      const bool number = value == value;
      const std::uint32_t low = number ? key : no_least_key;
      const std::uint32_t high = number ? key : no_greatest_key;
      least = low < least ? low : least;
      greatest = high > greatest ? high : greatest;
    }
    low.combine(least);
    high.combine(greatest);
  }

  // The identities: a plane with no number keeps least > greatest.
  static constexpr std::uint32_t no_least_key = 0xFFFFFFFFu;
  static constexpr std::uint32_t no_greatest_key = 0u;
};

// The bounds of a plane from its keys; unbounded for a plane of NaN alone.
PlaneBounds bounds_of_keys(std::uint32_t least, std::uint32_t greatest) {
  if (least > greatest) return unbounded;
  return PlaneBounds{key_of_orderable(least), key_of_orderable(greatest)};
}

// The visit log's first pool: 2.5 entries a cell (a run of 2048² cells on
// the benchmark's terrain makes about 285 million visits in 32 batches, 2.1
// a cell a batch, and a pick-up entry for about every ten visits) and half a
// page for each chain a batch may start; a batch that needs more grows it.
std::size_t first_pool_pages(const sycl::range<2>& range) {
  const std::size_t chains = std::size_t{visit_bands(static_cast<std::int32_t>(range[0])).count} * max_batch_blocks;
  return range.size() / page_entries * 5 / 2 + chains / 2;
}

}  // namespace

ColorTransport::ColorTransport(sycl::queue* queue, const Parameters* parameters, float* heights_array,
                               float* plane_1, float* plane_2, float* plane_3, float* seed_density_array,
                               float* trace_length_scale_array, const HostCallbacks* callbacks)
    : ComputeTask(queue, *callbacks, CallbackFamily::color_transport),
      kernel_queue(*queue),
      range(flow::grid_range(parameters->width, parameters->height)),
      params(*parameters),
      heights(make_host_buffer(heights_array, range, kernel_queue, false)),
      work_heights(range),
      color_plane_1(make_host_buffer(plane_1, range, kernel_queue, true)),
      color_plane_2(make_host_buffer(plane_2, range, kernel_queue, true)),
      color_plane_3(make_host_buffer(plane_3, range, kernel_queue, true)),
      color_sums(range),
      seed_density(make_host_buffer(seed_density_array, range, kernel_queue, false)),
      trace_length_scale(make_host_buffer(trace_length_scale_array, range, kernel_queue, false)) {}

void ColorTransport::process() {
  flow::copy_heights(kernel_queue, heights, work_heights);
  flow::fill_pits_pyramid(kernel_queue, work_heights, params.width);
  clear_sums();

  const std::uint32_t seed = static_cast<std::uint32_t>(params.seed);
  flow::ParticleSet set(seed_density, params.width, params.height, seed);
  if (set.plan.particle_count == 0) return;
  add_total_work(color_work_units);

  const float own = own_weight(params.deposit_strength);
  BlendWeights weights{0.0f, own, params.blend, flow::feedback_rate * params.height_feedback,
                       {unbounded, unbounded, unbounded}};
  if (held_to_input_range(params.blend, own)) find_input_bounds(weights.bounds);
  const float length = flow::trace_length(params.width, params.step_factor);
  const float pickup = pickup_interval(range[0], params.carry_distance);
  const bool wander = params.disable_wander == 0;
  const ColorTrace short_trace = color_trace(seed, flow::short_length(length), pickup, wander);
  const ColorTrace full_trace = color_trace(seed, length, pickup, wander);
  const TraceGrids grids{work_heights, trace_length_scale};
  const SumGrids sum_grids{color_plane_1, color_plane_2, color_plane_3, color_sums};
  VisitLog log(kernel_queue, params.width, params.height, first_pool_pages(range));
  flow::run_batches(
      *this, set.plan,
      [&](const flow::Batch& batch) {
        std::uint32_t blocks = 0;
        do {
          log.start_batch(kernel_queue);
          const VisitLogView view = log.view();
          blocks = trace_colors(kernel_queue, set.particles, batch.start, batch.short_count, short_trace, grids,
                                set.directions, view, 0);
          blocks += trace_colors(kernel_queue, set.particles, batch.full_start, batch.full_traced, full_trace, grids,
                                 set.directions, view, blocks);
        } while (log.grew_after_overflow(kernel_queue));
        sum_visits(kernel_queue, log.view(), blocks, sum_grids);
      },
      [&](const flow::Batch& batch) {
        weights.batch_weight = flow::batch_weight(set.plan, batch, length, range.size());
        blend_batch(weights);
      });
}

void ColorTransport::clear_sums() {
  kernel_queue.submit([&](sycl::handler& cgh) {
    sycl::accessor sums(color_sums, cgh, sycl::write_only, sycl::no_init);
    cgh.parallel_for(range, [=](sycl::item<2> item) { sums[item] = no_visit; });
  });
}

void ColorTransport::find_input_bounds(PlaneBounds (&bounds)[3]) {
  constexpr auto least = plane_keys_kernel::no_least_key;
  constexpr auto greatest = plane_keys_kernel::no_greatest_key;
  std::uint32_t keys[6] = {least, greatest, least, greatest, least, greatest};
  {
    usm_ptr<std::uint32_t, 1> result(sycl::range<1>(6), kernel_queue);
    std::uint32_t* out = result.data();
    kernel_queue.submit([&](sycl::handler& cgh) {
      const sycl::property::reduction::initialize_to_identity fresh;
      const plane_keys_kernel kernel{read_accessor(color_plane_1, cgh, sycl::read_only),
                                     read_accessor(color_plane_2, cgh, sycl::read_only),
                                     read_accessor(color_plane_3, cgh, sycl::read_only)};
      cgh.parallel_for(sycl::range<1>(range[0]), sycl::reduction(out, least, sycl::minimum<std::uint32_t>(), fresh),
                       sycl::reduction(out + 1, greatest, sycl::maximum<std::uint32_t>(), fresh),
                       sycl::reduction(out + 2, least, sycl::minimum<std::uint32_t>(), fresh),
                       sycl::reduction(out + 3, greatest, sycl::maximum<std::uint32_t>(), fresh),
                       sycl::reduction(out + 4, least, sycl::minimum<std::uint32_t>(), fresh),
                       sycl::reduction(out + 5, greatest, sycl::maximum<std::uint32_t>(), fresh), kernel);
    });
    kernel_queue.memcpy(keys, out, sizeof(keys));
    // The bounds decide every blend: they are used only when the reduction ran.
    end_run_after_device_error(kernel_queue);
  }
  for (int k = 0; k < 3; ++k) bounds[k] = bounds_of_keys(keys[2 * k], keys[2 * k + 1]);
}

void ColorTransport::blend_batch(const BlendWeights& weights) {
  kernel_queue.submit([&](sycl::handler& cgh) {
    const blend_kernel kernel{update_accessor(color_plane_1, cgh, sycl::read_write),
                              update_accessor(color_plane_2, cgh, sycl::read_write),
                              update_accessor(color_plane_3, cgh, sycl::read_write),
                              sums_accessor(color_sums, cgh, sycl::read_write),
                              update_accessor(work_heights, cgh, sycl::read_write), weights};
    cgh.parallel_for(stencil::strip_range(range), kernel);
  });
}

}  // namespace color_transport
