// Bilinear splats summed in a fixed order.
//
// Saltation and the streaks splat amounts bilinearly onto the grid: splat i
// with corner cell k (row y0, column x0) adds four products to the cells
// k, k + 1, k + W and k + W + 1 (corners 0 … 3). Added with atomics, each
// cell's float sum would take its terms in whatever order the work-items ran.
// Here every cell sums its terms in increasing order of the splat index, and
// the terms of one splat in corner order, which is the order the additions
// take when the splats are made one after another; so the sums have those
// bits in every execution order and on every thread count.
//
//   record   the splat kernel writes splat i's corner, fx, fy and amount
//            (record_splat) and counts it in its corner's bucket (an integer
//            atomic: exact in any order); a splat that adds nothing is
//            recorded as absent
//   bucket   the counts become bucket starts (a prefix sum along each row,
//            one along the row totals, and the rows' offsets added); every splat writes its index into
//            a free place of its bucket (counting the bucket down to 0 again,
//            ready for the next use); each bucket is then sorted
//   gather   cell t merges the buckets of the corners that reach it: t
//            (corner 0), t − 1 (corner 1), t − W (corner 2), t − W − 1
//            (corner 3), in increasing splat index (a splat is in one bucket
//            only, and with W, H ≥ 2 its four corners are four cells, so no
//            two terms of a cell share an index and corner)
//
// Splat indices and bucket positions are 32-bit: a run with 2^32 − 1 splats
// or more raises the memory-allocation exception when its buffers are made.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "dunes/cell_math.hpp"
#include "kernel/spread_launch.hpp"
#include "runtime/usm_ptr.hpp"

namespace arrakis {

inline constexpr std::uint32_t no_splat = 0xFFFFFFFFu;

// A recorded splat: its corner cell (or no_splat), its place among its
// bucket's splats as they were counted, bilinear fractions and amount, read
// together by the sums.
struct Splat {
  std::uint32_t corner;
  std::uint32_t arrival;  // the splats of its bucket counted before it (in no fixed order)
  float fx;
  float fy;
  float amount;
};

// The device arrays of ordered splats: `capacity` splats over a W × H grid.
struct SplatScratch {
  Splat* splats;              // per splat, by index
  std::uint32_t* order;       // per splat: the splat indices, bucket after bucket
  Splat* bucketed;            // per splat: the splats in the order of `order`
  std::uint32_t* counts;      // per cell: splats in the bucket; 0 between uses
  std::uint32_t* starts;      // per cell and one more: the bucket's first place (the last: the end)
  std::uint32_t* row_totals;  // per row and one more: the splats of the rows above
  std::size_t capacity;
};

// Owns the arrays of a SplatScratch (counts zeroed).
class SplatBuffers {
 public:
  SplatBuffers(sycl::queue& queue, std::int32_t width, std::int32_t height, std::size_t capacity);
  SplatScratch scratch() const;

