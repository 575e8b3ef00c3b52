// Sweep-hull Delaunay triangulation (overview in the header).
//
// Predicates (O and I plain in the first sweep, with exact signs in the check
// and in the second sweep, exact_predicates.hpp; the others in double
// precision):
//   d(p, q) = (px − qx)² + (py − qy)²
//   O(p, q, r) = (qy − py)(rx − qx) − (qx − px)(ry − qy); the hull edge e → q
//                is visible from p when O(p, e, q) < 0
//   R(a, b, c), K(a, b, c): squared circumradius and circumcentre, from
//                (dx, dy) = b − a, (ex, ey) = c − a, bl = |d|², cl = |e|²,
//                det = dx ey − dy ex: x = (ey bl − dy cl) / 2det,
//                y = (dx cl − ex bl) / 2det; R = x² + y² (the largest double
//                when bl ≤ 0, cl ≤ 0 or det = 0), K = a + (x, y). The second
//                sweep's seed takes det = −O(a, b, c) with O's exact sign
//                instead, so that a triple off one line by less than det's
//                rounding still has a circle.
//   I(a, b, c, p): the in-circle determinant; the pair is illegal when I < 0
//   pseudo-angle of p around the sweep centre: with t = dx / (|dx| + |dy|),
//                (3 − t) / 4 when dy > 0, else (1 + t) / 4; from 0 to 1 as
//                the polar angle goes from −π to π
//
// The edge flip of legalize_edge, for half-edge a and its twin b:
//
//            pl                    pl
//           /||\                  /  \  .
//       al / || \ bl          al /    \ a
//         /  ||  \              /      \  .
//    p0  a   ||   b  p1  →   p0 -------- p1
//         \  ||  /              \  b   /
//       ar \ || / br          ar \    / br
//           \||/                  \  /
//            pr                    pr
#include "delaunay/delaunay_triangulation.hpp"

#include "delaunay/exact_predicates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace delaunay {

namespace {

// ---- Constants ------------------------------------------------------------------

// Points closer than this in both coordinates count as one: the double
// machine epsilon, 2^-52, as an absolute bound.
constexpr double near_equal_bound = std::numeric_limits<double>::epsilon();

// R of a degenerate triple: the largest finite double.
constexpr double no_circle = std::numeric_limits<double>::max();

constexpr const char* not_triangulation_message = "not triangulation";
constexpr const char* cannot_link_message = "Cannot link edge";

// ---- Predicates ----------------------------------------------------------------------
// orientation and in_circle (exact signs where rounding could change them),
// plain_orientation and plain_in_circle (as rounded) come from
// exact_predicates.hpp.

double squared_distance(point p, point q) {
  const double dx = p.x - q.x;
  const double dy = p.y - q.y;
  return dx * dx + dy * dy;
}

// det = dx ey − dy ex of R and K, as rounded.
double plain_determinant(point a, point b, point c) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double ex = c.x - a.x, ey = c.y - a.y;
  return dx * ey - dy * ex;
}

// dx ey − dy ex = −O(a, b, c): with O's exact sign, and its exact value where
// rounding could have changed that sign.
double exact_determinant(point a, point b, point c) { return -orientation(a, b, c); }

// The circumcentre of (a, b, c) relative to a for the given det, and whether
// it exists.
bool circumcentre_offset(point a, point b, point c, double det, double& ox, double& oy) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double ex = c.x - a.x, ey = c.y - a.y;
  const double bl = dx * dx + dy * dy;
  const double cl = ex * ex + ey * ey;
  if (bl <= 0.0 || cl <= 0.0 || det == 0.0) return false;
  ox = (ey * bl - dy * cl) * 0.5 / det;
  oy = (dx * cl - ex * bl) * 0.5 / det;
  return true;
}

double circumradius(point a, point b, point c, double det) {
  double ox = 0.0, oy = 0.0;
  if (!circumcentre_offset(a, b, c, det, ox, oy)) return no_circle;
  return ox * ox + oy * oy;
}

point circumcentre(point a, point b, point c, double det) {
  double ox = 0.0, oy = 0.0;
  circumcentre_offset(a, b, c, det, ox, oy);
  return {a.x + ox, a.y + oy};
}

bool near_equal(point p, point q) {
  return std::fabs(p.x - q.x) <= near_equal_bound && std::fabs(p.y - q.y) <= near_equal_bound;
}

