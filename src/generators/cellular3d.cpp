// The cellular pattern: lattice sizing and the four passes.
//
// Pass 1, one work-item per cell: the cell's generator starts from
// FNV-1a(i − 2, j − 2, k − 2) + seed and draws four uniforms u1 … u4; the
// feature point is the cell centre plus (u − 0.5) × jitter per axis, the
// cell value is u4. The cell is solid, with occupancy 1 − inset, when its
// feature point lies below the input height at the pixel under it
// (F.z / zc < g, an ordered comparison).
//
// Passes 2 and 3, one work-item per lattice column: the z of the topmost
// solid cell (−3 when none), then the largest of those over the 3 × 3
// neighbouring columns.
//
// Pass 4, per pixel (a work-item takes one pixel or, on a processor where a
// lattice cell spans at least 8 × 8 pixels, a tile of 8 × 8: see the
// functor): the pixel's vertical line crosses the shrunk Voronoi region of
// a candidate cell A on an interval. Every neighbour B bounds it by the
// bisector plane of A and B moved by the inset w toward A: with
// n = (F(B) − F(A)) / |F(B) − F(A)| and the midpoint M, points p of the
// region satisfy (p − M) · n + w ≤ 0. On the line p = (P, z) that is
// σ + (z − M.z) n.z + w n.z² ≤ 0 with σ = (P − M.xy + w n.xy) · n.xy, so
//   n.z > 0:  z ≤ t,   n.z < 0:  z ≥ t,   t = M.z − (w n.z + σ / n.z);
//   n.z = 0:  no bound on z; the line lies in the region only when σ ≤ 0,
//             so σ > 0 rejects the candidate.
// The top of the interval (in output units, t / zc) is the candidate's
// height. Levels are scanned from the highest solid one near the pixel
// downward, nine candidates per level (rows cj − 1 … cj + 1, columns
// ci − 1 … ci + 1), and the scan stops one level after the first positive
// height. The highest candidate wins; ties keep the earlier one.
//
// Every pass writes only its own element and reads what earlier passes
// finished, so no result depends on the order of work-items.
#include "generators/cellular3d.hpp"

#include <cmath>
#include <limits>

#include "kernel/conversions.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/random.hpp"
#include "kernel/spread_launch.hpp"
#include "kernel/strip.hpp"
#include "kernel/wide_vectors.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/cpu_info.hpp"
#include "runtime/export_frame.hpp"

namespace {

// ---- Constants -----------------------------------------------------------------

constexpr float maximum_scale = 512.0f;              // cells per unit of extent
constexpr float lattice_margin = 5.0f;               // cells added per axis (two beyond each side, plus one)
constexpr float maximum_lattice_cells = 100000000.0f;  // 1e8
constexpr std::int32_t lattice_border = 2;           // cell coordinate of array index 0 is −2
constexpr std::int64_t bytes_per_pixel = 12;          // heights, ids, reduction map
constexpr float bytes_per_cell = 24.0f;              // feature point (16), occupancy, value
constexpr std::int32_t no_column_top = -3;           // below the lowest layer

// The linear congruential generator of render<0>: x ← a x + c (mod 2^32), its
// low 16 bits scaled by 65537 × 2^-32.
constexpr std::uint32_t lcg_multiplier = 1402024253u;
constexpr std::uint32_t lcg_increment = 586950981u;
constexpr std::uint32_t lcg_mask = 0xFFFFu;
constexpr float lcg_unit_scale = 1.5259022e-5f;

// ---- Cell draws -------------------------------------------------------------------

// The generator of a cell, and the integer its state gives.
template <int Generator>
struct cell_generator {
  std::uint32_t state;

  explicit cell_generator(std::uint32_t start) : state(Generator == 0 ? start : xorshift32_seed(start)) {}

  // The next draw as a float before scaling.
  float next() {
    if constexpr (Generator == 0) {
      state = state * lcg_multiplier + lcg_increment;
      return static_cast<float>(state & lcg_mask);
    } else {
      state = xorshift32_step(state);
      return xorshift32_draw_float(state);
    }
  }

