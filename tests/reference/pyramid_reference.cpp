/*
 * Writes the pyramid's halving and upsampling as explicit tap loops in double, plus copies between
 * the tests' float grids and these double grids. halve reads every tap through Grid::clamped, so
 * border cells repeat; upsample clamps its own indices.
 */
#include "reference/pyramid_reference.hpp"

#include <algorithm>

namespace pyramid_reference {

double Grid::clamped(int r, int c) const { return at(std::clamp(r, 0, rows - 1), std::clamp(c, 0, cols - 1)); }

Grid halve(const Grid& in) {
  // A grid with one row or column would halve to zero extent, so it becomes one cell summing
  // clamped taps; for example, 1×9 gives 1×1.
  const bool empty = in.rows / 2 == 0 || in.cols / 2 == 0;
  Grid out(empty ? 1 : in.rows / 2, empty ? 1 : in.cols / 2);
  constexpr double w[4] = {1, 3, 3, 1};
  for (int i = 0; i < out.rows; ++i)
    for (int j = 0; j < out.cols; ++j) {
      double sum = 0;
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) sum += w[a] * w[b] * in.clamped(2 * i - 1 + a, 2 * j - 1 + b);
      // The weights total 8 × 8 = 64, so a constant grid halves to itself.
      out.at(i, j) = sum / 64;
    }
  return out;
}

Grid upsample(const Grid& coarse, int rows, int cols) {
  Grid out(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const int I = std::min(i / 2, coarse.rows - 1);
      const int J = std::min(j / 2, coarse.cols - 1);
      const int I2 = std::clamp(i % 2 == 1 ? i / 2 + 1 : i / 2 - 1, 0, coarse.rows - 1);
      const int J2 = std::clamp(j % 2 == 1 ? j / 2 + 1 : j / 2 - 1, 0, coarse.cols - 1);
      out.at(i, j) = (9 * coarse.at(I, J) + 3 * coarse.at(I2, J) + 3 * coarse.at(I, J2) + coarse.at(I2, J2)) / 16;
    }
  return out;
}

Grid from_host(const vorn_test::HostGrid& grid) {
  Grid out(grid.rows, grid.cols);
  for (std::size_t k = 0; k < grid.cells.size(); ++k) out.v[k] = grid.cells[k];
  return out;
}

vorn_test::HostGrid to_host(const Grid& grid) {
  vorn_test::HostGrid out(grid.rows, grid.cols);
  for (std::size_t k = 0; k < grid.v.size(); ++k) out.cells[k] = static_cast<float>(grid.v[k]);
  return out;
}

}  // namespace pyramid_reference
