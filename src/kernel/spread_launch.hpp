// Spreading a few heavy work-items over a launch of many.
//
// Some kernels have few work-items of long work each: a particle trace, a
// sweep along a block of lines, a running sum along a grid row. A processor
// runtime that cuts a launch into chunks by item count (thousands of items
// per chunk, so that cheap items stay cheap to schedule) runs such a launch
// on one or two threads. So the launch is padded: the units go in runs of
// `run` consecutive items, each run followed by idle items, to at least
// spread_target_items items in all (with `max_factor` > 0, at most
// max_factor × run items per run):
//
//   item   0 … run−1 | run … stride−1 | stride … stride+run−1 | …
//   unit   0 … run−1 |      idle      | run … 2 run−1        | …
//
// Idle items return at once; on a GPU, with `run` a multiple of the
// sub-group size, they form whole idle sub-groups and the unit items still
// fill theirs. Units lie on increasing items, so items run in index order
// run the units in index order.
//
// A kernel holds the layout and starts with
//   std::size_t unit;
//   if (!layout.unit_of(item[0], unit)) return;
// and the host launches layout.items() items.
//
// Kernels that run many small units in order (a particle trace, a splat)
// give a work-item a block of consecutive units: unit_blocks_of cuts them.
//
// Where the idle items must cost nothing (a unit's work is short, or a launch
// has few units on a large grid), a two-dimensional launch of
// (count, spread_row_items(count)) items spreads them without the division
// by which unit_of finds its unit: item (u, 0) runs unit u and the others
// return at once on `item[1] != 0`. The padding shrinks as the units grow in
// number, to none from spread_target_items units on.
#pragma once

#include <algorithm>
#include <cstddef>

// Items a spread launch reaches at least (unless max_factor caps it).
inline constexpr std::size_t spread_target_items = std::size_t{1} << 18;

// Items per unit at the most in the two-dimensional form: a processor
// runtime's chunk (at least 1024 items) then holds one unit.
inline constexpr std::size_t max_spread_row_items = 1024;

// Items per unit (the launch's second extent) in the two-dimensional form.
constexpr std::size_t spread_row_items(std::size_t count) {
  return std::clamp<std::size_t>(spread_target_items / std::max<std::size_t>(count, 1), 1, max_spread_row_items);
}

struct spread_layout {
  std::size_t count;   // units
  std::size_t run;     // unit items per run
  std::size_t stride;  // items per run, unit items and idle ones

  std::size_t items() const { return (count + run - 1) / run * stride; }

  // The unit of item g, or false for an idle item.
  bool unit_of(std::size_t g, std::size_t& unit) const {
    const std::size_t offset = g % stride;
    if (offset >= run) return false;
    const std::size_t index = g / stride * run + offset;
    if (index >= count) return false;
    unit = index;
    return true;
  }
};

// The layout of `count` units in runs of `run` (≥ 1) items; max_factor 0
// leaves the padding uncapped.
constexpr spread_layout spread_layout_of(std::size_t count, std::size_t run, std::size_t max_factor = 0) {
  if (run == 0) run = 1;
  const std::size_t runs = (count + run - 1) / run;
  std::size_t factor = runs == 0 ? 1 : (spread_target_items / run + runs - 1) / runs;
  if (factor < 1) factor = 1;
  if (max_factor != 0 && factor > max_factor) factor = max_factor;
  return spread_layout{count, run, factor * run};
}

// `units` consecutive units cut into blocks of one length, a block a
// work-item: as many blocks as hold at least `min_length` units each, but at
// most `max_count`. Block b holds units b × length … (b + 1) × length − 1 up
// to the last unit, so the last blocks may be short or empty.
template <typename Int>
struct unit_blocks {
  Int count;   // blocks
  Int length;  // units a block
};

template <typename Int>
constexpr unit_blocks<Int> unit_blocks_of(Int units, Int min_length, Int max_count) {
  Int count = (units + min_length - 1) / min_length;
  if (count > max_count) count = max_count;
  if (count == 0) return {0, 0};
  return {count, (units + count - 1) / count};
}
