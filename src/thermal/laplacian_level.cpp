// Levels of the thermal weathering pyramid: construction, the next coarser
// level, and the fold of a simulated level back into its finer level.
//
// The fold, for fine cell (i, j) of F from the coarse level K (U is the
// pyramid's upsampling rule, upsample form; d = F.detail):
//
//   u = U(K.heights),  t = U(K.sediment),  q = 16 U(K.weathering)
//
//   t > 0, t − d > 0   the loose layer covers the fine relief: the surface
//                      stays smooth, t = t − d (thinner over bumps, thicker
//                      over pits), u unchanged;
//   t > 0, otherwise   the relief pokes through: u += (d − t) · f with
//                      f = min(cell_ratio / max(q / 8, cell_ratio), 1), the
//                      exposed part damped where the weathering exceeds half
//                      a cell_ratio; t = 0;
//   t ≤ 0              no layer: u = u + d.
//
//   Removal: e = F.removal − U(K.removal) (the map's local excess over its
//   smooth part, detail form), B = min(2 max(e, 0), 1) × removal_strength,
//   x = B t where t > 0 and B > 0, else 0.
//
//   F.sediment = t − x,  F.heights = u − x,  F.weathering = q / 16.
//
// The fold gathers four coarse cells per fine cell and writes only that fine
// cell, so its result does not depend on the order of the work-items.
#include "thermal/laplacian_level.hpp"

#include <cstdint>
#include <utility>

#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"
#include "kernel/grid_index.hpp"
#include "thermal/cell_math.hpp"
#include "thermal/schedule.hpp"

namespace thermal {
namespace {

// ---- Constants ------------------------------------------------------------------

constexpr float weathering_exposure = 0.125f;  // q / 8 = 2 U(weathering): exposure is damped above cell_ratio / 2
constexpr float removal_gain = 2.0f;           // an excess of 0.5 in the removal map removes at full strength

// ---- Functors ----------------------------------------------------------------------

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using write_accessor = sycl::accessor<float, 2, sycl::access_mode::write, sycl::target::device>;
using update_accessor = sycl::accessor<float, 2, sycl::access_mode::read_write, sycl::target::device>;

// sediment = weathering = 0.
struct init_level_kernel {
  write_accessor sediment;
  write_accessor weathering;

  void operator()(sycl::item<2> item) const {
    sediment[item] = 0.0f;
    weathering[item] = 0.0f;
  }
};

struct reconstruct_kernel {
  read_accessor coarse_heights;
  read_accessor coarse_weathering;
  read_accessor fine_detail;
  read_accessor coarse_sediment;
  read_accessor fine_removal;
  read_accessor coarse_removal;
  update_accessor fine_heights;
  write_accessor fine_sediment;
  write_accessor fine_weathering;
  float cell_ratio;
  bool use_removal;
  float strength;

