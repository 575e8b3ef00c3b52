// MeshRasterizer: draws triangle meshes top-down into row-major float grids.
// Each pixel receives the height of the mesh surface above its centre (see
// raster_math.hpp for the coverage test and the pixel and height space).
//
// Two rasterizers draw the object's `triangles` over its `vertices`:
//   render         two passes: count each triangle's candidate pixels, a host
//                  prefix sum, then one work-item per candidate pixel (on a
//                  processor one work-item per triangle walks its candidates:
//                  the same pixels, so the same result). Used by the mesh and
//                  point-cloud exports.
//   render3        one pass, one work-group per triangle sharing the pixels of
//                  its box (render3_cpu: one work-item per triangle); draws
//                  only triangles facing up. Used by the triplanar and the
//                  tangent-normal exports.
// Both are templates over four render flags (keep_max, write_random,
// write_height, write_triangle_id); the combinations built are those the
// exports use.
//
// Order-free writes. Where several triangles cover a pixel, the result is the
// one of drawing the triangles one after another in index order:
//   keep_max        the height is the largest of the starting value and the
//                   heights of all covering triangles (a starting NaN is never
//                   replaced); the random value is that of the lowest-index
//                   triangle reaching the maximum, or the old one when the
//                   starting value holds. Kernels offer (height, t + 1) to a
//                   64-bit max-with-payload word per cell (payload 0 is the
//                   starting value), and a last pass writes the winner's own
//                   height and random value. The images are written by
//                   that last pass only, and it is left out when the queue
//                   has reported a device error by then: on a processor the
//                   images are the caller's arrays, which then stay as
//                   passed in.
//   plain stores    the highest-index covering triangle's values remain: a
//                   kernel raises a per-cell id to t + 1 by atomic maximum
//                   (0: not covered), and a last pass writes that triangle's
//                   values.
#pragma once

#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include "mesh_rasterizer/records.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"
#include "runtime/usm_ptr.hpp"

namespace mesh_rasterizer {

// The limit every caller passes to render: triangles whose bounding box
// holds 16384² = 2^28 pixels or more are dropped.
inline constexpr float render_limit = 16384.0f;

// The six extremes of the vertices, (0, …, 0) for none; NaN coordinates are
// ignored. Blocks until the results are on the host.
void compute_bounding_box(usm_ptr<vec3, 1>& vertices, sycl::queue& queue, float& min_x, float& max_x, float& min_y,
                          float& max_y, float& min_z, float& max_z);

// The 4 × 4 rotation matrix (stored by columns: element 4 column + row) of the
// Euler angles in degrees, through the normalised quaternion.
std::vector<float> rotation_matrix_from_euler(float angle_x, float angle_y, float angle_z);

}  // namespace mesh_rasterizer

class MeshRasterizer : public ComputeTask {
 public:
  using vec2 = mesh_rasterizer::vec2;
  using vec3 = mesh_rasterizer::vec3;
  using uvec3 = mesh_rasterizer::uvec3;

  // From images shared with the caller.
  MeshRasterizer(sycl::queue* queue, usm_ptr<float, 2>& height_image, usm_ptr<float, 2>& random_image,
                 mesh_rasterizer::Parameters* params, usm_ptr<vec3, 1>* vertices, usm_ptr<uvec3, 1>* triangles,
                 bool with_triangle_ids, const HostCallbacks* callbacks);
  // From host arrays: each becomes an image with copy-back, shared with the
  // host array on a processor; a null array gives an image without storage.
  MeshRasterizer(sycl::queue* queue, float* heights, float* randoms, mesh_rasterizer::Parameters* params,
                 usm_ptr<vec3, 1>* vertices, usm_ptr<uvec3, 1>* triangles, bool with_triangle_ids,
                 const HostCallbacks* callbacks);

  // Members are released in reverse order: triangle_ids, random_image, then
  // height_image (whose last release copies it back), then the task part.

  // ---- Vertex processing (static; submitted to `queue`) ----

  // Fits the vertices into the record's W × H grid in place: centred,
  // rotated, scaled to fit, placed, heights normalised, optionally grounded.
  // Returns after its kernels have completed.
  static void process_vertices(usm_ptr<vec3, 1>& vertices, sycl::queue& queue,
                               const mesh_rasterizer::Parameters& params);

  // Moves every vertex along its normal by the blended triplanar samples of
  // three maps and scales it into pixel space. Returns without waiting.
  template <bool Normalize>
  static void process_vertices_with_displacement(usm_ptr<vec3, 1>& vertices, usm_ptr<vec3, 1>& normals,
                                                 usm_ptr<float, 2>& map_a, usm_ptr<float, 2>& map_b,
                                                 usm_ptr<float, 2>& map_c, sycl::queue& queue,
                                                 const mesh_rasterizer::Parameters& record);

  // ---- Rasterizers ----

  // Two-pass rasterizer; returns when the images hold the result.
  template <bool KeepMax, bool WriteRandom, bool WriteHeight, bool WriteTriangleId>
  void render(float limit);

  // Point-cloud form: plain-store semantics for the height, the random value
  // and the selected triple of each triangle in the three maps (device
  // arrays of the images' extent); no triangle is dropped by size.
  void render(float* map_a, float* map_b, float* map_c, vec3* triangle_values);

  // Work-group rasterizer (device form) and its processor form.
  template <bool KeepMax, bool WriteRandom, bool WriteHeight, bool WriteTriangleId>
  void render3();
  template <bool KeepMax, bool WriteRandom, bool WriteHeight, bool WriteTriangleId>
  void render3_cpu();

  // The form of render3 for the queue's device.
  template <bool KeepMax, bool WriteRandom, bool WriteHeight, bool WriteTriangleId>
  void render3_for_device();

  // Bakes the tangent-space normal map of height_image onto the mesh (whose
  // vertices are in the unit frame) into out_x, out_y, out_z and out_hit.
  void compute_tangent_space_normals(float* out_x, float* out_y, float* out_z, vec2* out_hit);

  sycl::queue* queue_ptr;
  mesh_rasterizer::Parameters* params;
  sycl::range<2> range;
  usm_ptr<float, 2> height_image;
  usm_ptr<float, 2> random_image;
  usm_ptr<vec3, 1>& vertices;
  usm_ptr<uvec3, 1>& triangles;
  usm_ptr<std::uint32_t, 2> triangle_ids;
  // The order in which the processor form of `render` takes the triangles: a
  // device array of the triangle count holding each index once, for lists
  // whose index order jumps about the grid (nearby triangles then share the
  // cache). Null takes them in index order. The images do not depend on it.
  const std::uint32_t* draw_order = nullptr;

 private:
  // Pass 1 and the host prefix sum of the two-pass rasterizer: the candidate
  // offsets of every triangle (exclusive) and the total. `limit` is limit².
  std::uint64_t count_candidates(double limit, usm_ptr<std::uint64_t, 1>& offsets);

  // Runs `Drawer` over every in-grid candidate of every triangle: chunks of
  // one work-item per candidate on a GPU, one work-item per triangle on a
  // processor.
  template <typename Drawer>
  void draw_candidates(double limit, const Drawer& drawer);

  // Plain-store semantics: the highest-index covering triangle's height and
  // random value (and, with triangle_values, its triple in the three maps).
  void render_claims(double limit, float* map_a, float* map_b, float* map_c, vec3* triangle_values);
};
