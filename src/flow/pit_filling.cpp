// Filling passes, the pit-filling pyramid level and the pyramid driver (the
// rules are in pit_filling.hpp).
//
// Every kernel runs one work-item per cell and writes only its own cell,
// gathering from grids it does not write, so results do not depend on the
// order of the work-items.
#include "flow/pit_filling.hpp"

#include <cmath>
#include <utility>

#include "flow/views.hpp"
#include "kernel/conversions.hpp"
#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"

namespace flow {
namespace {

// ---- Constants ------------------------------------------------------------------

constexpr float pyramid_base_width = 0.0078125f;  // 1/128: widths below 512 get no coarser level
constexpr float fill_mask_threshold = 0.001f;     // U(mask) below this keeps the fine detail
constexpr float no_detail = -0.0f;                // adding −0.0 leaves the upsampled value as it is

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using write_accessor = sycl::accessor<float, 2, sycl::access_mode::write, sycl::target::device>;

// ---- Functors -----------------------------------------------------------------------

// One filling pass: to = max-rule of `from`, mask = 1 where raised or matched.
struct fill_pits_kernel {
  read_accessor from;
  write_accessor to;
  write_accessor mask;

  void operator()(sycl::item<2> item) const {
    const int i = static_cast<int>(item[0]);
    const int j = static_cast<int>(item[1]);
    const auto heights = grid_of(from);
    const float level = pit_fill_level(heights, i, j);
    const float h = heights(i, j);
    if (h <= level) {
      to[item] = level;
      mask[item] = fill_mark;
    } else {
      to[item] = h;
    }
  }
};

// fine data = U(coarse data) + (U(coarse mask) < 0.001 ? fine detail : −0.0),
// a per-cell functor of pyramid::submit_cells. The two coarse grids share
// one extent, so one set of taps serves both.
template <typename Values, typename CoarseData, typename CoarseMask, typename FineDetail, typename FineData>
struct reconstruct_kernel {
  Values values;
  CoarseData coarse_data;
  CoarseMask coarse_mask;
  FineDetail fine_detail;
  FineData fine_data;

  void operator()(int i, int j) const {
    const pyramid::upsample_taps taps = pyramid::laplacian_taps(i, j, coarse_data.rows(), coarse_data.columns());
    const float marks = pyramid::laplacian_upsample(pyramid::gather_quad(coarse_mask, taps));
    const float detail = marks < fill_mask_threshold ? fine_detail(i, j) : no_detail;
    fine_data(i, j) = pyramid::laplacian_fold(pyramid::gather_quad(coarse_data, taps), detail, 1.0f);
  }
};

// ---- Host helpers ---------------------------------------------------------------------

void copy_grid(sycl::queue& queue, sycl::buffer<float, 2>& from, sycl::buffer<float, 2>& to) {
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor source(from, cgh, sycl::read_only);
    sycl::accessor target(to, cgh, sycl::write_only, sycl::no_init);
    cgh.copy(source, target);
  });
}

void fill_pass(sycl::queue& queue, sycl::buffer<float, 2>& from, sycl::buffer<float, 2>& to,
               sycl::buffer<float, 2>& mask) {
  queue.submit([&](sycl::handler& cgh) {
    const fill_pits_kernel kernel{read_accessor(from, cgh, sycl::read_only),
                                  write_accessor(to, cgh, sycl::write_only, sycl::no_init),
                                  write_accessor(mask, cgh, sycl::write_only)};
    cgh.parallel_for(from.get_range(), kernel);
  });
}

// Half of an extent, each side at least 1.
sycl::range<2> halved_at_least_one(const sycl::range<2>& extent) {
  const sycl::range<2> half = resampling::halved_extent(extent);
  return {half[0] == 0 ? 1 : half[0], half[1] == 0 ? 1 : half[1]};
}

}  // namespace

// ---- Passes -------------------------------------------------------------------------------

void fill_pits(sycl::queue& queue, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& temporary,
               sycl::buffer<float, 2>& mask, int passes) {
  // Passes alternate between the two grids; an odd count ends with a copy back.
  for (int pass = 0; pass < passes; ++pass) {
    if (pass % 2 == 0)
      fill_pass(queue, heights, temporary, mask);
    else
      fill_pass(queue, temporary, heights, mask);
  }
  if (passes % 2 != 0) copy_grid(queue, temporary, heights);
}

// ---- Pyramid level ------------------------------------------------------------------------

LaplacianLevel::LaplacianLevel(sycl::buffer<float, 2>& grid, sycl::queue& q)
    : queue(&q),
      range(grid.get_range()),
      previous(nullptr),
      data(grid),
      detail(grid.get_range()),
      mask(sycl::range<2>(1, 1)) {}

LaplacianLevel::LaplacianLevel(const sycl::buffer<float, 2>& grid, sycl::queue& q, LaplacianLevel* finer)
    : queue(&q), range(grid.get_range()), previous(finer), data(grid), detail(grid.get_range()), mask(grid.get_range()) {
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor marks(mask, cgh, sycl::write_only, sycl::no_init);
    cgh.fill(marks, 0.0f);
  });
}

std::unique_ptr<LaplacianLevel> LaplacianLevel::create_subsequent_level() {
  sycl::buffer<float, 2> coarse = data;
  if (range.size() != 1) {
    coarse = sycl::buffer<float, 2>(halved_at_least_one(range));
    resampling::downsample_magic(data, coarse, *queue);
  }
  pyramid::submit_detail(*queue, data, coarse, detail);
  return std::unique_ptr<LaplacianLevel>(new LaplacianLevel(coarse, *queue, this));
}

void LaplacianLevel::reconstruct() {
  pyramid::submit_cells<reconstruct_kernel>(*queue, previous->range, pyramid::no_values{}, data, mask,
                                            previous->detail, previous->data);
}

// ---- Pyramid driver -------------------------------------------------------------------------

int coarser_level_count(std::int32_t width) {
  const int n = saturating_cast<std::int32_t>(std::log2(static_cast<float>(width) * pyramid_base_width));
  return n > 1 ? n - 1 : 0;
}

void fill_pits_pyramid(sycl::queue& queue, sycl::buffer<float, 2>& work_heights, std::int32_t width) {
  const int coarser_levels = coarser_level_count(width);
  if (coarser_levels == 0) return;
  LaplacianLevel finest(work_heights, queue);
  pyramid::LevelChain<LaplacianLevel> chain(finest);
  chain.build(coarser_levels + 1,
              [](LaplacianLevel& finer) { return finer.create_subsequent_level(); });
  while (chain.has_coarser()) {
    LaplacianLevel& level = chain.coarsest();
    {
      sycl::buffer<float, 2> temporary(level.range);
      fill_pits(queue, level.data, temporary, level.mask, pit_filling_passes);
    }
    chain.fold_coarsest([](LaplacianLevel& coarse) { coarse.reconstruct(); });
  }
}

// ---- Work heights -----------------------------------------------------------------------------

void copy_heights(sycl::queue& queue, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& work_heights) {
  copy_grid(queue, heights, work_heights);
}

}  // namespace flow
