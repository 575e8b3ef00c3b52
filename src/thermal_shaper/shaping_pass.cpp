// The shaping pass kernel and the schedule of the passes (the rules are in
// shaping_pass.hpp).
//
// The kernel runs one work-item per cell, reads only the source grid and
// writes only its own cell of the destination grid, so its result does not
// depend on the order of the work-items. Indices are signed 32-bit.
#include "thermal_shaper/shaping_pass.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "kernel/conversions.hpp"
#include "kernel/grid_index.hpp"

namespace thermal_shaper {
namespace {

// ---- Functors -----------------------------------------------------------------

// Members in capture order: the source grid, e, t, ω, the mask (masked form
// only), the destination grid and ρ.
template <bool Masked>
struct shaping_pass_kernel {
  device_grid<const float> source;
  float slope_scale;
  float curvature_gain;
  float weight;
  device_grid<const float> mask;
  device_grid<float> destination;
  float cell_ratio;

  void operator()(sycl::item<2> item) const {
    const int i = static_cast<int>(item[0]);
    const int j = static_cast<int>(item[1]);
    const neighbourhood h = stencil::clamped_neighbourhood(source, i, j);
    const pass_constants k{slope_scale, curvature_gain, weight, cell_ratio};
    destination(i, j) = shaped_height<Masked>(h, k, Masked ? mask(i, j) : 1.0f);
  }
};

}  // namespace

// ---- The schedule ---------------------------------------------------------------

depth_schedule pyramid_depth(std::int32_t width, std::int32_t height, float feature_size, float terrain_size) {
  float depth = std::log2(static_cast<float>(width) * feature_size / terrain_size);
  if (!std::isfinite(depth)) depth = -std::numeric_limits<float>::infinity();
  // Shallower than one level: squeezed into [0, 1), tanh(−∞) + 1 = 0.
  if (depth < 1.0f) depth = std::tanh(depth - 1.0f) + 1.0f;
  depth = std::fmin(depth, static_cast<float>(max_level_count(width, height)));
  const float fraction = depth - std::floor(depth);
  const std::int32_t levels = saturating_cast<std::int32_t>(std::ceil(depth));
  return depth_schedule{fraction, levels < 1 ? 1 : levels};
}

float rescaled_budget(float budget, float strength, int levels) {
  const float factor = std::fma(budget_factor_base, strength, budget_factor_base);
  float sum = budget;
  float power = 1.0f;
  for (int level = 1; level < levels; ++level) {
    power = power * factor;
    sum = std::fma(power, budget, sum);
  }
  return budget * budget / sum;
}

level_schedule level_passes(int level_index, float fraction, float budget) {
  const float level_weight = level_index > 0 ? 1.0f : fraction;
  const float halvings = std::fmax(0.0f, static_cast<float>(level_index) + (fraction - 1.0f));
  const float total = (level_weight * budget) * std::exp2(-halvings);
  const float growth = std::fmax(0.0f, static_cast<float>(level_index - 1) + fraction);
  const float gain = std::exp2(growth * curvature_growth_log2);
  if (!std::isfinite(total)) return level_schedule{total, 0, 0.0f, gain};
  const std::int32_t passes = saturating_cast<std::int32_t>(std::ceil(total));
  return level_schedule{total, passes < 0 ? 0 : passes, total - std::floor(total), gain};
}

float cell_ratio(float height_scale, std::int32_t columns, float terrain_size) {
  return height_scale / (static_cast<float>(columns) * terrain_size);
}

// ---- The pass ---------------------------------------------------------------------

void submit_shaping_pass(sycl::queue& queue, const float* source, float* destination, const float* mask,
                         std::int32_t rows, std::int32_t columns, const pass_constants& constants) {
  const device_grid<const float> from{source, columns, rows};
  const device_grid<const float> mask_grid{mask, columns, rows};
  const device_grid<float> to{destination, columns, rows};
  const sycl::range<2> extent(static_cast<std::size_t>(rows), static_cast<std::size_t>(columns));
  if (extent.size() == 0) return;
  if (mask != nullptr) {
    queue.parallel_for(extent, shaping_pass_kernel<true>{from, constants.slope_scale, constants.curvature_gain,
                                                         constants.weight, mask_grid, to, constants.cell_ratio});
  } else {
    queue.parallel_for(extent, shaping_pass_kernel<false>{from, constants.slope_scale, constants.curvature_gain,
                                                          constants.weight, mask_grid, to, constants.cell_ratio});
  }
}

}  // namespace thermal_shaper
