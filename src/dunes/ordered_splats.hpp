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
//            (record_splat) and counts it in its corner's bucket with an
//            integer atomic: the count is exact in any order, and the count
//            it found is the splat's own place in the bucket; a splat that
//            adds nothing is recorded as absent
//   bucket   the counts become bucket starts (a prefix sum along each row,
//            which zeroes the counts for the next use, one along the row
//            totals, and the rows' offsets added); each splat writes its
//            index into its place; each bucket is sorted by index; then each
//            row's buckets are merged in pairs: the pair of cell (x, y) is
//            the buckets of corner cells (x, y)
//            (flag 0) and (x − 1, y) (flag 1) merged by index, which holds
//            the terms of cell (x, y) from its corners 0 and 1 and those of
//            cell (x, y + 1) from its corners 2 and 3. The pair of cell k
//            starts at starts[k] + starts[k − 1] (starts[k] twice in column
//            0): the pairs of a row hold each bucket twice.
//   gather   cell t merges its own pair and the pair of the cell above it
//            by index, a splat being in one bucket only (with W, H ≥ 2 its
//            four corners are four cells, so no two terms of a cell share an
//            index), and subtracts its own lift, when it has one, before the
//            terms of its own splat index
//
// Splat indices and bucket places are 32-bit (indices doubled with the flag
// in the pairs): a run with 2^31 − 1 splats or more raises the
// memory-allocation exception when its buffers are made.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "dunes/cell_math.hpp"
#include "kernel/spread_launch.hpp"
#include "runtime/usm_ptr.hpp"

namespace arrakis {

inline constexpr std::uint32_t no_splat = 0xFFFFFFFFu;

// The bucket and sum kernels take a row (or a block of splats) per work-item,
// spread over at most this many items each (kernel/spread_launch.hpp): a
// row's work is long enough that 64 items a row keep all threads busy on
// large grids, while small grids do not walk 2^18 mostly idle items in each
// of these launches.
inline constexpr std::size_t ordered_spread_factor = 64;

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
  std::uint32_t* pairs;       // two per splat: the merged bucket pairs' splat indices × 2, + 1 from the left bucket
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
  usm_ptr<std::uint32_t, 1> pairs_;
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
// The row walks the pairs of rows y (corners 0 and 1) and y − 1 (corners 2
// and 3) along with the cells; the last column's and the last row's buckets
// are always empty (a corner cell has a right and a lower neighbour), so the
// pairs need no test at those edges. The merge steps have no branches on the
// data: which list comes next is as good as random.
template <typename Rule>
void ordered_row(const SplatScratch& s, std::uint32_t y, std::uint32_t width, float* row, bool own, bool from_zero) {
  const std::size_t first_cell = static_cast<std::size_t>(y) * width;
  const std::uint32_t* here = s.starts + first_cell;
  const std::uint32_t* above = y > 0 ? here - width : here;
  const bool has_above = y > 0;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t left = x > 0 ? 1u : 0u;
    // The pairs of (x, y) and (x, y − 1): [a, a_end) and [b, b_end).
    std::uint32_t a = here[x] + here[x - left];
    const std::uint32_t a_end = here[x + 1] + here[x];
    std::uint32_t b = has_above ? above[x] + above[x - left] : a_end;
    const std::uint32_t b_end = has_above ? above[x + 1] + above[x] : a_end;
    const std::uint32_t t = static_cast<std::uint32_t>(first_cell + x);
    // Splat t exists only where each cell has one (own).
    bool lifting = own && s.splats[t].corner != no_splat;
    const float lift_amount = own ? s.splats[t].amount : 0.0f;
    float sum = from_zero ? 0.0f : row[x];
    const std::uint32_t count = (a_end - a) + (b_end - b) + (lifting ? 1u : 0u);
    // Each step takes the least index of the two heads (no_splat for an
    // exhausted list) or, before a head of index t or more, the lift;
    // without branches on the data (reading place 0 for an exhausted list).
    for (std::uint32_t step = 0; step < count; ++step) {
      const std::uint32_t ea = s.pairs[a < a_end ? a : 0u];
      const std::uint32_t eb = s.pairs[b < b_end ? b : 0u];
      const std::uint32_t ka = a < a_end ? ea >> 1 : no_splat;
      const std::uint32_t kb = b < b_end ? eb >> 1 : no_splat;
      const bool take_a = ka < kb;
      const std::uint32_t least = take_a ? ka : kb;
      const bool lift = lifting && t <= least;
      const std::uint32_t entry = take_a ? ea : eb;
      const unsigned corner = (entry & 1u) + (take_a ? 0u : 2u);
      const Splat& splat = s.splats[entry >> 1];
      const float added = sum + Rule::term(splat.amount, splat.fx, splat.fy, corner);
      const float lifted = sum - lift_amount;
      sum = lift ? lifted : added;
      a += (!lift && take_a) ? 1u : 0u;
      b += (!lift && !take_a) ? 1u : 0u;
      lifting = lifting && !lift;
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
  const spread_layout rows = spread_layout_of(static_cast<std::size_t>(height), 1, ordered_spread_factor);
  queue.parallel_for(sycl::range<1>(rows.items()), ordered_sums_kernel<Rule>{splats, grid,
                                                                             static_cast<std::uint32_t>(width), own,
                                                                             from_zero, rows});
}

}  // namespace arrakis
