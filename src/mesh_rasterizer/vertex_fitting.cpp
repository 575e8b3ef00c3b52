// Vertex fitting: moves a mesh from its own coordinates into the pixel and
// height space of the output grid, in place on the device.
//
//   d = v − c                       c the centre of the bounding box
//   r = Mᵀ d                        M from the Euler angles (rows of the
//                                   column-major array: the transpose)
//   x = k r.x + px,  y = k r.y + py,  z = (k r.z + pz) / zs
//
// with k = s × scale, s = min(W / dx, H / dy, W height_scale / dz) (the mesh
// fits the grid and spans at most one unit of height), px = W (0.5 +
// offset_x), py = H (0.5 − offset_y), pz = W height_scale (0.5 + base_height)
// and zs = W height_scale. So z = k r.z / zs + 0.5 + base_height.
// Grounding then subtracts g = min z − base_height from x, y and z alike.
#include <cmath>
#include <limits>
#include <vector>

#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "runtime/async_errors.hpp"

namespace mesh_rasterizer {

namespace {

// ---- Constants ------------------------------------------------------------------

// Degrees to half-angle radians: π / 360.
constexpr float half_angle_per_degree = 0.008726646f;

// ---- Kernels ------------------------------------------------------------------------

// NaN coordinates take the reduction's identity, so they cannot make the
// result depend on the order of the combinations.
inline float or_identity(float v, float identity) { return sycl::isnan(v) ? identity : v; }

struct transform_vertices_kernel {
  vec3* vertices;
  const float* m;  // 16 floats, read by rows of the stored array
  vec3 centre;
  float k;
  vec3 placement;
  float inverse_zs;

  void operator()(sycl::id<1> id) const {
    vec3& v = vertices[id[0]];
    const float dx = v.x() - centre.x();
    const float dy = v.y() - centre.y();
    const float dz = v.z() - centre.z();
    const float rx = m[0] * dx + m[1] * dy + m[2] * dz + m[3];
    const float ry = m[4] * dx + m[5] * dy + m[6] * dz + m[7];
    const float rz = m[8] * dx + m[9] * dy + m[10] * dz + m[11];
    v.x() = k * rx + placement.x();
    v.y() = k * ry + placement.y();
    v.z() = (k * rz + placement.z()) * inverse_zs;
  }
};

struct ground_vertices_kernel {
  vec3* vertices;
  float shift;

  void operator()(sycl::id<1> id) const {
    vec3& v = vertices[id[0]];
    v.x() -= shift;
    v.y() -= shift;
    v.z() -= shift;
  }
};

}  // namespace

void compute_bounding_box(usm_ptr<vec3, 1>& vertices, sycl::queue& queue, float& min_x, float& max_x, float& min_y,
                          float& max_y, float& min_z, float& max_z) {
  if (vertices.count() == 0) {
    min_x = max_x = min_y = max_y = min_z = max_z = 0.0f;
    return;
  }
  constexpr float big = std::numeric_limits<float>::max();
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::vector<float> host{big, -big, big, -big, big, -big};
  {
  usm_ptr<float, 1> box(sycl::range<1>(6), queue, host.data(), /*copy_back=*/true, /*share_on_cpu=*/true);
  float* b = box.data();
  const vec3* v = vertices.data();
  queue.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::range<1>(vertices.count()), sycl::reduction(b + 0, inf, sycl::minimum<float>()),
                   sycl::reduction(b + 1, -inf, sycl::maximum<float>()),
                   sycl::reduction(b + 2, inf, sycl::minimum<float>()),
                   sycl::reduction(b + 3, -inf, sycl::maximum<float>()),
                   sycl::reduction(b + 4, inf, sycl::minimum<float>()),
                   sycl::reduction(b + 5, -inf, sycl::maximum<float>()),
                   [=](sycl::id<1> i, auto& lo_x, auto& hi_x, auto& lo_y, auto& hi_y, auto& lo_z, auto& hi_z) {
                     const vec3 p = v[i[0]];
                     lo_x.combine(or_identity(p.x(), inf));
                     hi_x.combine(or_identity(p.x(), -inf));
                     lo_y.combine(or_identity(p.y(), inf));
                     hi_y.combine(or_identity(p.y(), -inf));
                     lo_z.combine(or_identity(p.z(), inf));
                     hi_z.combine(or_identity(p.z(), -inf));
                   });
  });
  }  // the release of `box` waits and copies the six values back
  // The box places every vertex: it is used only when the reduction ran.
  end_run_after_device_error(queue);
  min_x = host[0];
  max_x = host[1];
  min_y = host[2];
  max_y = host[3];
  min_z = host[4];
  max_z = host[5];
}