  void operator()(sycl::item<2> item) const {
    const int i = static_cast<int>(item[0]);
    const int j = static_cast<int>(item[1]);
    // The coarse heights, sediment and weathering share one extent, so one
    // set of taps serves all three.
    const sycl::range<2> coarse = coarse_heights.get_range();
    const pyramid::upsample_taps taps =
        pyramid::laplacian_taps(i, j, static_cast<int>(coarse[0]), static_cast<int>(coarse[1]));
    float u = pyramid::laplacian_upsample(pyramid::gather_quad(accessor_grid{coarse_heights}, taps));
    float t = pyramid::laplacian_upsample(pyramid::gather_quad(accessor_grid{coarse_sediment}, taps));
    const float q = pyramid::laplacian_upsample_sum(pyramid::gather_quad(accessor_grid{coarse_weathering}, taps));
    const float d = fine_detail[item];

    if (t > 0.0f) {
      if (t - d > 0.0f) {
        t = t - d;
      } else {
        const float f = smaller(cell_ratio / larger(q * weathering_exposure, cell_ratio), 1.0f);
        u = sycl::fma(d - t, f, u);
        t = 0.0f;
      }
    } else {
      u = d + u;
    }

    const float e =
        use_removal
            ? pyramid::laplacian_detail(fine_removal[item], pyramid::gather_quad(accessor_grid{coarse_removal}, i, j))
            : 0.0f;
    const float b = smaller(removal_gain * positive_part(e), 1.0f) * strength;
    const float x = t > 0.0f && b > 0.0f ? b * t : 0.0f;

    fine_sediment[item] = t - x;
    fine_heights[item] = u - x;
    fine_weathering[item] = q * pyramid::upsample_normalisation;
  }
};

}  // namespace

// ---- Construction ---------------------------------------------------------------------

LaplacianLevel::LaplacianLevel(sycl::buffer<float, 2>&& heights_grid, sycl::buffer<float, 2>&& sediment_grid,
                               sycl::buffer<float, 2>&& weathering_grid, sycl::buffer<float, 2>&& mask_grid,
                               sycl::buffer<float, 2>&& removal_grid, sycl::queue& q)
    : queue(&q),
      range(heights_grid.get_range()),
      previous(nullptr),
      heights(std::move(heights_grid)),
      sediment(std::move(sediment_grid)),
      weathering(std::move(weathering_grid)),
      heights_back(range),
      sediment_back(range),
      transfer(range),
      detail(range),
      weathering_mask(std::move(mask_grid)),
      removal_map(std::move(removal_grid)) {
  init_level();
}

LaplacianLevel::LaplacianLevel(const sycl::buffer<float, 2>& heights_grid, const sycl::buffer<float, 2>& mask_grid,
                               const sycl::buffer<float, 2>& removal_grid, sycl::queue& q, LaplacianLevel* finer)
    : queue(&q),
      range(heights_grid.get_range()),
      previous(finer),
      heights(heights_grid),
      sediment(range),
      weathering(range),
      heights_back(range),
      sediment_back(range),
      transfer(range),
      detail(range),
      weathering_mask(mask_grid),
      removal_map(removal_grid) {
  init_level();
}

void LaplacianLevel::init_level() {
  queue->submit([&](sycl::handler& cgh) {
    const init_level_kernel kernel{write_accessor(sediment, cgh, sycl::write_only),
                                   write_accessor(weathering, cgh, sycl::write_only)};
    cgh.parallel_for(range, kernel);
  });
}

// ---- The next coarser level ----------------------------------------------------------------

std::unique_ptr<LaplacianLevel> LaplacianLevel::create_subsequent_level(const Parameters& parameters) {
  sycl::buffer<float, 2> coarse_heights = pyramid::downsample_with_detail(*queue, heights, detail);
  const sycl::buffer<float, 2> coarse_mask =
      parameters.use_weathering_mask != 0 ? resampling::downsampled_magic(weathering_mask, *queue) : weathering_mask;
  const sycl::buffer<float, 2> coarse_removal =
      parameters.use_removal_map != 0 ? resampling::downsampled_magic(removal_map, *queue) : removal_map;
  return std::unique_ptr<LaplacianLevel>(new LaplacianLevel(coarse_heights, coarse_mask, coarse_removal, *queue, this));
}

// ---- The fold into the finer level ---------------------------------------------------------

void LaplacianLevel::reconstruct_previous_level(const Parameters& parameters) {
  LaplacianLevel& fine = *previous;
  const float cell_ratio = cell_ratio_of(parameters, static_cast<std::int32_t>(range[1]));
  const bool use_removal = parameters.use_removal_map != 0 && fine.removal_map.get_range().size() != 1;
  const float strength = parameters.removal_strength;
  queue->submit([&](sycl::handler& cgh) {
    const reconstruct_kernel kernel{read_accessor(heights, cgh, sycl::read_only),
                                    read_accessor(weathering, cgh, sycl::read_only),
                                    read_accessor(fine.detail, cgh, sycl::read_only),
                                    read_accessor(sediment, cgh, sycl::read_only),
                                    read_accessor(fine.removal_map, cgh, sycl::read_only),
                                    read_accessor(removal_map, cgh, sycl::read_only),
                                    update_accessor(fine.heights, cgh, sycl::read_write),
                                    write_accessor(fine.sediment, cgh, sycl::write_only),
                                    write_accessor(fine.weathering, cgh, sycl::write_only),
                                    cell_ratio,
                                    use_removal,
                                    strength};
    cgh.parallel_for(fine.range, kernel);
  });
}

}  // namespace thermal
