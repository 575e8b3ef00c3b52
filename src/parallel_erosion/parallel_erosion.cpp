// The particle erosion operation: construction over the host's grids, the
// run over the pyramid, the iterations of one level and its passes.
#include "parallel_erosion/parallel_erosion.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kernel/shuffle.hpp"
#include "parallel_erosion/particle_kernels.hpp"
#include "parallel_erosion/schedule.hpp"
#include "parallel_erosion/shaping.hpp"
#include "resampling/pyramid.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/host_buffer.hpp"

namespace parallel_erosion {
namespace {

// ---- Constants ------------------------------------------------------------------

constexpr unsigned direction_table_size = 32;
// The three angle parameters of a run (steep, flat and talus) are turned into tangents with this
// factor in erode before any level is built.
constexpr float degrees_to_radians = 0.017453294f;  // one float ulp above π / 180
// create_random_directions spaces n directions by full_turn / n; with the 32-entry table that step
// is 2π/32 ≈ 0.196 rad.
constexpr float full_turn = 6.2831855f;             // 2π as a float

// ---- Host helpers ----------------------------------------------------------------

// The finest level over the host's arrays, wrapped in the order spawn
// density (never written back), erosion, deposition and flow maps, heights.
LaplacianLevel make_base_level(sycl::queue* queue, const sycl::range<2>& range, float* heights,
                               const float* spawn_density, float* flow_map, float* deposition_map,
                               float* erosion_map) {
  // Without a spawn density the two channel masks are 1 × 1, the size the level accepts next to a
  // placeholder density; with one they take the full extent so the masked shaping has a cell for
  // every grid cell.
  const sycl::range<2> mask_range = spawn_density != nullptr ? range : sycl::range<2>(1, 1);
  sycl::buffer<float, 2> mask(mask_range);
  sycl::buffer<float, 2> mask_next(mask_range);
  // The density buffer is only read: write-back is off, and no kernel writes it.
  sycl::buffer<float, 2> density = make_host_buffer(const_cast<float*>(spawn_density), range, *queue, false);
  sycl::buffer<float, 2> erosion = make_host_buffer(erosion_map, range, *queue, true);
  sycl::buffer<float, 2> deposition = make_host_buffer(deposition_map, range, *queue, true);
  sycl::buffer<float, 2> flow = make_host_buffer(flow_map, range, *queue, true);
  sycl::buffer<float, 2> height_grid = make_host_buffer(heights, range, *queue, true);
  // The level's constructor zero-fills the flow, deposition and erosion maps, so whatever the
  // caller left in those three arrays is overwritten; only the heights and the spawn density are
  // read as input.
  return LaplacianLevel(std::move(height_grid), std::move(flow), std::move(deposition), std::move(erosion),
                        std::move(density), std::move(mask), std::move(mask_next), queue);
}

// A 64-bit product, because a level's cells times its iterations can pass 2^32; a 65536 × 65536
// level alone is 2^32 cells.
std::uint64_t cell_count(const LaplacianLevel& level) {
  return static_cast<std::uint64_t>(level.grid_range[0]) * static_cast<std::uint64_t>(level.grid_range[1]);
}

// cell_to_height of a level: terrain_size / (columns × height_scale).
float cell_to_height_of(const Parameters& p, const sycl::range<2>& range) {
  // For example, terrain_size 1000, 1024 columns and height_scale 100 give 1000 / (1024 × 100) ≈
  // 0.00977. This is the formula the fold uses for its cell ratio.
  return p.terrain_size / (static_cast<float>(static_cast<std::int32_t>(range[1])) * p.height_scale);
}

// One work-item per table entry copies the staged host table into a buffer with storage of its
// own, so the result outlives the host vector.
struct copy_directions_kernel {
  sycl::accessor<sycl::float2, 1, sycl::access_mode::read, sycl::target::device> from;
  sycl::accessor<sycl::float2, 1, sycl::access_mode::write, sycl::target::device> to;

  void operator()(sycl::id<1> id) const { to[id] = from[id]; }
};

// Raises the flag when any of the four grids holds a value that is not finite.
struct find_non_finite_kernel {
  sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device> heights;
  sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device> flow_map;
  sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device> deposition_map;
  sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device> erosion_map;
  sycl::accessor<std::uint32_t, 1, sycl::access_mode::read_write, sycl::target::device> flag;

