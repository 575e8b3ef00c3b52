// Grid views over buffer accessors for the flow kernels: the accessor's
// element pointer with the extent as signed 32-bit integers (device_grid),
// so a kernel indexes rows and columns with plain int arithmetic. Grids of
// the flow and colour transport hold fewer than 2^31 cells (the exports
// refuse larger ones).
#pragma once

#include <cstdint>
#include <type_traits>

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"

namespace flow {

// The device range (rows, columns) = (height, width) of a record's grid,
// each extent widened from its signed 32-bit field (both at least 1).
inline sycl::range<2> grid_range(std::int32_t width, std::int32_t height) {
  return {static_cast<std::size_t>(static_cast<std::int64_t>(height)),
          static_cast<std::size_t>(static_cast<std::int64_t>(width))};
}

template <typename Accessor>
auto view_of(const Accessor& access) {
  using Element = std::remove_reference_t<decltype(*access.template get_multi_ptr<sycl::access::decorated::no>().get())>;
  return device_grid<Element>{access.template get_multi_ptr<sycl::access::decorated::no>().get(),
                              static_cast<std::int32_t>(access.get_range()[1]),
                              static_cast<std::int32_t>(access.get_range()[0])};
}

}  // namespace flow