std::uint64_t next_in_triangle(std::uint64_t h) { return 3 * (h / 3) + (h + 1) % 3; }
std::uint64_t previous_in_triangle(std::uint64_t h) { return 3 * (h / 3) + (h + 2) % 3; }

// The sweeps' predicate policies.
struct plain_predicates {
  static constexpr bool exact = false;
  static double orientation(point p, point q, point r) { return plain_orientation(p, q, r); }
  static double in_circle(point a, point b, point c, point p) { return plain_in_circle(a, b, c, p); }
};

struct exact_predicates {
  static constexpr bool exact = true;
  static double orientation(point p, point q, point r) { return delaunay::orientation(p, q, r); }
  static double in_circle(point a, point b, point c, point p) { return delaunay::in_circle(a, b, c, p); }
};

// Thrown by the plain sweep when it loses a point or runs out of steps.
struct unsound_sweep {};

// ---- Sweep order -------------------------------------------------------------------

struct sweep_key {
  double distance;
  double x;
  double y;
  std::uint64_t id;
};

// Sorts the points by distance from the centre, then x, then y, into `ids`
// (the k-th point of the sweep is ids[k]) and `sweep_points` (its
// coordinates). The keys are sorted beside the ids, so the comparisons read
// contiguous memory; they are released before the sweep.
void order_points(std::span<const double> coordinates, point centre, std::pmr::vector<std::uint64_t>& ids,
                  std::pmr::vector<double>& sweep_points) {
  const std::uint64_t n = ids.size();
  std::pmr::vector<sweep_key> keys(n, ids.get_allocator().resource());
  for (std::uint64_t i = 0; i < n; ++i) {
    const point p{coordinates[2 * i], coordinates[2 * i + 1]};
    keys[i] = {squared_distance(p, centre), p.x, p.y, i};
  }
  std::sort(keys.begin(), keys.end(), [](const sweep_key& a, const sweep_key& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  });
  for (std::uint64_t k = 0; k < n; ++k) {
    ids[k] = keys[k].id;
    sweep_points[2 * k] = keys[k].x;
    sweep_points[2 * k + 1] = keys[k].y;
  }
}

// ---- Soundness ---------------------------------------------------------------------

// Whether the direction from p to q lies in the upper half-turn [0, π) of
// angles (dy > 0, or dy = 0 and dx > 0); exact, as the sign of a difference
// of doubles is.
bool upper_half(point p, point q) { return q.y > p.y || (q.y == p.y && q.x > p.x); }

// Triangles ahead whose far data the check fetches.
constexpr std::uint64_t prefetch_triangles = 16;

inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

int sign_of(double v) { return (v > 0.0) - (v < 0.0); }

// For a, b, c on one line: whether b → c goes on in the direction of a → b.
bool same_direction(point a, point b, point c) {
  return sign_of(b.x - a.x) == sign_of(c.x - b.x) && sign_of(b.y - a.y) == sign_of(c.y - b.y);
}

}  // namespace

std::uint64_t DelaunayTriangulation::bucket_of(double px, double py) const {
  const double dx = px - sweep_centre[0];
  const double dy = py - sweep_centre[1];
  const double t = dx / (std::fabs(dx) + std::fabs(dy));
  const double angle = dy > 0.0 ? (3.0 - t) / 4.0 : (1.0 + t) / 4.0;
  const double scaled = std::floor(angle * static_cast<double>(bucket_count));
  // A point at the centre has no angle (0 / 0): bucket 0 (the start search
  // tries every bucket in turn anyway).
  if (!(scaled >= 0.0)) return 0;
  const std::uint64_t key = static_cast<std::uint64_t>(std::llround(std::min(scaled, 9.0e18)));
  return key < bucket_count ? key : key % bucket_count;
}

void DelaunayTriangulation::link_halfedges(std::uint64_t x, std::uint64_t y) {
  const std::uint64_t s = twin_halfedges.size();
  if (x == s)
    twin_halfedges.push_back(y);
  else if (x < s)
    twin_halfedges[x] = y;
  else
    throw std::runtime_error(cannot_link_message);
  if (y == none) return;
  const std::uint64_t s2 = twin_halfedges.size();
  if (y == s2)
    twin_halfedges.push_back(x);
  else if (y < s2)
    twin_halfedges[y] = x;
  else
    throw std::runtime_error(cannot_link_message);
}

