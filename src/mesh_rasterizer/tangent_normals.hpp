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

// The largest number of unit steps of one walk: four times the grid's
// perimeter half, enough to cross the grid with a step of a quarter pixel.
inline float march_step_limit(std::int32_t width, std::int32_t height) {
  return 4.0f * (static_cast<float>(width) + static_cast<float>(height));
}

}  // namespace mesh_rasterizer
