// An independent reference for the lighting sweeps: one line at a time, one
// step at a time, written straight from the rules (nothing shared with the
// kernels but the record). It returns the integer per-cell sums the sweep
// kernels accumulate: lit-sample counts for shadows, weighted sums for the
// occlusion sweeps.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace oracle {

struct Vec3 {
  float x, y, z;
};

struct Grid {
  int rows;
  int columns;
  std::vector<float> cells;
  float at(long long r, long long c) const { return cells[static_cast<std::size_t>(r * columns + c)]; }
};

enum class Sampling { bilinear, point };

struct Direction {
  Vec3 d;
  float ox, oy;
};

inline long long clamp_to(long long v, long long last) { return v < 0 ? 0 : (v > last ? last : v); }

inline float bilinear(const Grid& h, long long px, long long py) {
  const float tx = std::fma(static_cast<float>(px), 1.0f / 65536.0f, -0.5f);
  const float ty = std::fma(static_cast<float>(py), 1.0f / 65536.0f, -0.5f);
  const long long ix = static_cast<long long>(std::trunc(tx));
  const long long iy = static_cast<long long>(std::trunc(ty));
  const long long x0 = clamp_to(ix, h.columns - 1), x1 = clamp_to(ix + 1, h.columns - 1);
  const long long y0 = clamp_to(iy, h.rows - 1), y1 = clamp_to(iy + 1, h.rows - 1);
  const float fx = tx - static_cast<float>(x0);
  const float fy = ty - static_cast<float>(y0);
  const float a = (1.0f - fx) * h.at(y0, x0) + fx * h.at(y0, x1);
  const float b = (1.0f - fx) * h.at(y1, x0) + fx * h.at(y1, x1);
  return a + fy * (b - a);
}

inline float point(const Grid& h, long long px, long long py) {
  return h.at(clamp_to(py >> 16, h.rows - 1), clamp_to(px >> 16, h.columns - 1));
}

// The sums of all directions. weight(k, row, column) gives the integer a hit
// of direction k adds at a cell; c is the vertical scale.
template <typename Weight>
std::vector<long long> sweep(const Grid& h, const std::vector<Direction>& directions, float c, Sampling sampling,
                             Weight weight) {
  std::vector<long long> sums(h.cells.size(), 0);
  const long long qx = static_cast<long long>(h.columns) * 65536;
  const long long qy = static_cast<long long>(h.rows) * 65536;
  for (std::size_t k = 0; k < directions.size(); ++k) {
    const Direction& dir = directions[k];
    const float ax = std::fabs(dir.d.x), ay = std::fabs(dir.d.y);
    const bool along_x = ax > ay;
    const float m = along_x ? ax : ay;
    // A direction with no horizontal part has no line to sweep: no height
    // field can block it, so it reaches every cell when it points up and no
    // cell otherwise.
    if (!(m > 0.0f)) {
      if (dir.d.z > 0.0f)
        for (long long row = 0; row < h.rows; ++row)
          for (long long column = 0; column < h.columns; ++column)
            sums[static_cast<std::size_t>(row * h.columns + column)] += weight(k, row, column);
      continue;
    }
    long long sx, sy;
    if (along_x) {
      sx = dir.d.x < 0 ? 65536 : -65536;
      sy = static_cast<long long>(std::trunc(-dir.d.y / m * 65536.0f));
    } else {
      sy = dir.d.y < 0 ? 65536 : -65536;
      sx = static_cast<long long>(std::trunc(-dir.d.x / m * 65536.0f));
    }
    const float drop = c * dir.d.z / m;
    const long long ox = static_cast<long long>(std::trunc(dir.ox * 65536.0f));
    const long long oy = static_cast<long long>(std::trunc(dir.oy * 65536.0f));
    const bool lines_are_rows = along_x;
    const int lines = lines_are_rows ? h.rows : h.columns;
    const int steps = lines_are_rows ? h.columns : h.rows;
    for (int j = 0; j < lines; ++j) {
      long long x, y;
      if (lines_are_rows) {
        y = static_cast<long long>(j) * 65536 + oy;
        x = sx > 0 ? ox : static_cast<long long>(h.columns - 1) * 65536 + ox;
      } else {
        x = static_cast<long long>(j) * 65536 + ox;
        y = sy > 0 ? oy : static_cast<long long>(h.rows - 1) * 65536 + oy;
      }
      auto height_at = [&](long long px, long long py) {
        return sampling == Sampling::bilinear ? bilinear(h, px, py) : point(h, px, py);
      };
      float horizon = sampling == Sampling::bilinear ? height_at(x - sx, y - sy) : height_at(x, y);
      for (int t = 0; t < steps; ++t) {
        bool corrected = false;
        if (x < 0) { x += qx; corrected = true; } else if (x >= qx) { x -= qx; corrected = true; }
        if (y < 0) { y += qy; corrected = true; } else if (y >= qy) { y -= qy; corrected = true; }
        if (corrected) horizon = sampling == Sampling::bilinear ? height_at(x - sx, y - sy) : height_at(x, y);
        horizon -= drop;
        const float terrain = height_at(x, y);
        if (!(horizon >= terrain)) {
          const long long row = clamp_to(y >> 16, h.rows - 1), column = clamp_to(x >> 16, h.columns - 1);
          sums[static_cast<std::size_t>(row * h.columns + column)] += weight(k, row, column);
          horizon = terrain;
        }
        x += sx;
        y += sy;
      }
    }
  }
  return sums;
}

}  // namespace oracle
