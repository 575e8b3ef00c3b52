// Pit filling: one pass on a table of neighbourhoods (signed zeros
// included), the pyramid's level
// counts and extents, and whole pyramids against the transcription in every
// execution mode.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/pit_filling.hpp"
#include "reference/flow_reference.hpp"
#include "reference/flow_test_grids.hpp"
#include "resampling/resampling_support.hpp"

namespace {

namespace ref = flow_reference;
using resampling_test::expect_same_bits;
using resampling_test::HostGrid;
using flow_test::to_host;
using flow_test::to_ref;

// ---- One pass ------------------------------------------------------------------------------

struct PassCase {
  const char* name;
  // Nine heights for a 3 × 3 grid, so index 4 is the centre checked at (1, 1); the whole grid is
  // still compared with the transcription below.
  std::vector<float> cells;  // 3 × 3, the centre is tested
  float height;              // expected centre after one pass
  // Whether the mask at the centre should read 1 after the pass; a centre can be marked without
  // rising, as in equal_to_second_lowest.
  bool marked;
};

// Lets googletest print a failing case by its name rather than as raw bytes.
void PrintTo(const PassCase& c, std::ostream* out) { *out << c.name; }

class OnePass : public testing::TestWithParam<PassCase> {};

// One call with no pass count given; the centre is raised to its second lowest neighbour when that
// neighbour is at or above it, and is marked then, even when the height stays the same.
TEST_P(OnePass, CentreRisesToItsSecondLowestNeighbourOrStays) {
  const PassCase& c = GetParam();
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  HostGrid grid(3, 3);
  grid.cells = c.cells;
  sycl::buffer<float, 2> heights = resampling_test::make_buffer(grid);
  // Scratch storage for the pass, with the same extent as the heights.
  sycl::buffer<float, 2> temporary(grid.extent());
  // The mask starts at zero, so any 1 read back was written by this pass.
  sycl::buffer<float, 2> mask = resampling_test::make_buffer(HostGrid(3, 3, 0.0f));
  flow::fill_pits(q, heights, temporary, mask);
  const HostGrid after = resampling_test::read_buffer(heights);
  const HostGrid marks = resampling_test::read_buffer(mask);
  // EXPECT_EQ treats -0.0f and 0.0f as equal, so the sign in signed_zeros is checked only by the
  // bit comparison below.
  EXPECT_EQ(after.at(1, 1), c.height);
  EXPECT_EQ(marks.at(1, 1), c.marked ? 1.0f : 0.0f);

  // The whole grid agrees with the transcription, marks included.
  ref::Grid expected = to_ref(grid);
  ref::Grid expected_marks(3, 3, 0.0f);
  // The transcription fills the same kind of mark grid through the pointer, so marks on cells
  // other than the centre are checked too.
  ref::fill_pass(expected, &expected_marks);
  // Bit comparison: a zero of the wrong sign fails here.
  expect_same_bits(to_host(expected), after);
  expect_same_bits(to_host(expected_marks), marks);
}

// Worked cases: closed_pit's centre 1 has two neighbours of 5, so it rises to 5;
// one_lower_neighbour's 4 has 3 and then 5, so it rises to 5; two_lower_neighbours' 4 has 2 and 3
// below it and stays unmarked; the peak's second lowest neighbour, 1, is below 9.
INSTANTIATE_TEST_SUITE_P(
    Flow, OnePass,
    testing::Values(PassCase{"closed_pit", {5, 6, 7, 8, 1, 9, 6, 7, 5}, 5.0f, true},
                    PassCase{"one_lower_neighbour", {5, 6, 7, 8, 4, 9, 6, 7, 3}, 5.0f, true},
                    PassCase{"two_lower_neighbours", {5, 6, 7, 8, 4, 9, 2, 7, 3}, 4.0f, false},
                    PassCase{"equal_to_second_lowest", {5, 6, 7, 8, 5, 9, 6, 7, 3}, 5.0f, true},
                    PassCase{"two_share_the_lowest", {2, 6, 7, 8, 4, 9, 6, 7, 2}, 4.0f, false},
                    PassCase{"shared_lowest_above", {5, 6, 7, 8, 4, 9, 6, 7, 5}, 5.0f, true},
                    PassCase{"peak", {1, 1, 1, 1, 9, 1, 1, 1, 1}, 9.0f, false},
                    // Equal zeros: the later one is the second lowest, its sign kept.
                    PassCase{"signed_zeros", {0.0f, -0.0f, 3, 3, -1, 3, 3, 3, 3}, -0.0f, true}),
    [](const testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// Border cells and one-row, one-column and single-cell grids have fewer than eight neighbours;
// each grid goes through three passes on the device and three reference passes that share one mark
// grid.
TEST(PitFilling, EdgesAndSingleRowsUseOnlyTheNeighboursThereAre) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  for (const HostGrid& grid : {resampling_test::random_grid(1, 9, 1u), resampling_test::random_grid(5, 1, 2u),
                               resampling_test::random_grid(6, 7, 3u), HostGrid(1, 1, 3.0f)}) {
    SCOPED_TRACE(testing::Message() << grid.rows << " x " << grid.cols);
    sycl::buffer<float, 2> heights = resampling_test::make_buffer(grid);
    sycl::buffer<float, 2> temporary(grid.extent());
    sycl::buffer<float, 2> mask = resampling_test::make_buffer(HostGrid(grid.rows, grid.cols, 0.0f));
    flow::fill_pits(q, heights, temporary, mask, 3);
    ref::Grid expected = to_ref(grid);
    ref::Grid marks(grid.rows, grid.cols, 0.0f);
    for (int k = 0; k < 3; ++k) ref::fill_pass(expected, &marks);
    expect_same_bits(to_host(expected), resampling_test::read_buffer(heights));
    expect_same_bits(to_host(marks), resampling_test::read_buffer(mask));
  }
}

// ---- Pyramid --------------------------------------------------------------------------------

TEST(PitFilling, LevelCountFollowsTheWidth) {
  // Widths below 512, including zero and negatives, give no coarser level; from 512 each doubling
  // adds one, and the largest int32 gives 23.
  struct Case {
    std::int32_t width;
    int levels;
  };
  for (const Case c : {Case{-5, 0}, Case{0, 0}, Case{1, 0}, Case{511, 0}, Case{512, 1}, Case{1023, 1},
                       Case{1024, 2}, Case{2048, 3}, Case{4095, 3}, Case{4096, 4}, Case{8192, 5},
                       Case{std::numeric_limits<std::int32_t>::max(), 23}})
    EXPECT_EQ(flow::coarser_level_count(c.width), c.levels) << c.width;
}

// Rows go 5 → 2 → 1 → 1, rounding down and held at one, while the 1024 columns halve exactly.
TEST(PitFilling, LevelsHalveEachSideToAtLeastOne) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  sycl::buffer<float, 2> grid = resampling_test::make_buffer(resampling_test::random_grid(5, 1024, 4u));
  flow::LaplacianLevel finest(grid, q);
  auto half = finest.create_subsequent_level();
  auto quarter = half->create_subsequent_level();
  auto eighth = quarter->create_subsequent_level();
  EXPECT_EQ(half->range, sycl::range<2>(2, 512));
  EXPECT_EQ(quarter->range, sycl::range<2>(1, 256));
  EXPECT_EQ(eighth->range, sycl::range<2>(1, 128));
  // Each level keeps a pointer to the level it was created from.
  EXPECT_EQ(eighth->previous, quarter.get());
  // A new level's mask is zero.
  expect_same_bits(HostGrid(1, 128, 0.0f), resampling_test::read_buffer(eighth->mask));
}

// With the coarser level's mask all zero, folding it back must reproduce the input; the tolerance
// allows for float rounding.
TEST(PitFilling, UnmarkedReconstructionGivesTheFinerLevelBack) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  const HostGrid input = resampling_test::random_grid(20, 34, 5u);
  sycl::buffer<float, 2> grid = resampling_test::make_buffer(input);
  flow::LaplacianLevel finest(grid, q);
  auto coarse = finest.create_subsequent_level();
  coarse->reconstruct();
  resampling_test::expect_near(input, resampling_test::read_buffer(grid), 2e-4f);
}

