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
// Both kernels write only their own cell.
#include "dunes/cell_math.hpp"
#include "dunes/passes.hpp"
#include "kernel/grid_index.hpp"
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

struct shelter_kernel {
  const float* heights;
  const float* wind_x;
  const float* wind_y;
  float* shelter;
  int width;
  float wf;
  float hf;
  float cell_extent;

  void operator()(sycl::item<2> item) const {
    const int y = static_cast<int>(item[0]);
    const int x = static_cast<int>(item[1]);
    const int c = y * width + x;
    const float rise = upwind_rise(x, y, heights, wind_x, wind_y, width, wf, hf, heights[c]);
    shelter[c] = shelter_of_rise(rise, cell_extent);
  }
};

}  // namespace

// ---- Host drivers ---------------------------------------------------------------------

void submit_smoothing(sycl::queue& queue, const DuneGrids& g) {
  using blur::detail::fastblur_half_pass;
  // Rows of the H × W surface, the second pass leaving the W × H transpose;
  // then the rows of the transpose (the columns), transposed back.
  fastblur_half_pass<true, true>(queue, g.heights, g.blur_scratch, g.height, g.width, smoothing_radius);
  fastblur_half_pass<true, false>(queue, g.blur_scratch, g.smoothed, g.height, g.width, smoothing_radius);
  fastblur_half_pass<true, true>(queue, g.smoothed, g.blur_scratch, g.width, g.height, smoothing_radius);
  fastblur_half_pass<true, false>(queue, g.blur_scratch, g.smoothed, g.width, g.height, smoothing_radius);
}

void submit_wind_field(sycl::queue& queue, const DuneGrids& g, float inv_cell_extent) {
  queue.parallel_for(grid_range_of(g), wind_field_kernel{g.smoothed, g.wind_x, g.wind_y, g.width, g.height,
                                                         inv_cell_extent});
}

void submit_shelter(sycl::queue& queue, const DuneGrids& g, float cell_extent) {
  queue.parallel_for(grid_range_of(g),
                     shelter_kernel{g.heights, g.wind_x, g.wind_y, g.shelter, g.width, static_cast<float>(g.width),
                                    static_cast<float>(g.height), cell_extent});
}

}  // namespace arrakis
