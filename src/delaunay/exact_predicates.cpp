// Exact signs of the orientation and in-circle determinants (overview in the
// header).
//
// An expansion is a sum of doubles ordered by increasing magnitude whose
// components do not overlap; its sign is that of its largest component.
// two_sum and two_product give a result and its rounding error exactly (the
// product's error from a fused multiply-add); the sums and scalings below are
// Shewchuk's fast_expansion_sum_zeroelim and scale_expansion_zeroelim, which
// drop zero components, so expansions of coordinates that are small integers
// or short binary fractions stay a few components long.
#include "delaunay/exact_predicates.hpp"

#include <cmath>
#include <cstddef>
#include <span>

namespace delaunay::exact {

namespace {

// ---- Exact two-term operations ----------------------------------------------------

struct pair_sum {
  double high;  // the rounded result
  double low;   // its error: high + low is exact
};

inline pair_sum two_sum(double a, double b) {
  const double s = a + b;
  const double bv = s - a;
  const double av = s - bv;
  return {s, (a - av) + (b - bv)};
}

inline pair_sum two_product(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

// ---- Expansions ---------------------------------------------------------------------

// An expansion of at most N components, on the stack of the caller. The
// capacities below follow from the component counts: a difference has at most
// 2, a product of expansions of m and n components at most 2 m n, a sum m + n.
template <std::size_t N>
struct expansion {
  std::size_t length = 0;
  double c[N];

  std::span<const double> view() const { return {c, length}; }
};

// h = e + f (Shewchuk's fast_expansion_sum_zeroelim); h holds at least
// |e| + |f| components and is neither e nor f. Returns h's length.
std::size_t add(std::span<const double> e, std::span<const double> f, double* h) {
  std::size_t length = 0;
  if (e.empty() || f.empty()) {
    for (double v : e.empty() ? f : e) h[length++] = v;
    return length;
  }
  std::size_t i = 0, j = 0;
  const auto smaller_next = [&]() {
    if ((f[j] > e[i]) == (f[j] > -e[i])) return e[i++];
    return f[j++];
  };
  double q = smaller_next();
  if (i < e.size() && j < f.size()) {
    const double next = smaller_next();
    // fast_two_sum(next, q): |next| ≥ |q|.
    const double s = next + q;
    const double low = q - (s - next);
    q = s;
    if (low != 0.0) h[length++] = low;
    while (i < e.size() && j < f.size()) {
      const pair_sum r = two_sum(q, smaller_next());
      q = r.high;
      if (r.low != 0.0) h[length++] = r.low;
    }
  }
  for (; i < e.size(); ++i) {
    const pair_sum r = two_sum(q, e[i]);
    q = r.high;
    if (r.low != 0.0) h[length++] = r.low;
  }
  for (; j < f.size(); ++j) {
    const pair_sum r = two_sum(q, f[j]);
    q = r.high;
    if (r.low != 0.0) h[length++] = r.low;
  }
  if (q != 0.0 || length == 0) h[length++] = q;
  return length;
}

// h = e × b (Shewchuk's scale_expansion_zeroelim); h holds at least 2 |e|
// components. Returns h's length.
std::size_t scale(std::span<const double> e, double b, double* h) {
  std::size_t length = 0;
  if (e.empty()) return 0;
  pair_sum p = two_product(e[0], b);
  double q = p.high;
  if (p.low != 0.0) h[length++] = p.low;
  for (std::size_t i = 1; i < e.size(); ++i) {
    p = two_product(e[i], b);
    const pair_sum s = two_sum(q, p.low);
    if (s.low != 0.0) h[length++] = s.low;
    // fast_two_sum(p.high, s.high): |p.high| ≥ |s.high|.
    q = p.high + s.high;
    const double low = s.high - (q - p.high);
    if (low != 0.0) h[length++] = low;
  }
  if (q != 0.0 || length == 0) h[length++] = q;
  return length;
}

// h = sign_factor × e × f (sign_factor +1 or −1: exact), the sum of e scaled
// by each component of f; N is at least 2 |e| |f|.
template <std::size_t N>
void multiply(std::span<const double> e, std::span<const double> f, expansion<N>& h, double sign_factor = 1.0) {
  double part[N];
  double sum[N];
  h.length = 0;
  for (double component : f) {
    const std::size_t part_length = scale(e, component * sign_factor, part);
    const std::size_t sum_length = add(h.view(), std::span<const double>(part, part_length), sum);
    for (std::size_t k = 0; k < sum_length; ++k) h.c[k] = sum[k];
    h.length = sum_length;
  }
}

template <std::size_t N>
void sum_of(std::span<const double> e, std::span<const double> f, expansion<N>& h) {
  h.length = add(e, f, h.c);
}

// a − b exactly, as an expansion of at most two components.
expansion<2> difference(double a, double b) {
  expansion<2> h;
  const double d = a - b;
  const double bv = a - d;
  const double av = d + bv;
  const double low = (a - av) + (bv - b);
  if (low != 0.0) h.c[h.length++] = low;
  if (d != 0.0 || h.length == 0) h.c[h.length++] = d;
  return h;
}

// −1, 0 or +1; NaN when a component is NaN (a non-finite input), so that the
// caller's comparisons fail as they would on the plain value.
double sign(std::span<const double> h) {
  const double top = h.empty() ? 0.0 : h.back();
  if (top > 0.0) return 1.0;
  if (top < 0.0) return -1.0;
  return top;  // 0 or NaN
}

// The expansion's value rounded to a double: its components summed from the
// smallest, or, should that sum lose the sign (the components below the
// largest can round to its negative), the largest component, which holds the
// sign and at least half the value.
double rounded(std::span<const double> h) {
  double total = 0.0;
  for (const double component : h) total += component;
  const double top = sign(h);
  return (total > 0.0) == (top > 0.0) && (total < 0.0) == (top < 0.0) ? total : h.back();
}

}  // namespace

double orientation_value(point p, point q, point r) {
  // (qy − py)(rx − qx) − (qx − px)(ry − qy), each difference exact.
  expansion<8> left, right;
  multiply(difference(q.y, p.y).view(), difference(r.x, q.x).view(), left);
  multiply(difference(q.x, p.x).view(), difference(r.y, q.y).view(), right, -1.0);
  expansion<16> value;
  sum_of(left.view(), right.view(), value);
  return rounded(value.view());
}

double in_circle_sign(point a, point b, point c, point p) {
  {
    // I as the header evaluates it, against the sum of its terms' absolute
    // values: at most eleven roundings along any term (the differences, the
    // squares and their sum, the products, the inner and the outer sums), so
    // 16 × 2^-53 of that sum bounds the error with room for the second-order
    // parts.
    const in_circle_terms t = evaluate_in_circle(a, b, c, p);
    const double adx = std::fabs(t.dx), ady = std::fabs(t.dy);
    const double aex = std::fabs(t.ex), aey = std::fabs(t.ey);
    const double afx = std::fabs(t.fx), afy = std::fabs(t.fy);
    const double permanent = adx * (aey * t.cp + t.bp * afy) + ady * (aex * t.cp + t.bp * afx) +
                             t.ap * (aex * afy + aey * afx);
    if (std::fabs(t.value) > 16.0 * 0x1p-53 * permanent) return t.value;
  }
  const expansion<2> dx = difference(a.x, p.x), dy = difference(a.y, p.y);
  const expansion<2> ex = difference(b.x, p.x), ey = difference(b.y, p.y);
  const expansion<2> fx = difference(c.x, p.x), fy = difference(c.y, p.y);
  const auto lift = [](const expansion<2>& x, const expansion<2>& y) {
    expansion<8> xx, yy;
    multiply(x.view(), x.view(), xx);
    multiply(y.view(), y.view(), yy);
    expansion<16> out;
    sum_of(xx.view(), yy.view(), out);
    return out;
  };
  const expansion<16> ap = lift(dx, dy), bp = lift(ex, ey), cp = lift(fx, fy);
  // The inner differences: ey cp − bp fy, ex cp − bp fx, ex fy − ey fx.
  const auto cross = [](const expansion<16>& s, const expansion<2>& g, const expansion<16>& t, const expansion<2>& k) {
    expansion<64> u, v;
    multiply(s.view(), g.view(), u);
    multiply(t.view(), k.view(), v, -1.0);
    expansion<128> out;
    sum_of(u.view(), v.view(), out);
    return out;
  };
  const expansion<128> first = cross(cp, ey, bp, fy);
  const expansion<128> second = cross(cp, ex, bp, fx);
  expansion<8> exfy, eyfx;
  multiply(ex.view(), fy.view(), exfy);
  multiply(ey.view(), fx.view(), eyfx, -1.0);
  expansion<16> third;
  sum_of(exfy.view(), eyfx.view(), third);
  // dx · first − dy · second + ap · third.
  expansion<512> t1, t2, t3;
  multiply(first.view(), dx.view(), t1);
  multiply(second.view(), dy.view(), t2, -1.0);
  multiply(third.view(), ap.view(), t3);
  expansion<1024> partial;
  sum_of(t1.view(), t2.view(), partial);
  expansion<1536> total;
  sum_of(partial.view(), t3.view(), total);
  return sign(total.view());
}

}  // namespace delaunay::exact