 private:
  usm_ptr<Splat, 1> splats_;
  usm_ptr<std::uint32_t, 1> order_;
  usm_ptr<Splat, 1> bucketed_;
  usm_ptr<std::uint32_t, 1> counts_;
  usm_ptr<std::uint32_t, 1> starts_;
  usm_ptr<std::uint32_t, 1> row_totals_;
};

// Splat `id` at the corner s with `amount`, counted in its bucket.
inline void record_splat(const SplatScratch& scratch, std::uint32_t id, const splat_corner& s, int width,
                         float amount) {
  const std::uint32_t k = static_cast<std::uint32_t>(s.y0 * width + s.x0);
  const std::uint32_t arrival = sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                                 sycl::access::address_space::global_space>(scratch.counts[k])
                                    .fetch_add(1u);
  scratch.splats[id] = Splat{k, arrival, s.fx, s.fy, amount};
}

inline void record_no_splat(const SplatScratch& scratch, std::uint32_t id) {
  scratch.splats[id] = Splat{no_splat, 0u, 0.0f, 0.0f, 0.0f};
}

// Fills and sorts the buckets of the first `splats` splats recorded.
void submit_bucket_splats(sycl::queue& queue, const SplatScratch& scratch, std::int32_t width, std::int32_t height,
                          std::size_t splats);

// Row y of a grid summed in splat order: each cell's terms added to the
// cell's value (or to +0 with from_zero) in increasing splat index.
// Rule::term(amount, fx, fy, corner) is a splat's term for one corner; with
// `own`, each cell's own splat's amount is subtracted at its index (before
// that splat's terms): saltation lifts each cell's sand as its splat.
//
// The row walks the buckets of rows y (corners 0 and 1) and y − 1 (corners 2
// and 3) along with the cells; the last column's and the last row's buckets
// are always empty (a corner cell has a right and a lower neighbour). Cells
// of no term or one take the short ways; others merge the buckets by taking
// the least of
// five keys each step (index × 8 + 1 + corner for the head of each corner's
// bucket, index × 8 for the own amount, or none) without branches: which
// bucket comes next is as good as random.
template <typename Rule>
void ordered_row(const SplatScratch& s, std::uint32_t y, std::uint32_t width, float* row, bool own, bool from_zero) {
  constexpr std::uint64_t none = ~std::uint64_t{0};
  const std::size_t first_cell = static_cast<std::size_t>(y) * width;
  const std::uint32_t* here = s.starts + first_cell;
  const std::uint32_t* above = y > 0 ? here - width : here;
  const std::uint32_t rows_above = y > 0 ? 1u : 0u;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t left = x > 0 ? 1u : 0u;
    // Bucket c is [at[c], end[c]); a missing neighbour gives an empty one.
    std::uint32_t at[4] = {here[x], here[x - left], above[x], above[x - left]};
    const std::uint32_t end[4] = {here[x + 1], left != 0 ? here[x] : at[1], rows_above != 0 ? above[x + 1] : at[2],
                                  (left & rows_above) != 0 ? above[x] : at[3]};
    const std::uint32_t terms = (end[0] - at[0]) + (end[1] - at[1]) + (end[2] - at[2]) + (end[3] - at[3]);
    const Splat& mine = s.splats[first_cell + x];
    const bool lifts = own && mine.corner != no_splat;
    float sum = from_zero ? 0.0f : row[x];
    if (terms == 0) {
      if (lifts) sum = sum - mine.amount;
      row[x] = sum;
      continue;
    }
    if (terms == 1 && !lifts) {
      const unsigned c = end[0] != at[0] ? 0u : (end[1] != at[1] ? 1u : (end[2] != at[2] ? 2u : 3u));
      const Splat& splat = s.bucketed[at[c]];
      row[x] = sum + Rule::term(splat.amount, splat.fx, splat.fy, c);
      continue;
    }
    // The heads of the four buckets and the lift as keys in registers.
    const auto head = [&](unsigned c, std::uint32_t place) {
      return place != end[c] ? (std::uint64_t{s.order[place]} << 3) + 1u + c : none;
    };
    std::uint64_t k0 = head(0, at[0]), k1 = head(1, at[1]), k2 = head(2, at[2]), k3 = head(3, at[3]);
    std::uint64_t k4 = lifts ? (std::uint64_t{first_cell} + x) << 3 : none;
    for (;;) {
      std::uint64_t best = k0 < k1 ? k0 : k1;
      best = k2 < best ? k2 : best;
      best = k3 < best ? k3 : best;
      best = k4 < best ? k4 : best;
      if (best == none) break;
      const unsigned slot = static_cast<unsigned>(best & 7u);
      if (slot == 0) {
        sum = sum - mine.amount;
        k4 = none;
        continue;
      }
      const unsigned c = slot - 1u;
      const std::uint32_t place = at[c]++;
      const Splat& splat = s.bucketed[place];
      sum = sum + Rule::term(splat.amount, splat.fx, splat.fy, c);
      const std::uint64_t next = head(c, place + 1);
      k0 = c == 0 ? next : k0;
      k1 = c == 1 ? next : k1;
      k2 = c == 2 ? next : k2;
      k3 = c == 3 ? next : k3;
    }
    row[x] = sum;
  }
}

// The ordered sums of a grid (ordered_row), a row a work-item.
template <typename Rule>
struct ordered_sums_kernel {
  SplatScratch splats;
  float* grid;
  std::uint32_t width;
  bool own;
  bool from_zero;
  spread_layout rows;

  void operator()(sycl::item<1> item) const {
    std::size_t unit = 0;
    if (!rows.unit_of(item[0], unit)) return;
    const std::uint32_t y = static_cast<std::uint32_t>(unit);
    ordered_row<Rule>(splats, y, width, grid + static_cast<std::size_t>(y) * width, own, from_zero);
  }
};

// Buckets the recorded splats and sums them into the W × H grid.
template <typename Rule>
void submit_ordered_sums(sycl::queue& queue, const SplatScratch& splats, std::size_t splat_count, float* grid,
                         std::int32_t width, std::int32_t height, bool own, bool from_zero) {
  submit_bucket_splats(queue, splats, width, height, splat_count);
  const spread_layout rows = spread_layout_of(static_cast<std::size_t>(height), 1);
  queue.parallel_for(sycl::range<1>(rows.items()), ordered_sums_kernel<Rule>{splats, grid,
                                                                             static_cast<std::uint32_t>(width), own,
                                                                             from_zero, rows});
}

}  // namespace arrakis
