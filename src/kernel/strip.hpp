// Strips: how the row-wise stencil kernels split a grid among work-items, and
// the per-cell helpers whose form keeps a strip loop vectorisable.
//
// The kernels process a row in strips of `strip_width` cells: one loop over
// the strip's cells per stage, each iteration running the one-cell function
// on inputs read from the grids. Written that way (one-cell code without
// calls or branches, selects instead of ifs, every operation evaluated
// unconditionally) the compiler turns a strip into vector instructions on a
// processor, and every cell still computes exactly what the one-cell code
// computes, so cells near the border can be done one at a time with the same
// bits.
//
// Results are best stored straight into the grids from the loop, through
// `__restrict` pointers (one per grid; a grid updated in place through a
// single pointer), so that the compiler need not fear that a store changes
// an input. Results kept in a local array and copied out by store_strip cost
// more with GCC: it turns the copy into a 32-byte memcpy, which its generic
// tuning splits into 16-byte moves through the stack.
//
// Comparisons are plain conditional expressions (fmax and fmin are library
// calls on the host). Their NaN rule: a NaN first operand gives the second.
//
// A strip kernel is a functor with
//   void strip(const strip_position& p) const;            all cells interior
//   void border_cell(const strip_position& p, int j) const;  one cell at a time
// whose operator() calls run_strip_item(*this, item, grid_extent), launched
// over strip_range(grid_extent).
//
// A cell-wise kernel (each cell reads and writes only itself) is a functor with
//   template <int Count> void cells(std::ptrdiff_t cell) const;
// running cells [cell, cell + Count) of a row, called by run_cells_item with
// Count = strip_width on a whole strip (a loop of constant length, which
// becomes vector code) and with Count = 1 on each cell of the short strip
// that may end a row.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"

// Per-cell helpers are forced inline so that a strip loop holds no call,
// which would keep it scalar (GCC at -O2 leaves larger helpers out of line).
#define VORN_CELL_INLINE [[gnu::always_inline]] inline

namespace stencil {

// Cells per strip: eight floats fill one 256-bit vector register.
inline constexpr int strip_width = 8;



// max(a, b); b when a is NaN.
VORN_CELL_INLINE float larger(float a, float b) { return a > b ? a : b; }

// min(a, b); b when a is NaN.
VORN_CELL_INLINE float smaller(float a, float b) { return a < b ? a : b; }

// max(x, 0); 0 when x is NaN.
VORN_CELL_INLINE float positive_part(float x) { return x > 0.0f ? x : 0.0f; }

// condition ? if_true : if_false, as bit operations: both operands are
// evaluated and no branch remains into which the compiler could move the
// computation of one of them (which would keep a strip loop scalar).
VORN_CELL_INLINE float choose(bool condition, float if_true, float if_false) {
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(condition);
  return sycl::bit_cast<float>((sycl::bit_cast<std::uint32_t>(if_true) & keep) |
                              (sycl::bit_cast<std::uint32_t>(if_false) & ~keep));
}

// The strip's values, stored from a local array to p.
VORN_CELL_INLINE void store_strip(float* p, const float (&values)[strip_width]) {
  for (int k = 0; k < strip_width; ++k) p[k] = values[k];
}


// ---- Strips ---------------------------------------------------------------------

// Strips per row of `columns` cells.
inline std::size_t strip_count(std::size_t columns) { return (columns + strip_width - 1) / strip_width; }

// The kernels' range over a grid: rows × strips.
inline sycl::range<2> strip_range(const sycl::range<2>& grid) { return {grid[0], strip_count(grid[1])}; }

// The cells of one work-item: row i, columns [first, end).
struct strip_position {
  int i;
  int first;
  int end;
  int rows;
  int cols;
  std::ptrdiff_t stride;

  strip_position(sycl::item<2> item, const sycl::range<2>& grid)
      : i(static_cast<int>(item[0])),
        first(static_cast<int>(item[1]) * strip_width),
        end(sycl::min(first + strip_width, static_cast<int>(grid[1]))),
        rows(static_cast<int>(grid[0])),
        cols(static_cast<int>(grid[1])),
        stride(static_cast<std::ptrdiff_t>(grid[1])) {}

  // Every cell of the strip is interior, and the strip is whole.
  bool interior() const { return i > 0 && i < rows - 1 && first > 0 && first + strip_width < cols; }
  bool on_ring(int j) const { return i == 0 || i == rows - 1 || j == 0 || j == cols - 1; }
  std::ptrdiff_t cell(int j) const { return static_cast<std::ptrdiff_t>(i) * stride + j; }
};

// One work-item of a strip kernel: a whole interior strip takes the kernel's
// vectorisable `strip` path; a strip that touches the border goes cell by
// cell through `border_cell`, which applies the border rules.
template <class Kernel>
VORN_CELL_INLINE void run_strip_item(const Kernel& k, sycl::item<2> item, const sycl::range<2>& grid) {
  const strip_position p(item, grid);
  if (p.interior()) {
    k.strip(p);
    return;
  }
  for (int j = p.first; j < p.end; ++j) k.border_cell(p, j);
}

// One work-item of a cell-wise kernel (header comment).
template <class Kernel>
VORN_CELL_INLINE void run_cells_item(const Kernel& k, sycl::item<2> item, const sycl::range<2>& grid) {
  const strip_position p(item, grid);
  const std::ptrdiff_t cell = p.cell(p.first);
  if (p.end - p.first == strip_width) {
    k.template cells<strip_width>(cell);
    return;
  }
  for (int j = 0; j < p.end - p.first; ++j) k.template cells<1>(cell + j);
}

}  // namespace stencil
