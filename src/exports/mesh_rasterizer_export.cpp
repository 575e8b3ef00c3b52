// The four mesh exports: meshes, displaced meshes and triangulated point
// clouds rendered into height grids, and tangent-space normal maps, each
// inside the export frame (memory test, reservation, guarded run, status).
// None of them is cancellable.
#include <cstdint>

#include "exports/export.hpp"
#include "mesh_rasterizer/mesh_operations.hpp"
#include "mesh_rasterizer/point_cloud.hpp"
#include "mesh_rasterizer/records.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"

using mesh_rasterizer::Mesh;
using mesh_rasterizer::Parameters;

namespace {

constexpr FrameSpec mesh_frame{CallbackFamily::mesh_rasterizer, StatusRule::async_only};

// The mesh's arrays are present where its counts need them, and its indices
// are in range.
bool mesh_valid(const Mesh& mesh, bool with_normals) {
  if (mesh.vertex_count != 0 && mesh.vertices == nullptr) return false;
  if (mesh.triangle_count != 0 && mesh.triangles == nullptr) return false;
  if (with_normals && mesh.vertex_count != 0 && mesh.normals == nullptr) return false;
  return mesh_rasterizer::triangle_indices_valid(mesh);
}

// The extent the export renders at: doubled when supersampling.
bool render_extent_valid(const Parameters& record) {
  if (!grid_extent_valid(record.width, record.height)) return false;
  if (record.supersample == 0) return true;
  std::int32_t w = 0, h = 0;
  return checked_multiply(record.width, 2, w) && checked_multiply(record.height, 2, h) && grid_extent_valid(w, h);
}

std::int32_t refused() { return status_code(ExportStatus::error); }

}  // namespace

VORN_EXPORT std::int32_t MeshRasterizer_RenderMesh(sycl::queue* queue, const Mesh* mesh, float* out_height,
                                                   float* out_random, Parameters* params,
                                                   const HostCallbacks* callbacks) {
  if (!arguments_valid(0, 0, queue, mesh, out_height, params, callbacks)) return refused();
  const Parameters record = *params;
  const Mesh mesh_record = *mesh;
  if (!render_extent_valid(record) || !mesh_valid(mesh_record, false)) return refused();
  const std::int32_t scale = record.supersample != 0 ? 2 : 1;
  if (!mesh_rasterizer::fit_parameters_valid(record, record.width * scale, record.height * scale)) return refused();
  // out_height is merged into and out_random written only where a triangle
  // raises a cell: a failed run hands both back as passed in, on a processor
  // from a copy (1 to 5 % of a call on 2048²), elsewhere by not writing the
  // device's results back.
  return status_code(run_framed_keeping(mesh_frame, queue, callbacks,
                                        mesh_rasterizer::render_mesh_estimate(mesh_record, record),
                                        grid_range_of(record.width, record.height),
                                        {kept_on_processor(*queue, out_height), kept_on_processor(*queue, out_random)},
                                        [&] {
                                          mesh_rasterizer::render_mesh(queue, mesh_record, out_height, out_random,
                                                                       params, *callbacks);
                                        }));
}

VORN_EXPORT std::int32_t MeshRasterizer_RenderMeshWithTriplanarDisplacement(sycl::queue* queue, const Mesh* mesh,
                                                                            float* out_height, const float* map_a,
                                                                            const float* map_b, const float* map_c,
                                                                            Parameters* params,
                                                                            const HostCallbacks* callbacks) {
  if (!arguments_valid(0, 0, queue, mesh, out_height, map_a, map_b, map_c, params, callbacks)) return refused();
  const Parameters record = *params;
  const Mesh mesh_record = *mesh;
  if (!render_extent_valid(record) || !mesh_valid(mesh_record, true) ||
      !mesh_rasterizer::displacement_parameters_valid(record))
    return refused();
  // out_height is merged into. On a processor the last pass merges in place,
  // and a copy to hand it back after a failed run would cost 3 to 16 % of a
  // call on 2048²; that pass runs only once every kernel before it has finished
  // cleanly, so a failed run leaves each cell as passed in or as the call
  // makes it. Elsewhere the device's result is not written back after an
  // error.
  return status_code(run_framed(mesh_frame, queue, callbacks, mesh_rasterizer::triplanar_estimate(mesh_record, record),
                                [&] {
                                  mesh_rasterizer::render_mesh_with_triplanar_displacement(
                                      queue, mesh_record, out_height, map_a, map_b, map_c, params, *callbacks);
                                }));
}

VORN_EXPORT std::int32_t MeshRasterizer_ComputeTangentSpaceNormals(sycl::queue* queue, const Mesh* mesh,
                                                                   float* heightfield, float* out_x, float* out_y,
                                                                   float* out_z, mesh_rasterizer::vec2* out_hit,
                                                                   Parameters* params,
                                                                   const HostCallbacks* callbacks) {
  if (!arguments_valid(0, 0, queue, mesh, heightfield, out_x, out_y, out_z, out_hit, params, callbacks))
    return refused();
  const Parameters record = *params;
  const Mesh mesh_record = *mesh;
  if (!grid_extent_valid(record.width, record.height) || !mesh_valid(mesh_record, false) ||
      !mesh_rasterizer::tangent_parameters_valid(record))
    return refused();
  return status_code(run_framed(mesh_frame, queue, callbacks,
                                mesh_rasterizer::tangent_normals_estimate(mesh_record, record), [&] {
                                  mesh_rasterizer::compute_tangent_space_normals(queue, mesh_record, heightfield,
                                                                                 out_x, out_y, out_z, out_hit, record,
                                                                                 *callbacks);
                                }));
}

VORN_EXPORT std::int32_t MeshRasterizer_RenderPointCloud(sycl::queue* queue, const float* points, float* out_height,
                                                         float* out_random, float* map_a, float* map_b, float* map_c,
                                                         Parameters* params, const HostCallbacks* callbacks) {
  if (!arguments_valid(0, 0, queue, out_height, out_random, params, callbacks)) return refused();
  const Parameters record = *params;
  if (!grid_extent_valid(record.width, record.height) || record.point_count < 0 ||
      (record.point_count > 0 && points == nullptr))
    return refused();
  // The five grids are written only where a triangle draws (and the maps are
  // read): a failed run hands them back as passed in, on a processor from a
  // copy (under 4 % of a call on 2048² from 50 000 points on), elsewhere by
  // not writing the device's results back. The maps are used only when all
  // three are given.
  const bool maps = map_a != nullptr && map_b != nullptr && map_c != nullptr;
  return status_code(run_framed_keeping(
      mesh_frame, queue, callbacks, mesh_rasterizer::point_cloud_estimate(record, map_a != nullptr),
      grid_range_of(record.width, record.height),
      {kept_on_processor(*queue, out_height), kept_on_processor(*queue, out_random),
       kept_on_processor(*queue, maps ? map_a : nullptr), kept_on_processor(*queue, maps ? map_b : nullptr),
       kept_on_processor(*queue, maps ? map_c : nullptr)},
      [&] {
        mesh_rasterizer::render_point_cloud(queue, points, out_height, out_random, map_a, map_b, map_c, record,
                                            *callbacks);
      }));
}
