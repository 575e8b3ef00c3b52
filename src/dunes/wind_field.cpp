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
// Both kernels write only their own cell. The wind runs over strips of a
// row; the shelter runs one work-item per row, the rows spread over a larger
// launch (kernel/spread_launch.hpp) so that a processor runtime shares them
// among its threads.
#include "dunes/cell_math.hpp"
#include "dunes/passes.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/spread_launch.hpp"
#include "resampling/fastblur.hpp"

namespace arrakis {
namespace {

// ---- Functors -------------------------------------------------------------------

// One work-item per strip of stencil::strip_width cells of a row
// (kernel/strip.hpp): an interior strip runs as a loop over its cells free of
// branches, which the compiler vectorises; cells on the border clamp their
// neighbours one at a time. Both give wind_of_cell's bits.
struct wind_field_kernel {
  const float* smoothed;
  float* wind_x;
  float* wind_y;
  int width;
  int height;
  float inv_cell_extent;

  void border_cell(const stencil::strip_position& p, int x) const {
    const int y = p.i;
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

  void strip(const stencil::strip_position& p) const {
    using stencil::strip_width;
    const std::ptrdiff_t first = p.cell(p.first);
    const float* row = smoothed + first;
    const float* up = row - p.stride;
    const float* down = row + p.stride;
    float wx[strip_width], wy[strip_width];
    for (int k = 0; k < strip_width; ++k) {
      const scharr_window s{up[k - 1],  up[k],   up[k + 1],   row[k - 1],
                            row[k + 1], down[k - 1], down[k], down[k + 1]};
      const wind_vector w = wind_of_cell(s, inv_cell_extent);
      wx[k] = w.x;
      wy[k] = w.y;
    }
    stencil::store_strip(wind_x + first, wx);
    stencil::store_strip(wind_y + first, wy);
  }

  void operator()(sycl::item<2> item) const {
    stencil::run_strip_item(*this, item,
                            sycl::range<2>(static_cast<std::size_t>(height), static_cast<std::size_t>(width)));
  }
};

// One work-item per row. The 16 steps of a walk depend on each other (each
// reads the wind where the last one ended), so the row walks `lanes` cells in
// lockstep: independent chains of loads that the processor overlaps. Each
// stage of a step is a loop over the walks without branches or calls, which
// the compiler turns into vector gathers and selects; a step whose sum falls
// outside wrap_coordinate's two usual cases (a walk leaving the grid far past
// its edge, a NaN) redoes its positions with wrap_coordinate itself. So each
// walk is upwind_walk's bit for bit; the extra lanes past the row's end
// repeat its last cell and are not stored.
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

  static constexpr int lanes = 32;

  void operator()(sycl::item<1> item) const {
    std::size_t unit = 0;
    if (!rows.unit_of(item[0], unit)) return;
    const int y = static_cast<int>(unit);
    const int row = y * width;
    for (int x0 = 0; x0 < width; x0 += lanes) {
      float px[lanes], py[lanes], own[lanes], rise[lanes], vx[lanes], vy[lanes];
      int current[lanes];
      for (int l = 0; l < lanes; ++l) {
        const int x = sycl::min(x0 + l, width - 1);
        px[l] = static_cast<float>(x) + 0.5f;
        py[l] = static_cast<float>(y) + 0.5f;
        current[l] = row + x;
        own[l] = heights[row + x];
        rise[l] = 0.0f;
      }
      for (int k = 1; k <= upwind_steps; ++k) {
        int outside = 0;
        for (int l = 0; l < lanes; ++l) {
          vx[l] = px[l] - wind_x[current[l]] + wf;
          vy[l] = py[l] - wind_y[current[l]] + hf;
          bool out_x = false, out_y = false;
          px[l] = wrap_coordinate_usual(vx[l], wf, out_x);
          py[l] = wrap_coordinate_usual(vy[l], hf, out_y);
          outside |= static_cast<int>(out_x | out_y);
        }
        if (outside != 0) {
          for (int l = 0; l < lanes; ++l) {
            px[l] = wrap_coordinate(vx[l], wf);
            py[l] = wrap_coordinate(vy[l], hf);
          }
        }
        // rise = max_of(above, 0) on the first step, then
        // max_of(rise, above × 1/k), as selects.
        const float inverse_distance = upwind_inverse_distance[k];
        const bool first = k == 1;
        for (int l = 0; l < lanes; ++l) {
          current[l] = cell_of(px[l], py[l], width);
          const float above = heights[current[l]] - own[l];
          rise[l] = max_of(stencil::choose(first, above, rise[l]),
                              stencil::choose(first, 0.0f, above * inverse_distance));
        }
      }
      for (int lane = 0; lane < lanes && x0 + lane < width; ++lane)
        shelter[row + x0 + lane] = shelter_of_rise(rise[lane], cell_extent);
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
  queue.parallel_for(stencil::strip_range(grid_range_of(g)),
                     wind_field_kernel{g.smoothed, g.wind_x, g.wind_y, g.width, g.height, inv_cell_extent});
}

void submit_shelter(sycl::queue& queue, const DuneGrids& g, float cell_extent) {
  const spread_layout rows = row_spread(g);
  queue.parallel_for(sycl::range<1>(rows.items()),
                     shelter_kernel{g.heights, g.wind_x, g.wind_y, g.shelter, g.width, static_cast<float>(g.width),
                                    static_cast<float>(g.height), cell_extent, rows});
}

}  // namespace arrakis
