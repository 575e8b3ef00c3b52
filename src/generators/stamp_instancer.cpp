// The stamp instancing passes.
//
// Base heights (one work-item per instance): with xf = x − 0.5, yf = y − 0.5
// (centres at integer + 0.5), tx = trunc(xf), x0 = clamp(tx), x1 = clamp(tx + 1),
// fx = xf − x0 (not clamped, so positions left of the first centre
// extrapolate), and y likewise:
//   top    = fma(1 − fx, h[y0][x0], fx × h[y0][x1])
//   bottom = fma(1 − fx, h[y1][x0], fx × h[y1][x1])
//   base   = fma(fy, bottom − top, top)
//
// The splat (one work-item per stamp cell of every instance): instance n
// puts stamp cell (sr, sc) at column sc − SW/2 + trunc(x) and row
// sr − SH/2 + trunc(y) (truncating halves: an odd width 2r + 1 covers −r … r,
// an even width 2r covers −r … r − 1), with the value stamp + base.
//
// The rule is a running maximum in instance order: a value replaces a cell
// only when it is strictly greater (an ordered comparison, so NaN neither
// replaces nor is replaced), and the instance that replaced last gives the
// cell its id. Its result is: the cell's own height when no value exceeds it,
// else the largest value, from the lowest-numbered instance among equal ones.
// We compute exactly that in any order: each cell holds one 64-bit word of
// the shared maximum with payload (kernel/max_payload.hpp), seeded with the
// cell's height and payload 0, and instance n offers (value, n + 1); the
// largest key wins and, among equal keys, the lowest payload, so the cell's
// own height beats an equal value and a lower instance beats a higher one.
// Keys compare −0 and +0 as equal (both offered as +0), like the float
// comparison; a NaN value is never offered, and a NaN cell starts with the
// largest word, which nothing beats. A final pass writes the winners' values
// (recomputed, so their bits are kept) and ids.
#include "generators/stamp_instancer.hpp"

#include <limits>

#include "kernel/conversions.hpp"
#include "kernel/max_payload.hpp"
#include "runtime/usm_ptr.hpp"

namespace stamp_instancer {
namespace {

// ---- Per-instance and per-cell rules -----------------------------------------------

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

inline std::int32_t clamp_to(std::int64_t v, std::int32_t extent) {
  return static_cast<std::int32_t>(v < 0 ? 0 : (v > extent - 1 ? extent - 1 : v));
}

// ---- Functors ----------------------------------------------------------------------

struct sample_base_heights_kernel {
  Instance* instances;
  const float* heights;
  std::int32_t width;
  std::int32_t height;

  void operator()(sycl::item<1> item) const {
    Instance& instance = instances[item[0]];
    const float xf = instance.x - 0.5f;
    const float yf = instance.y - 0.5f;
    const std::int64_t tx = saturating_cast<std::int32_t>(xf);
    const std::int64_t ty = saturating_cast<std::int32_t>(yf);
    const std::int32_t x0 = clamp_to(tx, width), x1 = clamp_to(tx + 1, width);
    const std::int32_t y0 = clamp_to(ty, height), y1 = clamp_to(ty + 1, height);
    const float fx = xf - static_cast<float>(x0);
    const float fy = yf - static_cast<float>(y0);
    const float* row0 = heights + y0 * width;
    const float* row1 = heights + y1 * width;
    const float top = sycl::fma(1.0f - fx, row0[x0], fx * row0[x1]);
    const float bottom = sycl::fma(1.0f - fx, row1[x0], fx * row1[x1]);
    instance.base_height = sycl::fma(fy, bottom - top, top);
  }
};

// A NaN cell is never replaced: it gets the largest word, which no offer
// exceeds and whose payload reads as 0 (the cell's own height).
inline constexpr std::uint64_t unbeatable_word = ~std::uint64_t{0};

struct seed_cells_kernel {
  const float* heights;
  std::uint64_t* words;

  void operator()(sycl::item<1> item) const {
    const std::size_t c = item[0];
    const float h = heights[c];
    words[c] = h != h ? unbeatable_word : pack_max_payload(h + 0.0f, 0u);  // + 0 turns −0 into +0
  }
};

// One work-item per stamp row of an instance and stamp column: the range is
// (N × SH, SW), so finding the instance takes one 32-bit division.
struct splat_stamps_kernel {
  std::uint64_t stamp_cells;  // SW × SH
  std::int32_t stamp_width;
  std::int32_t stamp_height;
  const Instance* instances;
  const float* stamps;
  std::int32_t width;
  std::int32_t height;
  std::uint64_t* words;

