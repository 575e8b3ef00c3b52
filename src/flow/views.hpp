// The grid of a flow or colour transport record on the device. Its kernels
// view buffer accessors as device_grid (grid_of in kernel/grid_index.hpp),
// which indexes rows and columns with plain int arithmetic: these grids hold
// fewer than 2^31 cells (the exports refuse larger ones).
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"

namespace flow {

// The device range (rows, columns) = (height, width) of a record's grid,
// each extent widened from its signed 32-bit field (both at least 1).
inline sycl::range<2> grid_range(std::int32_t width, std::int32_t height) {
  return {static_cast<std::size_t>(static_cast<std::int64_t>(height)),
          static_cast<std::size_t>(static_cast<std::int64_t>(width))};
}

}  // namespace flow