  static constexpr float unit = Generator == 0 ? lcg_unit_scale : xorshift32_unit_scale;
};

// ---- Functors ---------------------------------------------------------------------

template <int Generator>
struct seed_cells_kernel {
  std::int32_t cells_x;
  std::int32_t cells_y;
  std::uint32_t seed;
  sycl::vec<float, 3> jitter;
  float pixels_per_cell_x;
  float pixels_per_cell_y;
  float inverse_layer_count;
  std::int32_t width;
  std::int32_t height;
  const float* heights;
  sycl::vec<float, 3>* feature_points;
  float occupancy_reduction;
  const float* reduction_map;  // null: 1 everywhere
  float* occupancy;
  float* cell_values;

  void operator()(sycl::item<1> item) const {
    const std::int32_t a = static_cast<std::int32_t>(item[0]);
    const std::int32_t i = a % cells_x;
    const std::int32_t j = (a / cells_x) % cells_y;
    const std::int32_t k = a / (cells_x * cells_y);
    const std::int32_t ci = i - lattice_border, cj = j - lattice_border, ck = k - lattice_border;
    cell_generator<Generator> g(fnv1a(ci, cj, ck) + seed);
    const float q1 = g.next(), q2 = g.next(), q3 = g.next(), q4 = g.next();
    constexpr float unit = cell_generator<Generator>::unit;
    const sycl::vec<float, 3> f{
        sycl::fma(sycl::fma(unit, q1, -0.5f), jitter.x(), static_cast<float>(ci) + 0.5f),
        sycl::fma(sycl::fma(unit, q2, -0.5f), jitter.y(), static_cast<float>(cj) + 0.5f),
        sycl::fma(sycl::fma(unit, q3, -0.5f), jitter.z(), static_cast<float>(ck) + 0.5f)};
    feature_points[a] = f;

    // The pixel under the feature point (nearest, clamped).
    const std::int32_t px = clamp_index(saturating_cast<std::int32_t>(f.x() * pixels_per_cell_x), width);
    const std::int32_t py = clamp_index(saturating_cast<std::int32_t>(f.y() * pixels_per_cell_y), height);
    const std::int32_t pixel = py * width + px;
    const float inset = reduction_map != nullptr ? occupancy_reduction * reduction_map[pixel] : occupancy_reduction;
    occupancy[a] = f.z() * inverse_layer_count < heights[pixel] ? 1.0f - inset : 0.0f;
    cell_values[a] = unit * q4;
  }
};

// Nonzero and not NaN.
inline bool solid(float occupancy) { return occupancy == occupancy && occupancy != 0.0f; }

struct find_column_tops_kernel {
  std::int32_t cells_z;
  std::int32_t cells_y;
  std::int32_t cells_x;
  const float* occupancy;
  std::int32_t* column_tops;

  void operator()(sycl::item<2> item) const {
    const std::int32_t j = static_cast<std::int32_t>(item[0]);
    const std::int32_t i = static_cast<std::int32_t>(item[1]);
    std::int32_t top = no_column_top;
    for (std::int32_t k = cells_z - 1; k >= 0; --k) {
      if (solid(occupancy[i + cells_x * (j + cells_y * k)])) {
        top = k - lattice_border;
        break;
      }
    }
    column_tops[j * cells_x + i] = top;
  }
};

struct dilate_column_tops_kernel {
  std::int32_t cells_x;
  std::int32_t cells_y;
  const std::int32_t* column_tops;
  std::int32_t* neighbourhood_tops;

