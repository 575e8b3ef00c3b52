// The Laplacian pyramid mechanism: the upsampling taps and their clamps, the
// rule's closed forms, detail then fold as the identity on every extent
// (odd and degenerate ones included), the level chain driving a small two-grid
// level type in buffer and device-array form, the end of a run at the level
// boundary after a device error, and the same bits in every execution mode
// and on a simulated GPU.
#include "resampling/pyramid.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef VORN_HOST_SYCL
#include <hostsycl/sim.hpp>
#endif

#include "resampling/resampling.hpp"
#include "reference/pyramid_reference.hpp"
#include "runtime/async_errors.hpp"
#include "support/case_name.hpp"
#include "support/host_grid.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace vorn_test;

// ---- Reference ----------------------------------------------------------------

// U(coarse) at every cell of a fine grid, in double.
HostGrid reference_upsample(const HostGrid& coarse, int rows, int cols) {
  return pyramid_reference::to_host(pyramid_reference::upsample(pyramid_reference::from_host(coarse), rows, cols));
}

device_grid<const float> view_of(const HostGrid& grid) { return {grid.cells.data(), grid.cols, grid.rows}; }

// ---- Taps ---------------------------------------------------------------------------

struct TapCase {
  int fine;           // fine index i
  int coarse_extent;  // coarse rows R
  int row;            // expected I
  int row2;           // expected I2
};

TEST(LaplacianTaps, ClampNeighboursAtBothEndsAndTheOddLastRow) {
  const TapCase cases[] = {
      {0, 2, 0, 0},  // first row of an even grid: I2 = −1 clamps onto I
      {1, 2, 0, 1},  {2, 2, 1, 0},
      {3, 2, 1, 1},  // last row of an even grid: I2 = 2 clamps onto I
      {4, 2, 1, 1},  // last row of a 5-row grid: I = 2 clamps to the last coarse row
      {2, 1, 0, 0},  // 3 rows over one coarse row
      {7, 1, 0, 0},  // a long fine axis over a one-cell coarse axis
  };
  for (const TapCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "i = " << c.fine << " over " << c.coarse_extent);
    const pyramid::upsample_taps rows = pyramid::laplacian_taps(c.fine, 0, c.coarse_extent, 1);
    EXPECT_EQ(rows.row, c.row);
    EXPECT_EQ(rows.row2, c.row2);
    const pyramid::upsample_taps columns = pyramid::laplacian_taps(0, c.fine, 1, c.coarse_extent);
    EXPECT_EQ(columns.column, c.row);
    EXPECT_EQ(columns.column2, c.row2);
  }
}

// ---- Closed forms -------------------------------------------------------------------

TEST(LaplacianUpsample, ConstantStaysConstantAndARampIsInterpolatedAtQuarterOffsets) {
  HostGrid coarse(4, 3);
  for (int I = 0; I < 4; ++I)
    for (int J = 0; J < 3; ++J) coarse.at(I, J) = static_cast<float>(I);
  // Fine row i lies at coarse position (i − 0.5) / 2; the first and last rows
  // take their coarse row alone. The 9th fine row (odd extent) takes the last.
  for (int i = 0; i < 9; ++i) {
    const float expected = i == 0 ? 0.0f : (i >= 7 ? 3.0f : (static_cast<float>(i) - 0.5f) / 2);
    for (int j = 0; j < 7; ++j)
      ASSERT_EQ(pyramid::laplacian_upsample(pyramid::gather_quad(view_of(coarse), i, j)), expected) << i << ", " << j;
  }
  const HostGrid flat(3, 5, 0.375f);
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 11; ++j) ASSERT_EQ(pyramid::laplacian_upsample(pyramid::gather_quad(view_of(flat), i, j)), 0.375f);
}

// ---- Kernels over a table of extents --------------------------------------------------

struct ExtentCase {
  int rows;
  int cols;
};

class PyramidKernels : public testing::TestWithParam<ExtentCase> {};

