// The preparation of a batch for drawing: per particle its position and
// radius in cells, the cells of its rock's window that lie on the grid (one
// unit of drawing work each), and a fit of the ground under it.
//
// Window. A rock of radius_cells r is drawn over the square of side 3k + 1
// cells, k = trunc(r), whose column col (0 … 3k) lies at
//
//   px = (cell_position.x − half) + col,    half = (3k + 1) >> 1,
//
// and likewise for rows; a cell is drawn only when 0 ≤ px < N and 0 ≤ py < N.
// px grows with col (a float sum rounds monotonically), so the columns that
// pass form one run, found by two binary searches on that same expression;
// only those columns and rows count as work. A window inside the grid keeps
// all (3k + 1)² units; a window past the edge, or larger than the grid,
// counts only its cells on the grid, so the work of a batch is at most
// 1024 × (cells on one axis that pass)² and fits in 64 bits.
//
// Ground fit over the square of reach = trunc(r) + 1 cells around
// (cx, cy) = trunc(cell_position), corners clamped to the grid:
//
//     a = H[y0][x0] ── b = H[y0][x1]
//     │    m = H[yc][xc]     │
//     c = H[y1][x0] ── d = H[y1][x1]
//
//   gx = (((b − (a + c)) + d) × 0.45) / (x1 − x0)
//   gy = (((d + c) − (a + b)) × 0.45) / (y1 − y0)
//   slope = (gx, gy) and |slope|, or (1e-24, 0) and 1e-24 when the square has
//           no width on an axis or |slope| is 0 or NaN
//   ground = m − 0.25 |0.5 (max5 + min5) − 0.2 sum5|   (never above m)
//   rock_height = (0.3 − 0.1 size_ratio) (r × cell_to_height)
//                 / (1 + 0.16667 |(c + b) − (a + d)| slope_scale)
//
// so larger rocks are relatively flatter and a twisted ground lowers them.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/debris.hpp"
#include "kernel/conversions.hpp"
#include "kernel/grid_index.hpp"

