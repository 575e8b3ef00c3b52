// Per-pixel maths shared by every mesh rasterizer: the coverage test with its
// interpolation, the random value of a triangle, and the candidate pixels the
// two-pass rasterizer enumerates for a triangle.
//
// Coverage. A pixel centre p is inside triangle (a, b, c) when its barycentric
// weights in the triangle enlarged by 1.005 about its centroid g are all at
// least 0; equivalently, q = g + (p − g) / 1.005 lies in the triangle itself.
// The value is the plain linear interpolation of the corner heights there.
// Neighbouring triangles therefore overlap by a thin margin along shared
// edges, and no pixel centre on a shared edge is missed:
//
//          c'                 a' = g + 1.005 (a − g), and so on
//         /  \                ec = c' − a', eb = b' − a', ep = p − a'
//        / g  \               u = (dbb dcp − dcb dbp) / det    weight of c
//      a'------b'             v = (dcc dbp − dcb dcp) / det    weight of b
//                             w = 1 − (u + v)                  weight of a
//
// with dxy the dot products of the edge vectors and det = dcc dbb − dcb².
// A zero-area triangle has det = 0, non-finite weights, and is never drawn.
#pragma once

#include <cstdint>
#include <limits>

#include <sycl/sycl.hpp>

#include "kernel/conversions.hpp"
#include "kernel/random.hpp"
#include "mesh_rasterizer/records.hpp"

namespace mesh_rasterizer {

// ---- Constants ------------------------------------------------------------------

// The value of a pixel outside the triangle: −FLT_MAX (bits 0xff7fffff).
inline constexpr float outside_value = -std::numeric_limits<float>::max();

// Factor by which a triangle is enlarged about its centroid for the coverage
// test: half a percent, so that shared edges overlap.
inline constexpr float coverage_enlargement = 1.005f;

// One third as a float, the centroid weight (0x3eaaaaab).
inline constexpr float one_third = 0.33333334f;

// ---- Coverage and interpolation -------------------------------------------------

// The weights (of a, b, c) of p in the enlarged triangle.
struct barycentric_weights {
  float wa;
  float wb;
  float wc;
};

// The per-triangle part of the coverage test (enlarged corner a', the edge
// vectors, their dot products and the reciprocal determinant), made once and
// applied to many pixels. Every rasterizer goes through it, so a pixel's
// weights have the same bits whichever pass computes them.
struct coverage_setup {
  float ax, ay;
  float ecx, ecy;
  float ebx, eby;
  float dcc, dcb, dbb;
  float inv;

  coverage_setup(vec2 a, vec2 b, vec2 c) {
    const float gx = (a.x() + b.x() + c.x()) * one_third;
    const float gy = (a.y() + b.y() + c.y()) * one_third;
    ax = gx + coverage_enlargement * (a.x() - gx);
    ay = gy + coverage_enlargement * (a.y() - gy);
    const float bx = gx + coverage_enlargement * (b.x() - gx);
    const float by = gy + coverage_enlargement * (b.y() - gy);
    const float cx = gx + coverage_enlargement * (c.x() - gx);
    const float cy = gy + coverage_enlargement * (c.y() - gy);
    ecx = cx - ax;
    ecy = cy - ay;
    ebx = bx - ax;
    eby = by - ay;
    dcc = ecx * ecx + ecy * ecy;
    dcb = ecx * ebx + ecy * eby;
    dbb = ebx * ebx + eby * eby;
    inv = 1.0f / (dcc * dbb - dcb * dcb);
  }

  barycentric_weights weights(float px, float py) const {
    const float epx = px - ax, epy = py - ay;
    const float dcp = ecx * epx + ecy * epy;
    const float dbp = ebx * epx + eby * epy;
    const float u = (dbb * dcp - dcb * dbp) * inv;
    const float v = (dcc * dbp - dcb * dcp) * inv;
    return {1.0f - (u + v), v, u};
  }