// Detail against the reference upsampling, detail then fold as the identity,
// and the two forms giving the same bits.
TEST_P(PyramidKernels, DetailThenFoldGivesTheFineGridBack) {
  const ExtentCase e = GetParam();
  HostGrid fine = random_grid(e.rows, e.cols, 11u + e.rows * 7u + e.cols);
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};

  sycl::buffer<float, 2> fine_buffer = make_buffer(fine);
  sycl::buffer<float, 2> detail_buffer(fine.extent());
  sycl::buffer<float, 2> coarse_buffer = pyramid::downsample_with_detail(q, fine_buffer, detail_buffer);
  const HostGrid coarse = read_buffer(coarse_buffer);
  const HostGrid detail = read_buffer(detail_buffer);
  sycl::buffer<float, 2> upsampled_buffer(fine.extent());
  pyramid::submit_laplacian_upsample(q, coarse_buffer, upsampled_buffer);
  const HostGrid upsampled = read_buffer(upsampled_buffer);
  sycl::buffer<float, 2> folded_buffer(fine.extent());
  pyramid::submit_fold(q, coarse_buffer, detail_buffer, folded_buffer);
  const HostGrid folded = read_buffer(folded_buffer);

  const HostGrid expected_upsampled = reference_upsample(coarse, e.rows, e.cols);
  expect_near(expected_upsampled, upsampled, 1e-4f);
  HostGrid expected_detail = fine;
  for (std::size_t k = 0; k < fine.cells.size(); ++k) expected_detail.cells[k] -= expected_upsampled.cells[k];
  expect_near(expected_detail, detail, 2e-4f);
  expect_near(fine, folded, 2e-4f);

  const usm_ptr<float, 2> fine_array = upload(fine, q);
  const usm_ptr<float, 2> detail_array(fine.extent(), q);
  const usm_ptr<float, 2> coarse_array = pyramid::downsample_with_detail(fine_array, detail_array);
  const usm_ptr<float, 2> upsampled_array(fine.extent(), q);
  pyramid::submit_laplacian_upsample(coarse_array, upsampled_array);
  const usm_ptr<float, 2> folded_array(fine.extent(), q);
  pyramid::submit_fold(coarse_array, detail_array, folded_array);
  expect_same_bits(coarse, download(coarse_array));
  expect_same_bits(detail, download(detail_array));
  expect_same_bits(upsampled, download(upsampled_array));
  expect_same_bits(folded, download(folded_array));
}

INSTANTIATE_TEST_SUITE_P(Extents, PyramidKernels,
                         testing::Values(ExtentCase{8, 6}, ExtentCase{2, 2}, ExtentCase{5, 7}, ExtentCase{3, 5},
                                         ExtentCase{1, 9}, ExtentCase{9, 1}, ExtentCase{1000, 2}, ExtentCase{64, 96}),
                         [](const testing::TestParamInfo<ExtentCase>& info) {
                           return std::to_string(info.param.rows) + "x" + std::to_string(info.param.cols);
                         });

TEST(PyramidKernels, OneCellGridIsItsOwnCoarseGridWithZeroDetail) {
  HostGrid fine(1, 1, 1.5f);
  sycl::queue q{sycl::cpu_selector_v};
  sycl::buffer<float, 2> fine_buffer = make_buffer(fine);
  sycl::buffer<float, 2> detail(sycl::range<2>(1, 1));
  sycl::buffer<float, 2> coarse = pyramid::downsample_with_detail(q, fine_buffer, detail);
  EXPECT_TRUE(coarse == fine_buffer);
  EXPECT_EQ(read_buffer(detail).at(0, 0), 0.0f);
}

