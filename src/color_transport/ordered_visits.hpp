// A batch's colour visits summed in trace order.
//
// Every visit adds the colour its particle carries to the visited cell's
// three sums and 1 to its count. Added with atomics, a cell's float sums
// would take their terms in whatever order the work-items ran. Here every
// cell sums its visits in the order a run of one work-item after another
// makes them: the short traces' particles in index order, then the full
// traces', each particle's visits in step order. So the sums have those bits
// in every execution order and on every thread count.
//
//   log    a work-item traces a block of consecutive particles, one after
//          another, and logs each visit — the visited cell and the pick-up
//          cell whose colour the particle carries — in the chain of its
//          block and of the visited cell's band (band_rows rows)
//   sum    a work-item per band walks the band's chains, block after block,
//          and adds each visit's colour (the planes at its pick-up cell;
//          they do not change during a batch) to its cell
//
// A chain is a list of pages of page_visits visits, linked in the order
// they filled; pages come from one pool by an atomic counter, so where a
// page lies depends on timing but what a chain holds does not. No two
// work-items write one chain, and no two write one cell's sums.
//
// The pool's size is a guess. The counter counts every page asked for, also
// past the pool's end (those visits are not kept), so after a batch's traces
// the host knows how many pages they needed; when that is more than the
// pool, the pool grows to it and the traces run again, logging the same
// visits: they read only the heights and the scale grid.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "color_transport/color_sums.hpp"
#include "runtime/usm_ptr.hpp"

