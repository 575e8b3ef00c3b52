// The colour visit log (color_transport/ordered_visits.hpp) against plain
// one-after-another sums: the short launch's particles in index order, then
// the full launch's, each particle's visits in step order, every visit
// adding its pick-up cell's colours to the visited cell. Grids of one band,
// of several with a partial last band, and taller than max_bands bands of
// the least height; a pool of one page, which must grow once and then hold
// the batch; a pool of exactly the pages the batch asks for, which must hand
// out every one of them and not grow; every execution mode. And the band sums
// on hand-built logs: a chain whose pages link in a cycle, chains whose
// pages lie past the pool, entries naming cells beyond the grid.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hostsycl/sim.hpp>

#include "color_transport/color_tracing.hpp"
#include "color_transport/ordered_visits.hpp"
#include "flow/particles.hpp"
#include "reference/flow_test_grids.hpp"
#include "runtime/usm_ptr.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace color_transport;
using resampling_test::HostGrid;

TEST(VisitBands, AreSixteenRowsUntilThereWouldBeMoreThan512) {
  struct Case {
    std::int32_t height;
    std::uint32_t shift, count;
  };
  // Bands of 2^shift rows: 16 rows (shift 4) up to 512 × 16 = 8192 rows;
  // from 8193 rows 32-row bands, 257 of them; 2^31 − 1 rows need 2^22-row bands.
  const Case cases[] = {{1, 4, 1},      {16, 4, 1},     {17, 4, 2},
                        {8192, 4, 512}, {8193, 5, 257}, {2147483647, 22, 512}};
  for (const Case& c : cases) {
    const VisitBands b = visit_bands(c.height);
    EXPECT_EQ(b.shift, c.shift) << c.height;
    EXPECT_EQ(b.count, c.count) << c.height;
  }
}

// Colours over seven orders of magnitude, so that the order of the
// additions shows in the bits of the sums.
std::vector<float> colour_plane(int rows, int cols, std::uint32_t salt) {
  std::vector<float> plane(static_cast<std::size_t>(rows) * cols);
  std::uint32_t s = 0x9E3779B9u ^ salt;
  for (std::size_t i = 0; i < plane.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    const float mantissa = static_cast<float>(s >> 8) / 16777216.0f - 0.3f;
    plane[i] = mantissa * std::pow(10.0f, static_cast<float>(i % 7) - 3.0f);
  }
  return plane;
}

std::vector<flow::Position> particles_of(int rows, int cols, std::size_t count) {
  std::vector<flow::Position> p(count);
  std::uint32_t s = 12345u;
  for (flow::Position& q : p) {
    s = s * 1664525u + 1013904223u;
    const float x = static_cast<float>(s >> 8) / 16777216.0f * static_cast<float>(cols);
    s = s * 1664525u + 1013904223u;
    const float y = static_cast<float>(s >> 8) / 16777216.0f * static_cast<float>(rows);
    q = flow::Position(x, y);
  }
  return p;
}

struct LogCase {
  const char* name;
  int rows, cols;
  std::size_t pages;  // the first pool; 0: exactly the pages the batch asks for
  bool grows;         // the first traces ask for more pages than that
};

void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

class VisitLogRun : public testing::TestWithParam<LogCase> {};

// The pages one batch of the traces below asks for: its count after a run
// on a pool that holds them all.
std::size_t pages_asked_for(sycl::queue& queue, const LogCase& c, const HostGrid& heights,
                            const std::vector<flow::Position>& particles,
                            const std::array<flow::Position, flow::direction_count>& table,
                            const ColorTrace& short_trace, const ColorTrace& full_trace, std::uint32_t short_count) {
  const sycl::range<2> range(static_cast<std::size_t>(c.rows), static_cast<std::size_t>(c.cols));
  std::vector<float> height_cells = heights.cells;
  std::vector<flow::Position> particle_cells = particles;
  std::vector<flow::Position> table_cells(table.begin(), table.end());
  float scale_cell = 1.0f;
  std::uint64_t claimed = 0;
  {
    sycl::buffer<float, 2> height_buffer(height_cells.data(), range);
    sycl::buffer<float, 2> scale_buffer(&scale_cell, sycl::range<2>(1, 1));
    sycl::buffer<flow::Position, 1> particle_buffer(particle_cells.data(), sycl::range<1>(particle_cells.size()));
    sycl::buffer<flow::Position, 1> table_buffer(table_cells.data(), sycl::range<1>(table_cells.size()));
    const TraceGrids grids{height_buffer, scale_buffer};
    constexpr std::size_t roomy_pool = 1 << 16;
    VisitLog log(queue, c.cols, c.rows, roomy_pool);
    log.start_batch(queue);
    const auto full_count = static_cast<std::uint32_t>(particles.size()) - short_count;
    const std::uint32_t blocks =
        trace_colors(queue, particle_buffer, 0, short_count, short_trace, grids, table_buffer, log.view(), 0);
    trace_colors(queue, particle_buffer, short_count, full_count, full_trace, grids, table_buffer, log.view(), blocks);
    queue.memcpy(&claimed, log.view().claimed, sizeof claimed);
    queue.wait_and_throw();
    EXPECT_FALSE(log.grew_after_overflow(queue));
  }
  return static_cast<std::size_t>(claimed);
}

