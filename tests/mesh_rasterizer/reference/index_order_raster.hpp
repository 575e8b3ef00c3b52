// Independent references for the mesh rasterizers: the defined forms run one
// triangle after another in index order, written from the formulas and
// sharing no code with the library.
//
//   two_pass_reference   every candidate g < count of each triangle in order,
//                        with the numbering (ox + g mod w', oy + g div w'),
//                        and the strict "greater" merge (keep_max) or plain
//                        stores (last writer wins)
//   render3_reference    the clamped floor/ceil box of every upward-facing
//                        triangle, rows then columns
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace mesh_reference {

struct vertex {
  float x, y, z, unused;
};
struct triangle {
  std::uint32_t a, b, c, unused;
};

// The coverage test: weights in the triangle enlarged by 1.005 about its
// centroid; −FLT_MAX outside.
inline float interpolate(const vertex& a, const vertex& b, const vertex& c, float px, float py) {
  const float third = 0.33333334f, grow = 1.005f;
  const float gx = (a.x + b.x + c.x) * third, gy = (a.y + b.y + c.y) * third;
  const float Ax = gx + grow * (a.x - gx), Ay = gy + grow * (a.y - gy);
  const float Bx = gx + grow * (b.x - gx), By = gy + grow * (b.y - gy);
  const float Cx = gx + grow * (c.x - gx), Cy = gy + grow * (c.y - gy);
  const float ecx = Cx - Ax, ecy = Cy - Ay, ebx = Bx - Ax, eby = By - Ay, epx = px - Ax, epy = py - Ay;
  const float dcc = ecx * ecx + ecy * ecy, dcb = ecx * ebx + ecy * eby, dbb = ebx * ebx + eby * eby;
  const float dcp = ecx * epx + ecy * epy, dbp = ebx * epx + eby * epy;
  const float inv = 1.0f / (dcc * dbb - dcb * dcb);
  const float u = (dbb * dcp - dcb * dbp) * inv;
  const float v = (dcc * dbp - dcb * dcp) * inv;
  const float w = 1.0f - (u + v);
  if (w >= 0.0f && v >= 0.0f && u >= 0.0f) return w * a.z + (u * c.z + v * b.z);
  return -std::numeric_limits<float>::max();
}

inline float random_of(std::uint32_t t) {
  std::uint32_t x = t == 0 ? 0xa2351342u : t;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return static_cast<float>(static_cast<std::uint32_t>(x * 625341313u - 1u)) * 0x1p-32f;
}

struct images {
  int width;
  int height;
  std::vector<float> heights;
  std::vector<float> randoms;  // empty: not written
};

// keep_max = true: strict-greater merge, random with the successful write;
// false: plain stores of both.
inline void two_pass_reference(const std::vector<vertex>& v, const std::vector<triangle>& tris, images& out,
                               bool keep_max, double limit_squared) {
  for (std::uint32_t t = 0; t < tris.size(); ++t) {
    const vertex a = v[tris[t].a], b = v[tris[t].b], c = v[tris[t].c];
    const float min_x = std::fmin(std::fmin(a.x, b.x), c.x), max_x = std::fmax(std::fmax(a.x, b.x), c.x);
    const float min_y = std::fmin(std::fmin(a.y, b.y), c.y), max_y = std::fmax(std::fmax(a.y, b.y), c.y);
    const double w = std::ceil(double(max_x)) - std::floor(double(min_x)) + 1;
    const double h = std::ceil(double(max_y)) - std::floor(double(min_y)) + 1;
    if (!(w * h < limit_squared)) continue;
    const std::int64_t count = static_cast<std::int64_t>(w * h);
    const std::int64_t ox = static_cast<std::int64_t>(std::trunc(min_x));
    const std::int64_t oy = static_cast<std::int64_t>(std::trunc(min_y));
    const std::int64_t row = static_cast<std::int64_t>(std::trunc(max_x)) - ox + 1;
    for (std::int64_t g = 0; g < count; ++g) {
      const std::int64_t px = ox + g % row, py = oy + g / row;
      if (px < 0 || py < 0 || px >= out.width || py >= out.height) continue;
      const float z = interpolate(a, b, c, float(px) + 0.5f, float(py) + 0.5f);
      if (!(z > -std::numeric_limits<float>::max())) continue;
      const std::size_t m = std::size_t(py) * out.width + px;
      if (keep_max && !(z > out.heights[m])) continue;
      out.heights[m] = z;
      if (!out.randoms.empty()) out.randoms[m] = random_of(t);
    }
  }
}

// Flags (1, 0, 1, 0) when ids is empty, else (0, 0, 0, 1) storing t into ids.
inline void render3_reference(const std::vector<vertex>& v, const std::vector<triangle>& tris, images& out,
                              std::vector<std::uint32_t>* ids) {
  for (std::uint32_t t = 0; t < tris.size(); ++t) {
    const vertex p = v[tris[t].a], q = v[tris[t].b], r = v[tris[t].c];
    if ((q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x) > 0.0f) continue;
    const int x_lo = std::max(int(std::floor(std::fmin(std::fmin(p.x, q.x), r.x))), 0);
    const int x_hi = std::min(int(std::ceil(std::fmax(std::fmax(p.x, q.x), r.x))), out.width - 1);
    const int y_lo = std::max(int(std::floor(std::fmin(std::fmin(p.y, q.y), r.y))), 0);
    const int y_hi = std::min(int(std::ceil(std::fmax(std::fmax(p.y, q.y), r.y))), out.height - 1);
    for (int y = y_lo; y <= y_hi; ++y)
      for (int x = x_lo; x <= x_hi; ++x) {
        const float z = interpolate(p, q, r, float(x) + 0.5f, float(y) + 0.5f);
        if (!(z > -std::numeric_limits<float>::max())) continue;
        const std::size_t m = std::size_t(y) * out.width + x;
        if (ids != nullptr) {
          (*ids)[m] = t;
        } else if (z > out.heights[m]) {
          out.heights[m] = z;
        }
      }
  }
}

}  // namespace mesh_reference
