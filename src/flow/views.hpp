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

template <typename Accessor>
auto view_of(const Accessor& access) {
  using Element = std::remove_reference_t<decltype(*access.template get_multi_ptr<sycl::access::decorated::no>().get())>;
  return device_grid<Element>{access.template get_multi_ptr<sycl::access::decorated::no>().get(),
                              static_cast<std::int32_t>(access.get_range()[1]),
                              static_cast<std::int32_t>(access.get_range()[0])};
}

}  // namespace flow