  void operator()(sycl::item<2> item) const {
    const std::int32_t j = static_cast<std::int32_t>(item[0]);
    const std::int32_t i = static_cast<std::int32_t>(item[1]);
    std::int32_t top = std::numeric_limits<std::int32_t>::lowest();
    for (std::int32_t dj = -1; dj <= 1; ++dj) {
      const std::int32_t r = j + dj;
      if (r < 0 || r >= cells_y) continue;
      for (std::int32_t di = -1; di <= 1; ++di) {
        const std::int32_t c = i + di;
        if (c < 0 || c >= cells_x) continue;
        top = sycl::max(top, column_tops[r * cells_x + c]);
      }
    }
    neighbourhood_tops[j * cells_x + i] = top;
  }
};

// The bisector plane of a candidate A and a neighbour B, less what depends
// on the pixel: the unit normal n = (F(B) − F(A)) / |F(B) − F(A)| and the
// coordinate sums F(A) + F(B) (twice the midpoint).
struct bisector_plane {
  float nx, ny, nz;
  float sum_x, sum_y, sum_z;
};

// The rsqrt is refined by one Newton step, r = r0 (3 − l² r0²) / 2.
VORN_CELL_INLINE bisector_plane bisector(const sycl::vec<float, 3>& fa, const sycl::vec<float, 3>& fb) {
  const sycl::vec<float, 3> d = fb - fa;
  const float length2 = d.x() * d.x() + d.y() * d.y() + d.z() * d.z();
  const float r0 = sycl::rsqrt(length2);
  const float r = (r0 * -0.5f) * (length2 * r0 * r0 - 3.0f);
  return {d.x() * r, d.y() * r, d.z() * r, fa.x() + fb.x(), fa.y() + fb.y(), fa.z() + fb.z()};
}

// Pixels of one tile (TileRows × TileColumns pixels) that lie over the same
// lattice column share everything but their position: the candidates, the
// level they start from, and every bisector plane. The surface pass runs such
// a run of pixels in lockstep, one lane per pixel: each plane is formed once
// for the run, and the per-pixel part of a bound (σ, the division, the
// minimum or maximum) runs over the lanes as one loop of constant length,
// which the compiler turns into vector instructions. Each lane computes
// exactly what the pixel's own scan computes, in the same operations, so the
// bits do not depend on which pixels share a run or on the tile's shape.
//
// The upper bound of a lane that can no longer take the candidate.
constexpr float out_of_region = -std::numeric_limits<float>::infinity();
// Pixels per lattice cell, along x and along y, from which the surface pass
// on a processor takes tiles of 8 × 8 pixels; below, and on other devices,
// one pixel per work-item. Measured on one core at 1024² (bench/README.md):
// 8 × 8 tiles took 0.19 of the time of single pixels at 16 pixels per cell
// and 0.30 at 8; at 4 and 2 pixels per cell most tiles would run as several
// partial runs.
constexpr float pixels_per_cell_for_tiles = 8.0f;

template <int TileRows, int TileColumns>
struct render_surface_kernel {
  static constexpr int lanes = TileRows * TileColumns;

  float cells_per_pixel_x;
  float cells_per_pixel_y;
  std::int32_t cells_y;
  std::int32_t cells_x;
  const std::int32_t* neighbourhood_tops;
  std::int32_t highest_layer;
  std::int32_t lowest_layer;
  const float* occupancy;
  const sycl::vec<float, 3>* feature_points;
  float inverse_layer_count;
  const float* cell_values;
  float* heights;
  sycl::range<2> grid;
  float* ids;

  VORN_CELL_INLINE std::int32_t cell_index(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return (x + lattice_border) + cells_x * ((y + lattice_border) + cells_y * (z + lattice_border));
  }

  // σ of plane b at the pixel (px, py), and the height t of the plane
  // there (in output units).
  VORN_CELL_INLINE static float sigma(const bisector_plane& b, float w, float px, float py) {
    const float mx = sycl::fma(b.nx, w, sycl::fma(b.sum_x, -0.5f, px));
    const float my = sycl::fma(b.ny, w, sycl::fma(b.sum_y, -0.5f, py));
    return mx * b.nx + my * b.ny;
  }
  VORN_CELL_INLINE float plane_height(const bisector_plane& b, float w, float px, float py) const {
    return sycl::fma(b.sum_z, 0.5f, -sycl::fma(w, b.nz, sigma(b, w, px, py) / b.nz)) * inverse_layer_count;
  }