struct PyramidCase {
  const char* name;
  int rows;
  int cols;
};

void PrintTo(const PyramidCase& c, std::ostream* out) { *out << c.name; }

class Pyramid : public testing::TestWithParam<PyramidCase> {};

// Terrain with pits of every size: a tilted bowl with noise.
HostGrid pitted_terrain(int rows, int cols, std::uint32_t seed) {
  // Noise scaled by 0.02, a tilt of 0.01 per column and sine-cosine bumps of amplitude 5 make
  // hollows at several sizes.
  HostGrid g = resampling_test::random_grid(rows, cols, seed);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      g.at(r, c) = 0.02f * g.at(r, c) + 0.01f * static_cast<float>(c) +
                   5.0f * std::sin(0.05f * static_cast<float>(r)) * std::cos(0.03f * static_cast<float>(c));
  return g;
}

TEST_P(Pyramid, MatchesTheTranscriptionInEveryMode) {
  const PyramidCase& c = GetParam();
  const HostGrid input = pitted_terrain(c.rows, c.cols, 6u);
  const HostGrid expected = to_host(ref::fill_pits_pyramid(to_ref(input)));
  // Each execution mode must match the transcription bit for bit; the returned grids are also
  // handed back to expect_same_in_every_config.
  resampling_test::expect_same_in_every_config([&](sycl::queue& q) {
    sycl::buffer<float, 2> grid = resampling_test::make_buffer(input);
    flow::fill_pits_pyramid(q, grid, c.cols);
    const HostGrid result = resampling_test::read_buffer(grid);
    expect_same_bits(expected, result);
    return std::vector<HostGrid>{result};
  });
}