std::uint64_t DelaunayTriangulation::append_triangle(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                                     std::uint64_t ta, std::uint64_t tb, std::uint64_t tc) {
  const std::uint64_t t = corner_vertices.size();
  corner_vertices.push_back(a);
  corner_vertices.push_back(b);
  corner_vertices.push_back(c);
  link_halfedges(t, ta);
  link_halfedges(t + 1, tb);
  link_halfedges(t + 2, tc);
  return t;
}

std::uint64_t DelaunayTriangulation::legalize_edge(std::uint64_t a) { return legalize<exact_predicates>(a); }

template <class Predicates>
std::uint64_t DelaunayTriangulation::legalize(std::uint64_t a) {
  std::uint64_t depth = 0;
  flip_stack.clear();
  std::uint64_t ar = 0;
  while (true) {
    ar = previous_in_triangle(a);
    const std::uint64_t b = twin_halfedges[a];
    bool flipped = false;
    if (b != none) {
      const std::uint64_t al = next_in_triangle(a);
      const std::uint64_t bl = previous_in_triangle(b);
      const std::uint64_t p0 = corner_vertices[ar];
      const std::uint64_t pr = corner_vertices[a];
      const std::uint64_t pl = corner_vertices[al];
      const std::uint64_t p1 = corner_vertices[bl];
      if (Predicates::in_circle(at(p0), at(pr), at(pl), at(p1)) < 0.0) {
        if constexpr (!Predicates::exact) {
          if (steps_left_ == 0) throw unsound_sweep{};
          --steps_left_;
        }
        corner_vertices[a] = p1;
        corner_vertices[b] = p0;
        const std::uint64_t h = twin_halfedges[bl];
        if (h == none) {
          // bl was a hull edge, p1 → pl, and a is that edge now. The hull
          // entry that named it is p1's, the vertex it leaves: looked up
          // directly rather than by a walk around the hull from hull_anchor,
          // which misses it when the insertion under way has already taken
          // hull_anchor off the hull (its successor is then itself), leaving
          // a stale entry that later insertions build on.
          if (hull_halfedge[p1] == bl) hull_halfedge[p1] = a;
        }
        link_halfedges(a, h);
        link_halfedges(b, twin_halfedges[ar]);
        link_halfedges(ar, bl);
        const std::uint64_t br = next_in_triangle(b);
        if (depth == flip_stack.size())
          flip_stack.push_back(br);
        else
          flip_stack[depth] = br;
        ++depth;
        flipped = true;
      }
    }
    if (flipped) continue;
    if (depth == 0) return ar;
    --depth;
    a = flip_stack[depth];
  }
}

// 8(k + 8): the header gives the reasoning.
std::uint64_t plain_step_budget(std::uint64_t k) { return 8 * (k + 8); }

std::size_t DelaunayTriangulation::working_bytes(std::size_t n) {
  // Per point: ids 8, sort keys 32 for each of the two sweeps, points in
  // sweep order 16, the hull's three arrays 24 twice (built, then numbered
  // back), corners and twins 48 each (3 (2n − 5) half-edges); the bucket
  // table ⌈√n⌉ + 1 words; the flip stack and alignment padding fit in the
  // last 64 KiB. A second sweep reuses the first one's other arrays.
  const std::size_t buckets = static_cast<std::size_t>(std::sqrt(static_cast<double>(n))) + 2;
  return 232 * n + 8 * buckets + (std::size_t{64} << 10);
}

