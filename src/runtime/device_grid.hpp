// Device arrays seen as grids: the host-side step that turns a usm_ptr into
// the kernel-callable device_grid view of kernel/grid_index.hpp, after
// checking that its cells can be indexed in signed 32-bit arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"
#include "runtime/messages.hpp"
#include "runtime/usm_ptr.hpp"

// Text of the exception raised for a device array too large for 32-bit indices.
inline constexpr const char* grid_too_large_message = message_c_str(MessageId::grid_too_large);

// Raises sycl::exception(errc::invalid, grid_too_large_message) unless a grid
// of rows × columns cells can be indexed in signed 32-bit arithmetic.
inline void check_32bit_extent(std::size_t rows, std::size_t columns) {
  constexpr std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (columns != 0 && rows > limit / columns)
    throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), grid_too_large_message);
  if (rows > limit || columns > limit)
    throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), grid_too_large_message);
}

// The grid view of a two-dimensional device array, checked for 32-bit indexing.
template <typename T>
device_grid<T> grid_of(const usm_ptr<T, 2>& array) {
  const sycl::range<2>& extent = array.extent();
  check_32bit_extent(extent[0], extent[1]);
  return device_grid<T>{array.data(), static_cast<std::int32_t>(extent[1]), static_cast<std::int32_t>(extent[0])};
}
