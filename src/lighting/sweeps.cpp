// The sweep and normalising kernels of the shadow and occlusion passes (the
// rules are in sweeps.hpp).
//
// One work-item sweeps a block of sweep_block adjacent lines of one direction
// in lockstep. Within one direction no two visits share a cell
// (line_sweep.hpp), so the only writes that can meet are those of different
// directions. Two launch forms give the same sums:
//   device     one launch over every direction; the additions are integer
//              atomics, and integer sums commute;
//   processor  (grids of enough lines) one launch per direction, in
//              direction order; no two work-items of a launch touch one
//              cell, so the additions are plain, which lets a processor
//              overlap the lines of a block instead of waiting on each
//              locked addition.
// Either way every cell's sum, and the grids made from it, are the same bits
// whatever order the work-items run in. The normalising kernel reads and
// clears each cell once.
#include "lighting/sweeps.hpp"

#include <cstddef>

#include "kernel/spread_launch.hpp"

namespace lighting {
namespace {

using line_sweep::cell_of;
using line_sweep::line_set;

// ---- Helpers --------------------------------------------------------------------

// How a launch adds into the accumulator.
enum class adding { atomic, plain };

template <adding Mode>
inline void accumulate(Accumulator& cell, Accumulator v) {
  if constexpr (Mode == adding::atomic) {
    sycl::atomic_ref<Accumulator, sycl::memory_order::relaxed, sycl::memory_scope::device,
                     sycl::access::address_space::global_space>(cell)
        .fetch_add(v);
  } else {
    cell += v;
  }
}

// The units of one launch: directions first … first + count − 1, each in
// `blocks` blocks of lines; unit u is block u mod blocks of direction
// first + u / blocks. A sweep has few units, each of thousands of steps, so
// the units are spread over the launch one per run
// (kernel/spread_launch.hpp).
struct launch_units {
  std::int32_t first;
  std::int32_t blocks;
  spread_layout spread;

  launch_units(std::int32_t first_direction, std::int32_t count, std::int32_t blocks_per_direction)
      : first(first_direction),
        blocks(blocks_per_direction),
        spread(spread_layout_of(static_cast<std::size_t>(count) * static_cast<std::size_t>(blocks_per_direction),
                                1)) {}

  std::size_t launch_items() const { return spread.items(); }
};

// ---- Visitors of the lockstep driver ----------------------------------------------------

// Shadows: bilinear terrain, horizon from one step before the (re-)entry,
// each hit counts 1.
template <adding Mode>
struct shadow_visitor {
  device_grid<const float> heights;
  device_grid<Accumulator> counts;
  std::int64_t step_x;
  std::int64_t step_y;
  float drop;
  float horizon[sweep_block];

  void start(int b, std::int64_t x, std::int64_t y) { horizon[b] = bilinear_height(heights, x - step_x, y - step_y); }

  [[gnu::always_inline]] void step(int b, std::int64_t x, std::int64_t y, bool re_entered) {
    if (re_entered) horizon[b] = bilinear_height(heights, x - step_x, y - step_y);
    if (horizon_hit(horizon[b], drop, bilinear_height(heights, x, y)))
      accumulate<Mode>(counts(cell_of(y, counts.rows()), cell_of(x, counts.columns())), 1);
  }
};

// Occlusion: terrain of the cell, horizon from the (re-)entry cell itself,
// each hit adds its weight on the cell's normal. Weighted: d · n × scale
// (the sun-light form); otherwise the pre-scaled direction's d · n.
template <adding Mode, bool Weighted>
struct occlusion_visitor {
  device_grid<const float> heights;
  device_grid<const sycl::float3> normals;
  device_grid<Accumulator> sums;
  sycl::float3 direction;  // pre-scaled by 2^18 unless Weighted
  float weight_scale;      // 2^18 × weight (Weighted only)
  float drop;
  float horizon[sweep_block];

  void start(int b, std::int64_t x, std::int64_t y) { horizon[b] = cell_height(heights, x, y); }