TEST(PyramidKernels, FoldWithGainScalesTheDetail) {
  HostGrid fine = random_grid(6, 10, 3u);
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  const usm_ptr<float, 2> fine_array = upload(fine, q);
  const usm_ptr<float, 2> detail(fine.extent(), q);
  const usm_ptr<float, 2> coarse = pyramid::downsample_with_detail(fine_array, detail);
  const usm_ptr<float, 2> upsampled(fine.extent(), q);
  pyramid::submit_laplacian_upsample(coarse, upsampled);
  const usm_ptr<float, 2> without_detail(fine.extent(), q);
  pyramid::submit_fold(coarse, detail, without_detail, 0.0f);
  const usm_ptr<float, 2> half_detail(fine.extent(), q);
  pyramid::submit_fold(coarse, detail, half_detail, 0.5f);
  const HostGrid u = download(upsampled);
  const HostGrid d = download(detail);
  const HostGrid zero_gain = download(without_detail);
  const HostGrid half_gain = download(half_detail);
  for (std::size_t k = 0; k < fine.cells.size(); ++k) {
    EXPECT_EQ(zero_gain.cells[k], u.cells[k]);
    EXPECT_NEAR(half_gain.cells[k], u.cells[k] + 0.5f * d.cells[k], 1e-4f);
  }
}

TEST(PyramidKernels, MismatchedEmptyOrAbsentGridsAreRefused) {
  sycl::queue q{sycl::cpu_selector_v};
  sycl::buffer<float, 2> fine(sycl::range<2>(4, 4));
  sycl::buffer<float, 2> coarse(sycl::range<2>(2, 2));
  sycl::buffer<float, 2> wrong_detail(sycl::range<2>(4, 3));
#ifdef VORN_HOST_SYCL
  // AdaptiveCpp gives a buffer made with an empty range one cell, so only the
  // host layer has empty buffers to refuse.
  sycl::buffer<float, 2> empty(sycl::range<2>(0, 2));
#endif
  const usm_ptr<float, 2> fine_array(sycl::range<2>(4, 4), q);
  const usm_ptr<float, 2> absent(sycl::range<2>(2, 2), q, nullptr, false, true);
  const auto expect_invalid = [](auto&& submit) {
    try {
      submit();
      ADD_FAILURE() << "no exception";
    } catch (const sycl::exception& e) {
      EXPECT_EQ(e.code(), sycl::errc::invalid);
    }
  };
  expect_invalid([&] { pyramid::submit_detail(q, fine, coarse, wrong_detail); });
#ifdef VORN_HOST_SYCL
  expect_invalid([&] { pyramid::submit_fold(q, empty, fine, fine); });
#endif
  expect_invalid([&] { pyramid::submit_laplacian_upsample(absent, fine_array); });
}

// ---- A two-grid level type on the mechanism ------------------------------------------

// The smallest level a pyramid user writes: data and detail, halving with
// detail, and a fold that adds the detail back. The device-array form is the
// same with usm_ptr grids.
struct BufferLevel {
  sycl::queue* queue;
  sycl::range<2> range;
  BufferLevel* previous;
  sycl::buffer<float, 2> data;
  sycl::buffer<float, 2> detail;

  BufferLevel(sycl::buffer<float, 2> grid, sycl::queue& q, BufferLevel* finer)
      : queue(&q), range(grid.get_range()), previous(finer), data(std::move(grid)), detail(range) {}

  std::unique_ptr<BufferLevel> create_subsequent_level() {
    return std::make_unique<BufferLevel>(pyramid::downsample_with_detail(*queue, data, detail), *queue, this);
  }
  void reconstruct() { pyramid::submit_fold(*queue, data, previous->detail, previous->data); }

  // Test hooks: make a finest level, add a constant, read the data.
  static BufferLevel finest(HostGrid& grid, sycl::queue& q) { return BufferLevel(make_buffer(grid), q, nullptr); }
  void add(float k) {
    queue->submit([&](sycl::handler& cgh) {
      sycl::accessor cells(data, cgh, sycl::read_write);
      cgh.parallel_for(range, [=](sycl::item<2> item) { cells[item] += k; });
    });
  }
  HostGrid read() { return read_buffer(data); }
};

struct ArrayLevel {
  sycl::queue* queue;
  sycl::range<2> range;
  ArrayLevel* previous;
  usm_ptr<float, 2> data;
  usm_ptr<float, 2> detail;

  ArrayLevel(usm_ptr<float, 2> grid, ArrayLevel* finer)
      : queue(&grid.queue()), range(grid.extent()), previous(finer), data(std::move(grid)), detail(range, *queue) {}

