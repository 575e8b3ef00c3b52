// The two warp-noise tables that roughen the rocks: fields of smooth fractal
// noise, six octaves of two-dimensional classic gradient noise, computed once
// per run from the seed.
//
// Element [r][c] of a table of W columns with seed s:
//
//   f_k = (6 / W) 2^k,  n_k = noise(float(c + k (s + 7)) f_k, float(r + k (s + 3)) f_k),  k = 0 … 5
//   value = 0.8 (n0 + n1) + 0.4 n2 + 0.2 n3 + 0.1 n4 + 0.05 n5
//           (as t = (n1 + n0) 0.8, then t = fma(n_k, w_k, t) for k = 2 … 5)
//
// The integer offsets shift each octave's part of the noise plane by the seed;
// the weights add up to 2.35, and the values are centred on zero. The seeds of
// the two tables come from the run's seed:
//
//   seed_a = ((seed XOR 0x050C5D1F) × 16777619) mod 431
//   seed_b = ((seed XOR 0x040C5B8C) × 16777619) mod 479
//
// so at most 431 and 479 different tables exist.
//
// The noise is classic Perlin noise in its widely published GLSL form
// (Gustavson & McEwan, "Efficient computational noise in GLSL", Journal of
// Graphics Tools 16(2), 2012, doi:10.1080/2151237X.2012.649621): lattice
// corners hashed by the permutation polynomial (34 v + 10) v mod 289,
// gradients from a ring of 41 points, a Taylor-series normalisation and the
// quintic fade. It is 0 at every integer point and repeats every 289 units
// along each axis.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

namespace debris {

// ---- Constants ------------------------------------------------------------------

inline constexpr std::uint32_t warp_seed_a_mask = 0x050C5D1Fu;
inline constexpr std::uint32_t warp_seed_b_mask = 0x040C5B8Cu;
inline constexpr std::uint32_t warp_seed_multiplier = 16777619u;  // the 32-bit FNV prime
inline constexpr std::uint32_t warp_seed_a_modulus = 431;
inline constexpr std::uint32_t warp_seed_b_modulus = 479;
inline constexpr float warp_base_cells = 6.0f;  // noise cells of octave 0 across the table's width
inline constexpr int warp_octaves = 6;
inline constexpr std::uint32_t warp_column_shift = 7;  // octave k shifts columns by k (s + 7)
inline constexpr std::uint32_t warp_row_shift = 3;     // and rows by k (s + 3)
inline constexpr float warp_weights[warp_octaves] = {0.8f, 0.8f, 0.4f, 0.2f, 0.1f, 0.05f};

inline constexpr float noise_period = 289.0f;
inline constexpr float noise_period_reciprocal = 0.0034602077f;  // 1 / 289 in single precision
inline constexpr float permute_factor = 34.0f;
inline constexpr float permute_offset = 10.0f;
inline constexpr float gradient_ring_reciprocal = 0.024390243f;  // 1 / 41
inline constexpr float normalise_base = 1.7928429f;             // 1.79284291400159
inline constexpr float normalise_slope = 0.85373473f;           // 0.85373472095314
inline constexpr float classic_noise_scale = 2.3f;

inline std::uint32_t warp_seed_a(std::uint32_t seed) {
  return ((seed ^ warp_seed_a_mask) * warp_seed_multiplier) % warp_seed_a_modulus;
}
inline std::uint32_t warp_seed_b(std::uint32_t seed) {
  return ((seed ^ warp_seed_b_mask) * warp_seed_multiplier) % warp_seed_b_modulus;
}

// ---- Noise ------------------------------------------------------------------------
//
// The noise functions take a float or a sycl::vec of floats: every lane goes
// through the same operations, so a vec gives each lane the float result bit
// for bit, and a work-item computes several table elements in SIMD registers.
// They are always inlined: g++ otherwise keeps classic_noise_2d out of line,
// a call per octave.

template <class T>
[[gnu::always_inline]] inline T mod289(T v) {
  return v - sycl::floor(v * noise_period_reciprocal) * noise_period;
}

template <class T>
[[gnu::always_inline]] inline T permute(T v) {
  return mod289((permute_factor * v + permute_offset) * v);
}

// The quintic fade 6t^5 − 15t^4 + 10t^3.
template <class T>
[[gnu::always_inline]] inline T quintic_fade(T t) {
  return ((t * t) * t) * (t * (t * 6.0f - 15.0f) + 10.0f);
}

// The gradient of a hashed corner dotted with the offset (fx, fy).
template <class T>
[[gnu::always_inline]] inline T corner_value(T hash, T fx, T fy) {
  const T ring = hash * gradient_ring_reciprocal;
  T gx = (ring - sycl::floor(ring)) * 2.0f - 1.0f;
  const T gy0 = sycl::fabs(gx) - 0.5f;
  gx = gx - sycl::floor(gx + 0.5f);
  const T norm = normalise_base - normalise_slope * (gx * gx + gy0 * gy0);
  return (gx * norm) * fx + (gy0 * norm) * fy;
}

template <class T>
[[gnu::always_inline]] inline T classic_noise_2d(T x, T y) {
  const T ix0 = sycl::floor(x);
  const T iy0 = sycl::floor(y);
  const T fx0 = x - ix0;
  const T fy0 = y - iy0;
  const T fx1 = fx0 - 1.0f;
  const T fy1 = fy0 - 1.0f;
  const T px0 = permute(mod289(ix0));
  const T px1 = permute(mod289(ix0 + 1.0f));
  const T py0 = mod289(iy0);
  const T py1 = mod289(iy0 + 1.0f);
  const T n00 = corner_value(permute(px0 + py0), fx0, fy0);
  const T n10 = corner_value(permute(px1 + py0), fx1, fy0);
  const T n01 = corner_value(permute(px0 + py1), fx0, fy1);
  const T n11 = corner_value(permute(px1 + py1), fx1, fy1);
  const T u = quintic_fade(fx0);
  const T v = quintic_fade(fy0);
  const T a = n00 + u * (n10 - n00);
  const T b = n01 + u * (n11 - n01);
  return classic_noise_scale * (a + v * (b - a));
}

// Elements [row][column + i], i = 0 … L − 1, of a table of `columns` columns
// with seed s (lane i of the result).
template <int L>
[[gnu::always_inline]] inline sycl::vec<float, L> warp_noise_values(std::uint32_t row, std::uint32_t column,
                                                                    std::uint32_t columns, std::uint32_t s) {
  using lanes = sycl::vec<float, L>;
  sycl::vec<std::uint32_t, L> lane_columns;
  for (int i = 0; i < L; ++i) lane_columns[i] = column + static_cast<std::uint32_t>(i);
  const float base = warp_base_cells / static_cast<float>(columns);
  lanes n[warp_octaves];
  for (int k = 0; k < warp_octaves; ++k) {
    const float frequency = base * static_cast<float>(1u << k);
    const std::uint32_t ku = static_cast<std::uint32_t>(k);
    const lanes x = (lane_columns + ku * (s + warp_column_shift)).template convert<float>() * frequency;
    const float y = static_cast<float>(row + ku * (s + warp_row_shift)) * frequency;
    n[k] = classic_noise_2d(x, lanes(y));
  }
  lanes t = (n[1] + n[0]) * warp_weights[0];
  for (int k = 2; k < warp_octaves; ++k) t = sycl::fma(n[k], lanes(warp_weights[k]), t);
  return t;
}

}  // namespace debris