  [[gnu::always_inline]] void step(int b, std::int64_t x, std::int64_t y, bool re_entered) {
    const int row = cell_of(y, heights.rows());
    const int column = cell_of(x, heights.columns());
    const float terrain = heights(row, column);
    if (re_entered) horizon[b] = terrain;
    if (!horizon_hit(horizon[b], drop, terrain)) return;
    const sycl::float3 normal = normals(row, column);
    accumulate<Mode>(sums(row, column), Weighted ? weighted_hit(direction, normal, weight_scale)
                                                 : occlusion_weight(direction, normal));
  }
};

// ---- Functors ---------------------------------------------------------------------

// The unit of a spread launch that item `index` runs: its direction k and the
// first line of its block; false for the padding items between units.
inline bool unit_of(const launch_units& units, std::size_t index, std::size_t& k, std::int32_t& first_line) {
  std::size_t u = 0;
  if (!units.spread.unit_of(index, u)) return false;
  k = units.first + u / units.blocks;
  first_line = static_cast<std::int32_t>(u % units.blocks) * sweep_block;
  return true;
}

template <adding Mode, typename HeightAccess, typename DirectionAccess, typename OffsetAccess, typename CountAccess>
struct shadow_sweep_kernel {
  HeightAccess heights;
  DirectionAccess directions;
  OffsetAccess offsets;
  CountAccess counts;
  float scale;  // c
  launch_units units;

  void operator()(sycl::item<1> item) const {
    std::size_t k = 0;
    std::int32_t first_line = 0;
    if (!unit_of(units, item[0], k, first_line)) return;
    const sycl::float3 d = directions[k];
    const sycl::float2 o = offsets[k];
    const device_grid<const float> h = grid_of<const float>(heights);
    const line_set s = line_sweep::make_line_set(d.x(), d.y(), o.x(), o.y(), h.rows(), h.columns());
    if (first_line >= s.lines) return;
    shadow_visitor<Mode> visitor{h, grid_of<Accumulator>(counts), s.step_x, s.step_y,
                                 horizon_drop(scale, d.z(), s.major), {}};
    line_sweep::sweep_lines<sweep_block>(s, first_line, visitor);
  }
};

template <adding Mode, bool Weighted, typename HeightAccess, typename NormalAccess, typename DirectionAccess,
          typename OffsetAccess, typename WeightAccess, typename SumAccess>
struct occlusion_sweep_kernel {
  HeightAccess heights;
  NormalAccess normals;
  DirectionAccess directions;
  OffsetAccess offsets;
  WeightAccess weights;  // read only when Weighted
  SumAccess sums;
  float scale;  // c
  launch_units units;

  void operator()(sycl::item<1> item) const {
    std::size_t k = 0;
    std::int32_t first_line = 0;
    if (!unit_of(units, item[0], k, first_line)) return;
    const sycl::float3 d = directions[k];
    const sycl::float2 o = offsets[k];
    const device_grid<const float> h = grid_of<const float>(heights);
    const line_set s = line_sweep::make_line_set(d.x(), d.y(), o.x(), o.y(), h.rows(), h.columns());
    if (first_line >= s.lines) return;
    const sycl::float3 direction = Weighted ? d : d * hit_weight_scale;
    const float weight_scale = Weighted ? hit_weight_scale * weights[k] : 0.0f;
    occlusion_visitor<Mode, Weighted> visitor{h, grid_of<const sycl::float3>(normals), grid_of<Accumulator>(sums),
                                              direction, weight_scale, horizon_drop(scale, d.z(), s.major), {}};
    line_sweep::sweep_lines<sweep_block>(s, first_line, visitor);
  }
};

// ---- Submission -------------------------------------------------------------------

// Blocks per direction: enough for the longer extent.
std::int32_t blocks_of(const sycl::range<2>& extent) {
  const std::size_t longer = extent[0] > extent[1] ? extent[0] : extent[1];
  return line_sweep::block_count(static_cast<std::int32_t>(longer), sweep_block);
}

// A processor takes one launch per direction only where a direction has
// work for this many blocks; below, the cost of the launches would outweigh
// that of the atomics.
constexpr std::int32_t min_blocks_per_launch = 64;

// Calls submit.template operator()<Mode>(units) for the launches of n
// directions: one per direction with plain additions on a processor (for
// grids of enough lines), one for all with atomic additions elsewhere.
template <typename Submit>
void submit_sweeps(sycl::queue& queue, std::int32_t n, std::int32_t blocks, Submit&& submit) {
  if (n <= 0) return;
  if (blocks >= min_blocks_per_launch && queue.get_device().is_cpu()) {
    for (std::int32_t k = 0; k < n; ++k) submit.template operator()<adding::plain>(launch_units(k, 1, blocks));
  } else {
    submit.template operator()<adding::atomic>(launch_units(0, n, blocks));
  }
}

// output = post(float(sum)) for every cell, then sum = 0.
template <typename Post>
void submit_normalise(sycl::queue& queue, sycl::buffer<Accumulator, 2>& photonmap, sycl::buffer<float, 2>& output,
                      Post post) {
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor sums(photonmap, cgh, sycl::read_write);
    sycl::accessor out(output, cgh, sycl::write_only, sycl::no_init);
    cgh.parallel_for(photonmap.get_range(), [=](sycl::item<2> cell) {
      out[cell] = post(static_cast<float>(sums[cell]));
      sums[cell] = 0;
    });
  });
}

