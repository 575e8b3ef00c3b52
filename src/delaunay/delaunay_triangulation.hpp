// Two-dimensional Delaunay triangulation of a point set by the sweep-hull
// method, serially on the host in double precision.
//
// A seed triangle is chosen near the middle of the set; the other points are
// inserted in order of increasing distance from its circumcentre, so that
// each new point lies outside the current convex hull. A new point is joined
// to the hull edges it can see, and edge flips restore the Delaunay condition
// after every new triangle. A table of about √n hull vertices, bucketed by
// pseudo-angle around the circumcentre, finds a visible hull edge in a few
// probes.
//
// The sweep runs first with plain double predicates, as written, and its
// result is checked with exact predicates (exact_predicates.hpp): every point
// not merged with a copy is a corner, no triangle is flat, the twins pair
// up, the hull edges form one convex loop around once, and every inner edge
// is locally Delaunay (a co-circular quadruple, an exact zero, is either
// way). Such a triangulation is a Delaunay triangulation of the points, and
// it is the result: on co-circular points (lattices) the diagonals are those
// that rounding of the plain predicates picks. A sweep that fails the check,
// or that takes more steps than a sound one can (so that it might not end),
// is thrown away and the sweep runs again with the exact signs
// (exact_predicates.hpp: where double arithmetic is certain of a sign they
// decide as it does, elsewhere exactly), from a seed chosen with exact
// orientations, so near-degenerate sets (points nearly on a line or a
// circle, points a few ulps apart) still give a Delaunay triangulation of
// every point. In that sweep a point the sweep order brings in inside the
// hull or on its border (rounding of the sweep distances allows it) is added
// by splitting the triangle or edge it lies on.
//
// Half-edges: triangle t owns the half-edges 3t, 3t + 1 and 3t + 2; half-edge
// h runs from corner_vertices[h] to corner_vertices[3⌊h/3⌋ + (h + 1) mod 3],
// and twin_halfedges[h] is the opposite half-edge of the neighbouring
// triangle, or `none` on the hull. All triangles have the orientation of the
// seed triangle after its fix: O(a, b, c) ≥ 0 for every triangle (a, b, c).
//
//   Sinclair 2010, "S-hull: a fast radial sweep-hull routine for Delaunay
//   triangulation", arXiv:1604.01428.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "delaunay/exact_predicates.hpp"

namespace delaunay {

// The index that stands for no vertex, half-edge or bucket entry.
inline constexpr std::uint64_t none = ~std::uint64_t{0};

// Steps (hull walk steps, new triangles, flips) the plain sweep may take for
// the point it inserts when k points came before it, beyond which it is
// thrown away for the exact sweep.
using StepBudget = std::uint64_t (*)(std::uint64_t k);

// The budget of a triangulation: 8(k + 8). A sound sweep takes at most about
// 3k: the walk to a visible edge and the walks along the hull pass each hull
// vertex once, and every triangle or flip of the insertion adds an edge at
// the new point, which has at most k neighbours. Twice that and a little
// more, so that only a sweep that has gone wrong reaches it.
std::uint64_t plain_step_budget(std::uint64_t k);

class DelaunayTriangulation {
 public:
  // Triangulates the points (x0, y0, x1, y1, …); n is half the length (an odd
  // last element is ignored). The array must stay alive and unchanged while
  // the object exists. Throws std::runtime_error("not triangulation") when no
  // seed triangle exists (fewer than three distinct points, or all on one
  // line), and lets "Cannot link edge" of link_halfedges pass.
  //
  // Points within 2^-52 in both coordinates of the previous point in sweep
  // order or of a seed vertex, and points equal to a vertex already placed,
  // are merged with it: they appear in no triangle. Every other point is a
  // corner of some triangle.
  //
  // Every array, the members and the working ones, comes from `memory`.
  // `step_budget` bounds the plain sweep; tests pass a smaller one to make
  // it give up and the exact sweep run.
  explicit DelaunayTriangulation(std::span<const double> coordinates,
                                 std::pmr::memory_resource* memory = std::pmr::get_default_resource(),
                                 StepBudget step_budget = plain_step_budget);

  // An upper bound on the bytes construction takes from its memory resource
  // for n points, so that a caller can hand it one block.
  static std::size_t working_bytes(std::size_t n);

  // Appends triangle (a, b, c), links its half-edges to ta, tb, tc and
  // returns its first half-edge.
  std::uint64_t append_triangle(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t ta,
                                std::uint64_t tb, std::uint64_t tc);

  // Makes x and y twins (y may be none). A half-edge beyond the end of
  // twin_halfedges throws std::runtime_error("Cannot link edge").
  void link_halfedges(std::uint64_t x, std::uint64_t y);

  // Restores the Delaunay condition around half-edge a by iterative flips
  // (exact in-circle signs); returns the half-edge before a in its final
  // triangle.
  std::uint64_t legalize_edge(std::uint64_t a);

  std::span<const double> coordinates;
  std::pmr::vector<std::uint64_t> corner_vertices;
  std::pmr::vector<std::uint64_t> twin_halfedges;
  std::pmr::vector<std::uint64_t> hull_pred;
  std::pmr::vector<std::uint64_t> hull_succ;  // a vertex that left the hull has hull_succ[v] = v
  std::pmr::vector<std::uint64_t> hull_halfedge;
  std::uint64_t hull_anchor = 0;
  std::pmr::vector<std::uint64_t> angle_buckets;
  double sweep_centre[2] = {0.0, 0.0};
  std::uint64_t bucket_count = 0;
  std::pmr::vector<std::uint64_t> flip_stack;

 private:
  // During construction the points are renumbered in sweep order and read
  // from a sorted copy, so that the hull and flip work touches nearby memory;
  // the results are numbered back at the end. `points_` then points at the
  // caller's array.
  double x(std::uint64_t v) const { return points_[2 * v]; }
  double y(std::uint64_t v) const { return points_[2 * v + 1]; }
  point at(std::uint64_t v) const { return {x(v), y(v)}; }
  std::uint64_t bucket_of(double px, double py) const;
  // Steps 4 and 5 of the sweep from the seed triangle (s0, s1, s2) of sweep
  // numbers, with the predicates of Predicates (plain or exact). The plain
  // sweep throws unsound_sweep where a point is lost or the step budget runs
  // out; the exact sweep adds a point it meets inside the hull.
  template <class Predicates>
  void sweep(std::uint64_t s0, std::uint64_t s1, std::uint64_t s2);
  template <class Predicates>
  std::uint64_t legalize(std::uint64_t a);
  // Whether the triangulation after the plain sweep is sound (the checks of
  // the overview, with exact predicates); linear in the triangles.
  bool sound() const;
  // The triangle that holds p (inside or on its border), found by a walk
  // from triangle `from`; none when p lies outside the triangulation.
  std::uint64_t locate(point p, std::uint64_t from) const;
  // Adds vertex i, which lies inside the hull or on its border, by splitting
  // the triangle or the edge it lies on, then restores the Delaunay
  // condition; a vertex equal to an existing one is left out.
  void insert_inside(std::uint64_t i, std::uint64_t near_vertex);
  void number_back(const std::pmr::vector<std::uint64_t>& original);

  const double* points_ = nullptr;
  StepBudget step_budget_ = plain_step_budget;
  // Steps the plain sweep may still take for the point it is inserting.
  std::uint64_t steps_left_ = 0;
};

}  // namespace delaunay
