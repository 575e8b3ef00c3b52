// Halving and doubling the resolution of float grids on the device.
//
// Three kernels, each one work-item per output cell:
//
//   downsample_magic  halves a grid with the separable weights 1, 3, 3, 1 / 8
//                     along each axis: output cell i sits between input rows
//                     2i and 2i + 1, which weigh 3/8 each, with 1/8 on the
//                     rows 2i − 1 and 2i + 2 beyond them:
//
//                       input rows   2i−1   2i   2i+1   2i+2
//                       weight        1     3     3      1      (/ 8)
//
//                     Rows and columns outside the grid are clamped onto it.
//                     The coarser levels of every pyramid are made with it.
//                     "Magic" names the kernel: 1, 3, 3, 1 / 8 is the halving
//                     form of the "magic kernel" of J. P. Costella, "The
//                     magic kernel" (2008), the separable kernel whose
//                     repeated use stays free of the checkerboard artefacts a
//                     2 × 2 box leaves.
//   downsample_box    halves a grid by averaging each 2 × 2 block; a last
//                     odd row or column is never read.
//   upsample_box      doubles a grid by repeating each cell into a 2 × 2
//                     block. With downsample_box it serves supersampled
//                     rasterisation: draw at twice the resolution, average back.
//
// Callers use the wrappers, which allocate the result, submit the kernel and
// return without waiting:
//   downsampled_magic  buffer form (on the given queue) and device-array form
//                      (on the array's queue); extents (rows >> 1, cols >> 1)
//   downsampled_box    device-array form; extents (rows >> 1, cols >> 1)
//   upsample_box       device-array form; extents (2 rows, 2 cols)
//
// Absent grids pass through unchanged, so every pyramid level lacks the same
// optional grids as the finest: a one-cell buffer (the placeholder of
// make_host_buffer) and a device array with null data are returned as a
// second handle to the same storage, and no kernel runs. A one-cell device
// array is returned unchanged by downsampled_magic as well.
//
// Halving a grid of one row or one column leaves an empty extent. The halving
// by downsample_magic then makes a 1 × 1 grid instead, computed by the same
// kernel with every out-of-grid row (or column) clamped onto the one there is:
// for one row of W cells, (4 in[0][0] + 3 in[0][1] + in[0][min(2, W − 1)]) / 8.
// So a pyramid never holds an empty level. downsampled_box gives an empty
// array (null data) and runs nothing.
#pragma once

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"
#include "runtime/usm_ptr.hpp"

namespace resampling {

// ---- Constants --------------------------------------------------------------

// Weights of the 4 × 4 taps of downsample_magic, the outer product of
// (1, 3, 3, 1) with itself: 9 on the four centre taps, 3 on the eight edge
// taps, 1 on the four corners; they add up to 64.
inline constexpr float magic_centre_weight = 9.0f;
inline constexpr float magic_edge_weight = 3.0f;
inline constexpr float magic_normalisation = 0.015625f;  // 1 / 64, exact

// The mean of a 2 × 2 block: the sum of four cells times 1 / 4 (exact).
inline constexpr float box_normalisation = 0.25f;

// ---- Per-cell rules ---------------------------------------------------------

// The four input indices that downsample_magic reads along one axis for
// output index i, on an input axis of `extent` cells. Only `low` clamps at
// the low edge; `first` (2i) is always inside.
struct magic_taps {
  int before;  // 2i − 1, clamped to 0          (weight 1)
  int first;   // 2i                            (weight 3)
  int second;  // 2i + 1, clamped to extent − 1 (weight 3)
  int after;   // 2i + 2, clamped to extent − 1 (weight 1)
};

constexpr magic_taps magic_taps_of(int i, int extent) {
  return magic_taps{clamp_low(2 * i - 1), 2 * i, clamp_high(2 * i + 1, extent), clamp_high(2 * i + 2, extent)};
}

// (9 × centre + corners + 3 × edges) / 64, the three groups being the sums
// of the taps that share a weight.
inline float magic_combine(float centre, float corners, float edges) {
  return (magic_centre_weight * centre + corners + magic_edge_weight * edges) * magic_normalisation;
}

// downsample_magic for output cell (i, j) of the grid view `in`.
template <typename Grid>
float downsample_magic_cell(const Grid& in, int i, int j) {
  const magic_taps r = magic_taps_of(i, in.rows());
  const magic_taps c = magic_taps_of(j, in.columns());
  const float centre = in(r.first, c.first) + in(r.first, c.second) + in(r.second, c.first) + in(r.second, c.second);
  const float corners = in(r.before, c.before) + in(r.before, c.after) + in(r.after, c.before) + in(r.after, c.after);
  const float edges = in(r.before, c.first) + in(r.before, c.second) + in(r.first, c.before) + in(r.first, c.after) +
                      in(r.second, c.before) + in(r.second, c.after) + in(r.after, c.first) + in(r.after, c.second);
  return magic_combine(centre, corners, edges);
}

// downsample_box for output cell (i, j): the mean of the block at (2i, 2j).
template <typename Grid>
float downsample_box_cell(const Grid& in, int i, int j) {
  return (in(2 * i, 2 * j) + in(2 * i, 2 * j + 1) + in(2 * i + 1, 2 * j) + in(2 * i + 1, 2 * j + 1)) *
         box_normalisation;
}

// upsample_box for output cell (y, x) of the doubled grid.
template <typename Grid>
float upsample_box_cell(const Grid& in, int y, int x) {
  return in(y >> 1, x >> 1);
}

// ---- Extents ----------------------------------------------------------------

// (rows >> 1, columns >> 1).
inline sycl::range<2> halved_extent(const sycl::range<2>& extent) { return {extent[0] >> 1, extent[1] >> 1}; }

// ---- Kernels: each submits one kernel that fills `out` from `in` --------------

void downsample_magic(sycl::buffer<float, 2>& in, sycl::buffer<float, 2>& out, sycl::queue& q);
void downsample_magic(const usm_ptr<float, 2>& in, const usm_ptr<float, 2>& out);
void downsample_box(const usm_ptr<float, 2>& in, const usm_ptr<float, 2>& out);

// ---- Wrappers: allocate, submit, return without waiting ---------------------

sycl::buffer<float, 2> downsampled_magic(sycl::buffer<float, 2>& in, sycl::queue& q);
usm_ptr<float, 2> downsampled_magic(const usm_ptr<float, 2>& in);
usm_ptr<float, 2> downsampled_box(const usm_ptr<float, 2>& in);
usm_ptr<float, 2> upsample_box(const usm_ptr<float, 2>& in);

}  // namespace resampling