template <bool Weighted>
void submit_occlusion_sweep(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                            sycl::buffer<sycl::float3, 2>& normals, sycl::buffer<Accumulator, 2>& photonmap,
                            sycl::buffer<sycl::float3, 1>& directions, sycl::buffer<sycl::float2, 1>& offsets,
                            sycl::buffer<float, 1>& weights, sycl::queue& queue, std::int32_t n) {
  const sycl::range<2> extent = heights.get_range();
  const float c = vertical_scale(parameters, static_cast<std::int32_t>(extent[1]));
  submit_sweeps(queue, n, blocks_of(extent), [&]<adding Mode>(const launch_units& units) {
    queue.submit([&](sycl::handler& cgh) {
      sycl::accessor h(heights, cgh, sycl::read_only);
      sycl::accessor normal(normals, cgh, sycl::read_only);
      sycl::accessor d(directions, cgh, sycl::read_only);
      sycl::accessor o(offsets, cgh, sycl::read_only);
      sycl::accessor w(weights, cgh, sycl::read_only);
      sycl::accessor sums(photonmap, cgh, sycl::read_write);
      const occlusion_sweep_kernel<Mode, Weighted, decltype(h), decltype(normal), decltype(d), decltype(o),
                                   decltype(w), decltype(sums)>
          kernel{h, normal, d, o, w, sums, c, units};
      cgh.parallel_for(sycl::range<1>(units.launch_items()), kernel);
    });
  });
}

}  // namespace

// ---- Passes -------------------------------------------------------------------------

void raytrace_shadows(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                      sycl::buffer<sycl::float3, 1>& directions, sycl::buffer<sycl::float2, 1>& offsets,
                      std::int32_t sample_count, sycl::buffer<Accumulator, 2>& photonmap,
                      sycl::buffer<float, 2>& shadows, sycl::queue& queue) {
  const sycl::range<2> extent = heights.get_range();
  const float c = vertical_scale(parameters, static_cast<std::int32_t>(extent[1]));
  submit_sweeps(queue, sample_count, blocks_of(extent), [&]<adding Mode>(const launch_units& units) {
    queue.submit([&](sycl::handler& cgh) {
      sycl::accessor h(heights, cgh, sycl::read_only);
      sycl::accessor d(directions, cgh, sycl::read_only);
      sycl::accessor o(offsets, cgh, sycl::read_only);
      sycl::accessor counts(photonmap, cgh, sycl::read_write);
      const shadow_sweep_kernel<Mode, decltype(h), decltype(d), decltype(o), decltype(counts)> kernel{h, d, o, counts,
                                                                                                      c, units};
      cgh.parallel_for(sycl::range<1>(units.launch_items()), kernel);
    });
  });
  const float r = 1.0f / static_cast<float>(sample_count);
  submit_normalise(queue, photonmap, shadows, [r](float count) { return count * r; });
}

void raytrace_ao(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                 sycl::buffer<sycl::float3, 2>& normals, sycl::buffer<float, 2>& output,
                 sycl::buffer<Accumulator, 2>& photonmap, sycl::buffer<sycl::float3, 1>& directions,
                 sycl::buffer<sycl::float2, 1>& offsets, sycl::queue& queue, std::int32_t n, std::int32_t total) {
  sycl::buffer<float, 1> no_weights{sycl::range<1>(1)};
  submit_occlusion_sweep<false>(parameters, heights, normals, photonmap, directions, offsets, no_weights, queue, n);
  const float f = occlusion_normalisation / static_cast<float>(total);
  submit_normalise(queue, photonmap, output, [f](float sum) {
    const float v = sum * f;
    return v > 0.0f ? v : 0.0f;
  });
}

void raytrace_ao_sl(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                    sycl::buffer<sycl::float3, 2>& normals, sycl::buffer<float, 2>& output,
                    sycl::buffer<Accumulator, 2>& photonmap, sycl::buffer<sycl::float3, 1>& directions,
                    sycl::buffer<sycl::float2, 1>& offsets, sycl::buffer<float, 1>& weights, sycl::queue& queue,
                    std::int32_t n, float scale) {
  submit_occlusion_sweep<true>(parameters, heights, normals, photonmap, directions, offsets, weights, queue, n);
  submit_normalise(queue, photonmap, output, [scale](float sum) { return sum * scale; });
}

}  // namespace lighting