  // Narrows every lane's [lower, upper] by plane b moved by w toward A. A
  // lane whose line lies outside a vertical plane (n.z = 0) is out: its
  // upper becomes −∞, below every lower, and stays so. Which bound t narrows
  // depends on the sign of n.z alone, the same for all lanes. A NaN t
  // bounds nothing (n.z NaN, from coincident feature points, gives one). Of
  // two equal bounds (+0 and −0) either may stay: lower only enters
  // comparisons, and upper counts only when above best ≥ 0.
  VORN_CELL_INLINE void add_bound(const bisector_plane& b, float w, const float (&px)[lanes], const float (&py)[lanes],
                                  float (&lower)[lanes], float (&upper)[lanes]) const {
    if (b.nz == 0.0f) {
      for (int l = 0; l < lanes; ++l)
        upper[l] = stencil::choose(sigma(b, w, px[l], py[l]) > 0.0f, out_of_region, upper[l]);
    } else if (b.nz < 0.0f) {
      for (int l = 0; l < lanes; ++l) lower[l] = stencil::larger(plane_height(b, w, px[l], py[l]), lower[l]);
    } else {
      for (int l = 0; l < lanes; ++l) upper[l] = stencil::smaller(plane_height(b, w, px[l], py[l]), upper[l]);
    }
  }

  // Whether some lane may still take the candidate: lower (which starts
  // from the lane's best, see below) ≤ upper.
  VORN_CELL_INLINE static bool any_open(const float (&lower)[lanes], const float (&upper)[lanes]) {
    std::int32_t open = 0;
    for (int l = 0; l < lanes; ++l) open |= static_cast<std::int32_t>(upper[l] >= lower[l]);
    return open != 0;
  }

  // The top of candidate A's shrunk region along each lane's line (in
  // `tops`), or a value not above the lane's best (never taken) where the
  // line misses the region or its top cannot exceed the best, or the lane is
  // `done`. The bounds are a maximum (lower) and a minimum (upper) over the
  // neighbours, so their order does not change them. Lower starts from the
  // lane's best instead of 0 (best ≥ 0, and lower only enters comparisons):
  // a lane is then closed, for good, once lower > upper, and the scan stops
  // as soon as every lane is closed, taking first the planes most likely to
  // close it. The cell above A, whose plane usually bounds the top most
  // tightly, goes first. Then the side columns, those on the tile's side of
  // A's feature point first (rows toward the tile, then columns toward it),
  // each column's cells in the order A's level, below, above: of the 2048²
  // benchmark surface's bounds this order takes 35 % fewer than the plain
  // order dz, dy, dx.
  VORN_CELL_INLINE void candidate_tops(std::int32_t ax, std::int32_t ay, std::int32_t level, std::int32_t cj,
                                       float w, const float (&px)[lanes], const float (&py)[lanes], float toward_px,
                                       float toward_py, const float (&best)[lanes], const std::int32_t (&done)[lanes],
                                       float (&tops)[lanes]) const {
    const sycl::vec<float, 3> fa = feature_points[cell_index(ax, ay, level)];
    float lower[lanes], upper[lanes];
    for (int l = 0; l < lanes; ++l) {
      lower[l] = best[l];
      upper[l] = stencil::choose(done[l] != 0, out_of_region, std::numeric_limits<float>::max());
      tops[l] = 0.0f;
    }
    // (ay − cj)² + 1 ≤ 3 for every candidate row: the cell above always counts.
    add_bound(bisector(fa, feature_points[cell_index(ax, ay, level + 1)]), w, px, py, lower, upper);
    if (!any_open(lower, upper)) return;
    const std::int32_t toward_x = toward_px >= fa.x() ? 1 : -1;
    const std::int32_t toward_y = toward_py >= fa.y() ? 1 : -1;
    for (std::int32_t ty = 1; ty >= -1; --ty) {
      const std::int32_t by = ay + ty * toward_y;
      const std::int32_t from_row = by - cj;
      for (std::int32_t tx = 1; tx >= -1; --tx) {
        if (tx == 0 && ty == 0) continue;  // A's own column: the cells above (done) and below
        const std::int32_t bx = ax + tx * toward_x;
        for (std::int32_t step = 0; step < 3; ++step) {
          const std::int32_t dz = step == 2 ? 1 : -step;  // 0, −1, 1
          if (tx * tx + from_row * from_row + dz * dz > 3) continue;
          add_bound(bisector(fa, feature_points[cell_index(bx, by, level + dz)]), w, px, py, lower, upper);
          if (!any_open(lower, upper)) return;
        }
      }
    }
    // The cell below A.
    add_bound(bisector(fa, feature_points[cell_index(ax, ay, level - 1)]), w, px, py, lower, upper);
    for (int l = 0; l < lanes; ++l) tops[l] = stencil::choose(lower[l] > upper[l], 0.0f, upper[l]);
  }

