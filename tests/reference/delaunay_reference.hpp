// Independent reference for the Delaunay triangulation: the sweep-hull
// triangulation with plain double-precision predicates, written step by step
// from its definition and sharing no code with the library. Where four points
// are co-circular both diagonals are Delaunay; this one picks the diagonal
// that the rounded predicates pick.
#pragma once

#include <cstdint>
#include <vector>

namespace delaunay_reference {

// The corners, three per triangle in the order the sweep makes them, of the
// triangulation of the points (x0, y0, x1, y1, ...). Throws
// std::runtime_error("not triangulation") when no seed triangle exists.
std::vector<std::uint64_t> sweep_hull_triangles(const std::vector<double>& xy);

}  // namespace delaunay_reference