  // Only the value 1 is ever stored and the host reads the flag after the kernel finishes, so a
  // relaxed store is enough, and concurrent stores from many cells agree.
  void operator()(sycl::item<2> item) const {
    if (sycl::isfinite(heights[item]) && sycl::isfinite(flow_map[item]) && sycl::isfinite(deposition_map[item]) &&
        sycl::isfinite(erosion_map[item]))
      return;
    sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                     sycl::access::address_space::global_space>(flag[0])
        .store(1u);
  }
};

// The counter's element 0, read and reset to 0 in one host access. A count
// decides what is launched next: after a device error the run ends first.
std::uint32_t take_count(sycl::queue& queue, sycl::buffer<std::uint32_t, 1>& counter) {
  end_run_after_device_error(queue);
  // The host accessor waits for the kernels that write the counter, so the count is complete.
  // Resetting it in the same access means the next kernel counts from zero.
  sycl::host_accessor access(counter, sycl::read_write);
  const std::uint32_t count = access[0];
  access[0] = 0;
  return count;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------

ParallelErosion::ParallelErosion(sycl::queue* queue, const Parameters* parameters, float* heights,
                                 const float* spawn_density, float* flow_map, float* deposition_map,
                                 float* erosion_map, const HostCallbacks* callbacks)
    : ComputeTask(queue, *callbacks, CallbackFamily::parallel_erosion),
      grid_range(static_cast<std::size_t>(static_cast<std::int64_t>(parameters->height)),
                 static_cast<std::size_t>(static_cast<std::int64_t>(parameters->width))),
      params(*parameters),
      base_level(make_base_level(queue, grid_range, heights, spawn_density, flow_map, deposition_map, erosion_map)),
      directions(create_random_directions(direction_table_size, params.seed, *queue)) {}

// Builds n unit vectors evenly spaced around the circle and shuffles them with the seed. The queue
// is taken by value, which in SYCL still refers to the caller's queue.
sycl::buffer<sycl::float2, 1> ParallelErosion::create_random_directions(unsigned n, int seed, sycl::queue queue) {
  std::vector<sycl::float2> table(n);
  for (unsigned i = 0; i < n; ++i) {
    // With n = 32 and i = 8 the angle is (1/32)(2π · 8) = π/2, giving roughly (0, 1).
    const float angle = (1.0f / static_cast<float>(n)) * (full_turn * static_cast<float>(i));
    table[i] = sycl::float2(std::cos(angle), std::sin(angle));
  }
  // A negative seed wraps when cast, for example −1 becomes 4294967295.
  shuffle_in_place(std::span<sycl::float2>(table), static_cast<std::uint32_t>(seed));
  sycl::buffer<sycl::float2, 1> result{sycl::range<1>(n)};
  {
    // The staged buffer borrows the vector's storage. Its destructor blocks until the copy kernel
    // has read it, which is why it sits in an inner scope.
    sycl::buffer<sycl::float2, 1> staged(table.data(), sycl::range<1>(n));
    queue.submit([&](sycl::handler& cgh) {
      const copy_directions_kernel kernel{
          sycl::accessor<sycl::float2, 1, sycl::access_mode::read, sycl::target::device>(staged, cgh, sycl::read_only),
          sycl::accessor<sycl::float2, 1, sycl::access_mode::write, sycl::target::device>(result, cgh,
                                                                                          sycl::write_only)};
      cgh.parallel_for(sycl::range<1>(n), kernel);
    });
  }  // the staged copy is released (after the kernel) before the table goes
  return result;
}

// ---- The run -----------------------------------------------------------------------------

bool ParallelErosion::erode() {
  // params is the operation's own copy. The feature size is clamped first because pyramid_depth
  // reads it a few lines below.
  params.feature_size = soft_clamped_feature_size(params.feature_size, params.terrain_size);
  params.reserved_28 = 0;
  // For example, steep_angle 45 gives tan(0.7854) ≈ 1.
  fill_tangent = std::tan(degrees_to_radians * params.steep_angle);
  flat_tangent = std::tan(degrees_to_radians * params.flat_angle);
  band_tangent = std::tan(degrees_to_radians * params.talus_angle);
  // A density buffer of exactly one cell is taken as the placeholder, so the spawn-density and
  // masked-shaping paths are skipped.
  has_spawn_density = base_level.spawn_density.get_range().size() != 1;
  depth = pyramid_depth(params.feature_size, params.width, params.terrain_size);
  shaping_level_offset = shaping_level_offset_of(params.shape_detail);
  level_count = level_count_of(depth);

  // Each level's work is its cells times its iteration count, the same unit erode_level reports
  // through advance. The level_depth passed here equals levels_done when that level is eroded, so
  // announced and reported work agree. With three levels, the finest gets depth 2 and is eroded
  // when levels_done is 2.
  const auto announce = [&](const LaplacianLevel& level, std::int32_t level_depth) {
    const std::int32_t iterations = level_iterations(depth, params.iterations, level_depth);
    add_total_work(static_cast<double>(cell_count(level) * static_cast<std::uint64_t>(iterations)));
  };

  // Finest to coarsest, each level's work announced as it is made.
  pyramid::LevelChain<LaplacianLevel> chain(base_level);
  // The finest level is eroded last, so its depth is level_count − 1.
  announce(base_level, level_count - 1);
  chain.build(level_count, [&](LaplacianLevel& finer) {
    // The new level's index is the chain's size when the callback runs. announce turns it into the
    // depth at which the level will be eroded.
    level_index = static_cast<std::int32_t>(chain.size());
    // Each coarser level uses its finer level's queue. Its constructor only submits the halving,
    // zero-fill and detail kernels, so building the chain does not wait on the device.
    auto coarser = std::make_unique<LaplacianLevel>(*finer.queue, &finer);
    announce(*coarser, level_count - 1 - level_index);
    return coarser;
  });
  // The descent starts at the coarsest index and counts down by one per fold.
  level_index = level_count - 1;
  levels_done = 0;

  // Coarsest to finest; a cancellation stops the descent after the fold of
  // the level during which it came.
  LaplacianLevel* current = &chain.coarsest();
  // Each step erodes the current level, folds it into its finer level (overwriting that level's
  // heights, deposition and erosion maps) and moves to the finer one.
  while (chain.has_coarser() && !cancelled) {
    erode_level(current);
    chain.fold_coarsest([&](LaplacianLevel& coarse) {
      coarse.reconstruct_previous_level(params, level_index);
      current = coarse.previous;
    });
    level_index -= 1;
    levels_done += 1;
  }
  // Runs on the level the descent stopped at, the finest one unless cancelled. With a single level
  // only this call runs. When cancelled, erode_level's iteration loop does not start.
  erode_level(current);
  if (!cancelled) scale_flow_map(*caller_queue, current->flow_map);
  return !cancelled;
}

void ParallelErosion::erode_level(LaplacianLevel* level) {
  sycl::queue& q = *caller_queue;
  // levels_done selects both the iteration count and the strength factors; it is 0 on the coarsest
  // level.
  const std::int32_t iterations = level_iterations(depth, params.iterations, levels_done);
  const level_factors factors = level_factors_of(depth, levels_done, params.erosion_strength,
                                                 params.shape_strength, shaping_level_offset);
  level_erosion_strength = factors.erosion_strength;
  shaping_factor = factors.shaping_factor;
  curvature_factor = factors.curvature_factor;

  const std::int32_t rows = static_cast<std::int32_t>(level->grid_range[0]);
  const std::int32_t columns = static_cast<std::int32_t>(level->grid_range[1]);
  // The per-level particle, alive-list and survivor-list buffers all have room for n particles.
  const std::uint32_t n = particle_count(level->grid_range[0], level->grid_range[1]);
  sycl::buffer<Particle, 1> particles{sycl::range<1>(n)};
  sycl::buffer<std::uint32_t, 1> alive_list{sycl::range<1>(n)};
  sycl::buffer<std::uint32_t, 1> survivor_list{sycl::range<1>(n)};
  sycl::buffer<std::uint32_t, 1> survivor_count{sycl::range<1>(1)};
  // One band per row, or per group of rows when there are fewer particles.
  sycl::buffer<std::uint32_t, 1> band_slots{sycl::range<1>(std::min<std::size_t>(level->grid_range[0], n))};
  // The cells a deposit pass reaches: at most 12 points per particle.
  const std::uint64_t reach = std::min<std::uint64_t>(std::uint64_t{n} * max_path_points, cell_count(*level));
  // For example, 1000 particles at 12 path points reach 12000, but a 64 × 64 level caps the list
  // at 4096 entries.
  sycl::buffer<std::uint32_t, 1> touched_cells{sycl::range<1>(static_cast<std::size_t>(reach))};
  sycl::buffer<std::uint32_t, 1> touched_count{sycl::range<1>(1)};
  // The counters are fresh buffers with unset contents; take_count sets each to 0 before the first
  // pass adds to it.
  take_count(q, survivor_count);
  take_count(q, touched_count);
  // The accumulators need no clearing: the level was made with them at 0,
  // and every apply pass sets the cells it applies back to 0.

  std::uint32_t base = 0;
  // Cancellation is checked only between iterations. Once an iteration starts, all its passes run
  // until no particle survives.
  for (std::int32_t iteration = 0; iteration < iterations && !cancelled; ++iteration) {
    // In row order: the work-items of a pass then read nearby rows.
    std::uint32_t count = spawn_particles_in_row_order(q, base, columns, rows, params, has_spawn_density,
                                                       level->spawn_density, band_slots, particles, alive_list);
    // Each pass traces the alive particles and records deposits (flow), applies them to the
    // touched cells (render_flow), and keeps only the survivors for the next pass.
    while (count != 0) {
      flow(particles, alive_list, survivor_list, survivor_count, count, level->heights, level->flow_map,
           level->deposit_count, level->deposit_sum, touched_cells, touched_count);
      render_flow(count, level->heights, level->deposit_count, level->deposit_sum, level->erosion_map,
                  level->deposition_map, touched_cells, touched_count);
      // Swapping the buffer handles makes this pass's survivors the next pass's alive list and
      // reuses the old alive buffer as the next survivor target.
      std::swap(alive_list, survivor_list);
      // One exchange with the device per pass: the survivors, and the touched
      // list's count back to 0 for the next pass.
      count = take_count(q, survivor_count);
      take_count(q, touched_count);
    }
    // Shaping runs once per iteration, after all particle passes, and only for a positive shape
    // strength.
    if (params.shape_strength > 0.0f) {
      if (has_spawn_density) {
        shape<true>(level->heights, level->flow_map, level->shape_delta, level->channel_mask,
                    level->channel_mask_next, level->erosion_map);
        // The masks are double-buffered: after the swap, channel_mask holds the mask this pass
        // produced. Without a density the masks are not swapped.
        std::swap(level->channel_mask, level->channel_mask_next);
      } else {
        shape<false>(level->heights, level->flow_map, level->shape_delta, level->channel_mask,
                     level->channel_mask_next, level->erosion_map);
      }
    }
    // Adds one iteration's worth of cells, matching the per-level total that announce added.
    advance(static_cast<double>(cell_count(*level)));
    // base grows by n each iteration and is passed to the spawn, so no two iterations of a level
    // pass the same base.
    base += n;
  }
}

// True when every cell of the finest level's heights, flow, deposition and erosion maps is finite;
// coarser levels are not checked.
bool ParallelErosion::results_finite() {
  sycl::buffer<std::uint32_t, 1> flag{sycl::range<1>(1)};
  // The new flag buffer has unset contents; this take_count zeroes it before the kernel may store
  // 1.
  take_count(*caller_queue, flag);
  caller_queue->submit([&](sycl::handler& cgh) {
    using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
    const find_non_finite_kernel kernel{
        read_accessor(base_level.heights, cgh, sycl::read_only),
        read_accessor(base_level.flow_map, cgh, sycl::read_only),
        read_accessor(base_level.deposition_map, cgh, sycl::read_only),
        read_accessor(base_level.erosion_map, cgh, sycl::read_only),
        sycl::accessor<std::uint32_t, 1, sycl::access_mode::read_write, sycl::target::device>(flag, cgh,
                                                                                              sycl::read_write)};
    cgh.parallel_for(base_level.grid_range, kernel);
  });
  // The second take_count waits for the kernel and returns 0 only if no cell raised the flag.
  return take_count(*caller_queue, flag) == 0;
}

// ---- The passes ----------------------------------------------------------------------------

void ParallelErosion::flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<std::uint32_t, 1>& alive_list,
                           sycl::buffer<std::uint32_t, 1>& survivor_list,
                           sycl::buffer<std::uint32_t, 1>& survivor_count, std::uint32_t n,
                           sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map,
                           sycl::buffer<std::int32_t, 2>& deposit_count, sycl::buffer<std::int64_t, 2>& deposit_sum,
                           sycl::buffer<std::uint32_t, 1>& touched_cells,
                           sycl::buffer<std::uint32_t, 1>& touched_count) {
  // The same cell-to-height ratio as cell_to_height_of, taken from this level's columns. For
  // example, 0.00977 gives an inverse of 102.4, passed first in the constants.
  const float cell_to_height =
      params.terrain_size / (params.height_scale * static_cast<float>(static_cast<std::int32_t>(heights.get_range()[1])));
  const deposit_constants constants{1.0f / cell_to_height, cell_to_height,        level_erosion_strength,
                                    params.erosion_strength, params.capacity_scale, params.steep_sensitivity,
                                    fill_tangent,            flat_tangent,          band_tangent,
                                    params.flat_deposition,  params.talus_deposition};
  trace_and_deposit(*caller_queue, n, alive_list, particles, heights, flow_map, directions, survivor_count,
                    survivor_list, constants, deposit_sum, deposit_count, touched_cells, touched_count);
}

// The bound is the survivors times the path points, capped by the list's length. For example, 100
// survivors give 1200, while 1000 survivors on a 4096-entry list give 4096.
void ParallelErosion::render_flow(std::uint32_t n, sycl::buffer<float, 2>& heights,
                                  sycl::buffer<std::int32_t, 2>& deposit_count,
                                  sycl::buffer<std::int64_t, 2>& deposit_sum, sycl::buffer<float, 2>& erosion_map,
                                  sycl::buffer<float, 2>& deposition_map, sycl::buffer<std::uint32_t, 1>& touched_cells,
                                  sycl::buffer<std::uint32_t, 1>& touched_count) {
  // Only the cells the pass reached: a few survivors no longer cost a sweep
  // of the whole level. The list's length stays on the device; the launch
  // covers its bound.
  const std::uint64_t reach = std::uint64_t{n} * max_path_points;
  const std::uint32_t bound =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(reach, touched_cells.get_range()[0]));
  apply_touched_deposits(*caller_queue, touched_cells, touched_count, bound, deposit_count, deposit_sum, heights,
                         deposition_map, erosion_map);
}

// The cell-to-height ratio comes from the heights' own extent, so each level shapes with its own
// scale.
template <bool WithMask>
void ParallelErosion::shape(sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map,
                            sycl::buffer<float, 2>& shape_delta, sycl::buffer<float, 2>& channel_mask,
                            sycl::buffer<float, 2>& channel_mask_next, sycl::buffer<float, 2>& erosion_map) {
  const shaping_constants constants{cell_to_height_of(params, heights.get_range()), params.shape_mix, shaping_factor,
                                    curvature_factor};
  submit_shaping<WithMask>(*caller_queue, heights, flow_map, shape_delta, channel_mask, channel_mask_next,
                           erosion_map, constants);
}

// Both mask variants are instantiated explicitly, so code in other translation units can link
// against either one.
template void ParallelErosion::shape<true>(sycl::buffer<float, 2>&, sycl::buffer<float, 2>&, sycl::buffer<float, 2>&,
                                           sycl::buffer<float, 2>&, sycl::buffer<float, 2>&, sycl::buffer<float, 2>&);
template void ParallelErosion::shape<false>(sycl::buffer<float, 2>&, sycl::buffer<float, 2>&, sycl::buffer<float, 2>&,
                                            sycl::buffer<float, 2>&, sycl::buffer<float, 2>&, sycl::buffer<float, 2>&);

}  // namespace parallel_erosion
