// Line sweeps over a grid: parallel lines that cross the grid in one
// direction, one cell per step along their major axis, in 16.16 fixed point.
//
// A direction (dx, dy) in the grid frame (x along columns, y along rows) is
// swept along its major axis, x when |dx| > |dy| and y otherwise (a tie goes
// to y), away from the direction:
//
//   m = |dx| (major x) or |dy| (major y)
//   step = (−dx / m, −dy / m)          exactly ±1 cell on the major axis
//
//   major x: one line per row (rows lines of columns steps); line j starts
//            at (x0, j + oy), x0 = ox on the left edge when the step points
//            right, else (columns − 1) + ox on the right edge;
//   major y: one line per column (columns lines of rows steps); line j
//            starts at (j + ox, y0), likewise on the top or bottom edge.
//
//         major x, step right             major y, step down
//     row 0  ●→→→→→→→→                  ●  ●  ●  ●   column j = 0, 1, 2, 3
//     row 1  ●→→→→→→→→                  ↓  ↓  ↓  ↓
//     row 2  ●→→→→→→→→                  ↓  ↓  ↓  ↓
//
// Positions are 64-bit integers with a 16-bit fraction (value / 65536 cells;
// value >> 16 is the cell, its centre at fraction 0.5), so that a position
// never overflows whatever the grid's extent. Before every use a coordinate
// is wrapped into [0, period) with one correction (period = extent × 65536 on
// its own axis); a step that corrected either coordinate re-entered the grid
// on the opposite edge, which the visitor is told about.
//
// Coverage: all lines of one direction advance together, one cell per step
// along the major axis and the same fixed-point amount along the minor axis,
// and lie exactly one cell apart on the minor axis. At every step they
// therefore occupy every cell of one major-axis column (or row) once, and
// over all steps every cell of the grid exactly once. A per-cell sum of the
// visits of several directions is thus the same whatever order the lines run
// in.
//
// A direction with no horizontal part (dx = dy = 0, or not a number) has no
// major axis; it is swept along x to the right, one line per row, so that it
// still visits every cell once. The caller decides what such a direction
// means (a vertical ray is never blocked by a height field).
//
// Start offsets are limited to [−1, 2) cells (offsets inside or next to the
// start cell, which is what sampling patterns use), so that one correction
// per step always brings a coordinate back into the grid and the coverage
// above holds exactly: within one direction no two visits share a cell.
//
// Lines in lockstep: sweep_lines runs a block of adjacent lines step by step
// together. Their work is independent, so the processor overlaps the memory
// latency of one line with the work of the others; the visits and their sums
// are the same as line by line.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/conversions.hpp"

