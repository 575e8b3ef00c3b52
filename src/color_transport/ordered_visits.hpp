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
//          another, and logs each visit in the chain of its block and of
//          the visited cell's band (a few rows): the visited cell, after
//          the pick-up cell whose colour the particle carries whenever that
//          differs from the pick-up the chain logged last
//   sum    a work-item per band walks the band's chains, block after block,
//          and adds to each visited cell the colour of the pick-up logged
//          before it (the planes at that cell; they do not change during a
//          batch)
//
// An entry is one 32-bit word: a visited cell's row-major index, or a
// pick-up cell's with the top bit set (grids have fewer than 2^31 cells). A
// particle picks up a colour every few dozen moves, so most entries are
// visits, and the log of a batch takes about 4 bytes a visit.
//
// A chain is a list of pages of page_entries entries, linked in the order
// they filled; pages come from one pool by an atomic counter, so where a
// page lies depends on timing but what a chain holds does not. No two
// work-items write one chain, and no two write one cell's sums.
//
// The pool's size is a guess. The counter counts every page asked for, also
// past the pool's end (those visits are not kept), so after a batch's traces
// the host knows how many pages they needed; when that is more than the
// pool, the pool grows to it and the traces run again, logging the same
// entries: they read only the heights and the scale grid.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "color_transport/color_sums.hpp"
#include "kernel/spread_launch.hpp"
#include "runtime/usm_ptr.hpp"

namespace color_transport {

// ---- Constants --------------------------------------------------------------

inline constexpr std::uint32_t no_page = 0xFFFFFFFFu;

// Entries a page: 512 bytes, written in sequence by one work-item.
inline constexpr std::uint32_t page_entries = 128;

// The top bit marks a pick-up entry; a chain that has logged no pick-up yet
// holds no_pickup, which no entry equals.
inline constexpr std::uint32_t pickup_flag = 0x80000000u;
inline constexpr std::uint32_t no_pickup = 0xFFFFFFFFu;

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

// ---- Layout -------------------------------------------------------------------

// A chain's first and last page, the entries on its last page
// (page_entries, with no page yet, so that the first entry asks for one)
// and the pick-up entry it logged last.
struct Chain {
  std::uint32_t head;
  std::uint32_t tail;
  std::uint32_t fill;
  std::uint32_t pickup;
};

inline constexpr Chain empty_chain{no_page, no_page, page_entries, no_pickup};

// The blocks of a launch of `particles` particles.
inline unit_blocks<std::uint32_t> visit_blocks_of(std::uint32_t particles) {
  return unit_blocks_of(particles, block_particles_min, max_launch_blocks);
}

// The device arrays of a visit log over a W × H grid.
struct VisitLogView {
  std::uint32_t* entries;  // pages × page_entries
  std::uint32_t* next;     // per page: the next page of its chain (unset on a chain's last)
  Chain* chains;           // chains[band × max_batch_blocks + block]
  std::uint64_t* claimed;  // pages asked for in this batch (may pass `pages`)
  std::uint32_t pages;     // pages in the pool
  std::uint32_t width;
  std::uint32_t cells;       // W × H
  std::uint32_t band_shift;  // a row's band is row >> band_shift
  std::uint32_t bands;
};

// ---- Per-visit rules ------------------------------------------------------------

using claim_ref = sycl::atomic_ref<std::uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                   sycl::access::address_space::global_space>;

// Appends `entry` to `chain`. A page asked for past the pool's end is
// counted and its entries dropped.
inline void append_entry(const VisitLogView& log, Chain& chain, std::uint32_t entry) {
  if (chain.fill == page_entries) {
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
  if (chain.tail != no_page) log.entries[static_cast<std::size_t>(chain.tail) * page_entries + chain.fill] = entry;
  ++chain.fill;
}

// Logs, for block `block`, a visit of `cell` (in row `row`) carrying the
// colour of `source`.
inline void log_visit(const VisitLogView& log, std::uint32_t block, std::uint32_t row, std::uint32_t cell,
                      std::uint32_t source) {
  Chain& chain = log.chains[(row >> log.band_shift) * max_batch_blocks + block];
  const std::uint32_t pickup = pickup_flag | source;
  if (chain.pickup != pickup) {
    append_entry(log, chain, pickup);
    chain.pickup = pickup;
  }
  append_entry(log, chain, cell);
}

// Band `band`'s entries of blocks [0, blocks), block after block and each
// chain in order: a pick-up entry sets the colour, c = planes[source]; a
// visit adds it to its cell, s += c, visits += 1. Every chain starts with a
// pick-up entry.
//
// The walk takes no page, link, fill or cell from the log outside the pool
// and the grid, and at most the pool's pages per chain: a log the traces
// left unwritten (their kernel failed) gives wrong sums, which the failed
// run discards, but no read or write elsewhere.
template <typename Planes>
void sum_band(const VisitLogView& log, std::uint32_t band, std::uint32_t blocks, const Planes& planes,
              ColorSums* sums) {
  Color colour{0.0f, 0.0f, 0.0f};
  for (std::uint32_t block = 0; block < blocks; ++block) {
    const Chain chain = log.chains[band * max_batch_blocks + block];
    if (chain.head == no_page) continue;
    std::uint32_t page = chain.head;
    for (std::uint32_t walked = 0; page < log.pages && walked < log.pages; ++walked) {
      const std::uint32_t count = page == chain.tail ? sycl::min(chain.fill, page_entries) : page_entries;
      const std::uint32_t* entries = log.entries + static_cast<std::size_t>(page) * page_entries;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t e = entries[i];
        const std::uint32_t cell = e & ~pickup_flag;
        if (cell >= log.cells) continue;
        if (e != cell) {
          colour = planes.at(cell);
        } else {
          add_visit(sums[cell], colour);
        }
      }
      if (page == chain.tail) break;
      page = log.next[page];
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
  // the batch's traces must then run again. After a device error it ends the
  // run (end_run_after_device_error) without reading the counter.
  bool grew_after_overflow(sycl::queue& queue);

 private:
  void make_pool(sycl::queue& queue, std::size_t pages);

  std::int32_t width_;
  std::size_t cells_;
  VisitBands bands_;
  usm_ptr<Chain, 1> chains_;
  usm_ptr<std::uint64_t, 1> claimed_;
  usm_ptr<std::uint32_t, 1> entries_;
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