namespace color_transport {

// ---- Constants --------------------------------------------------------------

inline constexpr std::uint32_t no_page = 0xFFFFFFFFu;

// Visits a page: 512 bytes, written in sequence by one work-item.
inline constexpr std::uint32_t page_visits = 64;

// Rows a band (a power of two, so that a row's band is a shift): the sums of
// a band's cells stay in cache while its visits land on them. Grids of more
// than max_bands × 16 rows take wider bands.
inline constexpr std::uint32_t min_band_rows = 16;
inline constexpr std::uint32_t max_bands = 512;

// A trace launch cuts its particles into at most this many blocks (a block a
// work-item) of at least block_particles_min particles: enough blocks to
// keep all threads busy with traces of uneven length, few enough that the
// chains (blocks × bands) stay few and their last pages mostly full.
inline constexpr std::uint32_t max_launch_blocks = 256;
inline constexpr std::uint32_t block_particles_min = 16;
inline constexpr std::uint32_t launches_per_batch = 2;  // the short traces, then the full ones
inline constexpr std::uint32_t max_batch_blocks = launches_per_batch * max_launch_blocks;

// The band and block kernels spread their work-items over at most this
// many items each (kernel/spread_launch.hpp).
inline constexpr std::size_t visit_spread_factor = 64;

// ---- Layout -------------------------------------------------------------------

// A logged visit: the visited cell and the cell whose colour it carries, as
// row-major indices.
struct Visit {
  std::uint32_t cell;
  std::uint32_t source;
};

// A chain's first and last page and the visits on its last page
// (page_visits, with no page yet, so that the first visit asks for one).
struct Chain {
  std::uint32_t head;
  std::uint32_t tail;
  std::uint32_t fill;
};

inline constexpr Chain empty_chain{no_page, no_page, page_visits};

// The blocks of a launch of `particles` particles.
struct VisitBlocks {
  std::uint32_t count;   // blocks
  std::uint32_t length;  // particles a block (the last may have fewer)
};

inline VisitBlocks visit_blocks_of(std::uint32_t particles) {
  std::uint32_t count = (particles + block_particles_min - 1) / block_particles_min;
  if (count > max_launch_blocks) count = max_launch_blocks;
  if (count == 0) return VisitBlocks{0, 0};
  return VisitBlocks{count, (particles + count - 1) / count};
}

// The device arrays of a visit log over a W × H grid.
struct VisitLogView {
  Visit* visits;           // pages × page_visits
  std::uint32_t* next;     // per page: the next page of its chain (unset on a chain's last)
  Chain* chains;           // chains[band × max_batch_blocks + block]
  std::uint64_t* claimed;  // pages asked for in this batch (may pass `pages`)
  std::uint32_t pages;     // pages in the pool
  std::uint32_t width;
  std::uint32_t band_shift;  // a row's band is row >> band_shift
  std::uint32_t bands;
};

// ---- Per-visit rules ------------------------------------------------------------

using claim_ref = sycl::atomic_ref<std::uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                   sycl::access::address_space::global_space>;

// Logs a visit of `cell` in row `row` carrying the colour of `source`, for
// block `block`. A page asked for past the pool's end is counted and its
// visits dropped.
inline void log_visit(const VisitLogView& log, std::uint32_t block, std::uint32_t row, std::uint32_t cell,
                      std::uint32_t source) {
  Chain& chain = log.chains[(row >> log.band_shift) * max_batch_blocks + block];
  if (chain.fill == page_visits) {
    const std::uint64_t claimed = claim_ref(*log.claimed).fetch_add(std::uint64_t{1});
    const std::uint32_t page = claimed < log.pages ? static_cast<std::uint32_t>(claimed) : no_page;
    if (chain.head == no_page) {
      chain.head = page;
    } else if (chain.tail != no_page) {
      log.next[chain.tail] = page;
    }
    chain.tail = page;
    chain.fill = 0;
  }
  if (chain.tail != no_page) log.visits[static_cast<std::size_t>(chain.tail) * page_visits + chain.fill] = Visit{cell, source};
  ++chain.fill;
}

// Band `band`'s visits of blocks [0, blocks) added, block after block and
// each chain in order, to the sums: s += planes[source], visits += 1.
template <typename Planes>
void sum_band(const VisitLogView& log, std::uint32_t band, std::uint32_t blocks, const Planes& planes,
              ColorSums* sums) {
  for (std::uint32_t block = 0; block < blocks; ++block) {
    const Chain chain = log.chains[band * max_batch_blocks + block];
    if (chain.head == no_page) continue;
    for (std::uint32_t page = chain.head;; page = log.next[page]) {
      const std::uint32_t count = page == chain.tail ? chain.fill : page_visits;
      const Visit* visits = log.visits + static_cast<std::size_t>(page) * page_visits;
      for (std::uint32_t i = 0; i < count; ++i) add_visit(sums[visits[i].cell], planes.at(visits[i].source));
      if (page == chain.tail) break;
    }
  }
}

// ---- Host part ------------------------------------------------------------------

// The bands of a grid of `height` rows: row >> band_shift is a row's band,
// band_shift the least that gives bands of at least min_band_rows rows and
// at most max_bands bands.
struct VisitBands {
  std::uint32_t shift;
  std::uint32_t count;
};

VisitBands visit_bands(std::int32_t height);

// Owns a visit log's arrays and its pool's size.
class VisitLog {
 public:
  // A log for a W × H grid with a first pool of `pages` pages.
  VisitLog(sycl::queue& queue, std::int32_t width, std::int32_t height, std::size_t pages);

  VisitLogView view() const;

  // Empties every chain and the counter, before a batch's traces.
  void start_batch(sycl::queue& queue);

  // Waits for the traces and, when they asked for more pages than the pool
  // holds, makes the pool that large (and a quarter more) and returns true:
  // the batch's traces must then run again.
  bool grew_after_overflow(sycl::queue& queue);

 private:
  void make_pool(sycl::queue& queue, std::size_t pages);

  std::int32_t width_;
  VisitBands bands_;
  usm_ptr<Chain, 1> chains_;
  usm_ptr<std::uint64_t, 1> claimed_;
  usm_ptr<Visit, 1> visits_;
  usm_ptr<std::uint32_t, 1> next_;
};

struct SumGrids {
  sycl::buffer<float, 2>& plane_1;
  sycl::buffer<float, 2>& plane_2;
  sycl::buffer<float, 2>& plane_3;
  sycl::buffer<ColorSums, 2>& sums;
};

// Submits the band sums of the batch's first `blocks` blocks.
void sum_visits(sycl::queue& queue, const VisitLogView& log, std::uint32_t blocks, const SumGrids& grids);

}  // namespace color_transport
