// Orientation and in-circle tests of the triangulation with exact signs.
//
// Each test first evaluates its formula in double precision, as written
// (plain_orientation and plain_in_circle give that value alone), together
// with a bound on the rounding error of that evaluation (a multiple of 2^-53
// times the sum of the absolute values of the terms). When the value exceeds
// the bound in magnitude its sign is certain and the value itself is
// returned, so the decisions are those of plain double arithmetic wherever
// that arithmetic cannot be wrong. Otherwise the sign is found exactly with
// floating-point expansions (sums of non-overlapping doubles, Shewchuk 1997,
// "Adaptive precision floating-point arithmetic and fast robust geometric
// predicates"). Exact as long as no product underflows or overflows
// (coordinates of magnitude between about 1e-70 and 1e70, or zero).
#pragma once

#include <cmath>

namespace delaunay {

struct point {
  double x;
  double y;
};

namespace exact {

// Where the first filter below cannot decide: out of line, as they are rarely
// needed. orientation_value gives the exact value rounded to a double (its
// sign exact; zero only when the value is); in_circle_sign gives −1, 0 or +1,
// after trying the tighter bound of the terms' absolute sum.
double orientation_value(point p, point q, point r);
double in_circle_sign(point a, point b, point c, point p);

// The orientation formula in double precision (see orientation), with its
// two products.
struct orientation_terms {
  double left, right;  // (qy − py)(rx − qx), (qx − px)(ry − qy)
  double value;
};

inline orientation_terms evaluate_orientation(point p, point q, point r) {
  orientation_terms t;
  t.left = (q.y - p.y) * (r.x - q.x);
  t.right = (q.x - p.x) * (r.y - q.y);
  t.value = t.left - t.right;
  return t;
}

// The in-circle formula in double precision (see in_circle), with the parts
// its error bounds are taken from.
struct in_circle_terms {
  double dx, dy, ex, ey, fx, fy;  // a − p, b − p, c − p
  double ap, bp, cp;              // |a − p|², |b − p|², |c − p|²
  double value;
};

inline in_circle_terms evaluate_in_circle(point a, point b, point c, point p) {
  in_circle_terms t;
  t.dx = a.x - p.x;
  t.dy = a.y - p.y;
  t.ex = b.x - p.x;
  t.ey = b.y - p.y;
  t.fx = c.x - p.x;
  t.fy = c.y - p.y;
  t.ap = t.dx * t.dx + t.dy * t.dy;
  t.bp = t.ex * t.ex + t.ey * t.ey;
  t.cp = t.fx * t.fx + t.fy * t.fy;
  t.value = t.dx * (t.ey * t.cp - t.bp * t.fy) - t.dy * (t.ex * t.cp - t.bp * t.fx) +
            t.ap * (t.ex * t.fy - t.ey * t.fx);
  return t;
}

}  // namespace exact

// The plain double values of the two formulas below, rounding and all.
inline double plain_orientation(point p, point q, point r) { return exact::evaluate_orientation(p, q, r).value; }
inline double plain_in_circle(point a, point b, point c, point p) {
  return exact::evaluate_in_circle(a, b, c, p).value;
}

// O(p, q, r) = (qy − py)(rx − qx) − (qx − px)(ry − qy), or, where rounding
// could have changed its sign, the exact value rounded (its sign exact).
inline double orientation(point p, point q, point r) {
  const exact::orientation_terms t = exact::evaluate_orientation(p, q, r);
  // Three roundings: the differences, the products, the subtraction.
  constexpr double error_factor = 4.0 * 0x1p-53;
  if (std::fabs(t.value) > error_factor * (std::fabs(t.left) + std::fabs(t.right))) [[likely]]
    return t.value;
  return exact::orientation_value(p, q, r);
}

// I(a, b, c, p): with d = a − p, e = b − p, f = c − p, ap = |d|², bp = |e|²,
// cp = |f|²: dx (ey cp − bp fy) − dy (ex cp − bp fx) + ap (ex fy − ey fx);
// negative when p lies inside the circle through a, b, c (for the
// orientation the triangulation keeps). Or its exact sign (−1, 0 or +1) where
// rounding could have changed the sign.
inline double in_circle(point a, point b, point c, point p) {
  const exact::in_circle_terms t = exact::evaluate_in_circle(a, b, c, p);
  // The error is at most 16 × 2^-53 of the sum of the six terms' absolute
  // values (exact_predicates.cpp), and each of them is at most S² with
  // S = ap + bp + cp.
  constexpr double error_factor = 6.0 * 16.0 * 0x1p-53;
  const double s = t.ap + t.bp + t.cp;
  if (std::fabs(t.value) > error_factor * (s * s)) [[likely]]
    return t.value;
  return exact::in_circle_sign(a, b, c, p);
}

}  // namespace delaunay
