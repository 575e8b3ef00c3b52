// Orientation and in-circle tests of the triangulation with exact signs.
//
// Each test first evaluates its formula in double precision, as written,
// together with a bound on the rounding error of that evaluation (a multiple
// of 2^-53 times the sum of the absolute values of the terms). When the value
// exceeds the bound in magnitude its sign is certain and the value itself is
// returned, so the decisions are those of plain double arithmetic wherever
// that arithmetic cannot be wrong. Otherwise the sign is found exactly with
// floating-point expansions (sums of non-overlapping doubles, Shewchuk 1997,
// "Adaptive precision floating-point arithmetic and fast robust geometric
// predicates") and −1, 0 or +1 is returned. Exact as long as no product
// underflows or overflows (coordinates of magnitude between about 1e-70 and
// 1e70, or zero).
#pragma once

namespace delaunay {

struct point {
  double x;
  double y;
};

namespace exact {

// Exact signs of the two determinants (−1, 0 or +1), computed with
// expansions; out of line, as they are rarely needed.
double orientation_sign(point p, point q, point r);
double in_circle_sign(point a, point b, point c, point p);

}  // namespace exact

// O(p, q, r) = (qy − py)(rx − qx) − (qx − px)(ry − qy), or its exact sign
// where rounding could have changed the sign.
inline double orientation(point p, point q, point r) {
  const double left = (q.y - p.y) * (r.x - q.x);
  const double right = (q.x - p.x) * (r.y - q.y);
  const double value = left - right;
  // Three roundings: the differences, the products, the subtraction.
  constexpr double error_factor = 4.0 * 0x1p-53;
  const double bound = error_factor * (left < 0.0 ? -left : left) + error_factor * (right < 0.0 ? -right : right);
  if (value > bound || -value > bound) return value;
  return exact::orientation_sign(p, q, r);
}

// I(a, b, c, p): with d = a − p, e = b − p, f = c − p, ap = |d|², bp = |e|²,
// cp = |f|²: dx (ey cp − bp fy) − dy (ex cp − bp fx) + ap (ex fy − ey fx);
// negative when p lies inside the circle through a, b, c (for the
// orientation the triangulation keeps). Or its exact sign where rounding could
// have changed the sign.
inline double in_circle(point a, point b, point c, point p) {
  const double dx = a.x - p.x, dy = a.y - p.y;
  const double ex = b.x - p.x, ey = b.y - p.y;
  const double fx = c.x - p.x, fy = c.y - p.y;
  const double ap = dx * dx + dy * dy;
  const double bp = ex * ex + ey * ey;
  const double cp = fx * fx + fy * fy;
  const double value = dx * (ey * cp - bp * fy) - dy * (ex * cp - bp * fx) + ap * (ex * fy - ey * fx);
  // At most ten roundings along any term (the differences, the squares and
  // their sum, the products, the inner and the outer sums), so 16 × 2^-53 of
  // the terms' absolute sum bounds the error with room for the second-order
  // parts.
  constexpr double error_factor = 16.0 * 0x1p-53;
  const double adx = dx < 0.0 ? -dx : dx, ady = dy < 0.0 ? -dy : dy;
  const double aex = ex < 0.0 ? -ex : ex, aey = ey < 0.0 ? -ey : ey;
  const double afx = fx < 0.0 ? -fx : fx, afy = fy < 0.0 ? -fy : fy;
  const double permanent =
      adx * (aey * cp + bp * afy) + ady * (aex * cp + bp * afx) + ap * (aex * afy + aey * afx);
  const double bound = error_factor * permanent;
  if (value > bound || -value > bound) return value;
  return exact::in_circle_sign(a, b, c, p);
}

}  // namespace delaunay