  // The lanes in `run` (1: a pixel over lattice cell column (ci, cj); 0:
  // idle) of the tile whose pixels have the coordinates px, py. Levels are
  // scanned from the highest solid one near the pixels downward, nine
  // candidates per level (rows cj − 1 … cj + 1, columns ci − 1 … ci + 1); a
  // lane stops one level after its first positive height. The highest
  // candidate wins; ties keep the earlier one.
  VORN_CELL_INLINE void render_run(const float (&px)[lanes], const float (&py)[lanes], const std::int32_t (&run)[lanes],
                                   std::int32_t ci, std::int32_t cj, float (&best)[lanes], float (&id)[lanes]) const {
    std::int32_t done[lanes];
    for (int l = 0; l < lanes; ++l) done[l] = 1 - run[l];
    // The tile's middle pixel picks the neighbours' order.
    const float toward_px = px[lanes / 2], toward_py = py[lanes / 2];
    const std::int32_t top = neighbourhood_tops[clamp_index(cj + lattice_border, cells_y) * cells_x +
                                                clamp_index(ci + lattice_border, cells_x)];
    std::int32_t level = sycl::min(top, highest_layer - 1);
    while (level > lowest_layer) {
      std::int32_t had_height[lanes];
      for (int l = 0; l < lanes; ++l) had_height[l] = static_cast<std::int32_t>(best[l] > 0.0f);
      for (std::int32_t ay = cj - 1; ay <= cj + 1; ++ay) {
        for (std::int32_t ax = ci - 1; ax <= ci + 1; ++ax) {
          const std::int32_t a = cell_index(ax, ay, level);
          if (!solid(occupancy[a])) continue;
          float tops[lanes];
          candidate_tops(ax, ay, level, cj, 1.0f - occupancy[a], px, py, toward_px, toward_py, best, done, tops);
          const float value = cell_values[a];
          for (int l = 0; l < lanes; ++l) {
            const bool taken = tops[l] > best[l];
            best[l] = stencil::choose(taken, tops[l], best[l]);
            id[l] = stencil::choose(taken, value, id[l]);
          }
        }
      }
      std::int32_t open = 0;
      for (int l = 0; l < lanes; ++l) {
        done[l] |= had_height[l];
        open |= 1 - done[l];
      }
      if (open == 0 || level - 1 <= lowest_layer) break;
      --level;
    }
  }

  // The tile at the work-item's position (tiles of one pixel: a GPU's).
  VORN_CELL_INLINE void operator()(sycl::item<2> item) const { run_tile(item[0], item[1]); }

