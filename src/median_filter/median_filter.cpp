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
// On a processor with 512-bit vectors (AVX-512) the band kernel takes strips
// of 16 cells, the same code compiled a second time for those vectors
// (band_filter.inc, namespace `wide_strips`; chosen per pass by
// wide_vectors_in_use): every operation is the same per cell, so are the
// bits. Measured on an AMD EPYC (family 26), 2048², one core: radius 1 1.84
// ms against 2.48 on 8-cell strips, radius 2 4.3 against 6.5.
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
#include "runtime/cpu_info.hpp"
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
//     (select_nine_of_pair, select_thirteen_of_pair), a strip of cells at a time,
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
// One compute unit has nothing to share: its bands are as tall as `carry`
// allows, 256 rows, and fewer rows enter a ring twice (on one core 3 to 4 %
// less time at radius 1 and 4 to 5 % at radius 2 on 2048 rows than bands of
// 48).
// The result does not depend on the layout: every cell's value is its
// window's, wherever the seams fall.

// Rows per band: about this many (enough bands to share among the threads of
// a busy machine, and the edge rows that take the detour through `edges` are
// 2 (radius 1) or 4 (radius 2) of 48) ...
constexpr int target_band_rows = 48;
// ... and at least and at most these: every band, the last too, holds at
// least 16 rows (more than the 2 × Radius edge rows), and `carry` holds
// the rows of the tallest (2 KiB at radius 2).
constexpr int min_band_rows = 16;
constexpr int max_band_rows = 256;
static_assert(size_granule % 16 == 0 && max_band_rows % size_granule == 0, "a grid's rows leave no band short");

struct band_layout {
  int rows;   // rows per band (even: output rows go in pairs); the last band may have fewer
  int count;  // bands
};

// The bands of an n-row grid for a device of `units` compute units: for one
// unit max_band_rows rows; for more, as close to target_band_rows as a count
// that is a whole number of rounds of `units` allows, even; either way with a
// last band of at least min_band_rows rows (n and max_band_rows being
// multiples of 32, the search ends by max_band_rows).
constexpr band_layout band_layout_for(int n, int units) {
  int rows = max_band_rows;
  if (units > 1) {
    const int rounds = (n + target_band_rows * units - 1) / (target_band_rows * units);
    const int wanted = rounds * units;
    rows = (n + wanted - 1) / wanted;
    rows += rows % 2;
    rows = std::clamp(rows, min_band_rows, max_band_rows);
  }
  while (n % rows != 0 && n % rows < min_band_rows && rows < max_band_rows) rows += 2;
  return {rows, (n + rows - 1) / rows};
}
static_assert(band_layout_for(2048, 1).rows == 256 && band_layout_for(2048, 1).count == 8);
static_assert(band_layout_for(320, 1).rows == 256 && band_layout_for(320, 1).count == 2);
static_assert(band_layout_for(32, 1).rows == 256 && band_layout_for(32, 1).count == 1);
static_assert(band_layout_for(2048, 8).rows == 44 && band_layout_for(2048, 8).count == 47);
static_assert(band_layout_for(320, 3).rows == 36 && band_layout_for(320, 3).count == 9);
static_assert(band_layout_for(32, 8).rows == 16 && band_layout_for(32, 8).count == 2);

// Columns per segment: the ring (raw and sorted rows) stays in the
// level-one data cache, about 17 KiB for radius 1 and 29 KiB for radius 2.
template <int Radius>
constexpr int segment_width = Radius == 1 ? 256 : 128;
static_assert(segment_width<1> % (2 * lane_count) == 0 && segment_width<2> % (2 * lane_count) == 0,
              "segments hold whole strips of either width");

// Rows entering the ring are fetched this many rows ahead: a segment's piece
// of a row is only a few cache lines, too short for the processor to detect
// the stream on its own.
constexpr int prefetch_rows = 8;
constexpr int floats_per_line = 64 / sizeof(float);  // a prefetch fetches one cache line of 64 bytes
static_assert(floats_per_line % lane_count == 0, "every strip starts a line or lies inside one");

