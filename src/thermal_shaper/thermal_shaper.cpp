// The thermal shaper's driver, its pyramid levels, the orientation and blend
// kernels, and the export's own steps (overview in thermal_shaper.hpp, the
// pass and its schedule in shaping_pass.hpp).
//
// The blend turns the shaped field upright and mixes it with the input o:
//
//   upright run (strength < 0):   h' = o + b (h − o)       = fma(b, h − o, o)
//   negated run (strength ≥ 0):   h' = o + b (−h − o)      = fma(−b, o + h, o)
//
// where h holds the shaped field (upside down in a negated run). Both forms
// return o exactly for b = 0, and shaping −o upright gives exactly the
// negation of shaping o negated, since fma(b, h + o, −o) = −fma(−b, o + h, o).
#include "thermal_shaper/thermal_shaper.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"
#include "kernel/conversions.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/export_frame.hpp"
#include "kernel/grid_index.hpp"
#include "runtime/device_grid.hpp"
#include "thermal_shaper/shaping_pass.hpp"

namespace thermal_shaper {

float depth_fraction = 0.0f;

namespace {

// ---- Constants ------------------------------------------------------------------

// Device bytes per cell of the memory estimate, times 3: 16 bytes a cell
// without a mask (the heights, their copy, the finest detail and the pass
// scratch grid), 64 / 3 with one.
constexpr std::int64_t estimate_bytes_times_3 = 48;
constexpr std::int64_t estimate_bytes_times_3_masked = 64;
constexpr std::uint64_t estimate_divisor = 3;

// The largest |detail_gain| accepted (see parameters_valid).
constexpr float largest_detail_gain = 1e6f;

// ---- Functors -----------------------------------------------------------------

// Per-cell functors, run through pyramid::cell_kernel.

// h = −h.
struct negate_kernel {
  device_grid<float> heights;

  void operator()(int i, int j) const {
    float& cell = heights(i, j);
    cell = -cell;
  }
};

// The final mix of the shaped field h with the input o (see the file header).
struct blend_kernel {
  device_grid<float> heights;
  device_grid<const float> input;
  bool negated;
  float blend;