  // One tile of TileRows × TileColumns pixels, in runs of pixels over the
  // same lattice column. Every function of the kernel is forced inline, so
  // that wide_surface_kernel compiles all of it for its vectors.
  VORN_CELL_INLINE void run_tile(std::size_t tile_row, std::size_t tile_column) const {
    const std::int32_t rows = static_cast<std::int32_t>(grid[0]), columns = static_cast<std::int32_t>(grid[1]);
    const std::int32_t y0 = static_cast<std::int32_t>(tile_row) * TileRows;
    const std::int32_t x0 = static_cast<std::int32_t>(tile_column) * TileColumns;
    float px[lanes], py[lanes], best[lanes], id[lanes];
    std::int32_t ci[lanes], cj[lanes], pending[lanes];
    for (int l = 0; l < lanes; ++l) {
      const std::int32_t y = y0 + l / TileColumns, x = x0 + l % TileColumns;
      px[l] = static_cast<float>(x) * cells_per_pixel_x;
      py[l] = static_cast<float>(y) * cells_per_pixel_y;
      ci[l] = saturating_cast<std::int32_t>(px[l]);
      cj[l] = saturating_cast<std::int32_t>(py[l]);
      pending[l] = static_cast<std::int32_t>(y < rows && x < columns);
      best[l] = 0.0f;
      id[l] = 0.0f;
    }
    for (int first = 0; first < lanes; ++first) {
      if (!pending[first]) continue;
      std::int32_t run[lanes];
      for (int l = 0; l < lanes; ++l) {
        run[l] = pending[l] & static_cast<std::int32_t>(ci[l] == ci[first] && cj[l] == cj[first]);
        pending[l] &= 1 - run[l];
      }
      render_run(px, py, run, ci[first], cj[first], best, id);
    }
    for (int l = 0; l < lanes; ++l) {
      const std::int32_t y = y0 + l / TileColumns, x = x0 + l % TileColumns;
      if (y >= rows || x >= columns) continue;
      const std::size_t cell = static_cast<std::size_t>(y) * grid[1] + static_cast<std::size_t>(x);
      heights[cell] = best[l];
      ids[cell] = id[l];
    }
  }
};

// Tiles as the units of a spread launch (kernel/spread_launch.hpp): item
// (u, 0) renders tile u, in row-major order, and the other items of row u
// return at once.
template <int TileRows, int TileColumns>
struct spread_tiles_kernel {
  render_surface_kernel<TileRows, TileColumns> tiles;
  std::size_t tile_columns;
  VORN_CELL_INLINE void operator()(sycl::item<2> item) const {
    if (item[1] != 0) return;
    tiles.run_tile(item[0] / tile_columns, item[0] % tile_columns);
  }
};

#ifdef VORN_WIDE_VECTORS
// The tile kernel compiled a second time, for 512-bit vectors and their 32
// registers, in which the 64 lanes' bounds take 8 registers instead of 16
// (kernel/wide_vectors.hpp). The same operations on every lane: the same
// bits.
VORN_WIDE_VECTORS_BEGIN
template <int TileRows, int TileColumns>
struct wide_surface_kernel {
  spread_tiles_kernel<TileRows, TileColumns> tiles;
  void operator()(sycl::item<2> item) const { tiles(item); }
};
VORN_WIDE_VECTORS_END
#endif

}  // namespace

// ---- Sizing ---------------------------------------------------------------------------

Cellular3D::Sizing Cellular3D::size_lattice(const Parameters& p) {
  Sizing s{};
  s.scale = p.scale < maximum_scale ? p.scale : maximum_scale;  // NaN → 512
  s.x = std::fma(p.extent[0], s.scale, lattice_margin);
  s.y = std::fma(p.extent[1], s.scale, lattice_margin);
  s.z = ((s.scale * p.height_scale) * p.extent[2]) / p.terrain_size + lattice_margin;
  const float cells = (s.y * s.x) * s.z;
  if (cells > maximum_lattice_cells) {
    const float c = std::cbrt(maximum_lattice_cells / cells);
    s.scale *= c;
    s.x *= c;
    s.y *= c;
    s.z *= c;
  }
  return s;
}

