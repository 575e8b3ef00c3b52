// Bilinear splats summed in a fixed order.
//
// Saltation and the streaks splat amounts bilinearly onto the grid: splat i
// with corner cell k (row y0, column x0) adds four products to the cells
// k, k + 1, k + W and k + W + 1 (corners 0 … 3). Added with atomics, each
// cell's float sum would take its terms in whatever order the work-items ran.
// Here every cell sums its terms in increasing order of the splat index,
// which is the order the additions take when the splats are made one after
// another (the four terms of one splat go to four different cells, with
// W, H ≥ 2); so the sums have those bits in every execution order and on
// every thread count.
//
// The grid is cut into bands of band_rows rows; a band takes the splats that
// add to its rows (a splat whose corner rows y0 and y0 + 1 lie in two bands
// goes to both), in index order, and adds them one after another, as the
// serial run does:
//
//   record   the splat kernel writes splat i's corner, fx, fy and amount
//            (record_splat), or records it as absent when it adds nothing
//   count    the splats, in blocks of consecutive indices, are counted per
//            band and block (a block a work-item)
//   places   the counts become places, band after band and within a band
//            block after block (one running sum)
//   fill     each block walks its splats in index order and writes each one
//            at its band's next place: a stable counting sort, so every
//            band's list is in index order without sorting
//   sum      each band walks its list and adds the terms of its rows to the
//            grid; with `own` it subtracts each cell's lift (splat c of
//            cell c) before the splats of index c and more
//
// Splat indices and list places (at most two a splat) are 32-bit: a run with
// 2^31 − 1 splats or more raises the memory-allocation exception when its
// buffers are made.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "dunes/cell_math.hpp"
#include "kernel/spread_launch.hpp"
#include "runtime/usm_ptr.hpp"

namespace arrakis {

inline constexpr std::uint32_t no_splat = 0xFFFFFFFFu;

// The band and block kernels take a band (or a block of splats) per
// work-item, spread over at most this many items each
// (kernel/spread_launch.hpp): enough to keep all threads busy, while small
// grids do not walk 2^18 mostly idle items in each of these launches.
inline constexpr std::size_t ordered_spread_factor = 64;

// Rows a band: its part of the grid (band_rows × W floats) stays in cache
// while its splats land on it, and a splat goes to two bands only when its
// corner row is a band's last (1 in band_rows of evenly spread splats).
inline constexpr std::uint32_t band_rows = 16;

// The splats of a call are counted and filled in at most this many blocks
// of consecutive indices (at least splat_block_min splats a block, so small
// calls use few): enough blocks to keep all threads busy, few enough that
// the counts (blocks × bands) stay small on large grids.
inline constexpr std::size_t max_splat_blocks = 256;
inline constexpr std::size_t splat_block_min = 1024;

inline std::uint32_t bands_of(std::int32_t height) {
  return (static_cast<std::uint32_t>(height) + band_rows - 1) / band_rows;
}

// A recorded splat: its corner cell (or no_splat), bilinear fractions and
// amount.
struct Splat {
  std::uint32_t corner;
  float fx;
  float fy;
  float amount;
};

// A splat in a band's list: its index and the recorded splat, copied so that
// the sums read the list in sequence.
struct BandSplat {
  std::uint32_t index;
  Splat splat;
};

// The device arrays of ordered splats: `capacity` splats over a W × H grid.
struct SplatScratch {
  Splat* splats;              // per splat, by index
  BandSplat* lists;           // two per splat: the bands' lists, band after band
  std::uint32_t* counts;      // per band and block: the splats, then the next place
  std::uint32_t* band_starts; // per band and one more: the band's first place (the last: the end)
  std::size_t capacity;
};

// The entries the bands' lists hold: two per splat.
inline std::size_t lists_capacity(const SplatScratch& s) { return 2 * s.capacity; }

// Owns the arrays of a SplatScratch.
class SplatBuffers {
 public:
  SplatBuffers(sycl::queue& queue, std::int32_t width, std::int32_t height, std::size_t capacity);
  SplatScratch scratch() const;