TEST_P(VisitLogRun, SumsEveryVisitInTraceOrderInEveryMode) {
  const LogCase& c = GetParam();
  const HostGrid heights = flow_test::terrain(c.rows, c.cols, 5);
  const std::vector<float> planes[3] = {colour_plane(c.rows, c.cols, 1), colour_plane(c.rows, c.cols, 2),
                                        colour_plane(c.rows, c.cols, 3)};
  constexpr std::uint32_t seed = 9;
  constexpr std::uint32_t short_count = 3000;
  constexpr std::uint32_t full_count = 600;
  const std::vector<flow::Position> particles = particles_of(c.rows, c.cols, short_count + full_count);
  const auto table = flow::direction_table(seed);
  const float pickup = pickup_interval(static_cast<std::size_t>(c.rows), 0.3f);
  const ColorTrace short_trace = color_trace(seed, 16.0f, pickup, true);
  const ColorTrace full_trace = color_trace(seed, 300.0f, pickup, true);

  // The sums one visit after another.
  std::vector<ColorSums> expected(heights.cells.size(), no_visit);
  const device_grid<const float> height_view{heights.cells.data(), c.cols, c.rows};
  const float one = 1.0f;
  const device_grid<const float> no_scale{&one, 1, 1};
  for (std::uint32_t k = 0; k < short_count + full_count; ++k)
    trace_color_particle(k < short_count ? short_trace : full_trace, k, particles[k], height_view, no_scale, false,
                         table.data(), [&](int r, int col, int pr, int pc) {
                           const std::size_t source = static_cast<std::size_t>(pr) * c.cols + pc;
                           add_visit(expected[static_cast<std::size_t>(r) * c.cols + col],
                                     Color{planes[0][source], planes[1][source], planes[2][source]});
                         });
  std::size_t visited = 0;
  for (const ColorSums& s : expected) visited += s.visits;
  ASSERT_GT(visited, std::size_t{4000});

  // The pages the batch asks for do not depend on the order of the
  // work-items: its chains and what each holds do not.
  std::size_t first_pool = c.pages;
  if (first_pool == 0) {
    sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
    first_pool = pages_asked_for(queue, c, heights, particles, table, short_trace, full_trace, short_count);
    ASSERT_GT(first_pool, std::size_t{2});
  }

  for (const hostsycl::exec_mode mode : {hostsycl::exec_mode::serial, hostsycl::exec_mode::reverse,
                                         hostsycl::exec_mode::shuffled, hostsycl::exec_mode::parallel}) {
    SCOPED_TRACE(static_cast<int>(mode));
    hostsycl::scoped_exec_mode scoped(mode);
    sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
    const sycl::range<2> range(static_cast<std::size_t>(c.rows), static_cast<std::size_t>(c.cols));
    std::vector<float> height_cells = heights.cells;
    std::vector<float> plane_cells[3] = {planes[0], planes[1], planes[2]};
    std::vector<ColorSums> sums(heights.cells.size(), no_visit);
    std::vector<flow::Position> particle_cells = particles;
    std::vector<flow::Position> table_cells(table.begin(), table.end());
    float scale_cell = 1.0f;
    {
      sycl::buffer<float, 2> height_buffer(height_cells.data(), range);
      sycl::buffer<float, 2> scale_buffer(&scale_cell, sycl::range<2>(1, 1));
      sycl::buffer<float, 2> p1(plane_cells[0].data(), range), p2(plane_cells[1].data(), range),
          p3(plane_cells[2].data(), range);
      sycl::buffer<ColorSums, 2> sum_buffer(sums.data(), range);
      sycl::buffer<flow::Position, 1> particle_buffer(particle_cells.data(), sycl::range<1>(particle_cells.size()));
      sycl::buffer<flow::Position, 1> table_buffer(table_cells.data(), sycl::range<1>(table_cells.size()));
      const TraceGrids grids{height_buffer, scale_buffer};
      VisitLog log(queue, c.cols, c.rows, first_pool);
      int rounds = 0;
      std::uint32_t blocks = 0;
      do {
        ++rounds;
        log.start_batch(queue);
        blocks = trace_colors(queue, particle_buffer, 0, short_count, short_trace, grids, table_buffer, log.view(), 0);
        blocks += trace_colors(queue, particle_buffer, short_count, full_count, full_trace, grids, table_buffer,
                               log.view(), blocks);
      } while (log.grew_after_overflow(queue));
      // The counter counts every page asked for, so one growth is enough.
      EXPECT_EQ(rounds, c.grows ? 2 : 1);
      sum_visits(queue, log.view(), blocks, SumGrids{p1, p2, p3, sum_buffer});
      queue.wait_and_throw();
    }
    std::size_t differing = 0;
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const bool same = std::memcmp(&sums[i], &expected[i], sizeof(ColorSums)) == 0;
      if (!same && differing++ < 3)
        ADD_FAILURE() << "cell " << i << ": sums " << sums[i].s1 << " " << sums[i].s2 << " " << sums[i].s3 << " visits "
                      << sums[i].visits << ", expected " << expected[i].s1 << " " << expected[i].s2 << " "
                      << expected[i].s3 << " visits " << expected[i].visits;
    }
    EXPECT_EQ(differing, std::size_t{0});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, VisitLogRun,
    testing::Values(LogCase{"one_band", 12, 90, 4096, false}, LogCase{"five_bands", 70, 40, 4096, false},
                    LogCase{"pool_of_one_page", 70, 40, 1, true},
                    // Every page of the pool is handed out and none is missing.
                    LogCase{"pool_of_exactly_the_batch", 70, 40, 0, false}, LogCase{"wider_bands", 8200, 4, 4096, false}),
    [](const testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

// ---- Band sums of hand-built logs ------------------------------------------------------------

// A log over a 4 × 4 grid, one band, as a failed trace kernel could leave it.
// The planes and the sums have a fifth row past the grid (cells 16 … 19), so
// that a read or a write beyond the grid shows: the planes hold −1000 there,
// the grid's cell c the colour (c + 1, 10 (c + 1), 100 (c + 1)).
struct HandLog {
  std::uint32_t pages;
  std::vector<std::uint32_t> entries;  // pages × page_entries
  std::vector<std::uint32_t> next;     // per page
  std::vector<Chain> chains;           // the band's chains, block after block
};

constexpr std::uint32_t hand_columns = 4, hand_rows = 4, hand_cells = hand_columns * hand_rows;

ColorSums sums_of(std::uint32_t visits, std::uint32_t source) {
  const float v = static_cast<float>(visits), c = static_cast<float>(source + 1);
  return ColorSums{v * c, v * 10.0f * c, v * 100.0f * c, visits};
}

// The band sums of the log's blocks, in every execution mode, all alike;
// over the grid and the row past it.
std::vector<ColorSums> band_sums(const HandLog& hand) {
  const sycl::range<2> range(hand_rows + 1, hand_columns);
  const float scale[3] = {1.0f, 10.0f, 100.0f};
  std::vector<float> planes[3];
  for (int k = 0; k < 3; ++k) {
    planes[k].assign(range.size(), -1000.0f);
    for (std::uint32_t c = 0; c < hand_cells; ++c) planes[k][c] = static_cast<float>(c + 1) * scale[k];
  }
  std::vector<ColorSums> first;
  for (const hostsycl::exec_mode mode : {hostsycl::exec_mode::serial, hostsycl::exec_mode::parallel,
                                         hostsycl::exec_mode::reverse, hostsycl::exec_mode::shuffled}) {
    hostsycl::scoped_exec_mode scoped(mode);
    sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
    std::vector<ColorSums> sums(range.size(), no_visit);
    std::vector<std::uint32_t> entries = hand.entries, next = hand.next;
    std::vector<Chain> chains(max_batch_blocks, empty_chain);
    std::copy(hand.chains.begin(), hand.chains.end(), chains.begin());
    std::uint64_t claimed = hand.pages;
    {
      const usm_ptr<std::uint32_t, 1> device_entries(sycl::range<1>(entries.size()), queue, entries.data(), false, false);
      const usm_ptr<std::uint32_t, 1> device_next(sycl::range<1>(next.size()), queue, next.data(), false, false);
      const usm_ptr<Chain, 1> device_chains(sycl::range<1>(chains.size()), queue, chains.data(), false, false);
      const usm_ptr<std::uint64_t, 1> device_claimed(sycl::range<1>(1), queue, &claimed, false, false);
      const VisitBands bands = visit_bands(hand_rows);
      const VisitLogView log{device_entries.data(), device_next.data(), device_chains.data(), device_claimed.data(),
                             hand.pages, hand_columns, hand_cells, bands.shift, bands.count};
      sycl::buffer<float, 2> p1(planes[0].data(), range), p2(planes[1].data(), range), p3(planes[2].data(), range);
      sycl::buffer<ColorSums, 2> sum_buffer(sums.data(), range);
      sum_visits(queue, log, static_cast<std::uint32_t>(hand.chains.size()), SumGrids{p1, p2, p3, sum_buffer});
      queue.wait_and_throw();
    }
    if (first.empty()) {
      first = sums;
    } else {
      EXPECT_EQ(std::memcmp(sums.data(), first.data(), sums.size() * sizeof(ColorSums)), 0)
          << "mode " << static_cast<int>(mode);
    }
  }
  return first;
}

void expect_sums(const std::vector<ColorSums>& sums, const std::vector<ColorSums>& expected) {
  ASSERT_EQ(sums.size(), expected.size());
  for (std::size_t c = 0; c < sums.size(); ++c) {
    EXPECT_EQ(sums[c].s1, expected[c].s1) << "cell " << c;
    EXPECT_EQ(sums[c].s2, expected[c].s2) << "cell " << c;
    EXPECT_EQ(sums[c].s3, expected[c].s3) << "cell " << c;
    EXPECT_EQ(sums[c].visits, expected[c].visits) << "cell " << c;
  }
}

// A pool of two pages linked to each other, the chain's tail neither of them:
// the walk stops after two pages, the pool's size. Page 0 picks up cell 2 and
// visits cell 5 127 times, page 1 picks up cell 3 and visits cell 6 127
// times; the next block's chain, the first three entries of page 1, visits
// cell 6 twice more.
TEST(VisitLogSums, AChainOfLinkedPagesEndsAfterThePoolsPages) {
  HandLog hand{2, std::vector<std::uint32_t>(2 * page_entries), {1, 0}, {}};
  hand.entries[0] = pickup_flag | 2;
  std::fill(hand.entries.begin() + 1, hand.entries.begin() + page_entries, 5u);
  hand.entries[page_entries] = pickup_flag | 3;
  std::fill(hand.entries.begin() + page_entries + 1, hand.entries.end(), 6u);
  hand.chains = {Chain{0, no_page, 5, no_pickup}, Chain{1, 1, 3, no_pickup}};
  std::vector<ColorSums> expected((hand_rows + 1) * hand_columns, no_visit);
  expected[5] = sums_of(127, 2);
  expected[6] = sums_of(129, 3);
  expect_sums(band_sums(hand), expected);
}

// Page numbers past the pool of two pages, as unwritten chains and links
// hold them: the entries array has a third page (page 2), whose entries, if
// read, would add two visits of cell 5 in the colour of cell 2. Block 0's
// chain starts at page 2; block 1's fills page 0 (a pick-up of cell 1, 127
// visits of cell 4) and links on to page 2, its tail; block 2's fills page 1
// (a pick-up of cell 3, 127 visits of cell 6) and links on to no_page before
// its tail, page 0. Only pages 0 and 1 are read, each once.
TEST(VisitLogSums, PagesPastThePoolAreNotRead) {
  HandLog hand{2, std::vector<std::uint32_t>(3 * page_entries), {2, no_page, no_page}, {}};
  hand.entries[0] = pickup_flag | 1;
  std::fill(hand.entries.begin() + 1, hand.entries.begin() + page_entries, 4u);
  hand.entries[page_entries] = pickup_flag | 3;
  std::fill(hand.entries.begin() + page_entries + 1, hand.entries.begin() + 2 * page_entries, 6u);
  const std::uint32_t page_2[] = {pickup_flag | 2, 5, 5};
  std::copy(std::begin(page_2), std::end(page_2), hand.entries.begin() + 2 * page_entries);
  hand.chains = {Chain{2, 2, 3, no_pickup}, Chain{0, 2, 3, no_pickup}, Chain{1, 0, 3, no_pickup}};
  std::vector<ColorSums> expected((hand_rows + 1) * hand_columns, no_visit);
  expected[4] = sums_of(127, 1);
  expected[6] = sums_of(127, 3);
  expect_sums(band_sums(hand), expected);
}

// Entries naming cells past the grid, a visit of 16 or 19 or a pick-up of
// 17, are passed over: the visits of cell 4 keep the colour of cell 1.
TEST(VisitLogSums, EntriesNamingCellsPastTheGridArePassedOver) {
  HandLog hand{1, std::vector<std::uint32_t>(page_entries), {no_page}, {Chain{0, 0, 6, no_pickup}}};
  const std::uint32_t log[] = {pickup_flag | 1, 4, 16, pickup_flag | 17, 4, 19};
  std::copy(std::begin(log), std::end(log), hand.entries.begin());
  std::vector<ColorSums> expected((hand_rows + 1) * hand_columns, no_visit);
  expected[4] = sums_of(2, 1);
  expect_sums(band_sums(hand), expected);
}

}  // namespace
