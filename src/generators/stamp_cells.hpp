// Where a stamp cell lands and what it brings (stamp_instancer.cpp gives the
// rule), and the last pass of the order-free splat, which writes the winning
// stamp cells named by the cells' 64-bit words. The pass sits in this header
// so that tests can run it on words they build: words that no offer made.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "generators/stamp_instancer.hpp"
#include "kernel/conversions.hpp"
#include "kernel/max_payload.hpp"

namespace stamp_instancer {

// ---- Per-cell rules -------------------------------------------------------------------

// Column (or row) of stamp cell `s` of a stamp `extent` cells wide placed at `position`.
inline std::int64_t target_of(std::int32_t s, std::int32_t extent, float position) {
  return std::int64_t{s} - std::int64_t{extent / 2} + std::int64_t{saturating_cast<std::int32_t>(position)};
}

// The stamp value of a cell, plus the base height.
inline float stamp_value(const float* stamps, const Instance& instance, std::uint64_t stamp_cells,
                         std::uint64_t cell) {
  float v = stamps[static_cast<std::uint64_t>(instance.stamp_index) * stamp_cells + cell];
  if (v == 0.0f) v = empty_stamp_value;
  return v + instance.base_height;
}

// ---- Functors ----------------------------------------------------------------------

// A word no offer could have made (left by a seeding or splat kernel that
// failed before it wrote) names no instance, or a stamp cell that does not
// land here: the cell is left as it is.
struct write_raised_cells_kernel {
  const std::uint64_t* words;
  std::uint32_t instance_count;
  const Instance* instances;
  const float* stamps;
  std::uint64_t stamp_cells;
  std::int32_t stamp_width;
  std::int32_t stamp_height;
  std::int32_t width;
  float* heights;
  float* ids;

  void operator()(sycl::item<2> item) const {
    const std::int32_t y = static_cast<std::int32_t>(item[0]);
    const std::int32_t x = static_cast<std::int32_t>(item[1]);
    const std::int32_t cell = y * width + x;
    const std::uint32_t payload = unpack_payload(words[cell]);
    if (payload == 0u || payload > instance_count) return;  // 0: the cell's own height stands
    const std::uint32_t n = payload - 1u;
    const Instance instance = instances[n];
    // The stamp cell that landed here: invert target_of.
    const std::int64_t sc = x - target_of(0, stamp_width, instance.x);
    const std::int64_t sr = y - target_of(0, stamp_height, instance.y);
    if (sc < 0 || sc >= stamp_width || sr < 0 || sr >= stamp_height) return;
    heights[cell] = stamp_value(stamps, instance, stamp_cells,
                                static_cast<std::uint64_t>(sr * stamp_width + sc));
    ids[cell] = instance_id(n);
  }
};

}  // namespace stamp_instancer