 private:
  usm_ptr<Splat, 1> splats_;
  usm_ptr<BandSplat, 1> lists_;
  usm_ptr<std::uint32_t, 1> counts_;
  usm_ptr<std::uint32_t, 1> band_starts_;
};

// Splat `id` at the corner s with `amount`.
inline void record_splat(const SplatScratch& scratch, std::uint32_t id, const splat_corner& s, int width,
                         float amount) {
  const std::uint32_t k = static_cast<std::uint32_t>(s.y0 * width + s.x0);
  scratch.splats[id] = Splat{k, s.fx, s.fy, amount};
}

inline void record_no_splat(const SplatScratch& scratch, std::uint32_t id) {
  scratch.splats[id] = Splat{no_splat, 0.0f, 0.0f, 0.0f};
}

// The blocks of a call of `splats` splats.
inline unit_blocks<std::size_t> splat_blocks_of(std::size_t splats) {
  return unit_blocks_of(splats, splat_block_min, max_splat_blocks);
}

// Fills the bands' lists with the first `splats` splats recorded.
void submit_band_lists(sycl::queue& queue, const SplatScratch& scratch, std::int32_t width, std::int32_t height,
                       std::size_t splats);

// Band `band` of a grid summed in splat order: each cell's terms added to the
// cell's value (or to +0 with from_zero) in increasing splat index.
// Rule::term(amount, fx, fy, corner) is a splat's term for one corner; with
// `own`, each cell's own splat's amount is subtracted at its index (before
// that splat's terms): saltation lifts each cell's sand as its splat.
template <typename Rule>
void ordered_band(const SplatScratch& s, std::uint32_t band, std::uint32_t width, std::uint32_t height, float* grid,
                  bool own, bool from_zero) {
  const std::uint32_t first_row = band * band_rows;
  const std::uint32_t end_row = sycl::min(first_row + band_rows, height);
  const std::size_t first_cell = static_cast<std::size_t>(first_row) * width;
  const std::size_t end_cell = static_cast<std::size_t>(end_row) * width;
  if (from_zero)
    for (std::size_t c = first_cell; c < end_cell; ++c) grid[c] = 0.0f;
  // The next cell whose lift is due (none without own).
  std::size_t lift = own ? first_cell : end_cell;
  // Starts, ends and corners that do not fit the lists and the band (what
  // failed kernels leave) add nothing: the sums are then wrong, and the
  // failed run discards them, but nothing outside the band is touched.
  const std::uint32_t end = s.band_starts[band + 1];
  const std::uint32_t start = s.band_starts[band];
  const bool listed = start <= end && end <= lists_capacity(s);
  for (std::uint32_t p = listed ? start : end; p < end; ++p) {
    const BandSplat e = s.lists[p];
    for (; lift < end_cell && lift <= e.index; ++lift) {
      const Splat own_splat = s.splats[lift];
      if (own_splat.corner != no_splat) grid[lift] = grid[lift] - own_splat.amount;
    }
    const std::uint32_t k = e.splat.corner;
    const std::uint32_t y0 = k / width;
    if (y0 + 1 < first_row || y0 >= end_row || k % width + 1 >= width) continue;
    if (y0 >= first_row) {
      grid[k] = grid[k] + Rule::term(e.splat.amount, e.splat.fx, e.splat.fy, 0u);
      grid[k + 1] = grid[k + 1] + Rule::term(e.splat.amount, e.splat.fx, e.splat.fy, 1u);
    }
    if (y0 + 1 < end_row) {
      const std::size_t below = static_cast<std::size_t>(k) + width;
      grid[below] = grid[below] + Rule::term(e.splat.amount, e.splat.fx, e.splat.fy, 2u);
      grid[below + 1] = grid[below + 1] + Rule::term(e.splat.amount, e.splat.fx, e.splat.fy, 3u);
    }
  }
  for (; lift < end_cell; ++lift) {
    const Splat own_splat = s.splats[lift];
    if (own_splat.corner != no_splat) grid[lift] = grid[lift] - own_splat.amount;
  }
}

// The ordered sums of a grid (ordered_band), a band a work-item.
template <typename Rule>
struct ordered_sums_kernel {
  SplatScratch splats;
  float* grid;
  std::uint32_t width;
  std::uint32_t height;
  bool own;
  bool from_zero;
  spread_layout bands;

  void operator()(sycl::item<1> item) const {
    std::size_t unit = 0;
    if (!bands.unit_of(item[0], unit)) return;
    ordered_band<Rule>(splats, static_cast<std::uint32_t>(unit), width, height, grid, own, from_zero);
  }
};

// Sorts the recorded splats into the bands and sums them into the W × H grid.
template <typename Rule>
void submit_ordered_sums(sycl::queue& queue, const SplatScratch& splats, std::size_t splat_count, float* grid,
                         std::int32_t width, std::int32_t height, bool own, bool from_zero) {
  submit_band_lists(queue, splats, width, height, splat_count);
  const spread_layout bands = spread_layout_of(bands_of(height), 1, ordered_spread_factor);
  queue.parallel_for(sycl::range<1>(bands.items()),
                     ordered_sums_kernel<Rule>{splats, grid, static_cast<std::uint32_t>(width),
                                               static_cast<std::uint32_t>(height), own, from_zero, bands});
}

}  // namespace arrakis