DelaunayTriangulation::DelaunayTriangulation(std::span<const double> coordinates_in, std::pmr::memory_resource* memory,
                                             StepBudget step_budget)
    : coordinates(coordinates_in),
      corner_vertices(memory),
      twin_halfedges(memory),
      hull_pred(memory),
      hull_succ(memory),
      hull_halfedge(memory),
      angle_buckets(memory),
      flip_stack(memory),
      points_(coordinates_in.data()),
      step_budget_(step_budget) {
  const std::uint64_t n = coordinates.size() / 2;
  if (n == 0) throw std::runtime_error(not_triangulation_message);
  // The caller's points, whatever points_ reads.
  const auto input = [this](std::uint64_t v) { return point{coordinates[2 * v], coordinates[2 * v + 1]}; };

  // 1. Ids and bounds.
  std::pmr::vector<std::uint64_t> ids(n, memory);
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (std::uint64_t i = 0; i < n; ++i) {
    ids[i] = i;
    min_x = std::min(min_x, input(i).x);
    max_x = std::max(max_x, input(i).x);
    min_y = std::min(min_y, input(i).y);
    max_y = std::max(max_y, input(i).y);
  }

  // 2. Seed triangle; ties go to the lowest index.
  const point middle{(min_x + max_x) / 2, (min_y + max_y) / 2};
  std::uint64_t s0 = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::uint64_t i = 0; i < n; ++i) {
    const double d = squared_distance(middle, input(i));
    if (d < best) {
      best = d;
      s0 = i;
    }
  }
  std::uint64_t s1 = none;
  best = std::numeric_limits<double>::infinity();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == s0) continue;
    const double d = squared_distance(input(s0), input(i));
    if (d > 0.0 && d < best) {
      best = d;
      s1 = i;
    }
  }
  if (s1 == none) throw std::runtime_error(not_triangulation_message);

  std::pmr::vector<double> sweep_points(2 * n, memory);
  // Sorts the points around the circumcentre of the seed (s0, a, b) (det as
  // given), then sweeps with the predicates P from the seed in sweep numbers.
  const auto run = [&]<class P>(P, std::uint64_t a, std::uint64_t b, double det) {
    const point centre = circumcentre(input(s0), input(a), input(b), det);
    if (points_ == coordinates.data() || centre.x != sweep_centre[0] || centre.y != sweep_centre[1]) {
      sweep_centre[0] = centre.x;
      sweep_centre[1] = centre.y;
      order_points(coordinates, centre, ids, sweep_points);
      points_ = sweep_points.data();
    }
    std::uint64_t seeds[3] = {none, none, none};
    for (std::uint64_t k = 0; k < n; ++k) {
      if (ids[k] == s0) seeds[0] = k;
      if (ids[k] == a) seeds[1] = k;
      if (ids[k] == b) seeds[2] = k;
    }
    sweep<P>(seeds[0], seeds[1], seeds[2]);
  };

  // The plain sweep: s2 with the smallest R as rounded; when O(s0, s1, s2) as
  // rounded is negative, s1 and s2 swap.
  std::uint64_t s2 = none;
  double smallest = no_circle;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == s0 || i == s1) continue;
    const double r = circumradius(input(s0), input(s1), input(i), plain_determinant(input(s0), input(s1), input(i)));
    if (r < smallest) {
      smallest = r;
      s2 = i;
    }
  }
  if (s2 != none) {
    const bool swap = plain_orientation(input(s0), input(s1), input(s2)) < 0.0;
    const std::uint64_t a = swap ? s2 : s1, b = swap ? s1 : s2;
    try {
      run(plain_predicates{}, a, b, plain_determinant(input(s0), input(a), input(b)));
      if (sound()) {
        number_back(ids);
        return;
      }
    } catch (const unsound_sweep&) {
      // Thrown away: the exact sweep below starts afresh.
    } catch (const std::runtime_error&) {
      // "Cannot link edge": a half-edge index gone wrong, likewise.
    }
  }

  // The exact sweep: s2 with the smallest R among the points off the line
  // through s0 and s1 by the exact orientation, R from the exact det (so that
  // a point off the line by less than the rounding of det still counts);
  // the swap by the exact sign.
  s2 = none;
  smallest = std::numeric_limits<double>::infinity();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == s0 || i == s1) continue;
    const double det = exact_determinant(input(s0), input(s1), input(i));
    if (!(det != 0.0)) continue;  // on the line, or not a number
    const double r = circumradius(input(s0), input(s1), input(i), det);
    if (r < smallest || s2 == none) {
      smallest = r;
      s2 = i;
    }
  }
  if (s2 == none) throw std::runtime_error(not_triangulation_message);
  const bool swap = orientation(input(s0), input(s1), input(s2)) < 0.0;
  const std::uint64_t a = swap ? s2 : s1, b = swap ? s1 : s2;
  run(exact_predicates{}, a, b, exact_determinant(input(s0), input(a), input(b)));
  number_back(ids);
}