namespace debris {

// ---- Constants ------------------------------------------------------------------

inline constexpr float ground_gradient_factor = 0.45f;
inline constexpr float flat_slope = 1e-24f;  // slope and its length on flat ground, never 0
inline constexpr float ground_lowering = 0.25f;
inline constexpr float ground_mean_weight = 0.2f;        // sum5 × 0.2: the mean of the five samples
inline constexpr float rock_height_base = 0.3f;          // relative rock height of the smallest rocks
inline constexpr float rock_height_size_factor = -0.1f;  // … falling by 0.1 towards size_ratio 1
inline constexpr float rock_twist_factor = 0.16667f;

// ---- The window -------------------------------------------------------------------

// k = trunc(radius_cells), negative and NaN radii giving 0.
inline std::uint64_t window_k(float radius_cells) {
  return static_cast<std::uint64_t>(sycl::max(saturating_cast<std::int32_t>(radius_cells), 0));
}

// The side 3k + 1 of the window.
inline std::uint64_t window_side(float radius_cells) { return 3 * window_k(radius_cells) + 1; }

// The window's origin along one axis: position − half.
inline float window_origin(float position, std::uint64_t side) {
  return position - static_cast<float>(side >> 1);
}

// The coordinate of window column (or row) `index`.
inline float window_coordinate(float origin, std::uint64_t index) { return origin + static_cast<float>(index); }

// The first index in [0, side) whose coordinate is at least `bound`, or side.
inline std::uint64_t first_index_reaching(float origin, std::uint64_t side, float bound) {
  std::uint64_t lo = 0;
  std::uint64_t hi = side;
  while (lo < hi) {
    const std::uint64_t mid = lo + ((hi - lo) >> 1);
    if (window_coordinate(origin, mid) >= bound)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The run of window indices whose coordinate lies in [0, n).
struct WindowSpan {
  std::uint64_t first;
  std::uint64_t count;
};

inline WindowSpan window_span(float origin, std::uint64_t side, std::uint32_t n) {
  const std::uint64_t first = first_index_reaching(origin, side, 0.0f);
  // The first index not below n: every later index fails `< n` too. NaN
  // coordinates fail both tests, leaving first = side and an empty run.
  std::uint64_t lo = 0;
  std::uint64_t hi = side;
  while (lo < hi) {
    const std::uint64_t mid = lo + ((hi - lo) >> 1);
    if (!(window_coordinate(origin, mid) < static_cast<float>(n)))
      hi = mid;
    else
      lo = mid + 1;
  }
  return WindowSpan{first, lo > first ? lo - first : 0};
}

// count_rock_work for one particle: cell position, radius in cells, the
// window on the grid and the work count.
inline void count_rock_work(const DebrisConstants& c, sycl::float4 position, ParticleRenderInfo& info) {
  info.radius_cells = c.cells_per_unit * position.w();
  info.cell_position = sycl::float2(position.x() * c.cells_per_unit, position.y() * c.cells_per_unit);
  const std::uint64_t side = window_side(info.radius_cells);
  const WindowSpan columns = window_span(window_origin(info.cell_position.x(), side), side, c.params.resolution);
  const WindowSpan rows = window_span(window_origin(info.cell_position.y(), side), side, c.params.resolution);
  info.window_column = columns.first;
  info.window_row = rows.first;
  info.window_columns = columns.count;
  // Exact equality of both coordinates; NaN counts as moved.
  const bool unmoved = position.x() == info.drop_position.x() && position.y() == info.drop_position.y();
  const bool drawn = !unmoved || c.params.render_unmoved != 0;
  info.work_count = drawn ? columns.count * rows.count : 0;
}

// ---- Ground fit -------------------------------------------------------------------

// fit_ground for one particle over the N × N heights.
inline void fit_ground(device_grid<const float> h, float cell_to_height, float slope_scale, ParticleRenderInfo& info) {
  const std::int64_t n = h.columns();
  const std::int64_t reach = std::int64_t{saturating_cast<std::int32_t>(info.radius_cells)} + 1;
  const std::int64_t cx = saturating_cast<std::int32_t>(info.cell_position.x());
  const std::int64_t cy = saturating_cast<std::int32_t>(info.cell_position.y());
  const auto clamp_cell = [n](std::int64_t v) { return static_cast<int>(v < 0 ? 0 : (v > n - 1 ? n - 1 : v)); };
  const int x0 = clamp_cell(cx - reach);
  const int x1 = clamp_cell(cx + reach);
  const int y0 = clamp_cell(cy - reach);
  const int y1 = clamp_cell(cy + reach);
  const float a = h(y0, x0);
  const float b = h(y0, x1);
  const float c = h(y1, x0);
  const float d = h(y1, x1);
  const float m = h(clamp_cell(cy), clamp_cell(cx));

  bool flat = !(x1 > x0 && y1 > y0);
  float gx = 0.0f;
  float gy = 0.0f;
  float g = 0.0f;
  if (!flat) {
    gx = (((b - (a + c)) + d) * ground_gradient_factor) / static_cast<float>(x1 - x0);
    gy = (((d + c) - (a + b)) * ground_gradient_factor) / static_cast<float>(y1 - y0);
    g = sycl::sqrt(gx * gx + gy * gy);
    flat = !(g != 0.0f && g == g);
  }
  info.ground_slope = flat ? sycl::float2(flat_slope, 0.0f) : sycl::float2(gx, gy);
  info.slope_length = flat ? flat_slope : g;

  const float max5 = sycl::fmax(sycl::fmax(sycl::fmax(a, b), sycl::fmax(c, d)), m);
  const float min5 = sycl::fmin(sycl::fmin(sycl::fmin(a, b), sycl::fmin(c, d)), m);
  const float sum5 = ((d + c) + (a + b)) + m;
  info.ground_height = m - ground_lowering * sycl::fabs(0.5f * (max5 + min5) - ground_mean_weight * sum5);

  const float twist = (c + b) - (a + d);
  const float size_factor = sycl::fma(rock_height_size_factor, info.size_ratio, rock_height_base);
  const float q = rock_twist_factor * sycl::fabs(twist);
  info.rock_height = (size_factor * (info.radius_cells * cell_to_height)) / sycl::fma(q, slope_scale, 1.0f);
}

}  // namespace debris