  std::unique_ptr<ArrayLevel> create_subsequent_level() {
    return std::make_unique<ArrayLevel>(pyramid::downsample_with_detail(data, detail), this);
  }
  void reconstruct() { pyramid::submit_fold(data, previous->detail, previous->data); }

  static ArrayLevel finest(HostGrid& grid, sycl::queue& q) { return ArrayLevel(upload(grid, q), nullptr); }
  void add(float k) {
    float* cells = data.data();
    const int cols = static_cast<int>(range[1]);
    queue->parallel_for(range, [=](sycl::item<2> item) {
      cells[static_cast<int>(item[0]) * cols + static_cast<int>(item[1])] += k;
    });
  }
  HostGrid read() { return download(data); }
};

template <typename Level>
class LevelChainTest : public testing::Test {};

using LevelTypes = testing::Types<BufferLevel, ArrayLevel>;
TYPED_TEST_SUITE(LevelChainTest, LevelTypes);

struct ChainCase {
  int rows;
  int cols;
  int levels;
};

const ChainCase chain_cases[] = {{64, 96, 4}, {37, 53, 5}, {3, 5, 3}, {1000, 2, 6}, {16, 16, 1}};

// Every level is worked on once, coarsest first, after all coarser levels were
// folded into it; a constant added on the coarsest level reaches the finest
// level unchanged, and nothing else changes the data.
TYPED_TEST(LevelChainTest, RunsCoarseToFineAndFoldsEveryLevelBack) {
  constexpr float lift = 2.5f;
  for (const ChainCase& c : chain_cases) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.cols << ", " << c.levels << " levels");
    HostGrid grid = random_grid(c.rows, c.cols, 21u);
    sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
    TypeParam finest = TypeParam::finest(grid, q);
    pyramid::LevelChain<TypeParam> chain(finest);
    chain.build(c.levels, [](TypeParam& finer) { return finer.create_subsequent_level(); });
    ASSERT_EQ(chain.size(), static_cast<std::size_t>(c.levels));

    std::vector<int> depths;
    std::vector<std::size_t> cells;
    chain.run(
        [&](TypeParam& level, int depth) {
          depths.push_back(depth);
          cells.push_back(level.range.size());
          if (depth == c.levels - 1) level.add(lift);
        },
        [](TypeParam& coarse) { coarse.reconstruct(); });

    std::vector<int> expected_depths(c.levels);
    for (int d = 0; d < c.levels; ++d) expected_depths[d] = c.levels - 1 - d;
    EXPECT_EQ(depths, expected_depths);
    EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end()));
    EXPECT_FALSE(chain.has_coarser());
    for (float& cell : grid.cells) cell += lift;
    expect_near(grid, finest.read(), 1e-3f);
  }
}

TYPED_TEST(LevelChainTest, RefusesACoarserLevelThatDoesNotLinkBack) {
  HostGrid grid(4, 4, 1.0f);
  sycl::queue q{sycl::cpu_selector_v};
  TypeParam finest = TypeParam::finest(grid, q);
  pyramid::LevelChain<TypeParam> chain(finest);
  EXPECT_THROW(chain.build(2,
                           [](TypeParam& finer) {
                             auto level = finer.create_subsequent_level();
                             level->previous = nullptr;
                             return level;
                           }),
               std::logic_error);
}

#ifdef VORN_HOST_SYCL  // injected device faults are the host layer's
// ---- A device error at a level boundary -----------------------------------------------

// Where the chain's first device error comes from: a halving, a level's work
// or a fold, the n-th of its kind (coarsest first for works and folds).
enum class FailingStep { build, work, fold };

struct ChainErrorCase {
  const char* name;
  FailingStep step;
  int nth;
  std::size_t levels_left;  // levels in the chain when the run ended
  int halvings;             // levels made (make_coarser calls)
  int works;                // work calls made
  int folds;                // fold calls made
};

class LevelChainDeviceError : public RuntimeStateTest, public testing::WithParamInterface<ChainErrorCase> {};