  void operator()(sycl::item<2> item) const {
    const std::uint64_t line = item[0];
    const std::int32_t sc = static_cast<std::int32_t>(item[1]);
    const std::uint64_t n = line / static_cast<std::uint64_t>(stamp_height);
    const std::int32_t sr = static_cast<std::int32_t>(line - n * static_cast<std::uint64_t>(stamp_height));
    const Instance instance = instances[n];
    const std::int64_t tx = target_of(sc, stamp_width, instance.x);
    if (tx < 0 || tx >= width) return;
    const std::int64_t ty = target_of(sr, stamp_height, instance.y);
    if (ty < 0 || ty >= height) return;
    const std::int32_t cell = static_cast<std::int32_t>(ty) * width + static_cast<std::int32_t>(tx);
    const std::uint64_t c = static_cast<std::uint64_t>(sr) * static_cast<std::uint64_t>(stamp_width) +
                            static_cast<std::uint64_t>(sc);
    const float v = stamp_value(stamps, instance, stamp_cells, c);
    if (v != v) return;  // NaN never replaces
    atomic_max_payload(words[cell], v + 0.0f, static_cast<std::uint32_t>(n) + 1u);
  }
};

struct write_raised_cells_kernel {
  const std::uint64_t* words;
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
    if (payload == 0u) return;  // the cell's own height stands
    const std::uint32_t n = payload - 1u;
    const Instance instance = instances[n];
    // The stamp cell that landed here: invert target_of.
    const std::int64_t sc = x - target_of(0, stamp_width, instance.x);
    const std::int64_t sr = y - target_of(0, stamp_height, instance.y);
    heights[cell] = stamp_value(stamps, instance, stamp_cells,
                                static_cast<std::uint64_t>(sr * stamp_width + sc));
    ids[cell] = instance_id(n);
  }
};

}  // namespace

// ---- Host side ---------------------------------------------------------------------

bool parameters_valid(const Parameters& p, const Instance* instances) {
  if (p.width < 1 || p.height < 1) return false;
  std::int32_t cells = 0;
  if (!checked_multiply(p.width, p.height, cells)) return false;
  if (p.stamps_width < 0 || p.stamps_height < 0 || p.stamp_width < 0 || p.stamp_height < 0 || p.instance_count < 0)
    return false;
  std::int32_t stamp_floats = 0;
  if (!checked_multiply(p.stamps_width, p.stamps_height, stamp_floats)) return false;
  const std::int64_t stamp_cells = std::int64_t{p.stamp_width} * p.stamp_height;
  std::int64_t work = 0;
  if (!checked_multiply(stamp_cells, std::int64_t{p.instance_count}, work)) return false;
  if (stamp_cells == 0) return true;  // nothing is read from the stamps
  for (std::int32_t n = 0; n < p.instance_count; ++n) {
    const std::int64_t index = instances[n].stamp_index;
    if (index < 0 || (index + 1) * stamp_cells > stamp_floats) return false;
  }
  return true;
}

std::int64_t memory_estimate(const Parameters& p) {
  const std::int64_t cells = saturating_multiply(std::int64_t{p.width}, std::int64_t{p.height});
  const std::int64_t stamps = saturating_multiply(std::int64_t{p.stamps_width}, std::int64_t{p.stamps_height});
  std::int64_t bytes = saturating_multiply(cells, std::int64_t{8 + 8});  // heights, ids; the cell words
  bytes = saturating_add(bytes, saturating_multiply(stamps, std::int64_t{4}));
  return saturating_add(bytes, saturating_multiply(std::int64_t{p.instance_count}, std::int64_t{sizeof(Instance)}));
}

void populate(sycl::queue& queue, float* heights, float* ids, const float* stamps, Instance* instances,
              const Parameters& p) {
  const std::size_t cells = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
  const std::uint64_t stamp_cells = static_cast<std::uint64_t>(p.stamp_width) * static_cast<std::uint64_t>(p.stamp_height);
  const std::uint64_t work = stamp_cells * static_cast<std::uint64_t>(p.instance_count);
  if (p.instance_count == 0) return;
  queue.parallel_for(sycl::range<1>(static_cast<std::size_t>(p.instance_count)),
                     sample_base_heights_kernel{instances, heights, p.width, p.height});
  if (work == 0) return;
  const usm_ptr<std::uint64_t, 1> words(sycl::range<1>(cells), queue);
  queue.parallel_for(sycl::range<1>(cells), seed_cells_kernel{heights, words.data()});
  const sycl::range<2> stamp_lines(static_cast<std::size_t>(p.instance_count) * static_cast<std::size_t>(p.stamp_height),
                                   static_cast<std::size_t>(p.stamp_width));
  queue.parallel_for(stamp_lines, splat_stamps_kernel{stamp_cells, p.stamp_width, p.stamp_height, instances, stamps,
                                                      p.width, p.height, words.data()});
  queue.parallel_for(sycl::range<2>(static_cast<std::size_t>(p.height), static_cast<std::size_t>(p.width)),
                     write_raised_cells_kernel{words.data(), instances, stamps, stamp_cells, p.stamp_width,
                                               p.stamp_height, p.width, heights, ids});
}

}  // namespace stamp_instancer