  void operator()(int i, int j) const {
    const float o = input(i, j);
    float& h = heights(i, j);
    h = negated ? sycl::fma(-blend, o + h, o) : sycl::fma(blend, h - o, o);
  }
};

// ---- Host helpers -------------------------------------------------------------------

std::int32_t extent_int(std::size_t extent) { return static_cast<std::int32_t>(extent); }

// The finest level over the host's grids: the mask array first, then the
// heights array (which uploads the heights), then the level's own detail.
LaplacianLevel make_top(sycl::queue& queue, float* heights, float* mask, const Parameters& parameters) {
  const sycl::range<2> extent(static_cast<std::size_t>(parameters.height), static_cast<std::size_t>(parameters.width));
  check_32bit_extent(extent[0], extent[1]);
  usm_ptr<float, 2> mask_array(extent, queue, mask, /*copy_back=*/false, /*share_on_cpu=*/true);
  usm_ptr<float, 2> heights_array(extent, queue, heights, /*copy_back=*/true, /*share_on_cpu=*/true);
  return LaplacianLevel(std::move(heights_array), std::move(mask_array), nullptr);
}

}  // namespace

// ---- LaplacianLevel -------------------------------------------------------------------

LaplacianLevel::LaplacianLevel(usm_ptr<float, 2> heights_array, usm_ptr<float, 2> mask_array, LaplacianLevel* finer)
    : queue(&heights_array.queue()),
      columns(extent_int(heights_array.extent()[1])),
      rows(extent_int(heights_array.extent()[0])),
      previous(finer),
      heights(std::move(heights_array)),
      detail(heights.extent(), *queue),
      mask(std::move(mask_array)) {}

std::unique_ptr<LaplacianLevel> LaplacianLevel::create_subsequent_level() {
  usm_ptr<float, 2> coarse = resampling::downsampled_magic(heights);
  usm_ptr<float, 2> coarse_mask = resampling::downsampled_magic(mask);
  pyramid::submit_detail(heights, coarse, detail);
  return std::make_unique<LaplacianLevel>(std::move(coarse), std::move(coarse_mask), this);
}

void LaplacianLevel::reconstruct_previous_level(const Parameters& parameters) {
  pyramid::submit_fold(heights, previous->detail, previous->heights, parameters.detail_gain);
}

// ---- ThermalShaper ---------------------------------------------------------------------

ThermalShaper::ThermalShaper(sycl::queue* queue, float* heights, float* mask, const Parameters* host_parameters,
                             const HostCallbacks& callbacks)
    : ComputeTask(queue, callbacks, CallbackFamily::thermal_shaper),
      parameters(*host_parameters),
      top(make_top(*queue, heights, mask, parameters)),
      iteration_budget(initial_iteration_budget) {}

void ThermalShaper::process() {
  const sycl::range<2> extent = top.heights.extent();

  // 1. The input heights, kept for the blend.
  const usm_ptr<float, 2> input_copy(extent, queue);
  if (top.heights.count() != 0) queue.memcpy(input_copy.data(), top.heights.data(), top.heights.byte_size());

  // 2. Orientation. NaN takes the negated branch like any s ≥ 0.
  const float strength = parameters.strength;
  const bool negated = !(strength < 0.0f);
  if (negated) {
    if (top.heights.count() != 0) queue.parallel_for(extent, pyramid::cell_kernel<negate_kernel>{{grid_of(top.heights)}});
  } else {
    parameters.strength = -strength;
  }

  // 3. Depth.
  const depth_schedule depth = pyramid_depth(top.columns, top.rows, parameters.feature_size, parameters.terrain_size);
  depth_fraction = depth.fraction;

  // 4. The pyramid, finest to coarsest.
  pyramid::LevelChain<LaplacianLevel> chain(top);
  chain.build(depth.levels, [](LaplacianLevel& finer) { return finer.create_subsequent_level(); });

  // 5. The budget over the levels.
  iteration_budget = rescaled_budget(iteration_budget, parameters.strength, static_cast<int>(chain.size()));

  // 6. Coarse to fine.
  const bool masked = top.mask.data() != nullptr;
  const int levels = static_cast<int>(chain.size());
  chain.run(
      [&](LaplacianLevel& level, int depth) {
        const int level_index = levels - 1 - depth;
        if (masked)
          process_level<true>(level, level_index);
        else
          process_level<false>(level, level_index);
      },
      [&](LaplacianLevel& coarse) { coarse.reconstruct_previous_level(parameters); });

  // 7. Blend.
  if (top.heights.count() != 0)
    queue.parallel_for(extent, pyramid::cell_kernel<blend_kernel>{
                                         {grid_of(top.heights), grid_of(input_copy), negated, parameters.blend}});
}

template <bool Masked>
void ThermalShaper::process_level(LaplacianLevel& level, int level_index) {
  const level_schedule schedule = level_passes(level_index, depth_fraction, iteration_budget);
  const usm_ptr<float, 2> scratch(level.heights.extent(), queue);
  const float ratio = cell_ratio(parameters.height_scale, level.columns, parameters.terrain_size);
  pass_constants constants{1.0f / ratio, schedule.curvature_gain, parameters.strength, ratio};

  // Even passes read the level's heights and write the scratch grid, odd
  // passes the other way round.
  float* grids[2] = {level.heights.data(), scratch.data()};
  for (std::int32_t pass = 0; pass < schedule.passes; ++pass) {
    // The run reports no progress: each pass looks for a device error itself.
    end_run_after_pending_error(queue);
    constants.weight = (pass < schedule.passes - 1 ? 1.0f : schedule.last_weight) * parameters.strength;
    submit_shaping_pass(queue, grids[pass % 2], grids[(pass + 1) % 2], level.mask.data(), level.rows,
                        level.columns, constants);
  }
  if (schedule.passes % 2 == 1 && scratch.count() != 0)
    queue.memcpy(level.heights.data(), scratch.data(), scratch.byte_size());
}

// ---- The export's steps -------------------------------------------------------------------

bool parameters_valid(const Parameters& parameters) noexcept {
  const auto usable = [](float ratio) { return std::isfinite(ratio) && std::isfinite(1.0f / ratio); };
  return usable(cell_ratio(parameters.height_scale, parameters.width, parameters.terrain_size)) &&
         usable(cell_ratio(parameters.height_scale, 1, parameters.terrain_size)) && std::isfinite(parameters.blend) &&
         std::fabs(parameters.detail_gain) <= largest_detail_gain;
}

std::int64_t memory_estimate(const Parameters& parameters, bool has_mask) noexcept {
  const std::int64_t bytes =
      cell_estimate(has_mask ? estimate_bytes_times_3_masked : estimate_bytes_times_3, parameters.width, parameters.height);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(bytes) / estimate_divisor);
}

}  // namespace thermal_shaper
