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
// The splat: instance n puts stamp cell (sr, sc) at column
// sc − SW/2 + trunc(x) and row sr − SH/2 + trunc(y) (truncating halves: an
// odd width 2r + 1 covers −r … r, an even width 2r covers −r … r − 1), with
// the value stamp + base.
//
// The rule is a running maximum in instance order: a value replaces a cell
// only when it is strictly greater (an ordered comparison, so NaN neither
// replaces nor is replaced), and the instance that replaced last gives the
// cell its id. Its result is: the cell's own height when no value exceeds it,
// else the largest value, from the lowest-numbered instance among equal ones.
// The splat has two forms giving the same bits:
//
// - Processor form: the grid is cut into bands of band_rows rows, and the
//   instances are sorted into the bands their stamps' rows reach (a counting
//   sort on the host, instance order kept within a band). One work-item per
//   band runs down its list and applies the rule itself to the band's rows of
//   each stamp: no atomics, no words, and only the cells a stamp touches are
//   read and written. Bands share no cells, so the work-items need no order.
// - Order-free form (devices other than a processor, where many work-items
//   per cell beat a few long ones): each cell holds one 64-bit word of the
//   shared maximum with payload (kernel/max_payload.hpp), seeded with the
//   cell's height and payload 0, and instance n offers (value, n + 1); the
//   largest key wins and, among equal keys, the lowest payload, so the cell's
//   own height beats an equal value and a lower instance beats a higher one.
//   Keys compare −0 and +0 as equal (both offered as +0), like the float
//   comparison; a NaN value is never offered, and a NaN cell starts with the
//   largest word, which nothing beats. A final pass writes the winners'
//   values (recomputed, so their bits are kept) and ids.
#include "generators/stamp_instancer.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "generators/stamp_cells.hpp"
#include "kernel/conversions.hpp"
#include "kernel/max_payload.hpp"
#include "kernel/prefix_sum.hpp"
#include "kernel/spread_launch.hpp"
#include "kernel/strip.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/usm_ptr.hpp"

namespace stamp_instancer {
namespace {

// Rows per band of the processor form: a stamp's rows reach about SH / 8 + 1
// bands, and a 2048-row grid gives 256 bands to share among the threads.
constexpr std::int32_t band_rows = 8;

// ---- Per-instance and per-cell rules -----------------------------------------------
// target_of and stamp_value are in stamp_cells.hpp.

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

// write_raised_cells_kernel, the last pass, is in stamp_cells.hpp.


// ---- Processor form ------------------------------------------------------------------

// The rows and columns of the grid a placed stamp covers: [row_begin, row_end)
// × [column_begin, column_end), empty when either is.
struct footprint {
  std::int64_t top;   // grid row of stamp row 0
  std::int64_t left;  // grid column of stamp column 0
  std::int32_t row_begin;
  std::int32_t row_end;
  std::int32_t column_begin;
  std::int32_t column_end;

  bool empty() const { return row_begin >= row_end || column_begin >= column_end; }
};

// v limited to [0, limit].
inline std::int32_t clip_to(std::int64_t v, std::int32_t limit) {
  return static_cast<std::int32_t>(v < 0 ? 0 : (v > limit ? limit : v));
}

inline footprint footprint_of(const Instance& instance, std::int32_t stamp_width, std::int32_t stamp_height,
                              std::int32_t width, std::int32_t height) {
  footprint f;
  f.top = target_of(0, stamp_height, instance.y);
  f.left = target_of(0, stamp_width, instance.x);
  f.row_begin = clip_to(f.top, height);
  f.row_end = clip_to(f.top + stamp_height, height);
  f.column_begin = clip_to(f.left, width);
  f.column_end = clip_to(f.left + stamp_width, width);
  return f;
}

// The rule on `Count` cells of a grid row from one stamp row: a loop of
// constant length without branches, which becomes vector code (see
// kernel/strip.hpp); the same bits as the cell-by-cell rule.
template <int Count>
VORN_CELL_INLINE void raise_cells(const float* __restrict values, float* __restrict cells,
                                  float* __restrict cell_ids, float base, float id) {
  for (int k = 0; k < Count; ++k) {
    const float v = stencil::choose(values[k] == 0.0f, empty_stamp_value, values[k]) + base;
    const bool raise = v > cells[k];
    cells[k] = stencil::choose(raise, v, cells[k]);
    cell_ids[k] = stencil::choose(raise, id, cell_ids[k]);
  }
}

// One working item per band of rows (the two-dimensional form of
// kernel/spread_launch.hpp): the instances listed for the band, in instance
// order, each raising the band's rows of its stamp by the rule.
// `offsets` holds bands + 1 entries, band b's instances being
// list[offsets[b]] … list[offsets[b + 1] − 1].
struct raise_bands_kernel {
  const std::uint32_t* offsets;
  const std::uint32_t* list;
  const Instance* instances;
  const float* stamps;
  std::uint64_t stamp_cells;  // SW × SH
  std::int32_t stamp_width;
  std::int32_t stamp_height;
  std::int32_t width;
  std::int32_t height;
  float* heights;
  float* ids;

