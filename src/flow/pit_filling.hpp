// Pit filling of the work heights on a Laplacian pyramid, before any particle
// is traced (flow accumulation and colour transport alike).
//
// One filling pass raises every cell that is not higher than the second
// lowest of its neighbours to that value and marks it:
//
//   neighbourhood: the up to 8 cells around (i, j) inside the grid (5 along
//                  an edge, 3 in a corner, 1 or 2 on a level of one row)
//   P = second-lowest neighbour value (the lowest when there is only one;
//       two neighbours sharing the lowest value give P = that value)
//   h ≤ P:  h' = P and mask = 1.0       otherwise h' = h, mask untouched
//
// so closed pits and cells with exactly one lower neighbour (the floor of a
// one-cell channel) rise; a cell with two strictly lower neighbours drains.
// Every new value comes from the heights before the pass.
//
// The pyramid: n = trunc(log2(W / 128)) from the width alone; the n − 1
// levels below the finest (none below W = 512) are made by halving, each
// keeping the detail the halving lost in its finer level. From the coarsest
// level up, each gets 20 passes, then its reconstruct folds it into the finer
// level:
//
//   fine = U(coarse) + (U(mask) < 0.001 ? detail : −0.0)
//
// so a fine cell keeps its relief only where no coarser cell near it was
// filled; elsewhere it takes the smooth filled surface. The finest level
// (the work heights) gets no pass: it only receives the fold of the first
// coarser level. A level's extent is half its finer level's, each side at
// least 1, so a grid much wider than tall keeps one row on its coarse levels.
#pragma once

#include <cstdint>
#include <memory>

#include <sycl/sycl.hpp>

namespace flow {

// ---- Constants --------------------------------------------------------------

inline constexpr int pit_filling_passes = 20;  // passes per coarser level
inline constexpr float fill_mark = 1.0f;       // mask value of a cell a pass raised or matched

// ---- Per-cell rule --------------------------------------------------------------

// One neighbour value v into the lowest and second-lowest so far:
//   v < lowest:  second = lowest, lowest = v
//   v < second:  second = v              (otherwise, a NaN included, no change)
// written as selects, which a processor takes without branches (the
// neighbour comparisons of a terrain branch unpredictably).
inline void take_neighbour(float v, float& lowest, float& second) {
  const float kept = v < second ? v : second;
  second = v < lowest ? lowest : kept;
  lowest = v < lowest ? v : lowest;
}

// P of cell (i, j): the second-lowest neighbour value, or the lowest when the
// cell has only one neighbour (the largest finite float when it has none).
// The neighbours are taken in row-major order; an inner cell's eight in one
// straight run, the same order as the loop over an edge cell's.
template <typename Grid>
float pit_fill_level(const Grid& heights, int i, int j) {
  constexpr float none = 3.4028235e38f;  // the largest finite float: no neighbour yet
  float lowest = none;
  float second = none;
  if (i > 0 && j > 0 && i + 1 < heights.rows() && j + 1 < heights.columns()) {
    take_neighbour(heights(i - 1, j - 1), lowest, second);
    take_neighbour(heights(i - 1, j), lowest, second);
    take_neighbour(heights(i - 1, j + 1), lowest, second);
    take_neighbour(heights(i, j - 1), lowest, second);
    take_neighbour(heights(i, j + 1), lowest, second);
    take_neighbour(heights(i + 1, j - 1), lowest, second);
    take_neighbour(heights(i + 1, j), lowest, second);
    take_neighbour(heights(i + 1, j + 1), lowest, second);
  } else {
    const int row_end = i + 1 < heights.rows() ? i + 1 : heights.rows() - 1;
    const int column_end = j + 1 < heights.columns() ? j + 1 : heights.columns() - 1;
    for (int r = i > 0 ? i - 1 : 0; r <= row_end; ++r)
      for (int c = j > 0 ? j - 1 : 0; c <= column_end; ++c)
        if (r != i || c != j) take_neighbour(heights(r, c), lowest, second);
  }
  return second == none ? lowest : second;
}

// ---- Passes ---------------------------------------------------------------------

// `passes` filling passes over `heights`, marking raised or matched cells in
// `mask`; `temporary` (the extent of heights) holds the odd passes' results.
// The result is in `heights`. Submits, never waits.
void fill_pits(sycl::queue& queue, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& temporary,
               sycl::buffer<float, 2>& mask, int passes = 1);

// ---- Pyramid level ----------------------------------------------------------------

class LaplacianLevel {
 public:
  // The finest level over `grid` (sharing its storage). It has no mask of
  // its own: no pass runs on it.
  LaplacianLevel(sycl::buffer<float, 2>& grid, sycl::queue& queue);

  LaplacianLevel(const LaplacianLevel&) = delete;
  LaplacianLevel& operator=(const LaplacianLevel&) = delete;

  // The next coarser level, linked to this one: data halved (each side at
  // least 1), this level's detail = data − U(coarser data), the new mask 0.
  std::unique_ptr<LaplacianLevel> create_subsequent_level();

  // Folds this level into `previous` (which must exist), rewriting its data.
  void reconstruct();

  sycl::queue* queue;        // every kernel of the level goes here
  sycl::range<2> range;      // rows, columns of data, detail and mask
  LaplacianLevel* previous;  // the next finer level; null on the finest
  sycl::buffer<float, 2> data;
  sycl::buffer<float, 2> detail;  // data − U(next coarser data)
  sycl::buffer<float, 2> mask;    // 1.0 where a pass raised or matched the cell

 private:
  LaplacianLevel(const sycl::buffer<float, 2>& grid, sycl::queue& queue, LaplacianLevel* finer);
};

// ---- Pyramid driver -----------------------------------------------------------------

// Levels below the finest for a grid `width` columns wide: max(n − 1, 0)
// with n = log2(width × 2^-7) in single precision, truncated.
int coarser_level_count(std::int32_t width);

// Fills the pits of `work_heights` in place (header comment). Submits, and
// waits only as far as releasing a level's grids waits for its kernels.
void fill_pits_pyramid(sycl::queue& queue, sycl::buffer<float, 2>& work_heights, std::int32_t width);

// ---- Work heights ---------------------------------------------------------------------

// work_heights = heights, one work-item per cell.
void copy_heights(sycl::queue& queue, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& work_heights);

// Work-height rise per visit and unit of the record's height_feedback.
inline constexpr float feedback_rate = 1e-5f;

// The height feedback of a batch: the work heights rise by rate × visits,
// as one fused multiply-add.
inline float raised_height(float height, float rate, float visits) { return sycl::fma(rate, visits, height); }

}  // namespace flow
