// The lighting pyramid and the hybrid occlusion driver (the rules are in
// hybrid_ao.hpp). Every kernel writes only its own cell of the finer level.
#include "lighting/hybrid_ao.hpp"

#include <bit>

#include "kernel/grid_index.hpp"
#include "lighting/normals.hpp"
#include "lighting/sweeps.hpp"
#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"

namespace lighting {
namespace {

// ---- Functors ---------------------------------------------------------------------

// Finer coarse_heights and ao = U(this level's), over the finer extent.
template <typename In, typename Out>
struct upsample_pair_kernel {
  In coarse_heights;
  In ao;
  Out finer_coarse_heights;
  Out finer_ao;

  void operator()(sycl::item<2> cell) const {
    const int i = static_cast<int>(cell[0]);
    const int j = static_cast<int>(cell[1]);
    finer_coarse_heights[cell] = pyramid::laplacian_upsample(pyramid::gather_quad(accessor_grid<In>{coarse_heights}, i, j));
    finer_ao[cell] = pyramid::laplacian_upsample(pyramid::gather_quad(accessor_grid<In>{ao}, i, j));
  }
};

template <typename In, typename Out>
struct shaping_kernel {
  In heights;
  In coarse_heights;
  In local;
  Out ao;
  shaping_factors factors;

  void operator()(sycl::item<2> cell) const {
    ao[cell] = shaped_occlusion(accessor_grid<In>{heights}, static_cast<int>(cell[0]), static_cast<int>(cell[1]),
                                coarse_heights[cell], local[cell], ao[cell], factors);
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
  const std::int32_t side = rows < columns ? rows : columns;
  const std::int32_t most = static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(side))) - 1;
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
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor g(coarse_heights, cgh, sycl::read_only);
    sycl::accessor a(ao, cgh, sycl::read_only);
    sycl::accessor finer_g(finer.coarse_heights, cgh, sycl::write_only, sycl::no_init);
    sycl::accessor finer_a(finer.ao, cgh, sycl::write_only, sycl::no_init);
    cgh.parallel_for(finer.range, upsample_pair_kernel<decltype(g), decltype(finer_g)>{g, a, finer_g, finer_a});
  });
  if (finer.previous != nullptr) return;
  const shaping_factors factors = shaping_factors_of(params, static_cast<std::int32_t>(finer.range[1]), levels);
  queue->submit([&](sycl::handler& cgh) {
    sycl::accessor h(finer.heights, cgh, sycl::read_only);
    sycl::accessor g(finer.coarse_heights, cgh, sycl::read_only);
    sycl::accessor nz(finer.local, cgh, sycl::read_only);
    sycl::accessor a(finer.ao, cgh, sycl::read_write);
    cgh.parallel_for(finer.range, shaping_kernel<decltype(h), decltype(a)>{h, g, nz, a, factors});
  });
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