  void operator()(sycl::item<2> item) const {
    if (item[1] != 0) return;
    const std::size_t band = item[0];
    const std::int32_t band_begin = static_cast<std::int32_t>(band) * band_rows;
    const std::int32_t band_end = sycl::min(height, band_begin + band_rows);
    for (std::uint32_t k = offsets[band]; k < offsets[band + 1]; ++k) {
      const std::uint32_t n = list[k];
      const Instance instance = instances[n];
      const footprint f = footprint_of(instance, stamp_width, stamp_height, width, height);
      const std::int32_t row_begin = sycl::max(f.row_begin, band_begin);
      const std::int32_t row_end = sycl::min(f.row_end, band_end);
      const std::int32_t columns = f.column_end - f.column_begin;
      const float base = instance.base_height;
      const float id = instance_id(n);
      const float* stamp = stamps + static_cast<std::uint64_t>(instance.stamp_index) * stamp_cells +
                           static_cast<std::uint64_t>(f.column_begin - f.left);
      for (std::int32_t y = row_begin; y < row_end; ++y) {
        const float* values = stamp + static_cast<std::uint64_t>(y - f.top) * static_cast<std::uint64_t>(stamp_width);
        float* cells = heights + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + f.column_begin;
        float* cell_ids = ids + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + f.column_begin;
        std::int32_t j = 0;
        for (; j + stencil::strip_width <= columns; j += stencil::strip_width)
          raise_cells<stencil::strip_width>(values + j, cells + j, cell_ids + j, base, id);
        for (; j < columns; ++j) raise_cells<1>(values + j, cells + j, cell_ids + j, base, id);
      }
    }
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
  // Every index is checked, also when the stamps have no cells and nothing
  // is read from them. Stamp `index` fits when (index + 1) × stamp_cells <=
  // stamp_floats, that is index < stamp_floats / stamp_cells; written with
  // the quotient, as the product can pass 2^63 for stamps of 2^40 cells.
  // Stamps of no cells all fit: 2^31 lies above every index.
  const std::int64_t whole_stamps = stamp_cells == 0 ? std::int64_t{1} << 31 : stamp_floats / stamp_cells;
  for (std::int32_t n = 0; n < p.instance_count; ++n) {
    const std::int64_t index = instances[n].stamp_index;
    if (index < 0 || index >= whole_stamps) return false;
  }
  return true;
}

namespace {

// Entries of the processor form's band lists at most: each instance is listed
// in every band its stamp's rows reach, at most the bands its SH rows can
// meet (SH / band_rows + 2 when they start inside a band) and at most all
// bands.
std::int64_t band_entries_bound(const Parameters& p) {
  const std::int64_t bands = std::int64_t{p.height} / band_rows + 1;
  const std::int64_t per_instance = std::min(std::int64_t{p.stamp_height} / band_rows + 2, bands);
  return saturating_multiply(std::max<std::int64_t>(p.instance_count, 0), per_instance);
}

// Builds the band lists of the processor form: `lists` gets the bands + 1
// offsets followed by the instance numbers, band after band, in instance
// order within each. Reads the instances' positions on the host, so the
// device must be a processor.
usm_ptr<std::uint32_t, 1> band_lists(sycl::queue& queue, const Instance* instances, const Parameters& p,
                                     std::size_t bands) {
  queue.wait();  // nothing pending may still write the positions
  const std::size_t count = static_cast<std::size_t>(p.instance_count);
  // The bands instance n's stamp reaches, [first, last]; last < first for none.
  const auto reach = [&](std::size_t n, std::uint32_t& first, std::uint32_t& last) {
    const footprint f = footprint_of(instances[n], p.stamp_width, p.stamp_height, p.width, p.height);
    first = f.empty() ? 1 : static_cast<std::uint32_t>(f.row_begin / band_rows);
    last = f.empty() ? 0 : static_cast<std::uint32_t>((f.row_end - 1) / band_rows);
  };
  std::vector<std::uint32_t> offsets(bands + 1, 0);
  std::uint32_t first = 0, last = 0;
  for (std::size_t n = 0; n < count; ++n) {
    reach(n, first, last);
    for (std::uint32_t b = first; b <= last; ++b) ++offsets[b];
  }
  const std::uint32_t total = exclusive_prefix_sum(std::span<const std::uint32_t>(offsets.data(), bands),
                                                   std::span<std::uint32_t>(offsets.data(), bands));
  offsets[bands] = total;
  usm_ptr<std::uint32_t, 1> lists(sycl::range<1>(bands + 1 + total), queue);
  std::uint32_t* out = lists.data();
  std::copy(offsets.begin(), offsets.end(), out);
  std::uint32_t* list = out + bands + 1;
  for (std::size_t n = 0; n < count; ++n) {
    reach(n, first, last);
    for (std::uint32_t b = first; b <= last; ++b) list[offsets[b]++] = static_cast<std::uint32_t>(n);
  }
  return lists;
}

// The base heights are sampled after the working arrays are allocated, so
// that a failed allocation leaves the caller's instances as they were.
void sample_base_heights(sycl::queue& queue, Instance* instances, const float* heights, const Parameters& p) {
  queue.parallel_for(sycl::range<1>(static_cast<std::size_t>(p.instance_count)),
                     sample_base_heights_kernel{instances, heights, p.width, p.height});
}

void splat_by_bands(sycl::queue& queue, float* heights, float* ids, const float* stamps, Instance* instances,
                    const Parameters& p) {
  const std::size_t bands = static_cast<std::size_t>((p.height + band_rows - 1) / band_rows);
  const usm_ptr<std::uint32_t, 1> lists = band_lists(queue, instances, p, bands);
  sample_base_heights(queue, instances, heights, p);
  // The bands work in the caller's grids: after a failed sampling they would
  // raise cells by base heights never sampled, so they do not run.
  if (!queue_finished_cleanly(queue)) return;
  const std::uint32_t* offsets = lists.data();
  queue.parallel_for(sycl::range<2>(bands, spread_row_items(bands)),
                     raise_bands_kernel{offsets, offsets + bands + 1, instances, stamps,
                                        static_cast<std::uint64_t>(p.stamp_width) *
                                            static_cast<std::uint64_t>(p.stamp_height),
                                        p.stamp_width, p.stamp_height, p.width, p.height, heights, ids});
}  // releasing the lists waits for the kernel

void splat_order_free(sycl::queue& queue, float* heights, float* ids, const float* stamps, Instance* instances,
                      const Parameters& p) {
  const std::size_t cells = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
  const std::uint64_t stamp_cells = static_cast<std::uint64_t>(p.stamp_width) * static_cast<std::uint64_t>(p.stamp_height);
  const usm_ptr<std::uint64_t, 1> words(sycl::range<1>(cells), queue);
  sample_base_heights(queue, instances, heights, p);
  queue.parallel_for(sycl::range<1>(cells), seed_cells_kernel{heights, words.data()});
  const sycl::range<2> stamp_lines(static_cast<std::size_t>(p.instance_count) * static_cast<std::size_t>(p.stamp_height),
                                   static_cast<std::size_t>(p.stamp_width));
  queue.parallel_for(stamp_lines, splat_stamps_kernel{stamp_cells, p.stamp_width, p.stamp_height, instances, stamps,
                                                      p.width, p.height, words.data()});
  queue.parallel_for(sycl::range<2>(static_cast<std::size_t>(p.height), static_cast<std::size_t>(p.width)),
                     write_raised_cells_kernel{words.data(), static_cast<std::uint32_t>(p.instance_count), instances,
                                               stamps, stamp_cells, p.stamp_width, p.stamp_height, p.width, heights,
                                               ids});
}

}  // namespace

std::int64_t memory_estimate(const Parameters& p) {
  const std::int64_t cells = saturating_multiply(std::int64_t{p.width}, std::int64_t{p.height});
  const std::int64_t stamps = saturating_multiply(std::int64_t{p.stamps_width}, std::int64_t{p.stamps_height});
  std::int64_t bytes = saturating_multiply(cells, std::int64_t{8});  // heights, ids
  bytes = saturating_add(bytes, saturating_multiply(stamps, std::int64_t{4}));
  bytes = saturating_add(bytes, saturating_multiply(std::int64_t{p.instance_count}, std::int64_t{sizeof(Instance)}));
  // The larger of the two forms' working arrays: the cell words, or the band
  // offsets and lists.
  const std::int64_t words = saturating_multiply(cells, std::int64_t{8});
  const std::int64_t lists =
      saturating_multiply(saturating_add(band_entries_bound(p), std::int64_t{p.height} / band_rows + 2), std::int64_t{4});
  return saturating_add(bytes, std::max(words, lists));
}

Form preferred_form(const sycl::queue& queue) { return queue.get_device().is_cpu() ? Form::bands : Form::order_free; }

void populate(sycl::queue& queue, float* heights, float* ids, const float* stamps, Instance* instances,
              const Parameters& p) {
  populate(queue, heights, ids, stamps, instances, p, preferred_form(queue));
}

void populate(sycl::queue& queue, float* heights, float* ids, const float* stamps, Instance* instances,
              const Parameters& p, Form form) {
  const std::uint64_t stamp_cells = static_cast<std::uint64_t>(p.stamp_width) * static_cast<std::uint64_t>(p.stamp_height);
  const std::uint64_t work = stamp_cells * static_cast<std::uint64_t>(p.instance_count);
  if (p.instance_count == 0) return;
  if (work == 0) {
    sample_base_heights(queue, instances, heights, p);
    return;
  }
  if (form == Form::bands)
    splat_by_bands(queue, heights, ids, stamps, instances, p);
  else
    splat_order_free(queue, heights, ids, stamps, instances, p);
}

}  // namespace stamp_instancer
