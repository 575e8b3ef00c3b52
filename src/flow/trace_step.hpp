// The steps every particle trace of the flow accumulation and the colour
// transport takes: the bilinear height sample, the live test, the
// per-particle generator start and the direction-table pick, and the visit
// counts' atomic add.
//
// Height sample at p = (x, y) (cell values sit at cell centres):
//
//   u = x − 0.5, v = y − 0.5, c0 = ⌊u⌋, r0 = ⌊v⌋, c1 = c0 + 1, r1 = r0 + 1
//   (columns clamped to [0, W − 1], rows to [0, H − 1]), fx = u − ⌊u⌋, fy = v − ⌊v⌋
//
//        r0:  h00 ── h01          height = (1 − fy)((1 − fx) h00 + fx h01)
//              │      │                   + fy ((1 − fx) h10 + fx h11)
//        r1:  h10 ── h11          gx = (1 − fy)(h01 − h00) + fy (h11 − h10)
//             c0     c1           gy = (1 − fx)(h10 − h00) + fx (h11 − h01)
//
// in height units per cell. In the first half cell along the top row or the
// left column both indices of that axis clamp to 0, so the gradient along it
// is 0 there.
//
// Live test: 0 ≤ x < W − 1 and 0 ≤ y < H − 1 (W − 1 and H − 1 in single
// precision); a NaN coordinate fails it. A particle moves only while live.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "flow/particles.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/spread_launch.hpp"
#include "kernel/strip.hpp"
#include "kernel/random.hpp"

namespace flow {

// The per-step helpers are forced inline: the trace loop is large, and GCC
// would otherwise leave the sample as a call in it.
#define VORN_STEP_INLINE [[gnu::always_inline]] inline

// ---- Constants --------------------------------------------------------------

inline constexpr float sample_offset = 0.5f;              // cell values sit at cell centres
inline constexpr std::uint32_t direction_mask = direction_count - 1;  // five-bit table index
inline constexpr float wander_weight = 0.7f;              // weight of the random table vector in a turn

// ---- Per-step rules -------------------------------------------------------------

struct HeightSample {
  float height;
  float gx;  // d height / d x (per column)
  float gy;  // d height / d y (per row)
};

// ⌊v⌋ of a v ≥ −0.5 below 2^31 (a live coordinate less the half-cell
// offset): the truncation, one less below zero. The same value as
// sycl::floor, by a conversion and a compare: GCC 12 left sycl::floor in the
// trace loop as a library call, on the path from one position to the next.
VORN_STEP_INLINE int floor_of_offset(float v) {
  const int t = static_cast<int>(v);
  return static_cast<float>(t) > v ? t - 1 : t;
}

// The bilinear sample at a live position of a grid of at least 1 × 1 cells.
template <typename Grid>
VORN_STEP_INLINE HeightSample sample_heights(const Grid& grid, Position p) {
  const float u = p.x() - sample_offset;
  const float v = p.y() - sample_offset;
  const int column = floor_of_offset(u);
  const int row = floor_of_offset(v);
  const float floor_u = static_cast<float>(column);
  const float floor_v = static_cast<float>(row);
  const int c0 = clamp_index(column, grid.columns());
  const int c1 = clamp_index(column + 1, grid.columns());
  const int r0 = clamp_index(row, grid.rows());
  const int r1 = clamp_index(row + 1, grid.rows());
  const float fx = u - floor_u;
  const float fy = v - floor_v;
  const float h00 = grid(r0, c0);
  const float h01 = grid(r0, c1);
  const float h10 = grid(r1, c0);
  const float h11 = grid(r1, c1);
  return HeightSample{(1.0f - fy) * ((1.0f - fx) * h00 + fx * h01) + fy * ((1.0f - fx) * h10 + fx * h11),
                      (1.0f - fy) * (h01 - h00) + fy * (h11 - h10), (1.0f - fx) * (h10 - h00) + fx * (h11 - h01)};
}

// √(gx² + gy²).
VORN_STEP_INLINE float gradient_length(const HeightSample& s) { return sycl::sqrt(s.gx * s.gx + s.gy * s.gy); }

// The live area of a grid: positions below these bounds (and not negative).
struct LiveArea {
  float x_end;  // W − 1
  float y_end;  // H − 1

