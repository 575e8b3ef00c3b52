// Median filter kernels and the host driver.
//
// What one pass computes, bit for bit. For cell (y, x) of an n × n grid and an
// effective radius r (1 … 8):
//   1. the window: the samples src[clamp(y + dy)][clamp(x + dx)] for
//      dy = −r … r (outer) and dx = −r … r (inner) with dx² + dy² ≤ r² + 2,
//      clamp repeating the edge rows and columns; count of them: 9, 21, 37,
//      61, 89, 121, 161, 213 for r = 1 … 8, always odd;
//   2. the slots: the samples in that order in slots 0 … count − 1 of 256,
//      the rest holding the filler 1e8, above every height;
//   3. the bitonic network sorts the slots:
//        for k = 2, 4, …, 256, for j = k/2, …, 1, for every i with l = i ^ j > i:
//          (i & k) == 0: exchange slots i and l when slot l < slot i
//          otherwise:    exchange them when slot i < slot l
//      Slots move only when strictly out of order: equal values keep their
//      places, and a NaN, for which every comparison is false, never moves nor
//      lets a value pass it, so a window holding one is not sorted;
//   4. with m = count / 2: dst[y][x] = ((slot[m + 1] + slot[m]) + slot[m − 1])
//      × 0.333333, in float, summed in that order (0.333333f is 0x3eaaaa9f, not
//      the float nearest to 1/3).
//
// The fast path: a selection network sized to the window, eight cells of a
// row at a time. It gives the same bits wherever the two rules below hold, and
// the cells where they do not are computed by the network of step 3 itself:
//   a. Every sample compares below the filler (so no NaN, no +∞, no height of
//      1e8 or more). The slots are then totally ordered by value, the bitonic
//      network sorts them, the fillers end in slots count … 255, and slots
//      m − 1 … m + 1 hold the window's ranks m − 1 … m + 1 by value: any
//      correct selection finds the same values.
//   b. Floats that compare equal but differ in bits are +0 and −0 only, and
//      which of them the network leaves in a middle slot depends on its whole
//      history. Call the middle values a ≤ b ≤ c; the result is
//      ((c + b) + a) × 0.333333. As x + (±0) = x for x ≠ 0, a zero changes
//      nothing unless it meets another zero: b = c = 0, and then their sum
//      meets a, which matters only if a = 0 too. (A zero sum of nonzero values,
//      c + (−c), is +0 whatever the zeros are.) So unless all three middle
//      values are zeros only their values count; with three zeros the result
//      is −0 when all three are −0 and +0 otherwise. Hence: fewer than three
//      −0 in the window give +0, no +0 in the window gives −0, and only a
//      window with at least three −0 and at least one +0 needs the network.
// The selection network may lose a zero's sign (min and max of +0 and −0 can
// return the same operand); by b. its zeros are never used.
//
// The selection network: Batcher's odd–even merge sort for the next power of
// two P ≥ count (K. E. Batcher, "Sorting networks and their applications",
// AFIPS 1968, doi:10.1145/1468075.1468121), with slots count … P − 1 taken as
// +∞: an exchange against such a slot does nothing, or only renames the two
// slots. Exchanges that cannot reach ranks m − 1 … m + 1 are dropped, and those
// of which only the minimum (or the maximum) is used keep that half. The
// result is built at compile time for each radius:
//
//   radius       1   2    3    4    5     6     7     8
//   samples      9  21   37   61   89   121   161   213
//   exchanges   26  95  229  426  799  1143  1868  2592
//
// Work layout, strip kernel (radius 3 to 8, and every radius off a
// processor): a range kernel whose work-items filter strips of 8 cells of a
// row: four strips down a column for radius 1 (the window rows pass from one
// strip to the next), four strips along a row otherwise. A work-item reads
// the windows straight from the source grid; a strip's eight cells have their
// samples side by side in vectors of 8 floats, so one exchange serves eight
// cells. A work-item writes only its own strips, and a pass reads one grid
// and writes the other, so no order of work-items changes the result.
//
// Band kernel (radius 1 and 2 on a processor; see "Bands" below): each row's
// samples are sorted once around every cell, two output rows merge the
// samples their windows share once, and networks over these sorted groups
// give the middle ranks: per strip of 8 cells 6 + 12 / 2 + 14 = 26 min/max
// operations at radius 1 and 18 + 78 / 2 + 30 = 87 at radius 2 (row sorts,
// half the shared merge, the window's own selection), where the strip
// kernel's networks have 26 and 95 exchanges of up to two operations each.
// Rows without samples below zero run part of these operations on the
// floats' bit patterns as integers (median_networks.hpp, lane_keys), which
// the processor does on other units, alongside the float ones.
// A work-item filters a band of rows through a ring of row copies, so a pass
// can write into the grid it reads (an odd pass count starts with
// such a pass, and needs no scratch grid and no copy back). Same bits, by
// rules a and b: only the networks differ.
//
// The lanes, the window, the result's rules and both kinds of networks are in
// median_networks.hpp; this file holds the kernels and the host driver.
#include "median_filter/median_filter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "kernel/grid_index.hpp"
#include "kernel/spread_launch.hpp"
#include "kernel/strip.hpp"
#include "median_filter/median_networks.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/host_buffer.hpp"

