// Levels of the erosion pyramid: construction, zero-fill, and the fold of an
// eroded level into its finer level (the rules are in laplacian_level.hpp).
#include "parallel_erosion/laplacian_level.hpp"

#include <utility>

#include "kernel/grid_index.hpp"
#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"

namespace parallel_erosion {
namespace {

// ---- Constants ------------------------------------------------------------------

constexpr float least_exposure = 0.1f;         // the exposed relief comes back at least at 1/10
constexpr float bump_share_offset = 0.25f;     // share of a bump under a deposit: 2 s / t − 1/4
constexpr float bump_share_gain = 2.0f;

// ---- Functors ----------------------------------------------------------------------

template <typename T>
using write_accessor = sycl::accessor<T, 2, sycl::access_mode::write, sycl::target::device>;
using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;

// Zero-fill of the level's maps and accumulators (with the masks when present).
template <bool WithMasks>
struct init_kernel {
  write_accessor<float> flow_map;
  write_accessor<float> erosion_map;
  write_accessor<float> deposition_map;
  write_accessor<float> shape_delta;
  write_accessor<std::int64_t> deposit_sum;
  write_accessor<std::int32_t> deposit_count;
  write_accessor<float> channel_mask;
  write_accessor<float> channel_mask_next;

  void operator()(sycl::item<2> item) const {
    flow_map[item] = 0.0f;
    erosion_map[item] = 0.0f;
    deposition_map[item] = 0.0f;
    shape_delta[item] = 0.0f;
    deposit_sum[item] = 0;
    deposit_count[item] = 0;
    if constexpr (WithMasks) {
      channel_mask[item] = 0.0f;
      channel_mask_next[item] = 0.0f;
    }
  }
};

struct fold_kernel {
  read_accessor coarse_heights;
  read_accessor coarse_deposition;
  read_accessor coarse_erosion;
  read_accessor fine_detail;
  write_accessor<float> fine_heights;
  write_accessor<float> fine_deposition;
  write_accessor<float> fine_erosion;
  float cell_ratio;