template <class Predicates>
void DelaunayTriangulation::sweep(std::uint64_t s0, std::uint64_t s1, std::uint64_t s2) {
  const std::uint64_t n = coordinates.size() / 2;
  const auto spend = [&]() {
    if constexpr (!Predicates::exact) {
      if (steps_left_ == 0) throw unsound_sweep{};
      --steps_left_;
    }
  };

  // 4. Hull and buckets.
  bucket_count = static_cast<std::uint64_t>(std::llround(std::ceil(std::sqrt(static_cast<double>(n)))));
  angle_buckets.assign(bucket_count, none);
  hull_pred.assign(n, none);
  hull_succ.assign(n, none);
  hull_halfedge.assign(n, none);
  hull_anchor = s0;
  hull_succ[s0] = s1;
  hull_succ[s1] = s2;
  hull_succ[s2] = s0;
  hull_pred[s1] = s0;
  hull_pred[s2] = s1;
  hull_pred[s0] = s2;
  hull_halfedge[s0] = 0;
  hull_halfedge[s1] = 1;
  hull_halfedge[s2] = 2;
  angle_buckets[bucket_of(x(s0), y(s0))] = s0;
  angle_buckets[bucket_of(x(s1), y(s1))] = s1;
  angle_buckets[bucket_of(x(s2), y(s2))] = s2;
  const std::uint64_t capacity = n < 3 ? 3 : 3 * (2 * n - 5);
  corner_vertices.clear();
  twin_halfedges.clear();
  // A sound sweep makes at most 2n − 5 triangles; the plain sweep stops
  // before it makes more. The plain sweep sizes both arrays to that bound
  // at once and writes its triangles in place, counting them in `filled`
  // (the arrays are cut to it at the end); the exact sweep appends.
  std::uint64_t filled = 0;
  if constexpr (Predicates::exact) {
    corner_vertices.reserve(capacity);
    twin_halfedges.reserve(capacity);
  } else {
    corner_vertices.resize(capacity);
    twin_halfedges.resize(capacity);
  }
  std::uint64_t* const corners = corner_vertices.data();
  std::uint64_t* const twins = twin_halfedges.data();
  // The new half-edge x and y as twins (y none or an older half-edge: the
  // sweep links a new triangle only to existing ones).
  const auto link_new = [&](std::uint64_t x, std::uint64_t y) {
    twins[x] = y;
    if (y == none) return;
    if (y >= x) throw unsound_sweep{};
    twins[y] = x;
  };
  const auto add_triangle = [&](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t ta,
                                std::uint64_t tb, std::uint64_t tc) {
    if constexpr (Predicates::exact) {
      return append_triangle(a, b, c, ta, tb, tc);
    } else {
      if (filled + 3 > capacity) throw unsound_sweep{};
      spend();
      const std::uint64_t t = filled;
      filled += 3;
      corners[t] = a;
      corners[t + 1] = b;
      corners[t + 2] = c;
      link_new(t, ta);
      link_new(t + 1, tb);
      link_new(t + 2, tc);
      return t;
    }
  };
  if constexpr (Predicates::exact) {
    append_triangle(s0, s1, s2, none, none, none);
  } else {
    corners[0] = s0;
    corners[1] = s1;
    corners[2] = s2;
    twins[0] = twins[1] = twins[2] = none;
    filled = 3;
  }

  // 5. Insertion. Points that the plain sweep skips as copies keep
  // hull_succ = none (sound() tells them from lost points by that).
  point reference{0.0, 0.0};
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t i = k;
    const point p = at(i);
    if (k > 0 && near_equal(p, reference)) continue;
    reference = p;
    if (near_equal(p, at(s0)) || near_equal(p, at(s1)) || near_equal(p, at(s2))) continue;
    steps_left_ = step_budget_(k);

    const std::uint64_t key = bucket_of(p.x, p.y);
    std::uint64_t v = none;
    for (std::uint64_t j = 0; j < bucket_count; ++j) {
      const std::uint64_t candidate = angle_buckets[(key + j) % bucket_count];
      if (candidate != none && hull_succ[candidate] != candidate) {
        v = candidate;
        break;
      }
    }
    if (v == none) {
      if constexpr (!Predicates::exact) throw unsound_sweep{};
      continue;
    }
    const std::uint64_t start = hull_pred[v];
    std::uint64_t e = start;
    bool visible = true;
    while (Predicates::orientation(p, at(e), at(hull_succ[e])) >= 0.0) {
      spend();
      e = hull_succ[e];
      if (e == start) {
        visible = false;
        break;
      }
    }
    if (!visible) {
      // Inside the hull or on its border: the sweep order put p after points
      // farther out, which rounding of the distances (or a point exactly on
      // a hull edge) allows. The exact sweep puts it into the triangle or
      // edge it lies on; the plain sweep would lose it.
      if constexpr (!Predicates::exact) throw unsound_sweep{};
      insert_inside(i, start);
      continue;
    }

    std::uint64_t t = add_triangle(e, i, hull_succ[e], none, none, hull_halfedge[e]);
    hull_halfedge[i] = legalize<Predicates>(t + 2);
    hull_halfedge[e] = t;

    std::uint64_t next = hull_succ[e];
    for (std::uint64_t q = hull_succ[next]; Predicates::orientation(p, at(next), at(q)) < 0.0; q = hull_succ[next]) {
      t = add_triangle(next, i, q, hull_halfedge[i], none, hull_halfedge[next]);
      hull_halfedge[i] = legalize<Predicates>(t + 2);
      hull_succ[next] = next;
      next = q;
    }
    if (e == start) {
      for (std::uint64_t q = hull_pred[e]; Predicates::orientation(p, at(q), at(e)) < 0.0; q = hull_pred[e]) {
        t = add_triangle(q, i, e, none, hull_halfedge[e], hull_halfedge[q]);
        legalize<Predicates>(t + 2);
        hull_halfedge[q] = t;
        hull_succ[e] = e;
        e = q;
      }
    }

    hull_pred[i] = e;
    hull_anchor = e;
    hull_pred[next] = i;
    hull_succ[e] = i;
    hull_succ[i] = next;
    angle_buckets[bucket_of(p.x, p.y)] = i;
    angle_buckets[bucket_of(x(e), y(e))] = e;
  }
  if constexpr (!Predicates::exact) {
    corner_vertices.resize(filled);
    twin_halfedges.resize(filled);
  }
}