namespace median_filter {
namespace {

using namespace detail;

// ---- Kernels --------------------------------------------------------------------

// One pass. Radius 1 walks down columns: a work-item filters a block of 8 × 4
// cells, one strip of 8 per row, and keeps the three window rows of the strip
// in registers, so that each row is loaded and tested once for the three
// strips whose windows contain it. Larger radii take a run of 32 cells of a
// row per work-item, in strips of 8, and load each strip's window whole.
template <int Radius, unsigned Slots>
struct median_kernel {
  sycl::accessor<float, 2, sycl::access_mode::read> source;
  sycl::accessor<float, 2, sycl::access_mode::write> target;
  int n;

  // The kernel's range: (rows of blocks, columns of strips) for radius 1,
  // (rows, runs per row) otherwise.
  static sycl::range<2> range_for(int n) {
    const auto extent = static_cast<std::size_t>(n);
    if constexpr (Radius == 1) return {extent / block_rows, extent / lane_count};
    return {extent, extent / run_length};
  }

  void operator()(sycl::item<2> item) const {
    if constexpr (Radius == 1)
      filter_block(static_cast<int>(item[0]) * block_rows, static_cast<int>(item[1]) * lane_count);
    else
      filter_run(static_cast<int>(item[0]), static_cast<int>(item[1]) * run_length);
  }

  const float* row(int y) const {
    return &source[sycl::id<2>(static_cast<std::size_t>(clamp_index(y, n)), 0)];
  }
  float* output_row(int y) const { return &target[sycl::id<2>(static_cast<std::size_t>(y), 0)]; }

  // Cells x0 … x0 + 31 of row y.
  void filter_run(int y, int x0) const {
    const float* rows[2 * Radius + 1];
    for (int dy = -Radius; dy <= Radius; ++dy) rows[dy + Radius] = row(y + dy);
    float* out = output_row(y);
    for (int x = x0; x < x0 + run_length; x += lane_count) {
      lanes v[window_count(Radius)];
      load_window<Radius>(v, rows, x, n, x >= Radius && x + lane_count + Radius <= n);
      // Rule a, first look: the covering samples see every value the strip's
      // windows hold, though not always in the lane of each cell that uses it.
      const lane_mask covered = covering_below<Radius>(v, broadcast(filler));
      finish_strip(v, covered, rows, out, x);
    }
  }

  // One row of a 3 × 3 window for the strip's 8 cells: the samples at
  // dx = −1, 0, +1, and whether all of them are below the filler.
  struct window_row {
    lanes left;
    lanes centre;
    lanes right;
    lane_mask below_filler;
  };

  window_row load_row(const float* r, int x, bool inside) const {
    window_row w;
    w.left = inside ? load_lanes(r + x - 1) : load_clamped(r, x - 1, n);
    w.centre = inside ? load_lanes(r + x) : load_clamped(r, x, n);
    w.right = inside ? load_lanes(r + x + 1) : load_clamped(r, x + 1, n);
    // left and right together cover every column the row's windows read
    const lanes limit = broadcast(filler);
    w.below_filler = lanes_below(w.left, limit) & lanes_below(w.right, limit);
    return w;
  }

  // Cells x … x + 7 of rows y0 … y0 + 3 (radius 1 only).
  void filter_block(int y0, int x) const {
    // rows[i]: source row y0 − 1 + i, clamped
    const float* rows[block_rows + 2];
    for (int i = 0; i < block_rows + 2; ++i) rows[i] = row(y0 - 1 + i);
    const bool inside = x >= 1 && x + lane_count + 1 <= n;
    window_row above = load_row(rows[0], x, inside);
    window_row middle = load_row(rows[1], x, inside);
    for (int i = 0; i < block_rows; ++i) {
      const window_row below = load_row(rows[i + 2], x, inside);
      lanes v[9] = {above.left,  above.centre,  above.right,  middle.left, middle.centre,
                    middle.right, below.left, below.centre, below.right};
      finish_strip(v, above.below_filler & middle.below_filler & below.below_filler, rows + i, output_row(y0 + i),
                   x);
      above = middle;
      middle = below;
    }
  }

