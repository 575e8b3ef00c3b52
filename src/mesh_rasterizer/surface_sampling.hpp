// Bilinear sampling of a row-major grid at fractional pixel positions, shared
// by the triplanar displacement and the tangent-normal bake.
//
// At (column c, row r): i = trunc(c) (toward zero), c0 = clamp(i), c1 =
// clamp(i + 1), fc = c − c0, the same for the row; then
//   top = (1 − fc) m[r0][c0] + fc m[r0][c1],  bottom likewise on r1,
//   value = top + fr (bottom − top).
// Beyond the last column or row the value is the edge value; between −1 and
// 0 the truncation gives c0 = 0, c1 = 1 and a negative fc, so the value
// continues the slope of the first two pixels; at −1 and below it is the
// first pixel's value (fc is then 0 only at −1 exactly, so the slope goes on
// down to −1).
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/conversions.hpp"
#include "kernel/grid_index.hpp"

namespace mesh_rasterizer {

template <typename T>
struct sample_grid_of {
  const T* data;
  std::int32_t columns;  // also the row stride
  std::int32_t rows;
};

using sample_grid = sample_grid_of<float>;

// The lower index and fraction of position v over n cells.
inline void sample_axis(float v, std::int32_t n, int& i0, int& i1, float& f) {
  const int i = saturating_cast<std::int32_t>(v);
  i0 = clamp_index(i, n);
  i1 = clamp_index(i == 0x7fffffff ? i : i + 1, n);
  f = v - static_cast<float>(i0);
}

// The sample of a columns × rows grid whose value at (row, column) is
// cell(row, column): a stored grid's element, or a value computed on the spot.
template <typename Cell>
auto bilinear_blend(const Cell& cell, std::int32_t columns, std::int32_t rows, float c, float r) {
  int c0 = 0, c1 = 0, r0 = 0, r1 = 0;
  float fc = 0.0f, fr = 0.0f;
  sample_axis(c, columns, c0, c1, fc);
  sample_axis(r, rows, r0, r1, fr);
  const auto top = (1.0f - fc) * cell(r0, c0) + fc * cell(r0, c1);
  const auto bottom = (1.0f - fc) * cell(r1, c0) + fc * cell(r1, c1);
  return top + fr * (bottom - top);
}

template <typename T>
T bilinear_sample(const sample_grid_of<T>& g, float c, float r) {
  const std::size_t stride = static_cast<std::size_t>(g.columns);
  const T* data = g.data;
  return bilinear_blend([data, stride](int row, int column) { return data[row * stride + column]; }, g.columns,
                        g.rows, c, r);
}

}  // namespace mesh_rasterizer
