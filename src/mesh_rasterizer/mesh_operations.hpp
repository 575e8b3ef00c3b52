// The work of the mesh exports inside the export frame, and their device
// memory estimates. The exports check their arguments first; these functions
// assume valid pointers, extents, records and triangle indices.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "mesh_rasterizer/records.hpp"
#include "runtime/callbacks.hpp"

namespace mesh_rasterizer {

// Device bytes: 16 per vertex and per triangle, and per cell the images (16)
// with the 8-byte maximum word of the order-free merge, or, supersampling,
// 52 + 32 (the merge words of the four sub-pixels).
std::int64_t render_mesh_estimate(const Mesh& mesh, const Parameters& record);

// Fits the mesh into the grid and merges it into out_height by maximum;
// out_random (may be null) receives the random value of the triangle that
// raised each cell. With `supersample`, doubles width and height in *record
// and renders at that size, then averages 2 × 2 blocks back.
void render_mesh(sycl::queue* queue, const Mesh& mesh, float* out_height, float* out_random, Parameters* record,
                 const HostCallbacks& callbacks);

// Device bytes: 32 per vertex (positions and normals), 16 per triangle, 12
// per cell for the maps and 4 + 8 per cell (16 + 32 supersampling) for the
// output and its merge words.
std::int64_t triplanar_estimate(const Mesh& mesh, const Parameters& record);

// Displaces the unit-frame mesh along its normals by the triplanar maps,
// scales it into pixel space and merges it into out_height by maximum.
void render_mesh_with_triplanar_displacement(sycl::queue* queue, const Mesh& mesh, float* out_height,
                                             const float* map_a, const float* map_b, const float* map_c,
                                             Parameters* record, const HostCallbacks& callbacks);

// Device bytes: 16 per vertex and per triangle, 16 per cell (52 when
// `supersample` is set, which changes nothing else).
std::int64_t tangent_normals_estimate(const Mesh& mesh, const Parameters& record);

// Bakes the tangent-space normals of heightfield onto the unit-frame mesh.
void compute_tangent_space_normals(sycl::queue* queue, const Mesh& mesh, float* heightfield, float* out_x,
                                   float* out_y, float* out_z, vec2* out_hit, const Parameters& record,
                                   const HostCallbacks& callbacks);

// Device bytes: 32 per point, 16 when map_a is given, 8 per cell for the two
// output grids and 4 for the per-cell triangle claims.
std::int64_t point_cloud_estimate(const Parameters& record, bool with_map_a);

}  // namespace mesh_rasterizer
