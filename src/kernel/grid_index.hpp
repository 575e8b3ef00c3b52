// Index clamping and grid views shared by the kernels of every operation.
//
// Kernels address grid cells with signed 32-bit row and column numbers, so
// that a neighbour one step outside the grid is a plain negative number or
// the extent itself, never an unsigned wrap-around. Borders are handled by
// clamping such an index back onto the grid, which repeats the first or last
// row or column:
//
//        column  -1 | 0  1  2  3 | 4
//   reads  cell   0 | 0  1  2  3 | 3      (clamp_index(c, 4))
//
// Grid views give kernels one way of reading a cell whatever holds the grid:
//   device_grid<T>      a raw element pointer (a usm_ptr's data) with the
//                       extent as signed 32-bit integers; the flat index
//                       row × width + column is computed in 32-bit arithmetic,
//                       so the grid holds fewer than 2^31 cells
//   accessor_grid<Acc>  a two-dimensional buffer accessor; the extent is the
//                       accessor's range and the accessor linearises the index
//                       with its 64-bit row length
// Both expose rows(), columns() and view(row, column), the latter returning
// a reference for writable grids and the element for read-only ones. Views
// are trivially copyable (apart from the accessor itself) and are captured by
// value in kernel functors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <sycl/sycl.hpp>


// ---- Index clamping ---------------------------------------------------------

// max(index, 0): the low border of a grid.
constexpr int clamp_low(int index) { return index < 0 ? 0 : index; }

// min(index, extent − 1): the high border of a grid of `extent` cells.
constexpr int clamp_high(int index, int extent) { return index > extent - 1 ? extent - 1 : index; }

// index clamped to [0, extent − 1]; extent must be at least 1.
constexpr int clamp_index(int index, int extent) { return clamp_low(clamp_high(index, extent)); }

// ---- Grid views -------------------------------------------------------------

// The first element of a buffer accessor as a plain pointer.
template <typename Accessor>
auto* data_of(const Accessor& accessor) {
  return accessor.template get_multi_ptr<sycl::access::decorated::no>().get();
}

// A row-major grid in device memory: element pointer, width and height.
template <typename T>
struct device_grid {
  T* data;
  std::int32_t width;
  std::int32_t height;

  int rows() const { return height; }
  int columns() const { return width; }
  T& operator()(int row, int column) const { return data[row * width + column]; }

  // A writable view also serves as a read-only one.
  operator device_grid<const T>() const
    requires(!std::is_const_v<T>)
  {
    return device_grid<const T>{data, width, height};
  }
};

// The grid a two-dimensional buffer accessor holds: its storage, width
// range[1], height range[0]. The element type is the accessor's, or T when
// given (const float, say, for a read-write accessor the kernel only reads).
template <typename T = void, typename Accessor>
auto grid_of(const Accessor& accessor) {
  using Element = std::conditional_t<std::is_void_v<T>, std::remove_pointer_t<decltype(data_of(accessor))>, T>;
  const sycl::range<2> extent = accessor.get_range();
  return device_grid<Element>{data_of(accessor), static_cast<std::int32_t>(extent[1]),
                              static_cast<std::int32_t>(extent[0])};
}

// A two-dimensional buffer accessor seen as a grid of (range[0], range[1]).
template <typename Accessor>
struct accessor_grid {
  Accessor accessor;

  int rows() const { return static_cast<int>(accessor.get_range()[0]); }
  int columns() const { return static_cast<int>(accessor.get_range()[1]); }
  decltype(auto) operator()(int row, int column) const {
    return accessor[sycl::id<2>(static_cast<std::size_t>(row), static_cast<std::size_t>(column))];
  }
};

template <typename Accessor>
accessor_grid(Accessor) -> accessor_grid<Accessor>;