Cellular3D::Shape Cellular3D::lattice_shape(const Parameters& p) {
  const float s = p.scale < maximum_scale ? p.scale : maximum_scale;
  Shape l{};
  l.cells_per_pixel_x = p.extent[0] * s / static_cast<float>(p.width);
  l.cells_per_pixel_y = p.extent[1] * s / static_cast<float>(p.height);
  l.layer_count = ((s * p.height_scale) * p.extent[2]) / p.terrain_size;
  const std::int64_t margin = static_cast<std::int64_t>(lattice_margin);
  l.cells_x = std::int64_t{saturating_cast<std::int32_t>(l.cells_per_pixel_x * static_cast<float>(p.width - 1))} + margin;
  l.cells_y = std::int64_t{saturating_cast<std::int32_t>(l.cells_per_pixel_y * static_cast<float>(p.height - 1))} + margin;
  l.cells_z = std::int64_t{saturating_cast<std::int32_t>(l.layer_count)} + margin;
  return l;
}

bool Cellular3D::lattice_valid(const Parameters& p) {
  if (p.width < 1 || p.height < 1) return false;
  if (p.scale < 0.0f) return false;
  for (int axis = 0; axis < 3; ++axis)
    if (!(p.extent[axis] >= 0.0f)) return false;  // negative or NaN
  const Shape l = lattice_shape(p);
  const float zc = l.layer_count;
  if (!(std::isfinite(zc) && zc > 0.0f && std::isfinite(1.0f / zc))) return false;
  if (!(std::isfinite(l.cells_per_pixel_x) && std::isfinite(l.cells_per_pixel_y))) return false;
  // Every count lies in [5, 2^31 + 4]; the products are checked one at a time.
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  return l.cells_x <= limit && l.cells_y <= limit && l.cells_x * l.cells_y <= limit &&
         l.cells_x * l.cells_y * l.cells_z <= limit;
}

std::int64_t Cellular3D::memory_estimate(const Parameters& p, const Sizing& s) {
  // The pixel bytes are counted in 64-bit integers and rounded to float once
  // (converting W × H first and multiplying after rounds twice: 12 × 4097²
  // would come out 16 bytes short).
  const float pixels = static_cast<float>(cell_estimate(bytes_per_pixel, p.width, p.height));
  const float bytes = std::fma(s.y * (s.x * bytes_per_cell), s.z, pixels);
  const std::uint64_t estimate = saturating_cast<std::uint64_t>(bytes);
  constexpr std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(estimate > largest ? largest : estimate);
}

// ---- The object ---------------------------------------------------------------------------

Cellular3D::Cellular3D(sycl::queue* queue, const Parameters* record, HostCallbacks host_callbacks)
    : ComputeTask(queue, host_callbacks, CallbackFamily::cellular), parameters(*record), caller(queue) {
  const Shape l = lattice_shape(parameters);
  cells_per_pixel[0] = l.cells_per_pixel_x;
  cells_per_pixel[1] = l.cells_per_pixel_y;
  layer_count = l.layer_count;
  pixels_per_cell[0] = 1.0f / l.cells_per_pixel_x;
  pixels_per_cell[1] = 1.0f / l.cells_per_pixel_y;
  inverse_layer_count = 1.0f / l.layer_count;
  lowest_layer = -lattice_border;
  highest_layer = saturating_cast<std::int32_t>(l.layer_count) + lattice_border;
  cells_x = static_cast<std::int32_t>(l.cells_x);
  cells_y = static_cast<std::int32_t>(l.cells_y);
  cells_z = static_cast<std::int32_t>(l.cells_z);
  const sycl::range<1> cells(static_cast<std::size_t>(cells_x) * static_cast<std::size_t>(cells_y) *
                             static_cast<std::size_t>(cells_z));
  feature_points.emplace(cells, *caller);
  occupancy.emplace(cells, *caller);
  cell_values.emplace(cells, *caller);
}