std::vector<float> rotation_matrix_from_euler(float angle_x, float angle_y, float angle_z) {
  const float a = angle_x * half_angle_per_degree;
  const float b = angle_y * half_angle_per_degree;
  const float c = angle_z * half_angle_per_degree;
  const float sa = std::sin(a), ca = std::cos(a);
  const float sb = std::sin(b), cb = std::cos(b);
  const float sc = std::sin(c), cc = std::cos(c);
  float w = ca * cb * cc + sa * sb * sc;
  float x = sa * cb * cc - ca * sb * sc;
  float y = ca * sb * cc + sa * cb * sc;
  float z = ca * cb * sc - sa * sb * cc;
  const float n = std::sqrt(w * w + x * x + y * y + z * z);
  if (n > 0.0f) {
    w /= n;
    x /= n;
    y /= n;
    z /= n;
  } else {
    w = 1.0f;
    x = y = z = 0.0f;
  }
  std::vector<float> m(16, 0.0f);
  m[0] = 1.0f - 2.0f * (y * y + z * z);
  m[1] = 2.0f * (x * y + w * z);
  m[2] = 2.0f * (x * z - w * y);
  m[4] = 2.0f * (x * y - w * z);
  m[5] = 1.0f - 2.0f * (x * x + z * z);
  m[6] = 2.0f * (y * z + w * x);
  m[8] = 2.0f * (x * z + w * y);
  m[9] = 2.0f * (y * z - w * x);
  m[10] = 1.0f - 2.0f * (x * x + y * y);
  m[15] = 1.0f;
  return m;
}

}  // namespace mesh_rasterizer

using namespace mesh_rasterizer;

void MeshRasterizer::process_vertices(usm_ptr<vec3, 1>& vertices, sycl::queue& queue, const Parameters& params) {
  float min_x = 0, max_x = 0, min_y = 0, max_y = 0, min_z = 0, max_z = 0;
  compute_bounding_box(vertices, queue, min_x, max_x, min_y, max_y, min_z, max_z);
  const float w = static_cast<float>(params.width);
  const float h = static_cast<float>(params.height);
  const float zs = w * params.height_scale;
  float s = w / (max_x - min_x);
  const float sy = h / (max_y - min_y);
  const float sz = zs / (max_z - min_z);
  if (sy < s) s = sy;
  if (sz < s) s = sz;
  std::vector<float> matrix = rotation_matrix_from_euler(params.rotation_x, -params.rotation_y, params.rotation_z);
  {
    usm_ptr<float, 1> m(sycl::range<1>(16), queue, matrix.data(), /*copy_back=*/false, /*share_on_cpu=*/true);
    const vec3 centre(0.5f * (min_x + max_x), 0.5f * (min_y + max_y), 0.5f * (min_z + max_z));
    const vec3 placement(w * (0.5f + params.offset_x), h * (0.5f - params.offset_y),
                         zs * (0.5f + params.base_height));
    queue.parallel_for(sycl::range<1>(vertices.count()),
                       transform_vertices_kernel{vertices.data(), m.data(), centre, s * params.scale, placement,
                                                 1.0f / zs});
    queue.wait();
  }
  if (params.ground == 0) return;
  compute_bounding_box(vertices, queue, min_x, max_x, min_y, max_y, min_z, max_z);
  queue.parallel_for(sycl::range<1>(vertices.count()),
                     ground_vertices_kernel{vertices.data(), min_z - params.base_height});
  queue.wait();
}

// ---- Parameter ranges ----------------------------------------------------------------------

namespace mesh_rasterizer {

namespace {
bool finite(float v) { return std::isfinite(v); }
}  // namespace

bool fit_parameters_valid(const Parameters& record, std::int32_t width, std::int32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float zs = w * record.height_scale;
  return finite(record.height_scale) && finite(record.rotation_x) && finite(record.rotation_y) &&
         finite(record.rotation_z) && finite(record.scale) && finite(record.offset_x) && finite(record.offset_y) &&
         finite(record.base_height) && finite(zs) && zs != 0.0f && finite(1.0f / zs) &&
         finite(w * (0.5f + record.offset_x)) && finite(h * (0.5f - record.offset_y)) &&
         finite(zs * (0.5f + record.base_height));
}

bool displacement_parameters_valid(const Parameters& record) {
  return finite(record.height_scale) && finite(1.0f / record.height_scale) &&
         finite(record.displacement_strength) && finite(record.displacement_bias);
}

bool tangent_parameters_valid(const Parameters& record) {
  const float s = static_cast<float>(record.width) * record.height_scale;
  // f = 32 / s is the vertical part of every field normal; its square must
  // neither overflow nor vanish, or a flat cell's normal is 0 / 0.
  const float f = 32.0f / s;
  return finite(record.height_scale) && finite(1.0f / record.height_scale) && finite(s) && s != 0.0f &&
         finite(f * f) && f * f > 0.0f;
}

bool triangle_indices_valid(const Mesh& mesh) {
  for (std::uint32_t t = 0; t < mesh.triangle_count; ++t) {
    const uvec3 i = mesh.triangles[t];
    if (i.x() >= mesh.vertex_count || i.y() >= mesh.vertex_count || i.z() >= mesh.vertex_count) return false;
  }
  return true;
}

}  // namespace mesh_rasterizer
