// The sweep-hull triangulation in plain doubles (see the header): a seed
// triangle near the middle, the points in order of distance from its
// circumcentre, each joined to the hull edges it sees, and edge flips after
// every new triangle. Every predicate is evaluated as written, rounding and
// all; a hull edge turned by a flip is found by a walk around the hull from
// the anchor, at most once around.
#include "reference/delaunay_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace delaunay_reference {

namespace {

// Marks a half-edge with no twin, which is a hull edge, and seed indices not yet found.
constexpr std::uint64_t nil = std::numeric_limits<std::uint64_t>::max();

// corners holds three point indices per triangle, and half-edge e runs from corners[e] to the next
// corner of its triangle. twins[e] is the opposite half-edge, or nil on the hull. next and prev
// form the circular hull by point, and a point dropped from the hull gets next[v] = v.
// hull_edge[v] is the triangle half-edge lying along the hull from v to next[v]. buckets maps a
// pseudo-angle around (cx, cy) to a hull point.
struct Sweep {
  const std::vector<double>& xy;
  std::vector<std::uint64_t> corners, twins, prev, next, hull_edge, buckets, stack;
  std::uint64_t anchor = 0, bucket_total = 0;
  double cx = 0, cy = 0;

  double X(std::uint64_t i) const { return xy[2 * i]; }
  double Y(std::uint64_t i) const { return xy[2 * i + 1]; }

  double dist2(double ax, double ay, double bx, double by) const {
    return (ax - bx) * (ax - bx) + (ay - by) * (ay - by);
  }
  // The sign convention makes a counter-clockwise turn in y-up axes negative. For example, (0,0),
  // (1,0), (1,1) gives −1.
  double orient(std::uint64_t p, std::uint64_t q, std::uint64_t r) const {
    return (Y(q) - Y(p)) * (X(r) - X(q)) - (X(q) - X(p)) * (Y(r) - Y(q));
  }
  // x, y of the circumcentre relative to a; false when R is "no circle".
  bool centre_offset(std::uint64_t a, std::uint64_t b, std::uint64_t c, double& ox, double& oy) const {
    const double dx = X(b) - X(a), dy = Y(b) - Y(a), ex = X(c) - X(a), ey = Y(c) - Y(a);
    const double bl = dx * dx + dy * dy, cl = ex * ex + ey * ey, det = dx * ey - dy * ex;
    // Coincident or collinear points have no circumcircle.
    if (bl <= 0 || cl <= 0 || det == 0) return false;
    ox = (ey * bl - dy * cl) * 0.5 / det;
    oy = (dx * cl - ex * bl) * 0.5 / det;
    return true;
  }
  double radius2(std::uint64_t a, std::uint64_t b, std::uint64_t c) const {
    double ox, oy;
    // A degenerate triple gets the largest double, so it never beats r_best's starting value and
    // is never chosen as the seed's third point.
    if (!centre_offset(a, b, c, ox, oy)) return std::numeric_limits<double>::max();
    return ox * ox + oy * oy;
  }
  double incircle(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t p) const {
    const double dx = X(a) - X(p), dy = Y(a) - Y(p), ex = X(b) - X(p), ey = Y(b) - Y(p);
    const double fx = X(c) - X(p), fy = Y(c) - Y(p);
    const double ap = dx * dx + dy * dy, bp = ex * ex + ey * ey, cp = fx * fx + fy * fy;
    // This is the 3×3 incircle determinant with rows translated to p. legalize flips when it is
    // negative, which under this orientation puts p inside the circle.
    return dx * (ey * cp - bp * fy) - dy * (ex * cp - bp * fx) + ap * (ex * fy - ey * fx);
  }
  // This computes a pseudo-angle in [0, 1] without trigonometry, from dx/(|dx|+|dy|). The point to
  // the left maps to 0, below to 0.25, right to 0.5 and above to 0.75. It is then scaled to
  // bucket_total slots, and a key equal to the total wraps to 0.
  std::uint64_t bucket(double px, double py) const {
    const double dx = px - cx, dy = py - cy;
    const double p = dx / (std::fabs(dx) + std::fabs(dy));
    const double angle = dy > 0 ? (3 - p) / 4 : (1 + p) / 4;
    const double f = std::floor(angle * static_cast<double>(bucket_total));
    // At the centre itself dx and dy are zero, the quotient is NaN, and the comparison fails.
    if (!(f >= 0)) return 0;  // the centre itself: any bucket
    const auto key = static_cast<std::uint64_t>(std::llround(f));
    return key < bucket_total ? key : key % bucket_total;
  }
  // twins may grow only by appending at exactly its end. Half-edges are created in index order, so
  // a new half-edge's index always equals twins.size() when it is first linked. A nil partner
  // stays one-sided.
  void link(std::uint64_t a, std::uint64_t b) {
    if (a == twins.size())
      twins.push_back(b);
    else if (a < twins.size())
      twins[a] = b;
    else
      throw std::runtime_error("Cannot link edge");
    if (b == nil) return;
    if (b == twins.size())
      twins.push_back(a);
    else if (b < twins.size())
      twins[b] = a;
    else
      throw std::runtime_error("Cannot link edge");
  }
  // This appends triangle (a, b, c) and links half-edges t, t+1 and t+2 to the given twins; it
  // returns t.
  std::uint64_t add(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t ta, std::uint64_t tb,
                    std::uint64_t tc) {
    const std::uint64_t t = corners.size();
    corners.insert(corners.end(), {a, b, c});
    link(t, ta);
    link(t + 1, tb);
    link(t + 2, tc);
    return t;
  }
  // Runs Lawson flips iteratively. Half-edge a joins pr to pl with p0 as its apex, and its twin b
  // has apex p1. When p1 lies in the circle of (p0, pr, pl), the shared diagonal becomes p0–p1 and
  // the twins are relinked. a is then checked again, and b's far edge is pushed for later. The
  // return value is the half-edge ar left after the last check, which the caller stores as a hull
  // edge.
  std::uint64_t legalize(std::uint64_t a) {
    std::uint64_t depth = 0;
    stack.clear();
    for (;;) {
      const std::uint64_t a0 = a - a % 3, ar = a0 + (a + 2) % 3;
      const std::uint64_t b = twins[a];
      bool flip = false;
      if (b != nil) {
        const std::uint64_t b0 = b - b % 3, al = a0 + (a + 1) % 3, bl = b0 + (b + 2) % 3;
        const std::uint64_t p0 = corners[ar], pr = corners[a], pl = corners[al], p1 = corners[bl];
        if (incircle(p0, pr, pl, p1) < 0) {
          flip = true;
          corners[a] = p1;
          corners[b] = p0;
          const std::uint64_t h = twins[bl];
          // When the outer edge bl lay on the hull, its index moves to a after the flip. The hull
          // entry that named bl is found by walking from the anchor, bounded by the number of
          // points.
          if (h == nil) {
            // At most once around (a walk that has left the hull stops).
            std::uint64_t v = anchor;
            for (std::uint64_t steps = 0; steps < next.size(); ++steps) {
              if (hull_edge[v] == bl) {
                hull_edge[v] = a;
                break;
              }
              v = next[v];
              if (v == anchor) break;
            }
          }
          link(a, h);
          link(b, twins[ar]);
          link(ar, bl);
          const std::uint64_t br = b0 + (b + 1) % 3;
          // The stack reuses its slots instead of shrinking; depth is its live size.
          if (depth == stack.size())
            stack.push_back(br);
          else
            stack[depth] = br;
          ++depth;
        }
      }
      if (flip) continue;
      if (depth == 0) return ar;
      a = stack[--depth];
    }
  }
};

}  // namespace