template <int TileRows, int TileColumns>
void Cellular3D::launch_surface(sycl::queue& q, const sycl::range<2>& grid, const std::int32_t* neighbourhood_tops,
                                float* heights, float* ids) {
  const sycl::range<2> tiles((grid[0] + TileRows - 1) / TileRows, (grid[1] + TileColumns - 1) / TileColumns);
  const render_surface_kernel<TileRows, TileColumns> kernel{
      cells_per_pixel[0], cells_per_pixel[1], cells_y, cells_x, neighbourhood_tops, highest_layer, lowest_layer,
      occupancy->data(), feature_points->data(), inverse_layer_count, cell_values->data(), heights, grid, ids};
  if constexpr (TileRows * TileColumns == 1) {
    q.parallel_for(tiles, kernel);
  } else {
    // A tile's cost grows with the levels it scans, so tiles over high
    // ground take longer: as the units of a spread launch a processor's
    // chunks hold a few hundred tiles each, not thousands, and its threads
    // finish together.
    const std::size_t units = tiles[0] * tiles[1];
    const sycl::range<2> spread(units, spread_row_items(units));
    const spread_tiles_kernel<TileRows, TileColumns> spread_kernel{kernel, tiles[1]};
#ifdef VORN_WIDE_VECTORS
    if (wide_vectors_in_use()) {
      q.parallel_for(spread, wide_surface_kernel<TileRows, TileColumns>{spread_kernel});
      return;
    }
#endif
    q.parallel_for(spread, spread_kernel);
  }
}

template <int Generator>
void Cellular3D::render(float* heights, float* ids, const float* reduction_map) {
  sycl::queue& q = *caller;
  const sycl::range<2> grid(static_cast<std::size_t>(parameters.height), static_cast<std::size_t>(parameters.width));
  usm_ptr<float, 2> heights_grid(grid, q, heights, true, true);
  usm_ptr<float, 2> ids_grid(grid, q, ids, true, true);
  const usm_ptr<float, 2> reduction_grid(grid, q, const_cast<float*>(reduction_map), false, true);

  const sycl::vec<float, 3> jitter{parameters.jitter[0], parameters.jitter[1], parameters.jitter[2]};
  q.parallel_for(feature_points->extent(),
                 seed_cells_kernel<Generator>{cells_x, cells_y, static_cast<std::uint32_t>(parameters.seed), jitter,
                                              pixels_per_cell[0], pixels_per_cell[1], inverse_layer_count,
                                              parameters.width, parameters.height, heights_grid.data(),
                                              feature_points->data(), parameters.occupancy_reduction,
                                              reduction_grid.data(), occupancy->data(), cell_values->data()});
  // The later passes read nothing but the cells: after a failed seeding they
  // have nothing to work on.
  if (!queue_finished_cleanly(q)) return;

  const sycl::range<2> columns(static_cast<std::size_t>(cells_y), static_cast<std::size_t>(cells_x));
  const usm_ptr<std::int32_t, 2> column_tops(columns, q);
  const usm_ptr<std::int32_t, 2> neighbourhood_tops(columns, q);
  q.parallel_for(columns, find_column_tops_kernel{cells_z, cells_y, cells_x, occupancy->data(), column_tops.data()});
  q.parallel_for(columns,
                 dilate_column_tops_kernel{cells_x, cells_y, column_tops.data(), neighbourhood_tops.data()});
  // Tiles on a processor (whose vector units take the lanes; a GPU's
  // work-items would hold 64 lanes of bounds each) where a lattice cell
  // spans at least 8 × 8 pixels; on a processor with 512-bit vectors, in
  // their form.
  const bool tiles = q.get_device().is_cpu() && 1.0f / cells_per_pixel[0] >= pixels_per_cell_for_tiles &&
                     1.0f / cells_per_pixel[1] >= pixels_per_cell_for_tiles;
  if (tiles)
    launch_surface<8, 8>(q, grid, neighbourhood_tops.data(), heights_grid.data(), ids_grid.data());
  else
    launch_surface<1, 1>(q, grid, neighbourhood_tops.data(), heights_grid.data(), ids_grid.data());
  write_back_together(q, {&heights_grid, &ids_grid});
}

template void Cellular3D::render<0>(float*, float*, const float*);
template void Cellular3D::render<1>(float*, float*, const float*);
