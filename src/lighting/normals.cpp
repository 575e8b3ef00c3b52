// The normals and diffuse kernels (the rules are in normals.hpp). Each
// work-item reads a neighbourhood and writes only its own cell.
#include "lighting/normals.hpp"

namespace lighting {
namespace {

// ---- Functors ---------------------------------------------------------------------

template <typename HeightAccess, typename NormalAccess, typename CountAccess>
struct normals_kernel {
  HeightAccess heights;
  NormalAccess normals;
  CountAccess photonmap;
  normal_factors factors;

  // The normal and a zeroed photon-map count are written in one pass, so a traced-occlusion run
  // needs no separate fill. cell[0] is the row i and cell[1] the column j.
  void operator()(sycl::item<2> cell) const {
    normals[cell] = surface_normal(grid_of<const float>(heights), static_cast<int>(cell[0]),
                                   static_cast<int>(cell[1]), factors);
    photonmap[cell] = 0;
  }
};

template <typename HeightAccess, typename DiffuseAccess>
struct fused_diffuse_kernel {
  HeightAccess heights;
  DiffuseAccess diffuse;
  normal_factors factors;
  float lx;
  float ly;
  float lz;

  // The normal is recomputed per cell and never stored, so a run that only needs diffuse light
  // needs no normal grid.
  void operator()(sycl::item<2> cell) const {
    const sycl::float3 n = surface_normal(grid_of<const float>(heights), static_cast<int>(cell[0]),
                                          static_cast<int>(cell[1]), factors);
    diffuse[cell] = diffuse_term(n, lx, ly, lz);
  }
};

template <typename NormalAccess, typename DiffuseAccess>
struct diffuse_kernel {
  NormalAccess normals;
  DiffuseAccess diffuse;
  float lx;
  float ly;
  float lz;

  // Reads the normal that the normals kernel wrote earlier for the same cell, with the light
  // direction as given.
  void operator()(sycl::item<2> cell) const { diffuse[cell] = diffuse_term(normals[cell], lx, ly, lz); }
};

}  // namespace

// ---- Passes ------------------------------------------------------------------------

void compute_normals_and_init_photonmap(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                                        sycl::buffer<Accumulator, 2>& photonmap,
                                        sycl::buffer<sycl::float3, 2>& normals, sycl::queue& queue) {
  const sycl::range<2> extent = heights.get_range();
  // W is taken from the column count of the extent, not from the record: terrain_size 100 over 50
  // columns gives z = 32 × 100 / 50 = 64.
  const normal_factors factors = normal_factors_of(parameters, static_cast<std::int32_t>(extent[1]));
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor h(heights, cgh, sycl::read_only);
    sycl::accessor n(normals, cgh, sycl::write_only, sycl::no_init);
    // no_init skips copying old contents in, since both written grids are overwritten at every
    // cell.
    sycl::accessor counts(photonmap, cgh, sycl::write_only, sycl::no_init);
    cgh.parallel_for(extent, normals_kernel<decltype(h), decltype(n), decltype(counts)>{h, n, counts, factors});
  });
}

void compute_diffuse(const Parameters& parameters, sycl::buffer<sycl::float3, 2>& normals,
                     sycl::buffer<float, 2>& diffuse, sycl::queue& queue) {
  // The command group runs inside submit, so the reference captures and this pointer into the
  // record are still valid when the light components are copied into the functor.
  const float* l = parameters.light_direction;
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor n(normals, cgh, sycl::read_only);
    sycl::accessor d(diffuse, cgh, sycl::write_only, sycl::no_init);
    cgh.parallel_for(normals.get_range(), diffuse_kernel<decltype(n), decltype(d)>{n, d, l[0], l[1], l[2]});
  });
}

}  // namespace lighting

namespace lighting {

void compute_diffuse_from_heights(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                                  sycl::buffer<float, 2>& diffuse, sycl::queue& queue) {
  const sycl::range<2> extent = heights.get_range();
  // The factors are formed as in the normals pass, so these diffuse values match those that
  // compute_diffuse derives from stored normals.
  const normal_factors factors = normal_factors_of(parameters, static_cast<std::int32_t>(extent[1]));
  const float* l = parameters.light_direction;
  queue.submit([&](sycl::handler& cgh) {
    sycl::accessor h(heights, cgh, sycl::read_only);
    sycl::accessor d(diffuse, cgh, sycl::write_only, sycl::no_init);
    cgh.parallel_for(extent, fused_diffuse_kernel<decltype(h), decltype(d)>{h, d, factors, l[0], l[1], l[2]});
  });
}

}  // namespace lighting