std::vector<std::uint64_t> sweep_hull_triangles(const std::vector<double>& xy) {
  const std::uint64_t n = xy.size() / 2;
  // Empty input has no seed. A lone point, or only duplicates, finds no i1, and all-collinear
  // input finds no i2; both cases throw too.
  if (n == 0) throw std::runtime_error("not triangulation");
  Sweep s{xy, {}, {}, {}, {}, {}, {}, {}};
  std::vector<std::uint64_t> order(n);
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (std::uint64_t i = 0; i < n; ++i) {
    order[i] = i;
    x0 = std::min(x0, s.X(i));
    x1 = std::max(x1, s.X(i));
    y0 = std::min(y0, s.Y(i));
    y1 = std::max(y1, s.Y(i));
  }
  // Seed.
  const double mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
  std::uint64_t i0 = 0, i1 = nil, i2 = nil;
  double d_best = std::numeric_limits<double>::infinity();
  for (std::uint64_t i = 0; i < n; ++i) {
    const double d = s.dist2(mx, my, s.X(i), s.Y(i));
    // i0 is the point nearest the bounding-box centre; ties keep the lower index.
    if (d < d_best) d_best = d, i0 = i;
  }
  d_best = std::numeric_limits<double>::infinity();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == i0) continue;
    const double d = s.dist2(s.X(i0), s.Y(i0), s.X(i), s.Y(i));
    // d > 0 skips exact duplicates of i0.
    if (d > 0 && d < d_best) d_best = d, i1 = i;
  }
  if (i1 == nil) throw std::runtime_error("not triangulation");
  double r_best = std::numeric_limits<double>::max();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == i0 || i == i1) continue;
    const double r = s.radius2(i0, i1, i);
    // A collinear i never wins, because its radius equals r_best's starting value.
    if (r < r_best) r_best = r, i2 = i;
  }
  if (i2 == nil) throw std::runtime_error("not triangulation");
  // The swap makes the seed's orientation non-negative under orient's sign convention.
  if (s.orient(i0, i1, i2) < 0) std::swap(i1, i2);
  double ox = 0, oy = 0;
  // i2 was chosen with a finite radius, so the centre exists and the return value is not needed.
  s.centre_offset(i0, i1, i2, ox, oy);
  s.cx = s.X(i0) + ox;
  s.cy = s.Y(i0) + oy;
  // Order: distance from the centre, then x, then y.
  std::vector<double> d(n);
  for (std::uint64_t i = 0; i < n; ++i) d[i] = s.dist2(s.X(i), s.Y(i), s.cx, s.cy);
  // Ties in distance fall back to x, then y, so equal distances sort in a fixed order.
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    if (d[a] != d[b]) return d[a] < d[b];
    if (s.X(a) != s.X(b)) return s.X(a) < s.X(b);
    return s.Y(a) < s.Y(b);
  });
  // Hull and buckets.
  s.bucket_total = static_cast<std::uint64_t>(std::llround(std::ceil(std::sqrt(static_cast<double>(n)))));
  s.buckets.assign(s.bucket_total, nil);
  s.prev.assign(n, 0);
  s.next.assign(n, 0);
  s.hull_edge.assign(n, 0);
  s.anchor = i0;
  s.next[i0] = i1, s.next[i1] = i2, s.next[i2] = i0;
  s.prev[i1] = i0, s.prev[i2] = i1, s.prev[i0] = i2;
  s.hull_edge[i0] = 0, s.hull_edge[i1] = 1, s.hull_edge[i2] = 2;
  s.buckets[s.bucket(s.X(i0), s.Y(i0))] = i0;
  s.buckets[s.bucket(s.X(i1), s.Y(i1))] = i1;
  s.buckets[s.bucket(s.X(i2), s.Y(i2))] = i2;
  s.add(i0, i1, i2, nil, nil, nil);
  // Points within 2⁻⁵² of a seed point in both coordinates are skipped as duplicates of it.
  const auto near = [&](std::uint64_t a, double px, double py) {
    return std::fabs(s.X(a) - px) <= 0x1p-52 && std::fabs(s.Y(a) - py) <= 0x1p-52;
  };
  double rx = 0, ry = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t i = order[k];
    const double px = s.X(i), py = s.Y(i);
    // Near-duplicates are caught only when they are adjacent in the sorted order.
    if (k > 0 && std::fabs(px - rx) <= 0x1p-52 && std::fabs(py - ry) <= 0x1p-52) continue;
    rx = px, ry = py;
    if (near(i0, px, py) || near(i1, px, py) || near(i2, px, py)) continue;
    const std::uint64_t key = s.bucket(px, py);
    std::uint64_t v = nil;
    // The search probes forward from the point's bucket and skips entries whose point has left the
    // hull (next[c] == c).
    for (std::uint64_t j = 0; j < s.bucket_total && v == nil; ++j) {
      const std::uint64_t c = s.buckets[(key + j) % s.bucket_total];
      if (c != nil && s.next[c] != c) v = c;
    }
    if (v == nil) continue;
    // The walk starts one hull point back and looks for an edge e → next[e] that the point sees,
    // that is, orient < 0. A full circuit means the point sees no edge, as when it falls inside
    // the hull after rounding, and it is skipped.
    const std::uint64_t start = s.prev[v];
    std::uint64_t e = start;
    bool sees = true;
    while (s.orient(i, e, s.next[e]) >= 0) {
      e = s.next[e];
      if (e == start) {
        sees = false;
        break;
      }
    }
    if (!sees) continue;
    // The first triangle stands on the visible edge and is twinned with its hull half-edge. Its
    // edge from next[e] back to e is legalised, and whatever that returns becomes i's hull edge.
    std::uint64_t t = s.add(e, i, s.next[e], nil, nil, s.hull_edge[e]);
    s.hull_edge[i] = s.legalize(t + 2);
    s.hull_edge[e] = t;
    std::uint64_t x = s.next[e];
    // Forward hull edges that i also sees get a fan triangle each. Every covered point x leaves
    // the hull.
    for (std::uint64_t q = s.next[x]; s.orient(i, x, q) < 0; q = s.next[x]) {
      t = s.add(x, i, q, s.hull_edge[i], nil, s.hull_edge[x]);
      s.hull_edge[i] = s.legalize(t + 2);
      s.next[x] = x;
      x = q;
    }
    // Backward edges are tried only when the visible edge was the walk's first one, since earlier
    // edges were not tested.
    if (e == start) {
      for (std::uint64_t q = s.prev[e]; s.orient(i, q, e) < 0; q = s.prev[e]) {
        t = s.add(q, i, e, nil, s.hull_edge[e], s.hull_edge[q]);
        s.legalize(t + 2);
        s.hull_edge[q] = t;
        s.next[e] = e;
        e = q;
      }
    }
    // i is spliced into the hull between e and x and becomes e's successor. Both points get fresh
    // bucket entries, and the next walk starts from e.
    s.prev[i] = e;
    s.anchor = e;
    s.prev[x] = i;
    s.next[e] = i;
    s.next[i] = x;
    s.buckets[s.bucket(px, py)] = i;
    s.buckets[s.bucket(s.X(e), s.Y(e))] = e;
  }
  return s.corners;
}

}  // namespace delaunay_reference
