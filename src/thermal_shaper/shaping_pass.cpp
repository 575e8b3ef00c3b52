// The shaping pass kernel and the schedule of the passes (the rules are in
// shaping_pass.hpp).
//
// Every work-item (a cell, or a strip of a row on large levels) reads only
// the source grid and writes only its own cells of the destination grid, so
// the result does not depend on the order of the work-items. Indices are
// signed 32-bit.
#include "thermal_shaper/shaping_pass.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "kernel/conversions.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/strip.hpp"

namespace thermal_shaper {
namespace {

using stencil::strip_position;
using stencil::strip_width;

// ---- Functors -----------------------------------------------------------------

// Members in capture order: the source grid, e, t, ω, the mask (masked form
// only), the destination grid and ρ.
//
// Large levels run one work-item per strip of strip_width cells of a row
// (kernel/strip.hpp): a whole interior strip takes the square roots and
// powers in a scalar loop and the rest of the pass as vector code; a cell at
// the border goes through the one-cell form. Small levels keep one
// work-item per cell, so that their launches still split into enough
// chunks for every thread. Each cell gets the same bits either way.
template <bool Masked>
struct shaping_pass_kernel {
  device_grid<const float> source;
  float slope_scale;
  float curvature_gain;
  float weight;
  device_grid<const float> mask;
  device_grid<float> destination;
  float cell_ratio;

  pass_constants constants() const { return {slope_scale, curvature_gain, weight, cell_ratio}; }

  void cell(int i, int j) const {
    const neighbourhood h = stencil::clamped_neighbourhood(source, i, j);
    destination(i, j) = shaped_height<Masked>(h, constants(), Masked ? mask(i, j) : 1.0f);
  }

  // One work-item per cell.
  void operator()(sycl::item<2> item) const { cell(static_cast<int>(item[0]), static_cast<int>(item[1])); }

  void strip(const strip_position& p) const {
    const std::ptrdiff_t first = p.cell(p.first);
    // Without a mask every factor is 1, which the unmasked form ignores.
    const float* mask_cells = Masked ? mask.data + first : nullptr;
    strip_cells(source.data + first, p.stride, mask_cells, destination.data + first, constants());
  }

  // The cells of a whole interior strip, every pointer to a grid of its own.
  VORN_CELL_INLINE static void strip_cells(const float* __restrict h, std::ptrdiff_t stride,
                                           const float* __restrict mask_cells, float* __restrict out,
                                           const pass_constants& k) {
    float slope[strip_width];
    for (int c = 0; c < strip_width; ++c) slope[c] = squared_slope(stencil::load_neighbourhood(h + c, stride), k);
    float power[strip_width];
    for (int c = 0; c < strip_width; ++c) {
      slope[c] = sycl::sqrt(slope[c]);
      power[c] = slope_power(slope[c]);
    }
    for (int c = 0; c < strip_width; ++c) {
      const neighbourhood a = stencil::load_neighbourhood(h + c, stride);
      out[c] = shaped_from_wear<Masked>(a, k, wear_of(a, k, slope[c], power[c]), Masked ? mask_cells[c] : 1.0f);
    }
  }

  void border_cell(const strip_position& p, int j) const { cell(p.i, j); }
};

// One work-item per strip of a shaping_pass_kernel.
template <bool Masked>
struct shaping_strip_kernel {
  shaping_pass_kernel<Masked> pass;

  void operator()(sycl::item<2> item) const {
    const sycl::range<2> extent(static_cast<std::size_t>(pass.source.rows()),
                                static_cast<std::size_t>(pass.source.columns()));
    stencil::run_strip_item(pass, item, extent);
  }
};

// Levels of at least this many rows × strips run as strips: enough work-items
// that the launch still splits into many chunks.
constexpr std::size_t min_strip_items = std::size_t{1} << 17;

template <bool Masked>
void submit_pass(sycl::queue& queue, const shaping_pass_kernel<Masked>& kernel, const sycl::range<2>& extent) {
  const sycl::range<2> strips = stencil::strip_range(extent);
  if (strips.size() >= min_strip_items)
    queue.parallel_for(strips, shaping_strip_kernel<Masked>{kernel});
  else
    queue.parallel_for(extent, kernel);
}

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
    submit_pass(queue, shaping_pass_kernel<true>{from, constants.slope_scale, constants.curvature_gain,
                                                 constants.weight, mask_grid, to, constants.cell_ratio},
                extent);
  } else {
    submit_pass(queue, shaping_pass_kernel<false>{from, constants.slope_scale, constants.curvature_gain,
                                                  constants.weight, mask_grid, to, constants.cell_ratio},
                extent);
  }
}

}  // namespace thermal_shaper