// Sound: every triangle is positive (O > 0 exactly); twins pair up, each
// pair two half-edges of different triangles that join the same two vertices
// in opposite directions, and each inner edge is locally Delaunay (I ≥ 0
// exactly); the hull half-edges (no twin) form one loop that turns one way
// (O ≥ 0, going straight on where O = 0) and goes around once. Then the
// triangles' edges cancel in pairs but for that loop, so the positive
// triangles cover every point inside the loop exactly as often as the loop
// winds around it, once: they tile the convex hull, a disc, whose F
// triangles, B hull edges and V corners satisfy F = 2V − B − 2; V must be the
// number of points the sweep placed (all but the copies it skipped). Locally
// Delaunay edges make the tiling a Delaunay triangulation.
bool DelaunayTriangulation::sound() const {
  const std::uint64_t size = corner_vertices.size();
  const std::uint64_t* corner = corner_vertices.data();
  const std::uint64_t* twin = twin_halfedges.data();
  std::uint64_t twinned = 0, pairs = 0, hull_edges = 0, first = none;
  // The neighbours' corners and twins and the far points lie far apart in
  // memory: fetched a few triangles ahead (their indices first, then the
  // far points through them).
  constexpr std::uint64_t ahead = 3 * prefetch_triangles;
  for (std::uint64_t t = 0; t < size; t += 3) {
    if (t + ahead < size) {
      for (std::uint64_t h = t + ahead; h < t + ahead + 3; ++h) {
        prefetch(points_ + 2 * corner[h]);
        if (twin[h] < size) {
          prefetch(corner + twin[h]);
          prefetch(twin + twin[h]);
        }
      }
    }
    if (t + ahead / 2 < size) {
      for (std::uint64_t h = t + ahead / 2; h < t + ahead / 2 + 3; ++h)
        if (twin[h] < size) prefetch(points_ + 2 * corner[previous_in_triangle(twin[h])]);
    }
    const point p[3] = {at(corner[t]), at(corner[t + 1]), at(corner[t + 2])};
    if (!(orientation(p[0], p[1], p[2]) > 0.0)) return false;
    for (std::uint64_t k = 0; k < 3; ++k) {
      const std::uint64_t h = t + k, u = twin[h];
      if (u == none) {
        // Named by the hull entry of its start, as the sweep keeps them; so
        // no two hull edges leave one vertex.
        if (hull_halfedge[corner[h]] != h) return false;
        ++hull_edges;
        first = h;
        continue;
      }
      ++twinned;
      if (u < h) continue;  // checked from the other side
      if (u >= size || u / 3 == t / 3 || twin[u] != h) return false;
      if (corner[h] != corner[next_in_triangle(u)] || corner[next_in_triangle(h)] != corner[u]) return false;
      if (!(in_circle(p[(k + 2) % 3], p[k], p[(k + 1) % 3], at(corner[previous_in_triangle(u)])) >= 0.0))
        return false;
      ++pairs;
    }
  }
  if (2 * pairs != twinned || hull_edges < 3) return false;
  std::uint64_t placed = 0;
  for (const std::uint64_t v : hull_succ) placed += v != none ? 1 : 0;
  if (2 * placed != size / 3 + hull_edges + 2) return false;
  // Around the hull: the direction of the edges turns one way by less than
  // a half-turn at each vertex, so it leaves the upper half-turn of angles
  // once for every time around.
  std::uint64_t h = first, steps = 0, rounds = 0;
  do {
    const std::uint64_t b = corner[next_in_triangle(h)];
    const std::uint64_t g = hull_halfedge[b];
    if (g >= size || twin[g] != none || corner[g] != b) return false;
    const point pa = at(corner[h]), pb = at(b), pc = at(corner[next_in_triangle(g)]);
    const double turn = orientation(pa, pb, pc);
    if (!(turn > 0.0 || (turn == 0.0 && same_direction(pa, pb, pc)))) return false;
    if (upper_half(pa, pb) && !upper_half(pb, pc)) ++rounds;
    h = g;
    ++steps;
  } while (h != first && steps <= hull_edges);
  return h == first && steps == hull_edges && rounds == 1;
}

