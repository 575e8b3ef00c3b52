// Test grids shared by the flow and colour transport tests: conversions
// between the tests' HostGrid and the transcription's Grid, a rolling
// terrain and a sloped plane.
#pragma once

#include <cmath>
#include <cstdint>

#include "reference/flow_reference.hpp"
#include "resampling/resampling_support.hpp"

namespace flow_test {

using resampling_test::HostGrid;

inline flow_reference::Grid to_ref(const HostGrid& g) {
  flow_reference::Grid r(g.rows, g.cols);
  r.cells = g.cells;
  return r;
}

inline HostGrid to_host(const flow_reference::Grid& g) {
  HostGrid h(g.rows, g.cols);
  h.cells = g.cells;
  return h;
}

// Rolling terrain with a general slope along the rows, so particles run for
// a while, and a little noise.
inline HostGrid terrain(int rows, int cols, std::uint32_t seed) {
  HostGrid g = resampling_test::random_grid(rows, cols, seed);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      g.at(r, c) = 0.002f * g.at(r, c) - 0.05f * static_cast<float>(r) +
                   2.0f * std::sin(0.21f * static_cast<float>(c)) * std::cos(0.17f * static_cast<float>(r));
  return g;
}

// height = slope × column: a positive slope falls toward column 0, a
// negative one toward the last column.
inline HostGrid sloped_plane(int rows, int cols, float slope) {
  HostGrid g(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) g.at(r, c) = slope * static_cast<float>(c);
  return g;
}

}  // namespace flow_test
