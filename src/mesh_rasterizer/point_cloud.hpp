// Point-cloud rendering: scattered points with heights are triangulated in
// the plane and drawn into a height grid, each triangle with its random value
// and, when three attribute maps are given, one representative triple of
// attribute values chosen among 13 sample points of the triangle.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "mesh_rasterizer/records.hpp"
#include "runtime/callbacks.hpp"

namespace mesh_rasterizer {

// A point's coordinate after the border move: values below 1 go to −10,
// values at or beyond extent − 1 to extent + 9, so points in the first or last
// pixel row or column are moved off the grid; NaN (no comparison holds) and
// +∞ go to extent + 9, −∞ to −10.
inline float border_moved(float v, std::int32_t extent) {
  const float moved = v < 1.0f ? -10.0f : v;
  return moved < static_cast<float>(extent - 1) ? moved : static_cast<float>(extent + 9);
}

// The whole operation inside the export frame: prepares and triangulates the
// points with a finite height (x, y, z with a 12-byte stride), selects each triangle's
// attribute triple when map_a, map_b and map_c are all given, and renders.
// Throws std::runtime_error("not triangulation") for fewer than three usable
// points.
void render_point_cloud(sycl::queue* queue, const float* points, float* out_height, float* out_random, float* map_a,
                        float* map_b, float* map_c, const Parameters& record, const HostCallbacks& callbacks);

}  // namespace mesh_rasterizer
