// Surface normals of a height field and the diffuse light term.
//
// The normal of cell (i, j) comes from weighted central differences over its
// 3 × 3 neighbourhood, the missing neighbours on the border replaced by the
// border cell itself (i⁻ = max(i − 1, 0), i⁺ = min(i + 1, H − 1), j± alike):
//
//     h[i⁻][j⁻]  h[i⁻][j]  h[i⁻][j⁺]       Gx = 3 (h[i⁻][j⁺] − h[i⁻][j⁻]) + 10 (h[i][j⁺] − h[i][j⁻])
//     h[i][j⁻]   h[i][j]   h[i][j⁺]             + 3 (h[i⁺][j⁺] − h[i⁺][j⁻])
//     h[i⁺][j⁻]  h[i⁺][j]  h[i⁺][j⁺]       Gy = 3 (h[i⁻][j⁻] − h[i⁺][j⁻]) + 10 (h[i⁻][j] − h[i⁺][j])
//                                               + 3 (h[i⁻][j⁺] − h[i⁺][j⁺])
//
// The weights add up to 16 on each side, so Gx / 32 and Gy / 32 are the
// height slopes per cell of a plane (and of a quadratic, in the interior).
// With the cell width terrain_size / W and heights scaled by height_scale:
//
//   v = (−height_scale × Gx, height_scale × Gy, 32 × terrain_size / W)
//   n = v / |v|, or (0, 0, 0) when |v| is zero or not a number
//
// (y grows with the row index, so a surface rising with the rows tilts its
// normal towards −y). The diffuse term is d = n · L for the light direction
// L as given (not normalised), and 0 where d is not positive.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "lighting/parameters.hpp"
#include "lighting/sweeps.hpp"

namespace lighting {

// ---- Constants ------------------------------------------------------------------

// Difference weights: 10 for the axis neighbours, 3 for the diagonals.
inline constexpr float normal_axis_weight = 10.0f;
inline constexpr float normal_diagonal_weight = 3.0f;
// The weights of both sides together: Gx of a unit slope per cell.
inline constexpr float normal_weight_sum = 32.0f;

// ---- Per-cell rules ---------------------------------------------------------------

// The factors formed once per call: −height_scale, height_scale and the z of
// v, 32 × terrain_size / W.
struct normal_factors {
  float x;
  float y;
  float z;
};

inline normal_factors normal_factors_of(const Parameters& p, std::int32_t columns) {
  return normal_factors{-p.height_scale, p.height_scale, normal_weight_sum * p.terrain_size / static_cast<float>(columns)};
}

// The unit normal of cell (i, j) of a grid view.
template <typename Grid>
sycl::float3 surface_normal(const Grid& h, int i, int j, const normal_factors& k) {
  const int up = clamp_low(i - 1);
  const int down = clamp_high(i + 1, h.rows());
  const int left = clamp_low(j - 1);
  const int right = clamp_high(j + 1, h.columns());
  const float gx = normal_diagonal_weight * (h(up, right) - h(up, left)) +
                   normal_axis_weight * (h(i, right) - h(i, left)) +
                   normal_diagonal_weight * (h(down, right) - h(down, left));
  const float gy = normal_diagonal_weight * (h(up, left) - h(down, left)) + normal_axis_weight * (h(up, j) - h(down, j)) +
                   normal_diagonal_weight * (h(up, right) - h(down, right));
  const sycl::float3 v(k.x * gx, k.y * gy, k.z);
  const float length = sycl::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z());
  if (length != 0.0f && length == length) return v * (1.0f / length);
  return sycl::float3(0.0f, 0.0f, 0.0f);
}

// max(0, n · L); 0 when the product is not a number.
inline float diffuse_term(const sycl::float3& n, float lx, float ly, float lz) {
  const float d = n.x() * lx + n.y() * ly + n.z() * lz;
  return d > 0.0f ? d : 0.0f;
}

// ---- Passes ------------------------------------------------------------------------

// normals = the unit normals of `heights`, photonmap = 0, over the extent of
// `heights` (terrain_size and height_scale from the record, W from the
// extent). Submits one kernel; does not wait.
void compute_normals_and_init_photonmap(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                                        sycl::buffer<Accumulator, 2>& photonmap,
                                        sycl::buffer<sycl::float3, 2>& normals, sycl::queue& queue);

// diffuse = max(0, normal · light_direction) for every cell. Submits one
// kernel; does not wait.
void compute_diffuse(const Parameters& parameters, sycl::buffer<sycl::float3, 2>& normals,
                     sycl::buffer<float, 2>& diffuse, sycl::queue& queue);

// The same diffuse term straight from the heights, for runs that need no
// normal grid: the same bits without writing and reading 16 bytes a cell.
void compute_diffuse_from_heights(const Parameters& parameters, sycl::buffer<float, 2>& heights,
                                  sycl::buffer<float, 2>& diffuse, sycl::queue& queue);

}  // namespace lighting