// A hint that the cache line at p is read soon; nothing where the compiler
// offers no such hint.
inline void prefetch(const float* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

#include "median_filter/band_filter.inc"

#ifdef VORN_WIDE_VECTORS
// The band filter once more, on 16-cell strips, compiled for 512-bit vectors;
// it runs only where the processor has them (wide_vectors_in_use).
VORN_WIDE_VECTORS_BEGIN
namespace wide_strips {
#include "median_filter/band_filter.inc"

template <int Radius, unsigned Slots>
[[gnu::noinline]] void run_band(const float* source, float* target, float* edges, int n, int band_rows, int band) {
  band_filter<Radius, Slots, wide_lanes> filter(source, target, edges, n, band_rows);
  filter.run(band);
}
}  // namespace wide_strips
VORN_WIDE_VECTORS_END
#endif

// Band `band` of a pass on 8-cell strips, or on 16-cell strips (`wide`)
// where the build and the processor have them.
template <int Radius, unsigned Slots>
void run_band(bool wide, const float* source, float* target, float* edges, int n, int band_rows, int band) {
#ifdef VORN_WIDE_VECTORS
  if (wide) {
    wide_strips::run_band<Radius, Slots>(source, target, edges, n, band_rows, band);
    return;
  }
#else
  (void)wide;
#endif
  band_filter<Radius, Slots> filter(source, target, edges, n, band_rows);
  filter.run(band);
}

// One pass of radius 1 or 2 by bands, from `source` into `target` (which may
// be the same grid: then with `edges`, see above).
template <int Radius, unsigned Slots>
struct band_kernel {
  sycl::accessor<float, 2, sycl::access_mode::read> source;
  sycl::accessor<float, 2, sycl::access_mode::write> target;
  int n;
  int band_rows;
  bool wide;

  void operator()(sycl::item<2> item) const {
    if (item[1] != 0) return;
    run_band<Radius, Slots>(wide, data_of(source), data_of(target), nullptr, n, band_rows,
                            static_cast<int>(item[0]));
  }
};

template <int Radius, unsigned Slots>
struct band_kernel_in_place {
  sycl::accessor<float, 2, sycl::access_mode::read_write> grid;
  sycl::accessor<float, 1, sycl::access_mode::write> edges;
  int n;
  int band_rows;
  bool wide;

  void operator()(sycl::item<2> item) const {
    if (item[1] != 0) return;
    float* cells = data_of(grid);
    run_band<Radius, Slots>(wide, cells, cells, data_of(edges), n, band_rows, static_cast<int>(item[0]));
  }
};

sycl::range<2> band_range(band_layout bands) {
  const auto count = static_cast<std::size_t>(bands.count);
  return {count, spread_row_items(count)};
}

// The edge rows of every band, `radius` at its top and `radius` at its foot,
// from `edges` into the grid; a run of 32 cells per work-item (with a strip
// of 8 cells per work-item the copy took a third longer).
void submit_edge_copy(sycl::queue& queue, sycl::buffer<float, 1>& edges, sycl::buffer<float, 2>& grid, int n,
                      int radius, band_layout bands) {
  const int band_rows = bands.rows;
  const sycl::range<2> runs(static_cast<std::size_t>(bands.count * 2 * radius),
                            static_cast<std::size_t>(n / run_length));
  queue.submit([&](sycl::handler& cgh) {
    const sycl::accessor from(edges, cgh, sycl::read_only);
    const sycl::accessor to(grid, cgh, sycl::write_only);
    cgh.parallel_for(runs, [=](sycl::item<2> item) {
      const int edge = static_cast<int>(item[0]);
      const int band = edge / (2 * radius);
      const int k = edge % (2 * radius);
      const int y0 = band * band_rows;
      const int y1 = y0 + band_rows < n ? y0 + band_rows : n;
      const int y = k < radius ? y0 + k : y1 - 2 * radius + k;
      const std::size_t first = item[1] * run_length;
      float* out = &to[sycl::id<2>(static_cast<std::size_t>(y), first)];
      const float* in = &from[static_cast<std::size_t>(edge) * static_cast<std::size_t>(n) + first];
      for (int x = 0; x < run_length; x += lane_count) store_lanes(out + x, load_lanes(in + x));
    });
  });
}

template <unsigned Slots>
void submit_band_pass(sycl::queue& queue, sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& target, int n,
                      int radius, band_layout bands, bool wide) {
  queue.submit([&](sycl::handler& cgh) {
    const sycl::accessor from(source, cgh, sycl::read_only);
    const sycl::accessor to(target, cgh, sycl::write_only, sycl::no_init);
    if (radius == 1)
      cgh.parallel_for(band_range(bands), band_kernel<1, Slots>{from, to, n, bands.rows, wide});
    else
      cgh.parallel_for(band_range(bands), band_kernel<2, Slots>{from, to, n, bands.rows, wide});
  });
}

// The pass in place; its band edges are still to be copied into the grid
// (submit_edge_copy).
template <unsigned Slots>
void submit_band_pass_in_place(sycl::queue& queue, sycl::buffer<float, 2>& grid, sycl::buffer<float, 1>& edges,
                               int n, int radius, band_layout bands, bool wide) {
  queue.submit([&](sycl::handler& cgh) {
    const sycl::accessor cells(grid, cgh, sycl::read_write);
    const sycl::accessor side(edges, cgh, sycl::write_only, sycl::no_init);
    if (radius == 1)
      cgh.parallel_for(band_range(bands), band_kernel_in_place<1, Slots>{cells, side, n, bands.rows, wide});
    else
      cgh.parallel_for(band_range(bands), band_kernel_in_place<2, Slots>{cells, side, n, bands.rows, wide});
  });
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
  const bool wide = by_bands && wide_vectors_in_use();
  const band_layout bands =
      band_layout_for(n, static_cast<int>(queue.get_device().get_info<sycl::info::device::max_compute_units>()));
  std::uint32_t passes = parameters.iterations;

  // The passes alternate between the host's grid and a scratch grid, by
  // exchanging the handles; the scratch grid's contents are never read before
  // a pass has written all of it.
  // On a GPU the host's grid receives the result only after every pass has
  // succeeded: its buffer writes back only once the queue has finished
  // without an asynchronous error, so a device error leaves the grid as it
  // was. On a processor the passes work in the host's grid itself, and a
  // kernel that failed may have left its output (the band edges, the scratch
  // grid) unwritten: the kernels after it would bring that into the host's
  // grid (the edges' copy, the next pass, the copy back). So there the
  // driver waits for the queue before each kernel after the first and
  // launches nothing more once the device has reported an error (the flag
  // stays set, and the export returns 3). Every kernel that runs then reads
  // what whole passes wrote, and writes a cell only with its value after a
  // whole pass, so each cell of the host's grid holds its input or its value
  // after some whole number of passes, even where a kernel failed half-way.
  // Keeping the grid as it was would take a copy of it per call, more than
  // half of a radius-1 call on all threads at 2048²; the host layer runs
  // kernels as they are submitted, so a wait costs a few ten-thousandths of
  // that call (vorn_bench_median_filter, bench/README.md).
  const bool stop_after_error = queue.get_device().is_cpu();
  const auto device_failed = [&] { return stop_after_error && !queue_finished_cleanly(queue); };
  sycl::buffer<float, 2> host_grid = make_host_buffer(grid, extent, queue, false);
  // Scratch memory is allocated before the first kernel, so that a failed
  // allocation leaves the grid as it was on a processor too.
  const bool pass_in_place = by_bands && passes % 2 == 1;
  std::optional<sycl::buffer<float, 1>> edges;
  if (pass_in_place) {
    const std::size_t edge_cells = static_cast<std::size_t>(bands.count) * 2 * static_cast<std::size_t>(radius) *
                                   static_cast<std::size_t>(n);
    edges = make_scratch_buffer<float>(sycl::range<1>(edge_cells));
  }
  std::optional<sycl::buffer<float, 2>> scratch;
  if (passes > (pass_in_place ? 1u : 0u)) scratch = make_scratch_buffer<float>(extent);
  if (pass_in_place) {
    submit_band_pass_in_place<Slots>(queue, host_grid, *edges, n, radius, bands, wide);
    if (device_failed()) return;
    submit_edge_copy(queue, *edges, host_grid, n, radius, bands);
    passes -= 1;
    if (passes > 0 && device_failed()) return;
  }
  if (passes > 0) {
    sycl::buffer<float, 2> source = host_grid;
    sycl::buffer<float, 2> target = *scratch;
    for (std::uint32_t i = 0; i < passes; ++i) {
      if (i > 0 && device_failed()) return;
      if (by_bands)
        submit_band_pass<Slots>(queue, source, target, n, radius, bands, wide);
      else
        submit_pass<Slots>(queue, source, target, n, radius);
      std::swap(source, target);
    }
    // After an odd number of passes the result is in the scratch grid.
    if (passes % 2 == 1) {
      if (device_failed()) return;
      submit_copy(queue, source, target, n);
    }
  }
  if (queue_finished_cleanly(queue)) host_grid.set_write_back(true);
  // Releasing the handles writes the result into the host's grid.
}

template void filter<256>(sycl::queue& queue, float* grid, Parameters parameters);

}  // namespace median_filter