  void operator()(sycl::item<2> item) const {
    // The three coarse grids share one extent, so one set of taps serves all.
    const sycl::range<2> coarse = coarse_heights.get_range();
    const pyramid::upsample_taps taps = pyramid::laplacian_taps(static_cast<int>(item[0]), static_cast<int>(item[1]),
                                                                static_cast<int>(coarse[0]), static_cast<int>(coarse[1]));
    const float v = pyramid::laplacian_upsample(pyramid::gather_quad(accessor_grid{coarse_heights}, taps));
    const float t = pyramid::laplacian_upsample(pyramid::gather_quad(accessor_grid{coarse_deposition}, taps));
    const float u = pyramid::laplacian_upsample(pyramid::gather_quad(accessor_grid{coarse_erosion}, taps));
    const folded_cell cell = fold_cell(v, t, u, fine_detail[item], cell_ratio);
    fine_heights[item] = cell.height;
    fine_deposition[item] = cell.deposition;
    fine_erosion[item] = cell.erosion;
  }
};

// A coarser grid of `extent` made from `fine` by downsample_magic. An
// optional grid of one cell (the placeholder of an absent grid) is shared
// instead; the heights always get their own grid.
sycl::buffer<float, 2> halved(sycl::buffer<float, 2>& fine, const sycl::range<2>& extent, sycl::queue& queue,
                              bool optional) {
  if (optional && fine.get_range().size() == 1) return fine;
  sycl::buffer<float, 2> coarse(extent);
  resampling::downsample_magic(fine, coarse, queue);
  return coarse;
}

}  // namespace

// ---- Per-cell rules --------------------------------------------------------------------

folded_cell fold_cell(float v, float t, float u, float g, float s) {
  if (!(t > 0.0f)) {
    v = v + g;
  } else if (!(t - g > 0.0f)) {
    const float quotient = s / u;
    float w = quotient < 1.0f ? quotient : 1.0f;  // a NaN quotient gives 1
    w = w > least_exposure ? w : least_exposure;
    v = sycl::fma(g - t, w, v);
    t = 0.0f;
  } else if (g > 0.0f) {
    const float share = bump_share_gain * s / t - bump_share_offset;
    const float w = (share < 1.0f ? share : 1.0f) * g;
    v = w + v;
    t = t - w;
  }
  const float eroded = u - g;
  return folded_cell{v, t, eroded > 0.0f ? eroded : 0.0f};
}

sycl::range<2> coarser_extent(const sycl::range<2>& extent) {
  const std::size_t rows = extent[0] >> 1;
  const std::size_t columns = extent[1] >> 1;
  return sycl::range<2>(rows < 1 ? 1 : rows, columns < 1 ? 1 : columns);
}

// ---- Construction ---------------------------------------------------------------------

LaplacianLevel::LaplacianLevel(sycl::buffer<float, 2> heights_grid, sycl::buffer<float, 2> flow_grid,
                               sycl::buffer<float, 2> deposition_grid, sycl::buffer<float, 2> erosion_grid,
                               sycl::buffer<float, 2> density_grid, sycl::buffer<float, 2> mask_grid,
                               sycl::buffer<float, 2> mask_next_grid, sycl::queue* q)
    : queue(q),
      grid_range(heights_grid.get_range()),
      previous(nullptr),
      heights(std::move(heights_grid)),
      flow_map(std::move(flow_grid)),
      shape_delta(grid_range),
      deposition_map(std::move(deposition_grid)),
      erosion_map(std::move(erosion_grid)),
      detail(grid_range),
      deposit_sum(grid_range),
      deposit_count(grid_range),
      spawn_density(std::move(density_grid)),
      channel_mask(std::move(mask_grid)),
      channel_mask_next(std::move(mask_next_grid)),
      channel_masks_used(spawn_density.get_range().size() != 1) {
  if (channel_masks_used)
    init<true>();
  else
    init<false>();
}

// A level whose finer level had a spawn density keeps the masks even where
// its own density has shrunk to one cell, so the masked shaping never reads
// an unfilled mask.
LaplacianLevel::LaplacianLevel(sycl::queue& q, LaplacianLevel* finer)
    : queue(&q),
      grid_range(coarser_extent(finer->grid_range)),
      previous(finer),
      heights(halved(finer->heights, grid_range, q, false)),
      flow_map(grid_range),
      shape_delta(grid_range),
      deposition_map(grid_range),
      erosion_map(grid_range),
      detail(grid_range),
      deposit_sum(grid_range),
      deposit_count(grid_range),
      spawn_density(halved(finer->spawn_density, grid_range, q, true)),
      channel_mask(grid_range),
      channel_mask_next(grid_range),
      channel_masks_used(finer->channel_masks_used) {
  if (channel_masks_used)
    init<true>();
  else
    init<false>();
  pyramid::submit_detail(q, finer->heights, heights, finer->detail);
}

template <bool WithMasks>
void LaplacianLevel::init() {
  queue->submit([&](sycl::handler& cgh) {
    // Without masks the mask accessors are bound but never written; they may
    // be 1 × 1 placeholders.
    const init_kernel<WithMasks> kernel{write_accessor<float>(flow_map, cgh, sycl::write_only),
                                        write_accessor<float>(erosion_map, cgh, sycl::write_only),
                                        write_accessor<float>(deposition_map, cgh, sycl::write_only),
                                        write_accessor<float>(shape_delta, cgh, sycl::write_only),
                                        write_accessor<std::int64_t>(deposit_sum, cgh, sycl::write_only),
                                        write_accessor<std::int32_t>(deposit_count, cgh, sycl::write_only),
                                        write_accessor<float>(channel_mask, cgh, sycl::write_only),
                                        write_accessor<float>(channel_mask_next, cgh, sycl::write_only)};
    cgh.parallel_for(grid_range, kernel);
  });
}

// ---- The fold into the finer level ---------------------------------------------------------

void LaplacianLevel::reconstruct_previous_level(const Parameters& parameters, int /*level_index*/) {
  LaplacianLevel& fine = *previous;
  const float cell_ratio =
      parameters.terrain_size / (static_cast<float>(static_cast<std::int32_t>(grid_range[1])) * parameters.height_scale);
  queue->submit([&](sycl::handler& cgh) {
    const fold_kernel kernel{read_accessor(heights, cgh, sycl::read_only),
                             read_accessor(deposition_map, cgh, sycl::read_only),
                             read_accessor(erosion_map, cgh, sycl::read_only),
                             read_accessor(fine.detail, cgh, sycl::read_only),
                             write_accessor<float>(fine.heights, cgh, sycl::write_only),
                             write_accessor<float>(fine.deposition_map, cgh, sycl::write_only),
                             write_accessor<float>(fine.erosion_map, cgh, sycl::write_only),
                             cell_ratio};
    cgh.parallel_for(fine.grid_range, kernel);
  });
}

}  // namespace parallel_erosion