std::uint64_t DelaunayTriangulation::locate(point p, std::uint64_t from) const {
  const std::uint64_t triangles = corner_vertices.size() / 3;
  const auto outside_edge = [&](std::uint64_t t) {
    for (std::uint64_t h = 3 * t; h < 3 * t + 3; ++h) {
      const std::uint64_t a = corner_vertices[h], b = corner_vertices[next_in_triangle(h)];
      if (orientation({x(a), y(a)}, {x(b), y(b)}, p) < 0.0) return h;
    }
    return none;
  };
  // A walk towards p across the edges p lies beyond; on a Delaunay
  // triangulation it cannot cycle. Bounded all the same, with a search of
  // every triangle to fall back on.
  std::uint64_t t = from;
  for (std::uint64_t step = 0; step <= triangles; ++step) {
    const std::uint64_t h = outside_edge(t);
    if (h == none) return t;
    if (twin_halfedges[h] == none) break;
    t = twin_halfedges[h] / 3;
  }
  for (t = 0; t < triangles; ++t)
    if (outside_edge(t) == none) return t;
  return none;
}

void DelaunayTriangulation::insert_inside(std::uint64_t i, std::uint64_t near_vertex) {
  const point p{x(i), y(i)};
  const std::uint64_t t = locate(p, hull_halfedge[near_vertex] / 3);
  if (t == none) return;
  std::uint64_t on_edge = none;
  int zeros = 0;
  for (std::uint64_t h = 3 * t; h < 3 * t + 3; ++h) {
    const std::uint64_t a = corner_vertices[h], b = corner_vertices[next_in_triangle(h)];
    if (orientation({x(a), y(a)}, {x(b), y(b)}, p) == 0.0) {
      on_edge = h;
      ++zeros;
    }
  }
  if (zeros >= 2) return;  // p is a corner: the same point again
  // Every new triangle has p as its third corner, so half-edge 3t' + 0 is the
  // one opposite p, the edge legalize_edge examines. An outer half-edge
  // without a twin is a hull edge, named by the hull entry of its start.
  const auto name_hull_edge = [&](std::uint64_t h) {
    if (twin_halfedges[h] == none) hull_halfedge[corner_vertices[h]] = h;
  };
  if (zeros == 0) {
    // (a, b, c) → (a, b, p), (b, c, p), (c, a, p).
    const std::uint64_t t0 = 3 * t;
    const std::uint64_t a = corner_vertices[t0], b = corner_vertices[t0 + 1], c = corner_vertices[t0 + 2];
    const std::uint64_t n1 = twin_halfedges[t0 + 1], n2 = twin_halfedges[t0 + 2];
    corner_vertices[t0 + 2] = i;
    const std::uint64_t u = append_triangle(b, c, i, n1, none, t0 + 1);
    const std::uint64_t v = append_triangle(c, a, i, n2, t0 + 2, u + 1);
    name_hull_edge(u);
    name_hull_edge(v);
    legalize_edge(t0);
    legalize_edge(u);
    legalize_edge(v);
    return;
  }
  // p on the edge a → b of (a, b, c): (c, a, p) in its place and (b, c, p);
  // across an inner edge, (b, a, d) likewise becomes (a, d, p) and (d, b, p).
  const std::uint64_t h = on_edge;
  const std::uint64_t t0 = 3 * (h / 3);
  const std::uint64_t a = corner_vertices[h], b = corner_vertices[next_in_triangle(h)];
  const std::uint64_t c = corner_vertices[previous_in_triangle(h)];
  const std::uint64_t n_next = twin_halfedges[next_in_triangle(h)], n_prev = twin_halfedges[previous_in_triangle(h)];
  const std::uint64_t hb = twin_halfedges[h];
  corner_vertices[t0] = c;
  corner_vertices[t0 + 1] = a;
  corner_vertices[t0 + 2] = i;
  link_halfedges(t0, n_prev);
  if (hb == none) {
    twin_halfedges[t0 + 1] = none;
    const std::uint64_t x2 = append_triangle(b, c, i, n_next, t0 + 2, none);
    name_hull_edge(t0);
    name_hull_edge(x2);
    // The hull runs a → p → b where it ran a → b.
    hull_succ[a] = i;
    hull_pred[i] = a;
    hull_succ[i] = b;
    hull_pred[b] = i;
    hull_halfedge[a] = t0 + 1;
    hull_halfedge[i] = x2 + 2;
    angle_buckets[bucket_of(p.x, p.y)] = i;
    legalize_edge(t0);
    // Flips move the hull edge p → b, which legalize_edge follows.
    hull_halfedge[i] = legalize_edge(x2);
    return;
  }
  const std::uint64_t b0 = 3 * (hb / 3);
  const std::uint64_t d = corner_vertices[previous_in_triangle(hb)];
  const std::uint64_t m_next = twin_halfedges[next_in_triangle(hb)], m_prev = twin_halfedges[previous_in_triangle(hb)];
  corner_vertices[b0] = a;
  corner_vertices[b0 + 1] = d;
  corner_vertices[b0 + 2] = i;
  link_halfedges(b0, m_next);
  link_halfedges(t0 + 1, b0 + 2);
  const std::uint64_t x2 = append_triangle(b, c, i, n_next, t0 + 2, none);
  const std::uint64_t y2 = append_triangle(d, b, i, m_prev, x2 + 2, b0 + 1);
  for (const std::uint64_t outer : {t0, b0, x2, y2}) name_hull_edge(outer);
  for (const std::uint64_t outer : {t0, b0, x2, y2}) legalize_edge(outer);
}

// Vertex k of the sweep is the caller's point original[k]; entries never set
// (none) become the initial 0.
void DelaunayTriangulation::number_back(const std::pmr::vector<std::uint64_t>& original) {
  const std::uint64_t n = original.size();
  for (std::uint64_t& v : corner_vertices) v = original[v];
  const auto vertex = [&](std::uint64_t v) { return v == none ? 0 : original[v]; };
  std::pmr::memory_resource* memory = hull_pred.get_allocator().resource();
  std::pmr::vector<std::uint64_t> pred(n, 0, memory), succ(n, 0, memory), halfedge(n, 0, memory);
  for (std::uint64_t k = 0; k < n; ++k) {
    pred[original[k]] = vertex(hull_pred[k]);
    succ[original[k]] = vertex(hull_succ[k]);
    halfedge[original[k]] = hull_halfedge[k] == none ? 0 : hull_halfedge[k];
  }
  hull_pred = std::move(pred);
  hull_succ = std::move(succ);
  hull_halfedge = std::move(halfedge);
  hull_anchor = original[hull_anchor];
  for (std::uint64_t& v : angle_buckets) v = v == none ? none : original[v];
  points_ = coordinates.data();
}

}  // namespace delaunay
