// The per-cell accumulator of a colour batch: the three colour sums and the
// visit count of a cell, on one 16-byte slot. A batch's visits are added in
// one fixed order by one work-item per band of rows (ordered_visits.hpp), so
// the sums are plain additions, one visit after another.
#pragma once

#include <cstdint>

namespace color_transport {

// ---- Per-cell rules -------------------------------------------------------------

// The carried colour of the three planes.
struct Color {
  float c1, c2, c3;
};

struct alignas(16) ColorSums {
  float s1, s2, s3;
  std::uint32_t visits;
};

inline constexpr ColorSums no_visit{0.0f, 0.0f, 0.0f, 0u};

// One visit carrying `colour`: each sum gains its colour, the count 1
// (wrapping).
inline void add_visit(ColorSums& sums, const Color& colour) {
  sums.s1 = sums.s1 + colour.c1;
  sums.s2 = sums.s2 + colour.c2;
  sums.s3 = sums.s3 + colour.c3;
  sums.visits = sums.visits + 1u;
}

// The three planes as row-major arrays, read by cell index.
struct FlatPlanes {
  const float* p1;
  const float* p2;
  const float* p3;

  Color at(std::uint32_t cell) const { return Color{p1[cell], p2[cell], p3[cell]}; }
};

}  // namespace color_transport
