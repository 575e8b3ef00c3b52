// The surface smoothing, the wind field and the shelter of a dune iteration.
//
// Wind: the prevailing wind (1, 0) minus the slope of the smoothed surface,
// normalised. The slope comes from the Scharr derivative (3, 10, 3), borders
// clamped (a one-sided difference on the border with the same divisor):
//
//            xm   x   xp                       xm   x   xp
//     ym   [ -3   0   3 ]               ym   [  3  10   3 ]
//     y    [-10   0  10 ] / 32 → gx     y    [  0   0   0 ] / 32 → −gy
//     yp   [ -3   0   3 ]               yp   [ -3 -10  -3 ]
//
// Shelter: walking 16 cells against the wind (one cell per step, wrapping
// around the grid), the steepest rise (h_k − h) / k above the cell decides
// how exposed it is: 1 up to 0.1 cell extents per cell, 0 from 0.27 on.
// The walk reads the wind of other cells, so the shelter runs as a second
// kernel after the whole wind field is written.
//
// Both kernels write only their own cell. The shelter runs one work-item per
// row, the rows spread over a larger launch (kernel/spread_launch.hpp) so
// that a processor runtime shares them among its threads.
#include "dunes/cell_math.hpp"
#include "dunes/passes.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/spread_launch.hpp"
#include "resampling/fastblur.hpp"

namespace arrakis {
namespace {

// ---- Functors -------------------------------------------------------------------

struct wind_field_kernel {
  const float* smoothed;
  float* wind_x;
  float* wind_y;
  int width;
  int height;
  float inv_cell_extent;

  void operator()(sycl::item<2> item) const {
    const int y = static_cast<int>(item[0]);
    const int x = static_cast<int>(item[1]);
    const int xm = clamp_low(x - 1);
    const int xp = clamp_high(x + 1, width);
    const int ym = clamp_low(y - 1);
    const int yp = clamp_high(y + 1, height);
    const float* up = smoothed + ym * width;
    const float* row = smoothed + y * width;
    const float* down = smoothed + yp * width;
    const scharr_window s{up[xm], up[x], up[xp], row[xm], row[xp], down[xm], down[x], down[xp]};
    const wind_vector w = wind_of_cell(s, inv_cell_extent);
    const int c = y * width + x;
    wind_x[c] = w.x;
    wind_y[c] = w.y;
  }
};

// One work-item per row. The 16 steps of a walk depend on each other (each
// reads the wind where the last one ended), so the row walks four cells in
// lockstep: four independent chains of loads that the processor overlaps.
// Each walk is the same as alone; the extra lanes past the row's end repeat
// its last cell and are not stored.
struct shelter_kernel {
  const float* heights;
  const float* wind_x;
  const float* wind_y;
  float* shelter;
  int width;
  float wf;
  float hf;
  float cell_extent;
  spread_layout rows;

  static constexpr int lanes = 4;

  void operator()(sycl::item<1> item) const {
    std::size_t unit = 0;
    if (!rows.unit_of(item[0], unit)) return;
    const int y = static_cast<int>(unit);
    const int row = y * width;
    for (int x0 = 0; x0 < width; x0 += lanes) {
      upwind_walk walks[lanes] = {
          upwind_walk(sycl::min(x0, width - 1), y, width, heights[row + sycl::min(x0, width - 1)]),
          upwind_walk(sycl::min(x0 + 1, width - 1), y, width, heights[row + sycl::min(x0 + 1, width - 1)]),
          upwind_walk(sycl::min(x0 + 2, width - 1), y, width, heights[row + sycl::min(x0 + 2, width - 1)]),
          upwind_walk(sycl::min(x0 + 3, width - 1), y, width, heights[row + sycl::min(x0 + 3, width - 1)])};
      for (int k = 1; k <= upwind_steps; ++k)
        for (upwind_walk& walk : walks) walk.step(k, heights, wind_x, wind_y, width, wf, hf);
      for (int lane = 0; lane < lanes && x0 + lane < width; ++lane)
        shelter[row + x0 + lane] = shelter_of_rise(walks[lane].rise, cell_extent);
    }
  }
};

}  // namespace

// ---- Host drivers ---------------------------------------------------------------------

void submit_smoothing(sycl::queue& queue, const DuneGrids& g) {
  using blur::detail::fastblur_rows_twice;
  // Rows of the H × W surface twice, leaving the W × H transpose in the
  // shelter grid (free until the shelter kernel); then the rows of the
  // transpose (the columns) twice, transposed back.
  fastblur_rows_twice(queue, g.heights, g.blur_scratch, g.shelter, g.height, g.width, smoothing_radius);
  fastblur_rows_twice(queue, g.shelter, g.blur_scratch, g.smoothed, g.width, g.height, smoothing_radius);
}

void submit_wind_field(sycl::queue& queue, const DuneGrids& g, float inv_cell_extent) {
  queue.parallel_for(grid_range_of(g), wind_field_kernel{g.smoothed, g.wind_x, g.wind_y, g.width, g.height,
                                                         inv_cell_extent});
}

void submit_shelter(sycl::queue& queue, const DuneGrids& g, float cell_extent) {
  const spread_layout rows = row_spread(g);
  queue.parallel_for(sycl::range<1>(rows.items()),
                     shelter_kernel{g.heights, g.wind_x, g.wind_y, g.shelter, g.width, static_cast<float>(g.width),
                                    static_cast<float>(g.height), cell_extent, rows});
}

}  // namespace arrakis
