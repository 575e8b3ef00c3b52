// The 3 × 3 neighbourhood of a cell, the one naming and order of its
// neighbours shared by the stencil kernels:
//
//          j−1   j   j+1
//   i−1    NW    N    NE        north is row i − 1, west column j − 1;
//   i       W    c    E         a direction D has column offset D::dx and
//   i+1    SW    S    SE        row offset D::dy
//
// Sums over the neighbours run in the order NW, N, NE, W, E, SW, S, SE
// (sum_over_neighbours); each operation keeps its own arithmetic otherwise.
// Loaders: load_neighbourhood for an interior cell, clamped_neighbourhood
// (borders repeat the edge rows and columns) and inside_neighbourhood (a
// neighbour outside the grid replaced by the cell) for strip kernels, and
// clamped_neighbourhood over any grid view.
#pragma once

#include <cstddef>

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"
#include "kernel/strip.hpp"

namespace stencil {

// A diagonal neighbour lies √2 cells away: its height difference weighs
// 0.7071, 1/√2 rounded to four places (0x3f350481, not the float nearest 1/√2).
inline constexpr float diagonal_weight = 0.7071f;

// The Scharr derivative (H. Scharr, "Optimale Operatoren in der digitalen
// Bildverarbeitung", dissertation, Universität Heidelberg, 2000,
// doi:10.11588/heidok.00000962): the difference across the cell weighs 10 on
// the axis and 3 on each diagonal; 2 × (3 + 10 + 3) = 32 makes the weighted
// sum over 32 the slope per cell.
inline constexpr float scharr_axis_weight = 10.0f;
inline constexpr float scharr_diagonal_weight = 3.0f;
inline constexpr float scharr_normalisation = 0.03125f;  // 1 / 32, exact

// A neighbour direction: column offset DX, row offset DY.
template <int DX, int DY>
struct direction {
  static constexpr int dx = DX;
  static constexpr int dy = DY;
  static constexpr bool diagonal = DX != 0 && DY != 0;
  using opposite = direction<-DX, -DY>;
};

// Term<D>::of(args...) summed over the eight neighbours, in the order NW, N,
// NE, W, E, SW, S, SE.
template <template <class> class Term, typename... Args>
VORN_CELL_INLINE float sum_over_neighbours(const Args&... args) {
  return Term<direction<-1, -1>>::of(args...) + Term<direction<0, -1>>::of(args...) +
         Term<direction<1, -1>>::of(args...) + Term<direction<-1, 0>>::of(args...) +
         Term<direction<1, 0>>::of(args...) + Term<direction<-1, 1>>::of(args...) +
         Term<direction<0, 1>>::of(args...) + Term<direction<1, 1>>::of(args...);
}

// The values of a grid at a cell and its eight neighbours.
struct neighbourhood {
  float nw, n, ne;
  float w, c, e;
  float sw, s, se;

  template <class D>
  VORN_CELL_INLINE float at() const {
    if constexpr (D::dy < 0) return D::dx < 0 ? nw : (D::dx == 0 ? n : ne);
    else if constexpr (D::dy == 0) return D::dx < 0 ? w : (D::dx == 0 ? c : e);
    else return D::dx < 0 ? sw : (D::dx == 0 ? s : se);
  }
};

// The neighbourhood of an interior cell at p, in rows of `stride` elements.
VORN_CELL_INLINE neighbourhood load_neighbourhood(const float* p, std::ptrdiff_t stride) {
  return {p[-stride - 1], p[-stride], p[-stride + 1], p[-1], p[0], p[1], p[stride - 1], p[stride], p[stride + 1]};
}

// The 3 × 3 values around cell (p.i, j), rows and columns clamped to the grid.
inline neighbourhood clamped_neighbourhood(const float* grid, const strip_position& p, int j) {
  const float* above = grid + clamp_low(p.i - 1) * p.stride;
  const float* row = grid + p.i * p.stride;
  const float* below = grid + clamp_high(p.i + 1, p.rows) * p.stride;
  const int left = clamp_low(j - 1);
  const int right = clamp_high(j + 1, p.cols);
  return {above[left], above[j], above[right], row[left], row[j], row[right], below[left], below[j], below[right]};
}

// The 3 × 3 values around cell (p.i, j), a neighbour outside the grid
// replaced by the cell itself: its drop is 0, so it adds nothing to a sum of
// positive drops, as if it were left out.
inline neighbourhood inside_neighbourhood(const float* grid, const strip_position& p, int j) {
  const float* centre = grid + p.cell(j);
  const float c = *centre;
  const bool up = p.i > 0;
  const bool down = p.i < p.rows - 1;
  const bool left = j > 0;
  const bool right = j < p.cols - 1;
  return {up && left ? centre[-p.stride - 1] : c,  up ? centre[-p.stride] : c,  up && right ? centre[-p.stride + 1] : c,
          left ? centre[-1] : c,                   c,                           right ? centre[1] : c,
          down && left ? centre[p.stride - 1] : c, down ? centre[p.stride] : c, down && right ? centre[p.stride + 1] : c};
}

// The 3 × 3 values around cell (i, j) of a grid view (device_grid or
// accessor_grid), rows and columns clamped to the grid.
template <typename Grid>
VORN_CELL_INLINE neighbourhood clamped_neighbourhood(const Grid& grid, int i, int j) {
  const int up = clamp_low(i - 1);
  const int down = clamp_high(i + 1, grid.rows());
  const int left = clamp_low(j - 1);
  const int right = clamp_high(j + 1, grid.columns());
  return {grid(up, left),   grid(up, j),   grid(up, right),   grid(i, left),   grid(i, j),
          grid(i, right),   grid(down, left), grid(down, j), grid(down, right)};
}

}  // namespace stencil
