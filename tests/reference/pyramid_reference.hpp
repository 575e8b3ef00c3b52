// The pyramid's halving and upsampling written out tap by tap in double,
// without any of the library's code: the independent reference of the
// resampling, pyramid and thermal-shaper tests.
//
//   halve:     out(i, j) = Σ w[a] w[b] in(2i − 1 + a, 2j − 1 + b) / 64 with
//              w = (1, 3, 3, 1), every index clamped to the grid; a grid
//              with fewer than two rows or columns halves to one cell;
//   upsample:  fine (i, j) = (9 c(I, J) + 3 c(I2, J) + 3 c(I, J2) + c(I2, J2)) / 16
//              with I = min(i / 2, R − 1), I2 = (i odd ? i / 2 + 1 : i / 2 − 1)
//              clamped to [0, R − 1], and likewise for columns.
#pragma once

#include <cstddef>
#include <vector>

#include "support/host_grid.hpp"

namespace pyramid_reference {

// A row-major grid of doubles.
struct Grid {
  int rows = 0;
  int cols = 0;
  std::vector<double> v;

  Grid(int r, int c) : rows(r), cols(c), v(static_cast<std::size_t>(r) * c, 0.0) {}
  double& at(int r, int c) { return v[static_cast<std::size_t>(r) * cols + c]; }
  double at(int r, int c) const { return v[static_cast<std::size_t>(r) * cols + c]; }
  // Row and column clamped onto the grid.
  double clamped(int r, int c) const;
};

Grid halve(const Grid& in);
Grid upsample(const Grid& coarse, int rows, int cols);

// Between the tests' float grids and the reference's double grids.
Grid from_host(const vorn_test::HostGrid& grid);
vorn_test::HostGrid to_host(const Grid& grid);  // each value rounded to float

}  // namespace pyramid_reference
