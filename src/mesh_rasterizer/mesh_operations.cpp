// The mesh exports' work inside the frame (overview in mesh_operations.hpp).
//
// Supersampling works on device grids in four stages: nearest-neighbour
// doubling of the caller's grid, fitting and rasterizing at 2W × 2H, a 2 × 2
// box mean back to W × H, and the copy back. A partly covered output cell is
// thus the mean of mesh heights and passed-in heights of its four sub-pixels.
#include "mesh_rasterizer/mesh_operations.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

#include "kernel/conversions.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "mesh_rasterizer/tangent_normals.hpp"
#include "resampling/resampling.hpp"
#include "runtime/caller_grids.hpp"

namespace mesh_rasterizer {

namespace {

// ---- Constants ------------------------------------------------------------------

constexpr std::int64_t bytes_per_vertex = 16;
// Used for every mesh: mesh_bytes and triplanar_estimate both charge 16 bytes for each triangle,
// whatever the per-vertex rate.
constexpr std::int64_t bytes_per_triangle = 16;
// Per cell of the caller's grid: 24 without supersampling and 84 with it, so a 512 × 512 grid
// costs 6291456 or 22020096 bytes on top of the mesh.
constexpr std::int64_t render_bytes_per_cell = 16 + 8;
constexpr std::int64_t render_bytes_per_cell_supersampled = 52 + 32;
constexpr std::int64_t triplanar_bytes_per_vertex = 32;
constexpr std::int64_t triplanar_map_bytes_per_cell = 12;
constexpr std::int64_t triplanar_output_bytes_per_cell = 4 + 8;
constexpr std::int64_t triplanar_output_bytes_per_cell_supersampled = 16 + 32;
constexpr std::int64_t tangent_bytes_per_cell = 16;
constexpr std::int64_t tangent_bytes_per_cell_supersampled = 52;
constexpr std::int64_t point_bytes = 32;
constexpr std::int64_t point_map_bytes = 16;
constexpr std::int64_t point_bytes_per_cell = 8 + 4;

// Both sides are widened to 64 bits before multiplying, so a 65536 × 65536 grid gives 4294967296
// cells instead of overflowing 32-bit arithmetic.
std::int64_t cells(const Parameters& record) {
  return saturating_multiply(std::int64_t{record.width}, std::int64_t{record.height});
}

// Example: 1000 vertices and 2000 triangles at 16 bytes per vertex give 16000 + 32000 = 48000
// bytes.
std::int64_t mesh_bytes(const Mesh& mesh, std::int64_t per_vertex) {
  return saturating_add(saturating_multiply(per_vertex, std::int64_t{mesh.vertex_count}),
                        saturating_multiply(bytes_per_triangle, std::int64_t{mesh.triangle_count}));
}

// Rows come first, matching the row-major images in which cell (x, y) sits at y × width + x.
sycl::range<2> extent_of(const Parameters& record) {
  return {static_cast<std::size_t>(record.height), static_cast<std::size_t>(record.width)};
}

// The host's vertex slots are always copied: the passes rewrite them.
usm_ptr<vec3, 1> upload_vertices(sycl::queue& q, const Mesh& mesh) {
  return usm_ptr<vec3, 1>(sycl::range<1>(mesh.vertex_count), q, const_cast<vec3*>(mesh.vertices),
                          /*copy_back=*/false, /*share_on_cpu=*/false);
}

// The kernels only read triangles, so unlike the vertices they are marked shareable on a processor
// device.
usm_ptr<uvec3, 1> upload_triangles(sycl::queue& q, const Mesh& mesh) {
  return usm_ptr<uvec3, 1>(sycl::range<1>(mesh.triangle_count), q, const_cast<uvec3*>(mesh.triangles),
                           /*copy_back=*/false, /*share_on_cpu=*/true);
}

// Replaces an image by its doubled copy, detached from its host array.
void double_image(usm_ptr<float, 2>& image) {
  // Detaching first keeps the host array away from the doubled image; halve_images attaches it
  // again, and only to the final W × H mean.
  image.set_host(nullptr);
  // Nearest-neighbour doubling: a 3 × 2 image becomes 6 × 4, with each value filling a 2 × 2
  // block.
  image = resampling::upsample_box(image);
}

// Replaces doubled images by their 2 × 2 means, each attached to its host
// array for copy-back; an image whose host array is null is left as it is.
// Every mean is made before any image is attached, so that a refused
// allocation copies nothing back and the host arrays stay as passed in.
void halve_images(std::initializer_list<std::pair<usm_ptr<float, 2>*, float*>> images) {
  std::vector<usm_ptr<float, 2>> means;
  means.reserve(images.size());
  for (const auto& [image, host] : images)
    means.push_back(host != nullptr ? resampling::downsampled_box(*image) : *image);
  auto mean = means.begin();
  for (const auto& [image, host] : images) {
    *image = *mean++;
    if (host != nullptr && image->data() != nullptr) image->set_host(host);
  }
}

}  // namespace

std::int64_t render_mesh_estimate(const Mesh& mesh, const Parameters& record) {
  // The rate is per cell of the caller's grid, even though supersampling renders four sub-pixels
  // per cell.
  const std::int64_t per_cell = record.supersample != 0 ? render_bytes_per_cell_supersampled : render_bytes_per_cell;
  return saturating_add(mesh_bytes(mesh, bytes_per_vertex), saturating_multiply(per_cell, cells(record)));
}

void render_mesh(sycl::queue* queue, const Mesh& mesh, float* out_height, float* out_random, Parameters* record,
                 const HostCallbacks& callbacks) {
  sycl::queue& q = *queue;
  usm_ptr<vec3, 1> vertices = upload_vertices(q, mesh);
  usm_ptr<uvec3, 1> triangles = upload_triangles(q, mesh);
  const sycl::range<2> extent = extent_of(*record);
  // The images start from the caller's values, because each cell's maximum word is seeded with the
  // existing height and a triangle must rise strictly above it.
  usm_ptr<float, 2> heights(extent, q, out_height, /*copy_back=*/true, /*share_on_cpu=*/true);
  usm_ptr<float, 2> randoms(extent, q, out_random, /*copy_back=*/true, /*share_on_cpu=*/true);
  const bool supersample = record->supersample != 0;
  if (supersample) {
    // Doubling must come before process_vertices and before record_copy is taken, because the
    // rasterizer sizes its range from the record; the images were already sized from extent at W ×
    // H, and the record is not restored afterwards.
    record->width *= 2;
    record->height *= 2;
    double_image(heights);
    double_image(randoms);
  }
  // Rewrites the device vertices in place to fit the doubled grid, so it must finish its work
  // before the rasterizer reads them.
  MeshRasterizer::process_vertices(vertices, q, *record);
  {
    // The rasterizer keeps pointers to these copies; declaring them first in the block keeps them
    // alive for as long as it is.
    HostCallbacks callbacks_copy = callbacks;
    Parameters record_copy = *record;
    MeshRasterizer rasterizer(queue, heights, randoms, &record_copy, &vertices, &triangles, false, &callbacks_copy);
    // With no random output, the variant that writes no random values is chosen; render also
    // checks random_image itself.
    if (out_random != nullptr)
      rasterizer.render<true, true, true, false>(render_limit);
    else
      rasterizer.render<true, false, true, false>(render_limit);
    if (supersample) halve_images({{&heights, out_height}, {&randoms, out_random}});
  }
  // Copies back whatever is still attached; with supersampling that is only the means attached by
  // halve_images.
  write_back_together(q, {&heights, &randoms});
}

std::int64_t triplanar_estimate(const Mesh& mesh, const Parameters& record) {
  const std::int64_t a = saturating_add(saturating_multiply(triplanar_bytes_per_vertex, std::int64_t{mesh.vertex_count}),
                                        saturating_multiply(triplanar_map_bytes_per_cell, cells(record)));
  // Only the output grid grows with supersampling; the three maps are charged at the caller's W ×
  // H. For example, 65536 cells cost 65536 × (12 + 48) bytes.
  const std::int64_t per_cell = record.supersample != 0 ? triplanar_output_bytes_per_cell_supersampled
                                                        : triplanar_output_bytes_per_cell;
  const std::int64_t b = saturating_add(saturating_multiply(bytes_per_triangle, std::int64_t{mesh.triangle_count}),
                                        saturating_multiply(per_cell, cells(record)));
  return saturating_add(a, b);
}

void render_mesh_with_triplanar_displacement(sycl::queue* queue, const Mesh& mesh, float* out_height,
                                             const float* map_a, const float* map_b, const float* map_c,
                                             Parameters* record, const HostCallbacks& callbacks) {
  sycl::queue& q = *queue;
  usm_ptr<vec3, 1> vertices = upload_vertices(q, mesh);
  usm_ptr<uvec3, 1> triangles = upload_triangles(q, mesh);
  const sycl::range<2> extent = extent_of(*record);
  {
    // The maps are uploaded at W × H before the record is doubled, so they keep their size while
    // the record describes 2W × 2H.
    usm_ptr<float, 2> a(extent, q, const_cast<float*>(map_a), /*copy_back=*/false, /*share_on_cpu=*/true);
    usm_ptr<float, 2> b(extent, q, const_cast<float*>(map_b), /*copy_back=*/false, /*share_on_cpu=*/true);
    usm_ptr<float, 2> c(extent, q, const_cast<float*>(map_c), /*copy_back=*/false, /*share_on_cpu=*/true);
    if (record->supersample != 0) {
      record->width *= 2;
      record->height *= 2;
    }
    usm_ptr<vec3, 1> normals(sycl::range<1>(mesh.vertex_count), q, const_cast<vec3*>(mesh.normals),
                             /*copy_back=*/false, /*share_on_cpu=*/true);
    if (record->normalize_displacement != 0)
      MeshRasterizer::process_vertices_with_displacement<true>(vertices, normals, a, b, c, q, *record);
    else
      MeshRasterizer::process_vertices_with_displacement<false>(vertices, normals, a, b, c, q, *record);
    // Waiting here lets the displacement kernels finish reading a, b, c and normals before those
    // buffers go out of scope at the closing brace.
    q.wait();
  }
  // extent was taken before the doubling, so the output starts at W × H and double_image brings it
  // up to the render size.
  usm_ptr<float, 2> heights(extent, q, out_height, /*copy_back=*/true, /*share_on_cpu=*/true);
  // render3_for_device is only instantiated without random output, so this image is never written.
  usm_ptr<float, 2> no_randoms(extent, q, nullptr, false, true);
  const bool supersample = record->supersample != 0;
  if (supersample) double_image(heights);
  {
    HostCallbacks callbacks_copy = callbacks;
    Parameters record_copy = *record;
    MeshRasterizer rasterizer(queue, heights, no_randoms, &record_copy, &vertices, &triangles, false,
                              &callbacks_copy);
    // Processor devices take one work-item per triangle and other devices one work-group per
    // triangle; in both forms, triangles facing down are skipped.
    rasterizer.render3_for_device<true, false, true, false>();
    if (supersample) halve_images({{&heights, out_height}});
  }
  write_back_together(q, {&heights});
}

std::int64_t tangent_normals_estimate(const Mesh& mesh, const Parameters& record) {
  // For example, a 1024 × 1024 grid costs 16777216 bytes per-cell, or 54525952 with supersample
  // set.
  const std::int64_t per_cell = record.supersample != 0 ? tangent_bytes_per_cell_supersampled : tangent_bytes_per_cell;
  return saturating_add(mesh_bytes(mesh, bytes_per_vertex), saturating_multiply(per_cell, cells(record)));
}

void compute_tangent_space_normals(sycl::queue* queue, const Mesh& mesh, float* heightfield, float* out_x,
                                   float* out_y, float* out_z, vec2* out_hit, const Parameters& record,
                                   const HostCallbacks& callbacks) {
  sycl::queue& q = *queue;
  usm_ptr<vec3, 1> vertices = upload_vertices(q, mesh);
  usm_ptr<uvec3, 1> triangles = upload_triangles(q, mesh);
  HostCallbacks callbacks_copy = callbacks;
  Parameters record_copy = record;
  // Passing true allocates a triangle-id image at the record's grid size; the other exports pass
  // false, which gives a 0 × 0 one.
  MeshRasterizer rasterizer(queue, heightfield, nullptr, &record_copy, &vertices, &triangles, true, &callbacks_copy);
  rasterizer.compute_tangent_space_normals(out_x, out_y, out_z, out_hit);
}

std::int64_t point_cloud_estimate(const Parameters& record, bool with_map_a) {
  // map_a adds a fixed 16 bytes rather than a per-cell cost: 1000 points on a 100 × 100 grid with
  // map_a give 32000 + 16 + 120000 = 152016 bytes.
  const std::int64_t points = saturating_multiply(point_bytes, std::int64_t{record.point_count});
  return saturating_add(saturating_add(points, with_map_a ? point_map_bytes : 0),
                        saturating_multiply(point_bytes_per_cell, cells(record)));
}

}  // namespace mesh_rasterizer