// 512 columns give one coarser level, 1030 give two with 37 odd rows, and 2048 over 3 rows give
// three levels once the rows have already reached one.
INSTANTIATE_TEST_SUITE_P(Flow, Pyramid,
                         testing::Values(PyramidCase{"one_level", 40, 512}, PyramidCase{"two_levels_odd", 37, 1030},
                                         PyramidCase{"rows_run_out", 3, 2048}),
                         [](const testing::TestParamInfo<PyramidCase>& info) { return std::string(info.param.name); });

// 511 is one below the smallest width for which coarser_level_count gives a level.
TEST(PitFilling, NarrowGridsAreLeftUnchanged) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  const HostGrid input = pitted_terrain(30, 511, 7u);
  sycl::buffer<float, 2> grid = resampling_test::make_buffer(input);
  flow::fill_pits_pyramid(q, grid, 511);
  expect_same_bits(input, resampling_test::read_buffer(grid));
}

TEST(PitFilling, TheFinestLevelGetsNoPassOfItsOwn) {
  // A plane rising along both axes, so no coarser cell has fewer than two
  // lower neighbours, with a one-cell pit on the finest level: one pass there
  // would raise the pit, but the fold of the unmarked coarser level gives the
  // finest level its own heights back, pit included. A deep, wide pit, which
  // the coarser level does see, is raised.
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  // A plane rising 0.1 per column and 0.05 per row.
  HostGrid input(64, 512);
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 512; ++c) input.at(r, c) = 0.1f * static_cast<float>(c) + 0.05f * static_cast<float>(r);
  // A single cell lowered by 1.
  input.at(31, 204) -= 1.0f;
  // An 8 × 8 block lowered by 10, wide enough to appear on the coarser level.
  for (int r = 28; r < 36; ++r)
    for (int c = 400; c < 408; ++c) input.at(r, c) -= 10.0f;
  sycl::buffer<float, 2> grid = resampling_test::make_buffer(input);
  flow::fill_pits_pyramid(q, grid, 512);
  const HostGrid result = resampling_test::read_buffer(grid);
  // (The plane's low corner is a pit of the coarser level and is filled.)
  for (int r = 8; r < 64; ++r)
    for (int c = 8; c < 380; ++c) ASSERT_NEAR(result.at(r, c), input.at(r, c), 1e-4f) << r << ", " << c;
  float rise = 0.0f;
  for (int r = 28; r < 36; ++r)
    for (int c = 400; c < 408; ++c) rise += result.at(r, c) - input.at(r, c);
  // The deep pit must rise by more than 0.1 on average over its 64 cells.
  EXPECT_GT(rise / 64.0f, 0.1f);
}

}  // namespace