  // The interpolated height at p, or outside_value when p is not covered (a
  // NaN weight is not covered).
  float height(float px, float py, float za, float zb, float zc) const {
    const barycentric_weights w = weights(px, py);
    if (w.wa >= 0.0f && w.wb >= 0.0f && w.wc >= 0.0f) return w.wa * za + (w.wc * zc + w.wb * zb);
    return outside_value;
  }
};

inline barycentric_weights enlarged_weights(vec2 a, vec2 b, vec2 c, const vec2& p) {
  return coverage_setup(a, b, c).weights(p.x(), p.y());
}

// The height at p interpolated in triangle (a, b, c), or outside_value when p
// is not covered.
inline float barycentric_interpolate(vec2 a, float za, vec2 b, float zb, vec2 c, float zc, const vec2& p) {
  return coverage_setup(a, b, c).height(p.x(), p.y(), za, zb, zc);
}

// ---- Triangles ---------------------------------------------------------------------

// The three corners of a triangle, in the order of its indices.
struct triangle_corners {
  vec3 a;
  vec3 b;
  vec3 c;

  // Every coordinate is finite; other triangles are never drawn.
  bool finite() const {
    return sycl::isfinite(a.x()) && sycl::isfinite(a.y()) && sycl::isfinite(a.z()) && sycl::isfinite(b.x()) &&
           sycl::isfinite(b.y()) && sycl::isfinite(b.z()) && sycl::isfinite(c.x()) && sycl::isfinite(c.y()) &&
           sycl::isfinite(c.z());
  }

  coverage_setup setup() const { return coverage_setup(vec2(a.x(), a.y()), vec2(b.x(), b.y()), vec2(c.x(), c.y())); }

  // The height at the centre of pixel (px, py), or outside_value.
  float height_at(const coverage_setup& s, int px, int py) const {
    return s.height(static_cast<float>(px) + 0.5f, static_cast<float>(py) + 0.5f, a.z(), b.z(), c.z());
  }
  float height_at(int px, int py) const { return height_at(setup(), px, py); }
};

// min and max of three finite values (no NaN handling needed).
inline float min3(float a, float b, float c) {
  const float m = a < b ? a : b;
  return m < c ? m : c;
}
inline float max3(float a, float b, float c) {
  const float m = a > b ? a : b;
  return m > c ? m : c;
}

inline triangle_corners corners_of(const uvec3* triangles, const vec3* vertices, std::uint32_t t) {
  const uvec3 index = triangles[t];
  return {vertices[index.x()], vertices[index.y()], vertices[index.z()]};
}

// The random value of triangle t: one xorshift32 step from the index (0
// replaced by the generator's zero-seed state), as a unit float. It depends
// only on the index, so two calls with one mesh agree.
inline float triangle_random_value(std::uint32_t t) {
  return xorshift32_unit(xorshift32_step(xorshift32_seed(t)));
}

// ---- Candidate pixels of the two-pass rasterizer ---------------------------------
//
// A triangle's candidates are numbered g = 0 … count − 1 with
//   count = (⌈max x⌉ − ⌊min x⌋ + 1) (⌈max y⌉ − ⌊min y⌋ + 1)
// and candidate g is the pixel (ox + g mod w', oy + g div w'), where
// ox = trunc(min x), oy = trunc(min y) and w' = trunc(max x) − ox + 1 ≤ the
// box width. So the candidates are `full_rows` = count div w' whole rows of
// w' columns from (ox, oy) and one partial row of count mod w' columns below:
//
//      ox                ox+w'-1
//   oy  ###################
//       ###################      full rows
//       ###################
//       #######                  partial row (count mod w')
//
// Only candidates inside the grid can be drawn, so the span keeps just those:
// the whole rows and the partial row clipped to the grid, numbered row by
// row. It holds at most W × H + W pixels, whatever the triangle's size, and
// draws exactly the in-grid candidates of the numbering above.
struct candidate_span {
  std::int64_t column0;      // first in-grid column of every row
  std::int64_t columns;      // in-grid columns of a whole row (0 when none)
  std::int64_t row0;         // first in-grid whole row
  std::int64_t rows;         // in-grid whole rows
  std::int64_t partial_row;  // the row of the partial row
  std::int64_t partial;      // in-grid columns of the partial row

