// Tangent-space normal baking: for every pixel, the mesh triangle drawn there
// gives an interpolated normal N, tangent T and height; a walk along N from
// the mesh surface finds the height field's surface, whose own normal n is
// expressed in the frame (T, N × T, N) and encoded into [0, 1]:
//   out_x = 0.5 + 0.5 v.x,  out_y = 0.5 − 0.5 v.y,  out_z = 0.5 + 0.5 v.z.
// Everything is in pixel units: x × W, y × H, mesh z × W, field h × hs × W.
#pragma once

#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include "mesh_rasterizer/records.hpp"
#include "runtime/usm_ptr.hpp"

namespace mesh_rasterizer {

// Unit vertex normals and tangents of a mesh, from the faces around each
// vertex weighted by the vertex's corner angle in each face:
//   face normal  n = −f / |f|,  f = (p1 − p0) × (p2 − p0)
//   face tangent u = (1, 0, −f.x / f.z)
//   angle of corner a towards b and c: acos(clamp(unit(b − a) · unit(c − a), −1, 1))
// Each vertex sums angle × n and angle × u over its corners, in triangle
// order (and corner order within a triangle), and is then made unit length.
struct VertexBasis {
  usm_ptr<vec3, 1> normals;
  usm_ptr<vec3, 1> tangents;
};

// The basis of the mesh whose vertices (in the unit frame) and triangles
// (indices below the vertex count) are on the queue's device: the face terms
// in a kernel, each vertex's corners gathered into a run of their own
// (count, offsets on the host, placement), then a kernel per vertex that sorts
// its run into triangle order, sums and makes the sums unit length. Returns
// once the work is done (its scratch arrays wait for the queue as they go).
VertexBasis compute_vertex_basis(sycl::queue& queue, usm_ptr<vec3, 1>& vertices, usm_ptr<uvec3, 1>& triangles);

// The upward unit normals of the surface z = h × height_scale × W over pixel
// units, from the 3-10-3 derivative stencils (32 times the slope per pixel).
// Submits one kernel; does not wait. The bake does not make this grid: it
// computes the normals it samples where it samples them (below).
usm_ptr<vec3, 2> compute_global_normals(usm_ptr<float, 2>& heights, Parameters record);

// What the bake samples: the bilinear sample (surface_sampling.hpp) of the
// global normals of the W × H heights (extent = (W, H)) at (column c, row r),
// the four normals it weighs computed from the heights on the spot. Host code
// over a host array; the bake kernel runs the same code.
vec3 sample_global_normal(const float* heights, sycl::int2 extent, Parameters record, float c, float r);

// The surface height range a walk can meet, in pixel units: the extremes of
// h × s and of the values the sampling reaches where it continues the slope
// of the first two columns or rows (down to −1); NaN values are ignored.
struct height_range {
  float lowest;
  float highest;
};

// That range for the heights on their queue, at scale s.
height_range reachable_range(usm_ptr<float, 2>& heights, float s);

// The point where the line start + t × direction meets the height field
// (heights × s, sampled bilinearly at (x − 0.5, y − 0.5)), found by unit steps
// and 32 bisections; or, without a crossing, the point where the line leaves
// [0, W − 1] × [0, H − 1]. A start above the surface walks against
// `direction` (which is reversed in place). The walk stops once the line has
// left `range` for good, and after at most march_step_limit(W, H) steps; a
// walk with no exit (direction without x and y) that meets nothing, and a
// non-finite parameter, return the start.
vec3 march_to_heightfield(const float* heights, const vec3& start, vec3& direction, sycl::int2 extent, float s,
                          height_range range);

// ---- Kernel steps --------------------------------------------------------------
// Two steps of the tangent normals, each a launch over device arrays that
// tests also build by hand, as a failed kernel or copy before them could
// leave them.

// A vertex's corners are listed as 3 × triangle + corner.
using corner_id = std::uint64_t;

// What the corner placement works on: the vertices' runs in `corners`
// (offsets[v] … offsets[v + 1] for vertex v, corner_count in all) and each
// vertex's corners still to place (counts, taken down to zero).
struct CornerPlacement {
  const uvec3* triangles;
  const std::uint64_t* offsets;
  std::uint32_t* counts;
  corner_id* corners;
  std::uint64_t corner_count;
};

// Places the corners of triangles [0, triangle_count), each corner taking
// one slot of its vertex's run (the slot of the count it took down from). A
// count or an offset that does not describe a slot of the vertex's run,
// inside the list, places nothing. Submits one kernel; does not wait.
void place_corners(sycl::queue& queue, std::size_t triangle_count, const CornerPlacement& placement);

// What the bake of a W × H image works on: the image's claims (t + 1 for
// triangle t, 0 for none), the mesh in pixel units with its vertex basis, the
// heights (width × height cells, surface scale s, range `range`, global
// normals' vertical component f) and the four outputs, image_width cells a
// row.
struct TangentBake {
  std::int32_t image_width;
  const std::uint32_t* triangle_ids;
  const uvec3* triangles;
  std::uint32_t triangle_count;
  const vec3* tangents;
  const vec3* normals;
  const vec3* vertices;
  const float* heights;
  float s;
  std::int32_t width;
  std::int32_t height;
  height_range range;
  float f;
  vec2* out_hit;
  float* out_x;
  float* out_y;
  float* out_z;
};

// Bakes every pixel of `image` (rows, columns). A pixel whose claim is 0, or
// names no triangle (past triangle_count), gets the flat normal (0.5, 0.5, 1)
// and its own centre, clamped to the heights, as its hit; so does a pixel
// whose frame does not normalise to a finite unit vector (a triangle of zero
// area or an upright one, a vertex basis that is not finite). Submits one
// kernel; does not wait.
void bake_tangent_normals(sycl::queue& queue, const sycl::range<2>& image, const TangentBake& bake);

// The largest number of unit steps of one walk: four times the grid's
// perimeter half, enough to cross the grid with a step of a quarter pixel.
inline float march_step_limit(std::int32_t width, std::int32_t height) {
  return 4.0f * (static_cast<float>(width) + static_cast<float>(height));
}

}  // namespace mesh_rasterizer