  // Cells x … x + 7 of a row from the window samples v (which the network
  // reorders), given the lanes where rule a's first look passed. `rows` are
  // the window rows, `out` the output row.
  [[gnu::always_inline]] inline void finish_strip(lanes* v, lane_mask covered, const float* const* rows, float* out,
                                                  int x) const {
    run_network<Radius>(v);
    constexpr auto& middle = network_of<Radius>.middle;
    const lanes below = v[middle[0]];
    const lanes above = v[middle[2]];
    store_lanes(out + x, middle_mean(below, v[middle[1]], above));

    // Cells the fast path cannot vouch for: three zeros in the middle (rule
    // b), and, when a covering sample failed rule a, every cell of the strip.
    const lanes zero = broadcast(0.0f);
    const lane_mask zero_middle = lanes_equal(below, zero) & lanes_equal(above, zero);
    if (!any(~covered | zero_middle)) return;
    const bool all_suspect = any(~covered);
    for (int l = 0; l < lane_count; ++l) {
      if (!all_suspect && zero_middle[l] == 0) continue;
      float result = 0.0f;
      const auto sample = [&](offset o) { return rows[o.dy + Radius][clamp_index(x + l + o.dx, n)]; };
      if (settle_cell<Radius, Slots>(sample, zero_middle[l] != 0, result)) out[x + l] = result;
    }
  }
};

template <int Radius, unsigned Slots>
void submit_median(sycl::queue& queue, sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& target, int n) {
  queue.submit([&](sycl::handler& cgh) {
    const median_kernel<Radius, Slots> kernel{sycl::accessor(source, cgh, sycl::read_only),
                                              sycl::accessor(target, cgh, sycl::write_only, sycl::no_init), n};
    cgh.parallel_for(median_kernel<Radius, Slots>::range_for(n), kernel);
  });
}

// One pass with the effective radius (1 … 8) chosen at run time.
template <unsigned Slots>
void submit_pass(sycl::queue& queue, sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& target, int n,
                 int radius) {
  [&]<int... R>(std::integer_sequence<int, R...>) {
    ((radius == R + 1 ? submit_median<R + 1, Slots>(queue, source, target, n) : void()), ...);
  }(std::make_integer_sequence<int, max_radius>{});
}

// target = source, a run of 32 cells per work-item.
void submit_copy(sycl::queue& queue, sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& target, int n) {
  const sycl::range<2> runs(static_cast<std::size_t>(n), static_cast<std::size_t>(n / run_length));
  queue.submit([&](sycl::handler& cgh) {
    const sycl::accessor from(source, cgh, sycl::read_only);
    const sycl::accessor to(target, cgh, sycl::write_only, sycl::no_init);
    cgh.parallel_for(runs, [=](sycl::item<2> item) {
      const sycl::id<2> first(item[0], item[1] * run_length);
      for (int x = 0; x < run_length; x += lane_count) store_lanes(&to[first] + x, load_lanes(&from[first] + x));
    });
  });
}

// ---- Bands: radius 1 and 2 on a processor ---------------------------------------
//
// A work-item filters a band of rows, segment of columns by segment, and
// walks down the band in each segment. Window rows pass through a ring of
// row copies (the segment and the columns its windows reach beyond it, edges
// repeated), so a pass can write its results into the grid it reads: once
// row y has entered the ring, the grid's row y is free for the result.
//   - As a row enters the ring, its samples are sorted once around every
//     column: three (columns x − 1 … x + 1), and for radius 2 also five
//     (x − 2 … x + 2, from the three and the outer two). Output rows go in
//     pairs: the samples both windows of a column hold are merged once
//     (merge_two_threes, merge_sixteen_of_pair) and each window adds its own
//     (select_nine_of_pair, select_thirteen_of_pair), eight cells at a time,
//     for ranks m − 1 … m + 1: the fast path's values under rules a and b,
//     the other cells settled as the strip kernel settles them.
//   - In place, the rows of other bands must stay as they were while any
//     band may still read them: a band writes its own first and last `Radius`
//     rows to a side buffer (`edges`), and a second kernel copies them into
//     the grid. Its other rows only it reads.
//   - Segments: the next segment's windows reach back `Radius` columns into
//     this one, which this segment overwrites; their original values are kept
//     aside (`carry`) as each row enters the ring.
// Work layout: one work-item per band, spread over a launch of
// (bands, spread_row_items(bands)) items of which those with a second index
// above 0 return at once (kernel/spread_launch.hpp): a processor runtime that
// cuts launches by item count then gives each band a chunk of its own, and a
// thread of its own.
// The bands are cut per pass (band_layout_for): about 48 rows each, their
// number a multiple of the device's compute units, so that the threads get
// equal shares (43 bands of 48 rows on 2048 rows keep 3 of 8 threads busy in
// a sixth round while 5 wait; 47 of 44 rows fill 6 rounds nearly evenly).
// The result does not depend on the layout: every cell's value is its
// window's, wherever the seams fall.

// Rows per band: about this many (enough bands to share among the threads of
// a busy machine, and the edge rows that take the detour through `edges` are
// 2 (radius 1) or 4 (radius 2) of 48) ...
constexpr int target_band_rows = 48;
// ... and at least and at most these: every band, the last too, holds at
// least 16 rows (more than the 2 × Radius edge rows), and `carry` holds
// the rows of the tallest.
constexpr int min_band_rows = 16;
constexpr int max_band_rows = 64;
static_assert(size_granule % 16 == 0 && max_band_rows % size_granule == 0, "a grid's rows leave no band short");

struct band_layout {
  int rows;   // rows per band (even: output rows go in pairs); the last band may have fewer
  int count;  // bands
};

// The bands of an n-row grid for a device of `units` compute units: as close
// to target_band_rows as a count that is a whole number of rounds of `units`
// allows, even, and with a last band of at least min_band_rows rows (n and
// max_band_rows being multiples of 32, the search ends by max_band_rows).
constexpr band_layout band_layout_for(int n, int units) {
  units = units < 1 ? 1 : units;
  const int rounds = (n + target_band_rows * units - 1) / (target_band_rows * units);
  const int wanted = rounds * units;
  int rows = (n + wanted - 1) / wanted;
  rows += rows % 2;
  rows = std::clamp(rows, min_band_rows, max_band_rows);
  while (n % rows != 0 && n % rows < min_band_rows && rows < max_band_rows) rows += 2;
  return {rows, (n + rows - 1) / rows};
}
static_assert(band_layout_for(2048, 1).rows == 48 && band_layout_for(2048, 1).count == 43);
static_assert(band_layout_for(2048, 8).rows == 44 && band_layout_for(2048, 8).count == 47);
static_assert(band_layout_for(32, 8).rows == 16 && band_layout_for(32, 8).count == 2);

// Columns per segment: the ring (raw and sorted rows) stays in the
// level-one data cache, about 17 KiB for radius 1 and 29 KiB for radius 2.
template <int Radius>
constexpr int segment_width = Radius == 1 ? 256 : 128;
static_assert(segment_width<1> % lane_count == 0 && segment_width<2> % lane_count == 0, "segments hold whole strips");

// Ring rows hold column s0 + c at index ring_margin + c, for c = −Radius …
// width + Radius − 1; a margin of one strip keeps the strips aligned.
constexpr int ring_margin = lane_count;
template <int Radius>
constexpr int ring_stride = segment_width<Radius> + 2 * lane_count;

// Rows entering the ring are fetched this many rows ahead: a segment's piece
// of a row is only a few cache lines, too short for the processor to detect
// the stream on its own.
constexpr int prefetch_rows = 8;

// A hint that the cache line at p is read soon; nothing where the compiler
// offers no such hint.
inline void prefetch(const float* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

template <int Radius, unsigned Slots>
struct band_filter {
  static_assert(Radius == 1 || Radius == 2, "bands are built for radius 1 and 2");
  static constexpr int ring_rows = 2 * Radius + 2;  // window rows of two output rows
  static constexpr int wide = 2 * Radius + 1;      // samples of the window's widest rows

  const float* source;
  float* target;
  float* edges;  // null: results go to the target directly
  int n;
  int band_rows;

  // The ring is not cleared: every ring value is read only after it has been
  // written (the margins' by the edge values of enter_row), and clearing the
  // ring for every band took 4 % of the time on one core.
  band_filter(const float* source_grid, float* target_grid, float* edge_rows, int size, int rows)
      : source(source_grid), target(target_grid), edges(edge_rows), n(size), band_rows(rows) {}

  // The ring: row j of the grid (clamped) lives in slot(j): its samples
  // (`raw`), and at every ring index i its samples i − 1 … i + 1 sorted
  // (`sorted3`, ranks 0 … 2) and, for radius 2, i − 2 … i + 2 (`sorted5`).
  // Aligned to cache lines, as ring_stride keeps every row: the strips'
  // stores then never straddle two lines.
  alignas(64) float raw[ring_rows][ring_stride<Radius>];
  alignas(64) float sorted3[ring_rows][3][ring_stride<Radius>];
  alignas(64) float sorted5[ring_rows][Radius == 2 ? 5 : 1][ring_stride<Radius>];
  bool unordered[ring_rows] = {};  // the row holds a sample not below the filler
  bool negative[ring_rows] = {};   // the row holds a sample below zero (so its samples are no keys)
  float carry[max_band_rows + 2 * Radius][Radius];

  // Rows from −Radius on.
  static int slot(int j) { return (j + ring_rows) % ring_rows; }

  void run(int band) {
    const int y0 = band * band_rows;
    const int y1 = y0 + band_rows < n ? y0 + band_rows : n;
    for (int s0 = 0; s0 < n; s0 += segment_width<Radius>) {
      const int width = s0 + segment_width<Radius> < n ? segment_width<Radius> : n - s0;
      for (int j = y0 - Radius; j < y0 + Radius; ++j) enter_row(j, y0, y1, s0, width);
      for (int y = y0; y < y1; y += 2) {
        enter_row(y + Radius, y0, y1, s0, width);
        enter_row(y + Radius + 1, y0, y1, s0, width);
        filter_rows(y, width, output_row(band, y, y0, y1) + s0, output_row(band, y + 1, y0, y1) + s0);
      }
    }
  }

  float* output_row(int band, int y, int y0, int y1) const {
    if (edges == nullptr) return target + static_cast<std::size_t>(y) * static_cast<std::size_t>(n);
    int edge = -1;
    if (y < y0 + Radius) edge = y - y0;
    else if (y >= y1 - Radius) edge = Radius + y - (y1 - Radius);
    if (edge < 0) return target + static_cast<std::size_t>(y) * static_cast<std::size_t>(n);
    return edges + (static_cast<std::size_t>(band) * 2 * Radius + static_cast<std::size_t>(edge)) *
                       static_cast<std::size_t>(n);
  }

  // Copies row j's columns s0 − Radius … s0 + width + Radius − 1 into the
  // ring and sorts its samples around every column.
  void enter_row(int j, int y0, int y1, int s0, int width) {
    const float* row = source + static_cast<std::size_t>(clamp_index(j, n)) * static_cast<std::size_t>(n);
    // The row that enters prefetch_rows rows later: further down this
    // segment, or at the top of the next one.
    const int rows_entered = y1 - y0 + 2 * Radius;
    int ahead_index = j - (y0 - Radius) + prefetch_rows;
    int ahead_s0 = s0;
    if (ahead_index >= rows_entered) {
      ahead_index -= rows_entered;
      ahead_s0 = s0 + segment_width<Radius> < n ? s0 + segment_width<Radius> : s0;
    }
    const float* ahead = source + static_cast<std::size_t>(clamp_index(y0 - Radius + ahead_index, n)) *
                                      static_cast<std::size_t>(n) + ahead_s0;
    const int k = slot(j);
    float* r = raw[k];
    float(&kept)[Radius] = carry[j - (y0 - Radius)];
    const lanes limit = broadcast(filler);
    const lanes zero = broadcast(0.0f);
    lane_mask below = all_lanes();
    lane_mask signed_values{};
    for (int c = 0; c < width; c += lane_count) {
      if (c % (2 * lane_count) == 0) prefetch(ahead + (ahead_s0 + c < n ? c : 0));  // once per 64-byte line
      const lanes v = load_lanes(row + s0 + c);
      below &= lanes_below(v, limit);
      signed_values |= lanes_below(v, zero);
      store_lanes(r + ring_margin + c, v);
    }
    bool row_unordered = any(~below);
    bool row_negative = any(signed_values);
    for (int d = 1; d <= Radius; ++d) {
      const float left = s0 == 0 ? row[0] : kept[Radius - d];
      const float right = row[clamp_high(s0 + width - 1 + d, n)];
      r[ring_margin - d] = left;
      r[ring_margin + width - 1 + d] = right;
      row_unordered = row_unordered || !(left < filler) || !(right < filler);
      row_negative = row_negative || left < 0.0f || right < 0.0f;
    }
    for (int d = 0; d < Radius; ++d) kept[d] = r[ring_margin + width - Radius + d];
    unordered[k] = row_unordered;
    negative[k] = row_negative;
    if (row_negative)
      sort_row<lanes>(k, row + s0, width);
    else
      sort_row<lane_keys>(k, row + s0, width);
  }

  // The row in ring slot k sorted around every column, on float lanes or on
  // keys (a row without samples below zero). The sorts read the grid's row
  // (`row`, at the segment's first column) where it still holds every sample
  // they need, and the ring only for the first and the last strip (the edge
  // values there are the ring's): loads that straddle the ring's fresh
  // stores wait for them.
  template <typename V>
  void sort_row(int k, const float* row, int width) {
    for (int c = 0; c < width; c += lane_count) {
      const float* p = c == 0 || c + lane_count == width ? raw[k] + ring_margin + c : row + c;
      const int i = ring_margin + c;
      V v[3] = {as_lanes_of<V>(load_lanes(p - 1)), as_lanes_of<V>(load_lanes(p)),
                as_lanes_of<V>(load_lanes(p + 1))};
      run_unrolled<sort_three>(v);
      for (int rank = 0; rank < 3; ++rank)
        store_lanes(sorted3[k][rank] + i, as_values(v[sort_three.rank_slot[rank]]));
      if constexpr (Radius == 2) {
        V w[5] = {v[sort_three.rank_slot[0]], v[sort_three.rank_slot[1]], v[sort_three.rank_slot[2]],
                  as_lanes_of<V>(load_lanes(p - 2)), as_lanes_of<V>(load_lanes(p + 2))};
        run_unrolled<sort_five_from_three>(w);
        for (int rank = 0; rank < 5; ++rank)
          store_lanes(sorted5[k][rank] + i, as_values(w[sort_five_from_three.rank_slot[rank]]));
      }
    }
  }

  struct middle_values {
    lanes below;
    lanes median;
    lanes above;
  };

  // The networks of two output rows (median_networks.hpp): the samples their
  // windows share, merged once, of which `kept` ranks from `first_kept` on
  // go on to each window's selection with its `own` samples.
  static constexpr auto& shared_network = Radius == 1 ? merge_two_threes : merge_sixteen_of_pair;
  static constexpr auto& select_network = Radius == 1 ? select_nine_of_pair : select_thirteen_of_pair;
  static constexpr int shared_count = Radius == 1 ? 6 : 16;
  static constexpr int first_kept = Radius == 1 ? 0 : shared_first_rank;
  static constexpr int kept = Radius == 1 ? 6 : shared_kept;
  static constexpr int own = Radius == 1 ? 3 : 5;
  static_assert(shared_network.count == shared_count && select_network.count == kept + own);
  // With keys, the shared merge's first operations up to this many run on
  // float lanes, the rest on keys (filter_fast): at radius 1 half of its 12,
  // which evens the pair loop's float and integer work (20 and 20 of 40);
  // at radius 2 all 78, against 60 on keys (measured: moving 9 of them to
  // keys ran 4 % slower).
  static constexpr int merge_float_operations = Radius == 1 ? 6 : shared_network.operations;

  // Where the strips of output rows y and y + 1 read their samples at ring
  // index i: the shared ones (radius 1: rows y and y + 1 by ranks; radius 2:
  // the fives of rows y and y + 1, then the middle threes of rows y − 1 and
  // y + 2) at i, and each window's own at i + own_shift (radius 1: the three
  // of row y − 1 or y + 2; radius 2: the middle three of row y − 2 or y + 3,
  // then row y − 1 or y + 2 at columns −2 and +2).
  struct sources {
    const float* shared[shared_count];
    const float* upper[own];
    const float* lower[own];
  };
  static constexpr std::array<int, own> own_shift = [] {
    std::array<int, own> shift{};
    if constexpr (Radius == 2) shift = {0, 0, 0, -2, 2};
    return shift;
  }();

  void add_sorted(const float** to, int& next, int j, int ranks) const {
    const int k = slot(j);
    for (int rank = 0; rank < ranks; ++rank) to[next++] = ranks == 3 ? sorted3[k][rank] : sorted5[k][rank % std::size(sorted5[k])];
  }

  sources sources_of(int y) const {
    sources s{};
    int next = 0;
    add_sorted(s.shared, next, y, wide);
    add_sorted(s.shared, next, y + 1, wide);
    if constexpr (Radius == 2) {
      add_sorted(s.shared, next, y - 1, 3);
      add_sorted(s.shared, next, y + 2, 3);
    }
    next = 0;
    add_sorted(s.upper, next, y - Radius, 3);
    next = 0;
    add_sorted(s.lower, next, y + 1 + Radius, 3);
    if constexpr (Radius == 2) {
      s.upper[3] = s.upper[4] = raw[slot(y - 1)];
      s.lower[3] = s.lower[4] = raw[slot(y + 2)];
    }
    return s;
  }

  // The shared samples at ring index i merged: their ranks first_kept …
  // first_kept + kept − 1 into v[0 … kept − 1]. With `Keys`, the merge's
  // operations beyond merge_float_operations run on keys.
  template <bool Keys = false>
  [[gnu::always_inline]] static inline void merge_shared(lanes* v, const sources& s, int i) {
    lanes w[shared_count];
#pragma GCC unroll 16
    for (int k = 0; k < shared_count; ++k) w[k] = load_lanes(s.shared[k] + i);
    if constexpr (Keys)
      run_split<shared_network, steps_within<shared_network>(merge_float_operations), shared_count>(w);
    else
      run_unrolled<shared_network>(w);
#pragma GCC unroll 16
    for (int rank = 0; rank < kept; ++rank) v[rank] = w[shared_network.rank_slot[first_kept + rank]];
  }

  // Ranks m − 1, m and m + 1 of the windows at ring index i, given the kept
  // shared ranks and the window's own samples, on float lanes or on keys.
  template <typename V = lanes>
  [[gnu::always_inline]] static inline middle_values select_middle(const lanes* kept_ranks, const float* const* rows,
                                                                   int i) {
    V v[kept + own];
#pragma GCC unroll 16
    for (int k = 0; k < kept; ++k) v[k] = as_lanes_of<V>(kept_ranks[k]);
#pragma GCC unroll 16
    for (int k = 0; k < own; ++k) v[kept + k] = as_lanes_of<V>(load_lanes(rows[k] + i + own_shift[k]));
    run_unrolled<select_network>(v);
    return {as_values(v[select_network.middle[0]]), as_values(v[select_network.middle[1]]),
            as_values(v[select_network.middle[2]])};
  }

  // Cells s0 … s0 + width − 1 of rows y and y + 1 into out0 and out1 (which
  // point at cell s0 of each).
  void filter_rows(int y, int width, float* out0, float* out1) const {
    const sources s = sources_of(y);
    bool rows_unordered[2] = {false, false};
    bool rows_negative = false;
    for (int dy = -Radius; dy <= Radius + 1; ++dy) {
      const bool u = unordered[slot(y + dy)];
      if (dy <= Radius) rows_unordered[0] = rows_unordered[0] || u;
      if (dy >= 1 - Radius) rows_unordered[1] = rows_unordered[1] || u;
      rows_negative = rows_negative || negative[slot(y + dy)];
    }
    // Without samples below zero part of the networks run on keys, on the
    // integer units, beside the float units (filter_fast).
    const bool zero_results =
        rows_negative ? filter_fast<lanes>(s, width, out0, out1) : filter_fast<lane_keys>(s, width, out0, out1);
    // Rule a needs a look only when a window row holds a sample not below the
    // filler, rule b only where a result is zero.
    if (!rows_unordered[0] && !rows_unordered[1] && !zero_results) return;
    const lanes zero = broadcast(0.0f);
    for (int c = 0; c < width; c += lane_count) {
      const int i = ring_margin + c;
      lanes kept_ranks[kept];
      merge_shared(kept_ranks, s, i);
      for (int half = 0; half < 2; ++half) {
        const middle_values m = select_middle(kept_ranks, half == 0 ? s.upper : s.lower, i);
        settle_strip(y + half, i, (half == 0 ? out0 : out1) + c, rows_unordered[half],
                     lanes_equal(m.below, zero) & lanes_equal(m.above, zero));
      }
    }
  }

  // The fast path for rows y and y + 1 (see filter_rows), the lower row's
  // selections on Lower (float lanes or keys), and at radius 2 the upper
  // row's too: with keys, min/max operations per pair of strips on the float
  // and the integer units, radius 1: 6 + 14 and 6 + 14 (half the merge on
  // each), radius 2: 78 and 30 + 30 (the rows' sorts run on keys before).
  // Returns whether a result is zero: every cell whose three middle values
  // are zeros has a zero result, so a row without zero results has no cell
  // for rule b.
  template <typename Lower>
  bool filter_fast(const sources& s, int width, float* out0, float* out1) const {
    using Upper = std::conditional_t<Radius == 2, Lower, lanes>;
    const lanes zero = broadcast(0.0f);
    lane_mask zero_results{};
#pragma GCC unroll 2
    for (int c = 0; c < width; c += lane_count) {
      const int i = ring_margin + c;
      lanes kept_ranks[kept];
      merge_shared<!std::is_same_v<Lower, lanes>>(kept_ranks, s, i);
      const middle_values upper = select_middle<Upper>(kept_ranks, s.upper, i);
      const lanes result0 = middle_mean(upper.below, upper.median, upper.above);
      store_lanes(out0 + c, result0);
      const middle_values lower = select_middle<Lower>(kept_ranks, s.lower, i);
      const lanes result1 = middle_mean(lower.below, lower.median, lower.above);
      store_lanes(out1 + c, result1);
      zero_results |= lanes_equal(result0, zero) | lanes_equal(result1, zero);
    }
    return any(zero_results);
  }

  // The strip's cells the fast path cannot vouch for, as the strip kernel
  // settles them: with a covering sample not below the filler, every cell.
  [[gnu::noinline]] void settle_strip(int y, int i, float* out, bool rows_unordered, lane_mask zero_middle) const {
    bool all_suspect = false;
    if (rows_unordered) {
      const lanes limit = broadcast(filler);
      lane_mask covered = all_lanes();
      for (int dy = -Radius; dy <= Radius; ++dy) {
        const int w = dy * dy <= 2 ? Radius : Radius - 1;  // the row's half-width: dx² ≤ r² + 2 − dy²
        const float* r = raw[slot(y + dy)];
        covered &= lanes_below(load_lanes(r + i - w), limit) & lanes_below(load_lanes(r + i + w), limit);
      }
      all_suspect = any(~covered);
    }
    for (int l = 0; l < lane_count; ++l) {
      if (!all_suspect && zero_middle[l] == 0) continue;
      const auto sample = [&](offset o) { return raw[slot(y + o.dy)][i + l + o.dx]; };
      float result = 0.0f;
      if (settle_cell<Radius, Slots>(sample, zero_middle[l] != 0, result)) out[l] = result;
    }
  }
};

// One pass of radius 1 or 2 by bands, from `source` into `target` (which may
// be the same grid: then with `edges`, see above).
template <int Radius, unsigned Slots>
struct band_kernel {
  sycl::accessor<float, 2, sycl::access_mode::read> source;
  sycl::accessor<float, 2, sycl::access_mode::write> target;
  int n;
  int band_rows;

  void operator()(sycl::item<2> item) const {
    if (item[1] != 0) return;
    band_filter<Radius, Slots> filter(data_of(source), data_of(target), nullptr, n, band_rows);
    filter.run(static_cast<int>(item[0]));
  }
};

template <int Radius, unsigned Slots>
struct band_kernel_in_place {
  sycl::accessor<float, 2, sycl::access_mode::read_write> grid;
  sycl::accessor<float, 1, sycl::access_mode::write> edges;
  int n;
  int band_rows;

  void operator()(sycl::item<2> item) const {
    if (item[1] != 0) return;
    float* cells = data_of(grid);
    band_filter<Radius, Slots> filter(cells, cells, data_of(edges), n, band_rows);
    filter.run(static_cast<int>(item[0]));
  }
};

sycl::range<2> band_range(band_layout bands) {
  const auto count = static_cast<std::size_t>(bands.count);
  return {count, spread_row_items(count)};
}

// The edge rows of every band, `radius` at its top and `radius` at its foot,
// from `edges` into the grid; a strip of 8 cells per work-item.
void submit_edge_copy(sycl::queue& queue, sycl::buffer<float, 1>& edges, sycl::buffer<float, 2>& grid, int n,
                      int radius, band_layout bands) {
  const int band_rows = bands.rows;
  const sycl::range<2> strips(static_cast<std::size_t>(bands.count * 2 * radius),
                              static_cast<std::size_t>(n / lane_count));
  queue.submit([&](sycl::handler& cgh) {
    const sycl::accessor from(edges, cgh, sycl::read_only);
    const sycl::accessor to(grid, cgh, sycl::write_only);
    cgh.parallel_for(strips, [=](sycl::item<2> item) {
      const int edge = static_cast<int>(item[0]);
      const int band = edge / (2 * radius);
      const int k = edge % (2 * radius);
      const int y0 = band * band_rows;
      const int y1 = y0 + band_rows < n ? y0 + band_rows : n;
      const int y = k < radius ? y0 + k : y1 - 2 * radius + k;
      const std::size_t x = item[1] * lane_count;
      store_lanes(&to[sycl::id<2>(static_cast<std::size_t>(y), x)],
                  load_lanes(&from[static_cast<std::size_t>(edge) * static_cast<std::size_t>(n) + x]));
    });
  });
}

template <unsigned Slots>
void submit_band_pass(sycl::queue& queue, sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& target, int n,
                      int radius, band_layout bands) {
  queue.submit([&](sycl::handler& cgh) {
    const sycl::accessor from(source, cgh, sycl::read_only);
    const sycl::accessor to(target, cgh, sycl::write_only, sycl::no_init);
    if (radius == 1)
      cgh.parallel_for(band_range(bands), band_kernel<1, Slots>{from, to, n, bands.rows});
    else
      cgh.parallel_for(band_range(bands), band_kernel<2, Slots>{from, to, n, bands.rows});
  });
}

template <unsigned Slots>
void submit_band_pass_in_place(sycl::queue& queue, sycl::buffer<float, 2>& grid, sycl::buffer<float, 1>& edges,
                               int n, int radius, band_layout bands) {
  queue.submit([&](sycl::handler& cgh) {
    const sycl::accessor cells(grid, cgh, sycl::read_write);
    const sycl::accessor side(edges, cgh, sycl::write_only, sycl::no_init);
    if (radius == 1)
      cgh.parallel_for(band_range(bands), band_kernel_in_place<1, Slots>{cells, side, n, bands.rows});
    else
      cgh.parallel_for(band_range(bands), band_kernel_in_place<2, Slots>{cells, side, n, bands.rows});
  });
  submit_edge_copy(queue, edges, grid, n, radius, bands);
}

}  // namespace

// ---- Host driver -------------------------------------------------------------------

template <unsigned Slots>
void filter(sycl::queue& queue, float* grid, Parameters parameters) {
  static_assert(Slots >= window_count(max_radius), "the largest window fits the slots");
  const int n = static_cast<int>(parameters.size);
  const int radius = parameters.radius < max_radius ? parameters.radius : max_radius;
  const sycl::range<2> extent(parameters.size, parameters.size);
  // Radius 1 and 2 on a processor run by bands, and an odd pass count starts
  // with a pass in place; elsewhere the passes are the strip kernel's.
  const bool by_bands = radius <= 2 && queue.get_device().is_cpu();
  const band_layout bands =
      band_layout_for(n, static_cast<int>(queue.get_device().get_info<sycl::info::device::max_compute_units>()));
  std::uint32_t passes = parameters.iterations;

  // The passes alternate between the host's grid and a scratch grid, by
  // exchanging the handles; the scratch grid's contents are never read before
  // a pass has written all of it.
  // The host's grid receives the result only after every pass has succeeded:
  // its buffer writes back only once the queue has finished without an
  // asynchronous error (on a processor the passes work in the grid itself).
  sycl::buffer<float, 2> host_grid = make_host_buffer(grid, extent, queue, false);
  if (by_bands && passes % 2 == 1) {
    const std::size_t edge_cells = static_cast<std::size_t>(bands.count) * 2 * static_cast<std::size_t>(radius) *
                                   static_cast<std::size_t>(n);
    sycl::buffer<float, 1> edges = make_scratch_buffer<float>(sycl::range<1>(edge_cells));
    submit_band_pass_in_place<Slots>(queue, host_grid, edges, n, radius, bands);
    passes -= 1;
  }
  if (passes > 0) {
    sycl::buffer<float, 2> source = host_grid;
    sycl::buffer<float, 2> target = make_scratch_buffer<float>(extent);
    for (std::uint32_t i = 0; i < passes; ++i) {
      if (by_bands)
        submit_band_pass<Slots>(queue, source, target, n, radius, bands);
      else
        submit_pass<Slots>(queue, source, target, n, radius);
      std::swap(source, target);
    }
    // After an odd number of passes the result is in the scratch grid.
    if (passes % 2 == 1) submit_copy(queue, source, target, n);
  }
  if (queue_finished_cleanly(queue)) host_grid.set_write_back(true);
  // Releasing the handles writes the result into the host's grid.
}

template void filter<256>(sycl::queue& queue, float* grid, Parameters parameters);

}  // namespace median_filter