  VORN_STEP_INLINE bool contains(Position p) const { return p.x() >= 0.0f && p.x() < x_end && p.y() >= 0.0f && p.y() < y_end; }
};

inline LiveArea live_area(std::int32_t width, std::int32_t height) {
  return LiveArea{static_cast<float>(width) - 1.0f, static_cast<float>(height) - 1.0f};
}

// The generator start of particle k: k + seed (wrapping), 0 replaced.
inline std::uint32_t particle_state(std::uint32_t k, std::uint32_t seed) { return xorshift32_seed(k + seed); }

// The direction-table entry of a generator state: the low five bits of
// s × 625341313 − 1 (equal to those of s × 625341313 + 0x7FFFFFFF).
inline std::uint32_t direction_index(std::uint32_t state) { return xorshift32_draw(state) & direction_mask; }

// The cell (row, column) under a live position.
inline int cell_row(Position p) { return static_cast<int>(p.y()); }
inline int cell_column(Position p) { return static_cast<int>(p.x()); }

// v / |v| with |v| = √(x² + y²); the zero vector gives NaN components.
VORN_STEP_INLINE Position normalized(Position v) {
  const float length = sycl::sqrt(v.x() * v.x() + v.y() * v.y());
  return Position(v.x() / length, v.y() / length);
}

// ---- Visit counts -------------------------------------------------------------------

// Visits are counted in 32-bit integers: integer additions give the same
// count in any order and cost one locked add on a processor, where a float
// addition is a compare-and-exchange loop. A float count would stop at 2^24
// (adding 1.0 leaves it unchanged there), so a count is read as
// min(count, 2^24): the value a float counter would hold. Formed as a select
// between the low 24 bits, converted as a signed integer (one vector
// instruction), and 2^24: GCC turns min-then-convert into a branch, which
// keeps a strip loop scalar.
inline constexpr std::uint32_t max_visit_count = 16777216;  // 2^24

VORN_CELL_INLINE float visit_value(std::uint32_t count) {
  const float low = static_cast<float>(static_cast<std::int32_t>(count & (max_visit_count - 1u)));
  return stencil::choose(count < max_visit_count, low, static_cast<float>(max_visit_count));
}

inline void atomic_add(std::uint32_t& cell, std::uint32_t value) {
  sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                   sycl::access::address_space::global_space>(cell)
      .fetch_add(value);
}

// The visits of one trace on their way to a shared count grid. A particle
// caught in a hollow swings between a few cells for many moves; counting
// its recent cells privately and adding each cell's total once turns those
// moves into a few atomic additions, and integer totals are exact.
template <typename Counts>
struct VisitCache {
  static constexpr int entries = 4;

  Counts counts;
  int rows[entries];
  int columns[entries];
  std::uint32_t totals[entries];
  int used = 0;
  int next = 0;  // the entry to give up when all are in use (round robin)

  explicit VisitCache(Counts grid) : counts(grid) {}

  void add(int row, int column) {
    for (int e = 0; e < used; ++e)
      if (rows[e] == row && columns[e] == column) {
        ++totals[e];
        return;
      }
    int e = used;
    if (used < entries) {
      ++used;
    } else {
      e = next;
      next = (next + 1) % entries;
      atomic_add(counts(rows[e], columns[e]), totals[e]);
    }
    rows[e] = row;
    columns[e] = column;
    totals[e] = 1;
  }

  void flush() {
    for (int e = 0; e < used; ++e) atomic_add(counts(rows[e], columns[e]), totals[e]);
    used = 0;
  }
};

// ---- Spreading heavy work-items --------------------------------------------------

// A trace is long work for one work-item, and a batch may hold only a few
// thousand particles, so the launch is spread (kernel/spread_launch.hpp):
// runs of 32 particle items, at most 64 × 32 items per run.
struct SpreadLaunch : spread_layout {
  static constexpr std::size_t run_items = 32;
  static constexpr std::size_t max_factor = 64;

  // The particle of item g, or false for an idle item.
  bool particle_of(std::size_t g, std::uint32_t& particle) const {
    std::size_t unit = 0;
    if (!unit_of(g, unit)) return false;
    particle = static_cast<std::uint32_t>(unit);
    return true;
  }
};

inline SpreadLaunch spread_launch(std::uint32_t count) {
  return SpreadLaunch{spread_layout_of(count, SpreadLaunch::run_items, SpreadLaunch::max_factor)};
}

}  // namespace flow
