// The lighting pyramid and the hybrid occlusion driver (the rules are in
// hybrid_ao.hpp). Every kernel writes only its own cell of the finer level.
#include "lighting/hybrid_ao.hpp"

#include "kernel/grid_index.hpp"
#include "lighting/normals.hpp"
#include "lighting/sweeps.hpp"
#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"

namespace lighting {
namespace {

// ---- Functors ---------------------------------------------------------------------

// The step into level 0: the occlusion and the traced terrain upsampled from
// level 1, shaped with the full heights and the normal z components.
template <typename Factors, typename CoarseHeights, typename CoarseAo, typename Heights, typename Local, typename Out>
struct shaping_kernel {
  Factors factors;
  CoarseHeights coarse_heights;
  CoarseAo coarse_ao;
  Heights heights;
  Local local;
  Out ao;

  void operator()(int i, int j) const {
    const float traced_terrain = pyramid::laplacian_upsample(pyramid::gather_quad(coarse_heights, i, j));
    const float occlusion = pyramid::laplacian_upsample(pyramid::gather_quad(coarse_ao, i, j));
    ao(i, j) = shaped_occlusion(heights, i, j, traced_terrain, local(i, j), occlusion, factors);
  }
};

}  // namespace

// ---- Factors and levels ----------------------------------------------------------------

shaping_factors shaping_factors_of(const Parameters& p, std::int32_t columns, std::int32_t levels) {
  const float w1 = static_cast<float>(columns >> 1);
  const float inverse_size = 1.0f / p.terrain_size;
  const float strength = static_cast<float>(levels - 1) * shape_strength_per_level;
  return shaping_factors{((w1 * p.height_scale) * detail_gain_factor) * inverse_size,
                         (w1 * p.height_scale) * inverse_size, strength > 0.0f ? strength : 0.0f};
}

std::int32_t hybrid_level_count(std::int32_t requested, std::int32_t rows, std::int32_t columns) {
  // One level fewer than the deepest halving, whose coarsest level may be a
  // single cell.
  const std::int32_t most = pyramid::max_level_count(columns, rows) - 1;
  const std::int32_t levels = requested < most ? requested : most;
  return levels < 1 ? 1 : levels;
}

// ---- LaplacianLevel -----------------------------------------------------------------------

LaplacianLevel::LaplacianLevel(sycl::buffer<float, 2> heights_, sycl::buffer<float, 2> ao_,
                               sycl::buffer<float, 2> local_, sycl::queue* queue_, LaplacianLevel* previous_)
    : queue(queue_),
      range(heights_.get_range()),
      previous(previous_),
      heights(std::move(heights_)),
      coarse_heights(range),
      local(std::move(local_)),
      ao(std::move(ao_)) {}

std::unique_ptr<LaplacianLevel> LaplacianLevel::create_subsequent_level() {
  sycl::buffer<float, 2> halved = resampling::downsampled_magic(heights, *queue);
  const sycl::range<2> half = halved.get_range();
  return std::make_unique<LaplacianLevel>(halved, sycl::buffer<float, 2>(half),
                                          sycl::buffer<float, 2>(sycl::range<2>(1, 1)), queue, this);
}

void LaplacianLevel::reconstruct(const Parameters& params, std::int32_t levels) {
  LaplacianLevel& finer = *previous;
  if (finer.previous != nullptr) {
    pyramid::submit_laplacian_upsample(*queue, coarse_heights, finer.coarse_heights);
    pyramid::submit_laplacian_upsample(*queue, ao, finer.ao);
    return;
  }
  // Into level 0: upsampled and shaped in one pass (level 0's coarse_heights
  // are used only here, so they are formed per cell and not stored).
  const shaping_factors factors = shaping_factors_of(params, static_cast<std::int32_t>(finer.range[1]), levels);
  pyramid::submit_cells<shaping_kernel>(*queue, finer.range, factors, coarse_heights, ao, finer.heights, finer.local,
                                        finer.ao);
}

// ---- The driver ------------------------------------------------------------------------

void compute_hybrid_ao(const Parameters& params, sycl::buffer<float, 2>& heights,
                       sycl::buffer<sycl::float3, 2>& normals, sycl::buffer<float, 2>& ambient_occlusion,
                       sycl::buffer<sycl::float3, 1>& directions, sycl::buffer<sycl::float2, 1>& offsets,
                       std::int32_t n, std::int32_t total, sycl::queue& queue) {
  const sycl::range<2> range = heights.get_range();
  const std::int32_t levels = hybrid_level_count(params.hybrid_ao_levels, static_cast<std::int32_t>(range[0]),
                                                 static_cast<std::int32_t>(range[1]));

  // 1. The normal z components of the full grid, for the slope term.
  sycl::buffer<float, 2> local(levels > 1 ? range : sycl::range<2>(1, 1));
  if (levels > 1) {
    queue.submit([&](sycl::handler& cgh) {
      sycl::accessor normal(normals, cgh, sycl::read_only);
      sycl::accessor z(local, cgh, sycl::write_only, sycl::no_init);
      cgh.parallel_for(range, [=](sycl::item<2> cell) { z[cell] = normal[cell].z(); });
    });
  }

  // 2. The pyramid, finest to coarsest.
  LaplacianLevel top(heights, ambient_occlusion, local, &queue);
  pyramid::LevelChain<LaplacianLevel> chain(top);
  chain.build(levels, [](LaplacianLevel& finer) { return finer.create_subsequent_level(); });

  // 3. The trace on the coarsest level, with its own normals and cell size.
  LaplacianLevel& coarsest = chain.coarsest();
  Parameters coarse = params;
  coarse.width = static_cast<std::int32_t>(coarsest.range[1]);
  coarse.height = static_cast<std::int32_t>(coarsest.range[0]);
  sycl::buffer<Accumulator, 2> photonmap(coarsest.range);
  sycl::buffer<sycl::float3, 2> coarse_normals(coarsest.range);
  compute_normals_and_init_photonmap(coarse, coarsest.heights, photonmap, coarse_normals, queue);
  raytrace_ao(coarse, coarsest.heights, coarse_normals, coarsest.ao, photonmap, directions, offsets, queue, n, total);
  coarsest.coarse_heights = coarsest.heights;

  // 4. Back to full resolution, each level dropped after its fold.
  while (chain.has_coarser()) chain.fold_coarsest([&](LaplacianLevel& level) { level.reconstruct(params, levels); });
}

}  // namespace lighting
