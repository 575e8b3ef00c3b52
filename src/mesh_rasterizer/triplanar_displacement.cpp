// Triplanar displacement: every vertex moves along its normal by a blend of
// three displacement maps, each projected onto one coordinate plane and
// weighted by the normal component perpendicular to that plane, then scales
// into pixel space.
//
// Vertex frame on entry: x and y from 0 to 1 over the grid's width and
// height, z in grid widths. With k = (map columns) / W the sampling positions,
// in map pixels, with the half-pixel shift:
//   map_a (x–y plane): (x k W − 0.5, k (y H) − 0.5)
//   map_b (x–z plane): (x k W − 0.5, z k W − 0.5)
//   map_c (y–z plane): (y k W − 0.5, z k W − 0.5)
// Weights: (|nx|, |ny|, |nz|) / S with S their sum (normalised variant), or
// (nx⁴, ny⁴, nz⁴) / S (plain variant); all 0 unless S > 0.
//   s = wx map_c + wy map_b + wz map_a,   d = (s + bias) × strength
// Move: normalised variant x += d nx / L, y += d ny / L with L = |(nx, ny)|
// (1 when 0), z unchanged; plain variant p += d n. Then x W, y H, z / hs.
#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "mesh_rasterizer/surface_sampling.hpp"

using namespace mesh_rasterizer;

namespace {

template <bool Normalize>
struct displace_vertices_triplanar_kernel {
  vec3* vertices;
  const vec3* normals;
  Parameters record;
  float k;
  const float* map_a;
  std::uint32_t columns;
  std::uint32_t rows;
  const float* map_b;
  const float* map_c;
  vec3 to_pixels;  // (W, H, 1 / height_scale)

  void operator()(sycl::id<1> id) const {
    vec3 p = vertices[id[0]];
    const vec3 n = normals[id[0]];
    const float span = k * to_pixels.x();
    const sample_grid a{map_a, static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows)};
    const sample_grid b{map_b, static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows)};
    const sample_grid c{map_c, static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows)};
    const float sample_a = bilinear_sample(a, p.x() * span - 0.5f, k * (p.y() * to_pixels.y()) - 0.5f);
    const float sample_b = bilinear_sample(b, p.x() * span - 0.5f, p.z() * span - 0.5f);
    const float sample_c = bilinear_sample(c, p.y() * span - 0.5f, p.z() * span - 0.5f);
    float wx = 0.0f, wy = 0.0f, wz = 0.0f;
    if constexpr (Normalize) {
      wx = sycl::fabs(n.x());
      wy = sycl::fabs(n.y());
      wz = sycl::fabs(n.z());
    } else {
      wx = n.x() * n.x() * (n.x() * n.x());
      wy = n.y() * n.y() * (n.y() * n.y());
      wz = n.z() * n.z() * (n.z() * n.z());
    }
    const float sum = wx + wy + wz;
    if (sum > 0.0f) {
      wx /= sum;
      wy /= sum;
      wz /= sum;
    } else {
      wx = wy = wz = 0.0f;
    }
    const float s = wx * sample_c + wy * sample_b + wz * sample_a;
    const float d = (s + record.displacement_bias) * record.displacement_strength;
    if constexpr (Normalize) {
      float length = sycl::sqrt(n.x() * n.x() + n.y() * n.y());
      if (!(length > 0.0f)) length = 1.0f;
      p.x() += d * n.x() / length;
      p.y() += d * n.y() / length;
    } else {
      p.x() += d * n.x();
      p.y() += d * n.y();
      p.z() += d * n.z();
    }
    vec3& out = vertices[id[0]];
    out.x() = p.x() * to_pixels.x();
    out.y() = p.y() * to_pixels.y();
    out.z() = p.z() * to_pixels.z();
  }
};

}  // namespace

template <bool Normalize>
void MeshRasterizer::process_vertices_with_displacement(usm_ptr<vec3, 1>& vertices, usm_ptr<vec3, 1>& normals,
                                                        usm_ptr<float, 2>& map_a, usm_ptr<float, 2>& map_b,
                                                        usm_ptr<float, 2>& map_c, sycl::queue& queue,
                                                        const Parameters& record) {
  const float w = static_cast<float>(record.width);
  const float h = static_cast<float>(record.height);
  const std::uint32_t columns = static_cast<std::uint32_t>(map_a.extent()[1]);
  const std::uint32_t rows = static_cast<std::uint32_t>(map_a.extent()[0]);
  const float k = static_cast<float>(columns) / w;
  queue.parallel_for(sycl::range<1>(vertices.count()),
                     displace_vertices_triplanar_kernel<Normalize>{vertices.data(), normals.data(), record, k,
                                                                   map_a.data(), columns, rows, map_b.data(),
                                                                   map_c.data(), vec3(w, h, 1.0f / record.height_scale)});
}

template void MeshRasterizer::process_vertices_with_displacement<true>(usm_ptr<vec3, 1>&, usm_ptr<vec3, 1>&,
                                                                       usm_ptr<float, 2>&, usm_ptr<float, 2>&,
                                                                       usm_ptr<float, 2>&, sycl::queue&,
                                                                       const Parameters&);
template void MeshRasterizer::process_vertices_with_displacement<false>(usm_ptr<vec3, 1>&, usm_ptr<vec3, 1>&,
                                                                        usm_ptr<float, 2>&, usm_ptr<float, 2>&,
                                                                        usm_ptr<float, 2>&, sycl::queue&,
                                                                        const Parameters&);