  std::uint64_t count() const { return static_cast<std::uint64_t>(rows * columns + partial); }

  // Candidate g (g < count()) as (column, row).
  void pixel(std::uint64_t g, int& px, int& py) const {
    const std::uint64_t whole = static_cast<std::uint64_t>(rows * columns);
    if (g < whole) {
      const std::uint64_t c = static_cast<std::uint64_t>(columns);
      px = static_cast<int>(column0 + static_cast<std::int64_t>(g % c));
      py = static_cast<int>(row0 + static_cast<std::int64_t>(g / c));
    } else {
      px = static_cast<int>(column0 + static_cast<std::int64_t>(g - whole));
      py = static_cast<int>(partial_row);
    }
  }
};

// No triangle is dropped by size: the point-cloud renderer's limit.
inline constexpr double no_candidate_limit = std::numeric_limits<double>::infinity();

// trunc(v) limited to ±2^62, so that sums with counts below 2^53 cannot
// overflow; every limited value lies far outside any grid either way.
inline std::int64_t coordinate_of(float v) {
  constexpr std::int64_t bound = std::int64_t{1} << 62;
  const std::int64_t i = saturating_cast<std::int64_t>(sycl::trunc(v));
  return i > bound ? bound : (i < -bound ? -bound : i);
}

// The in-grid candidates of a finite triangle, or an empty span when its box
// holds `limit` pixels or more (limit = limit² of the caller's float limit).
inline candidate_span candidates_of(const triangle_corners& t, double limit, std::int32_t width,
                                    std::int32_t height) {
  const float min_x = min3(t.a.x(), t.b.x(), t.c.x());
  const float max_x = max3(t.a.x(), t.b.x(), t.c.x());
  const float min_y = min3(t.a.y(), t.b.y(), t.c.y());
  const float max_y = max3(t.a.y(), t.b.y(), t.c.y());
  candidate_span span{0, 0, 0, 0, 0, 0};
  // Box extents in double: exact for every float, and the product is exact
  // below 2^53, far above any limit.
  const double box_w = static_cast<double>(sycl::ceil(max_x)) - static_cast<double>(sycl::floor(min_x)) + 1.0;
  const double box_h = static_cast<double>(sycl::ceil(max_y)) - static_cast<double>(sycl::floor(min_y)) + 1.0;
  const double box = box_w * box_h;
  if (!(box < limit)) return span;
  const std::int64_t count = static_cast<std::int64_t>(box);
  const std::int64_t ox = coordinate_of(min_x);
  const std::int64_t oy = coordinate_of(min_y);
  const std::int64_t row_width = coordinate_of(max_x) - ox + 1;
  const std::int64_t full_rows = count / row_width;
  const std::int64_t rest = count % row_width;
  const std::int64_t c0 = ox > 0 ? ox : 0;
  const std::int64_t c1 = ox + row_width - 1 < width - 1 ? ox + row_width - 1 : width - 1;
  span.column0 = c0;
  span.columns = c1 >= c0 ? c1 - c0 + 1 : 0;
  const std::int64_t r0 = oy > 0 ? oy : 0;
  const std::int64_t r1 = oy + full_rows - 1 < height - 1 ? oy + full_rows - 1 : height - 1;
  span.row0 = r0;
  span.rows = r1 >= r0 ? r1 - r0 + 1 : 0;
  span.partial_row = oy + full_rows;
  if (span.partial_row >= 0 && span.partial_row < height) {
    const std::int64_t p1 = ox + rest - 1 < width - 1 ? ox + rest - 1 : width - 1;
    span.partial = p1 >= c0 ? p1 - c0 + 1 : 0;
  }
  return span;
}

}  // namespace mesh_rasterizer