namespace line_sweep {

// ---- Constants --------------------------------------------------------------------

// Fixed-point scale: 16 fraction bits, one cell = 65536.
inline constexpr int fraction_bits = 16;
inline constexpr std::int64_t one_cell = std::int64_t{1} << fraction_bits;
inline constexpr float fixed_scale = 65536.0f;        // 2^16
inline constexpr float inverse_fixed_scale = 0x1p-16f;  // 2^−16

// ---- Geometry -----------------------------------------------------------------------

// The lines of one direction over a grid of `rows` × `columns` cells.
struct line_set {
  std::int64_t start_x;      // start of line 0, 16.16
  std::int64_t start_y;
  std::int64_t line_step_x;  // from one line's start to the next: one cell on the minor axis
  std::int64_t line_step_y;
  std::int64_t step_x;       // per step along every line
  std::int64_t step_y;
  std::int64_t period_x;     // columns × 65536
  std::int64_t period_y;     // rows × 65536
  std::int32_t lines;        // rows (major x) or columns (major y)
  std::int32_t steps;        // columns (major x) or rows (major y)
  float major;               // m = |dx| or |dy|; 0 for a direction with no horizontal part
};

// The fixed-point value of a coordinate in cells, truncated toward zero.
inline std::int64_t to_fixed(float cells) { return saturating_cast<std::int64_t>(cells * fixed_scale); }

// Start offsets are limited to [−1, 2) cells: [−65536, 131071] in fixed point.
inline constexpr std::int64_t lowest_offset = -one_cell;
inline constexpr std::int64_t highest_offset = 2 * one_cell - 1;

inline std::int64_t offset_to_fixed(float cells) {
  const std::int64_t v = to_fixed(cells);
  return v < lowest_offset ? lowest_offset : (v > highest_offset ? highest_offset : v);
}

// The lines of direction (dx, dy) with start offset (ox, oy) inside the start
// cell (in cells; the centre is (0.5, 0.5)), over rows × columns cells.
inline line_set make_line_set(float dx, float dy, float ox, float oy, std::int32_t rows, std::int32_t columns) {
  const float ax = sycl::fabs(dx);
  const float ay = sycl::fabs(dy);
  const bool major_x = ax > ay;
  const float m = major_x ? ax : ay;
  const std::int64_t fx = offset_to_fixed(ox);
  const std::int64_t fy = offset_to_fixed(oy);
  line_set s{};
  s.period_x = std::int64_t{columns} << fraction_bits;
  s.period_y = std::int64_t{rows} << fraction_bits;
  if (!(m > 0.0f)) {
    // No horizontal part: rows swept to the right.
    s.start_x = fx;
    s.start_y = fy;
    s.line_step_y = one_cell;
    s.step_x = one_cell;
    s.lines = rows;
    s.steps = columns;
    s.major = 0.0f;
    return s;
  }
  // The minor step −d/m lies in [−1, 1] (not a number for an infinite pair,
  // which the conversion turns into 0).
  if (major_x) {
    const bool rightwards = dx < 0.0f;
    s.step_x = rightwards ? one_cell : -one_cell;
    s.step_y = to_fixed(-dy / m);
    s.start_x = rightwards ? fx : (std::int64_t{columns - 1} << fraction_bits) + fx;
    s.start_y = fy;
    s.line_step_y = one_cell;
    s.lines = rows;
    s.steps = columns;
  } else {
    const bool downwards = dy < 0.0f;
    s.step_y = downwards ? one_cell : -one_cell;
    s.step_x = to_fixed(-dx / m);
    s.start_y = downwards ? fy : (std::int64_t{rows - 1} << fraction_bits) + fy;
    s.start_x = fx;
    s.line_step_x = one_cell;
    s.lines = columns;
    s.steps = rows;
  }
  s.major = m;
  return s;
}

// One correction into [0, period): true when the coordinate was corrected.
[[gnu::always_inline]] inline bool wrap(std::int64_t& p, std::int64_t period) {
  if (p < 0) {
    p += period;
    return true;
  }
  if (p >= period) {
    p -= period;
    return true;
  }
  return false;
}

// The cell index of a coordinate, clamped to [0, extent − 1]: a no-op for a
// wrapped coordinate, kept as a guard.
[[gnu::always_inline]] inline int cell_of(std::int64_t p, std::int32_t extent) {
  const std::int64_t cell = p >> fraction_bits;
  return static_cast<int>(cell < 0 ? 0 : (cell > extent - 1 ? extent - 1 : cell));
}

// ---- The lockstep driver -----------------------------------------------------------------

// Runs lines first_line … first_line + Block − 1 (those below s.lines) of the
// set, step by step together. The visitor gets, per line b of the block:
//   visitor.start(b, x, y)              once, at the unwrapped start position;
//   visitor.step(b, x, y, re_entered)   at every step, after the wrap.
template <int Block, typename Visitor>
void sweep_lines(const line_set& s, std::int32_t first_line, Visitor& visitor) {
  const int count = s.lines - first_line < Block ? s.lines - first_line : Block;
  std::int64_t x[Block];
  std::int64_t y[Block];
  for (int b = 0; b < count; ++b) {
    x[b] = s.start_x + (first_line + b) * s.line_step_x;
    y[b] = s.start_y + (first_line + b) * s.line_step_y;
    visitor.start(b, x[b], y[b]);
  }
  for (std::int32_t step = 0; step < s.steps; ++step) {
    for (int b = 0; b < count; ++b) {
      const bool wrapped_x = wrap(x[b], s.period_x);
      const bool wrapped_y = wrap(y[b], s.period_y);
      visitor.step(b, x[b], y[b], wrapped_x || wrapped_y);
      x[b] += s.step_x;
      y[b] += s.step_y;
    }
  }
}

// Blocks of Block lines needed for `lines` lines.
constexpr std::int32_t block_count(std::int32_t lines, int block) {
  return static_cast<std::int32_t>((std::int64_t{lines} + block - 1) / block);
}

}  // namespace line_sweep