// A kernel failure recorded on the levels' queue ends the run with
// DeviceErrorEndsRun at the next level boundary: no level is made, worked on
// or folded after the step that failed.
TEST_P(LevelChainDeviceError, EndsTheRunAtTheNextLevelBoundary) {
  const ChainErrorCase& c = GetParam();
  HostGrid grid = random_grid(32, 32, 5u);
  sycl::queue q = make_library_queue(sycl::device(sycl::cpu_selector_v));
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(q.get_device());
  ArrayLevel finest = ArrayLevel::finest(grid, q);
  pyramid::LevelChain<ArrayLevel> chain(finest);
  int halvings = 0;
  int works = 0;
  int folds = 0;
  const auto fail_next_kernel_at = [&](FailingStep step, int nth) {
    if (step == c.step && nth == c.nth) faults.kernel_failures = 1;
  };
  const auto run_chain = [&] {
    chain.build(4, [&](ArrayLevel& finer) {
      // The halving's last kernel fails: making a level allocates after its
      // first kernels, and an allocation after a device error ends the run
      // itself, before the boundary is reached.
      ++halvings;
      std::unique_ptr<ArrayLevel> coarser = finer.create_subsequent_level();
      fail_next_kernel_at(FailingStep::build, static_cast<int>(chain.size()));
      coarser->add(0.0f);
      return coarser;
    });
    chain.run(
        [&](ArrayLevel& level, int) {
          fail_next_kernel_at(FailingStep::work, ++works);
          level.add(1.0f);
        },
        [&](ArrayLevel& coarse) {
          fail_next_kernel_at(FailingStep::fold, ++folds);
          coarse.reconstruct();
        });
  };
  EXPECT_THROW(run_chain(), DeviceErrorEndsRun);
  // The process's later tests start with a device that works and no error.
  faults = hostsycl::sim::faults{};
  async_error_occurred = false;
  EXPECT_EQ(chain.size(), c.levels_left);
  EXPECT_EQ(halvings, c.halvings);
  EXPECT_EQ(works, c.works);
  EXPECT_EQ(folds, c.folds);
}

INSTANTIATE_TEST_SUITE_P(Steps, LevelChainDeviceError,
                         testing::Values(ChainErrorCase{"FirstHalving", FailingStep::build, 1, 2, 1, 0, 0},
                                         ChainErrorCase{"LastHalving", FailingStep::build, 3, 4, 3, 0, 0},
                                         ChainErrorCase{"WorkOnTheCoarsest", FailingStep::work, 1, 4, 3, 1, 0},
                                         ChainErrorCase{"FoldOfTheCoarsest", FailingStep::fold, 1, 3, 3, 1, 1},
                                         ChainErrorCase{"FoldIntoTheFinest", FailingStep::fold, 3, 1, 3, 3, 3}),
                         case_name);
#endif

// ---- Execution modes and devices -----------------------------------------------------

TEST(PyramidKernels, SameBitsInEveryModeAndOnASimulatedGpu) {
  expect_same_in_every_config([](sycl::queue& q) {
    std::vector<HostGrid> results;
    for (const ExtentCase e : {ExtentCase{96, 80}, ExtentCase{37, 53}}) {
      HostGrid fine = random_grid(e.rows, e.cols, 8u);
      sycl::buffer<float, 2> fine_buffer = make_buffer(fine);
      sycl::buffer<float, 2> detail(fine.extent());
      sycl::buffer<float, 2> coarse = pyramid::downsample_with_detail(q, fine_buffer, detail);
      sycl::buffer<float, 2> folded(fine.extent());
      pyramid::submit_fold(q, coarse, detail, folded);
      results.push_back(read_buffer(detail));
      results.push_back(read_buffer(folded));

      ArrayLevel finest = ArrayLevel::finest(fine, q);
      pyramid::LevelChain<ArrayLevel> chain(finest);
      chain.build(4, [](ArrayLevel& finer) { return finer.create_subsequent_level(); });
      chain.run([](ArrayLevel&, int) {}, [](ArrayLevel& level) { level.reconstruct(); });
      results.push_back(finest.read());
    }
    return results;
  });
}

}  // namespace
