// Halving and doubling kernels: the 1-3-3-1 weights against an independent
// computation, hand-worked small grids, placeholders, degenerate extents, and
// the same bits in every execution mode and on a simulated GPU.
#include "resampling/resampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "reference/pyramid_reference.hpp"
#include "support/host_grid.hpp"

namespace {

using namespace vorn_test;

// ---- Reference --------------------------------------------------------------

// downsample_magic computed tap by tap in double.
HostGrid reference_magic(const HostGrid& in) {
  return pyramid_reference::to_host(pyramid_reference::halve(pyramid_reference::from_host(in)));
}

struct ExtentCase {
  int rows;
  int cols;
};

std::string extent_name(const testing::TestParamInfo<ExtentCase>& info) {
  return std::to_string(info.param.rows) + "x" + std::to_string(info.param.cols);
}

// ---- downsample_magic against the reference --------------------------------------

class DownsampleMagicExtents : public testing::TestWithParam<ExtentCase> {};

TEST_P(DownsampleMagicExtents, BothFormsMatchTheTapByTapWeights) {
  const ExtentCase e = GetParam();
  // The seed depends on the extent, so each case gets different data; for 7 × 9 it is 7 + 7·131 +
  // 9 = 933.
  HostGrid in = random_grid(e.rows, e.cols, 7u + e.rows * 131u + e.cols);
  const HostGrid expected = reference_magic(in);
  // The queue is in order, so the buffer call and the array call run one after the other on the
  // same queue.
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};

  sycl::buffer<float, 2> buffer = make_buffer(in);
  // The buffer form takes the queue explicitly, while the array form at the next line uses the
  // queue the array was uploaded with.
  sycl::buffer<float, 2> halved = resampling::downsampled_magic(buffer, q);
  const HostGrid from_buffer = read_buffer(halved);
  const HostGrid from_array = download(resampling::downsampled_magic(upload(in, q)));

  // The float kernel is compared with the double reference only within 1e-4, but the two kernel
  // forms must agree bit for bit.
  expect_near(expected, from_buffer, 1e-4f);
  expect_same_bits(from_buffer, from_array);
}

// The list includes odd extents, whose last row or column has no partner, and single rows and
// columns (1 × 8, 9 × 1), which halve through the clamped path.
INSTANTIATE_TEST_SUITE_P(Extents, DownsampleMagicExtents,
                         testing::Values(ExtentCase{2, 2}, ExtentCase{3, 3}, ExtentCase{4, 4}, ExtentCase{5, 4},
                                         ExtentCase{3, 5}, ExtentCase{7, 9}, ExtentCase{16, 16}, ExtentCase{33, 20},
                                         ExtentCase{1, 2}, ExtentCase{1, 8}, ExtentCase{2, 1}, ExtentCase{9, 1},
                                         ExtentCase{64, 96}),
                         extent_name);

// ---- Hand-worked grids --------------------------------------------------------------

TEST(DownsampleMagic, TwoByTwoGivesTheMeanOfItsCells) {
  // The cells sum to 12, so the mean is exactly 3.0f and an exact comparison holds.
  HostGrid in(2, 2);
  in.cells = {1.0f, 2.0f, 3.0f, 6.0f};
  sycl::queue q{sycl::cpu_selector_v};
  const HostGrid out = download(resampling::downsampled_magic(upload(in, q)));
  ASSERT_EQ(out.rows, 1);
  ASSERT_EQ(out.cols, 1);
  EXPECT_EQ(out.at(0, 0), 3.0f);
}

// A 3 × 3 grid halves to one cell in which input indices 0, 1, 2 weigh 4/8,
// 3/8 and 1/8 along each axis: an impulse at (r, c) gives w[r] w[c] / 64.
TEST(DownsampleMagic, ThreeByThreeWeighsIndicesFourThreeOne) {
  // Each weight is in eighths along one axis, so the product over 64 is exact in float; an impulse
  // at (1, 2) gives 3 · 1 / 64.
  const float w[3] = {4.0f, 3.0f, 1.0f};
  sycl::queue q{sycl::cpu_selector_v};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE(testing::Message() << "impulse at (" << r << ", " << c << ")");
      HostGrid in(3, 3);
      in.at(r, c) = 1.0f;
      const HostGrid out = download(resampling::downsampled_magic(upload(in, q)));
      EXPECT_EQ(out.at(0, 0), w[r] * w[c] / 64.0f);
    }
}

// One row halves to an empty extent; the result is one cell computed with the
// rows clamped: (4 in[0][0] + 3 in[0][1] + in[0][min(2, W − 1)]) / 8.
TEST(DownsampleMagic, OneRowBecomesOneCellWithTheRowsClamped) {
  sycl::queue q{sycl::cpu_selector_v};
  // Widths 2 and 3 exercise the clamp. With width 2, min(2, 1) = 1, so the expected value is (4·1
  // + 3·2 + 2) / 8 = 1.5.
  for (int width : {2, 3, 5, 8}) {
    SCOPED_TRACE(width);
    HostGrid in(1, width);
    // Cell c holds 2^c, so each column's share stays distinguishable and the weighted sums are
    // exact.
    for (int c = 0; c < width; ++c) in.at(0, c) = static_cast<float>(1 << c);
    const float expected = (4 * in.at(0, 0) + 3 * in.at(0, 1) + in.at(0, std::min(2, width - 1))) / 8;
    sycl::buffer<float, 2> buffer = make_buffer(in);
    sycl::buffer<float, 2> halved = resampling::downsampled_magic(buffer, q);
    // Halving one row gives zero rows, yet the buffer form yields a 1 × 1 result rather than an
    // empty one.
    ASSERT_EQ(halved.get_range(), sycl::range<2>(1, 1));
    EXPECT_EQ(read_buffer(halved).at(0, 0), expected);
    // A further halving returns that one cell unchanged.
    EXPECT_TRUE(resampling::downsampled_magic(halved, q) == halved);
  }
}

// ---- Constant grids --------------------------------------------------------------------

TEST(Resampling, ConstantGridsStayConstantUnderAllThreeKernels) {
  constexpr float value = 0.75f;  // few mantissa bits: every sum is exact
  sycl::queue q{sycl::cpu_selector_v};
  // The 1 × 9 case runs the constant check through the single-row path as well.
  for (const ExtentCase e : {ExtentCase{2, 2}, ExtentCase{5, 7}, ExtentCase{8, 6}, ExtentCase{1, 9}}) {
    SCOPED_TRACE(testing::Message() << e.rows << "x" << e.cols);
    HostGrid in(e.rows, e.cols, value);
    usm_ptr<float, 2> array = upload(in, q);
    // All three kernels read the same uploaded array, which stays in use for each call.
    for (const HostGrid& out : {download(resampling::downsampled_magic(array)),
                                download(resampling::downsampled_box(array)), download(resampling::upsample_box(array))})
      for (float cell : out.cells) ASSERT_EQ(cell, value);
  }
}

// ---- downsample_box and upsample_box ----------------------------------------------------

TEST(DownsampleBox, AveragesBlocksAndNeverReadsAnOddLastRowOrColumn) {
  // The last row and column are NaN; any read of them would make an output NaN, and NaN fails
  // every equality below.
  HostGrid in(5, 5);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) in.at(r, c) = (r == 4 || c == 4) ? std::numeric_limits<float>::quiet_NaN()
                                                                   : static_cast<float>(r * 5 + c);
  sycl::queue q{sycl::cpu_selector_v};
  const HostGrid out = download(resampling::downsampled_box(upload(in, q)));
  // A 5 × 5 grid halves with rounding down to 2 × 2, dropping index 4 on each axis.
  ASSERT_EQ(out.rows, 2);
  ASSERT_EQ(out.cols, 2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_EQ(out.at(i, j),
                (in.at(2 * i, 2 * j) + in.at(2 * i, 2 * j + 1) + in.at(2 * i + 1, 2 * j) + in.at(2 * i + 1, 2 * j + 1)) /
                    4);
}

TEST(UpsampleBox, RepeatsEveryCellIntoATwoByTwoBlockAndBoxUndoesIt) {
  HostGrid in(3, 5);
  // The expression k·7 mod 11 − 5 gives small integers from −5 to 5, so every average in the round
  // trip is exact.
  for (int k = 0; k < 15; ++k) in.cells[k] = static_cast<float>(k * 7 % 11) - 5.0f;
  sycl::queue q{sycl::cpu_selector_v};
  const usm_ptr<float, 2> doubled = resampling::upsample_box(upload(in, q));
  const HostGrid out = download(doubled);
  ASSERT_EQ(out.rows, 6);
  ASSERT_EQ(out.cols, 10);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(out.at(y, x), in.at(y / 2, x / 2)) << y << ", " << x;
  // Each 2 × 2 block holds four equal copies, so their box average returns the original value bit
  // for bit.
  expect_same_bits(in, download(resampling::downsampled_box(doubled)));
}

TEST(DownsampleBox, OneRowHalvesToAnEmptyArray) {
  HostGrid in(1, 6, 1.0f);
  sycl::queue q{sycl::cpu_selector_v};
  const usm_ptr<float, 2> out = resampling::downsampled_box(upload(in, q));
  // A height of 1 halves to 0 while the width 6 halves to 3; the empty result has no storage.
  EXPECT_EQ(out.extent(), sycl::range<2>(0, 3));
  EXPECT_EQ(out.data(), nullptr);
}

// ---- Absent grids ---------------------------------------------------------------------------

// Kernel counts and a simulated GPU's memory: the host layer's test devices.
#ifdef VORN_HOST_SYCL
TEST(Resampling, OneCellBufferIsReturnedAsTheSameBufferWithoutAKernel) {
  // The simulated device lives only as long as this registry, which ends with the test.
  hostsycl::sim::scoped_registry registry({hostsycl::sim::hip_gpu("gpu", "gfx1030", 1ull << 30)});
  sycl::queue q{sycl::gpu_selector_v};
  sycl::buffer<float, 2> placeholder(sycl::range<2>(1, 1));
  // Statistics are reset after the queue and buffer are set up, so the kernel count covers only
  // the halving call.
  hostsycl::sim::reset_stats();
  sycl::buffer<float, 2> out = resampling::downsampled_magic(placeholder, q);
  q.wait();
  // Comparing SYCL buffers with == compares identity, so this checks that the input object itself
  // comes back.
  EXPECT_TRUE(out == placeholder);
  EXPECT_EQ(hostsycl::sim::get_stats(q.get_device()).kernels, 0u);
}

TEST(Resampling, AbsentArraysPassThroughEveryWrapper) {
  hostsycl::sim::scoped_registry registry({hostsycl::sim::hip_gpu("gpu", "gfx1030", 1ull << 30)});
  sycl::queue q{sycl::gpu_selector_v};
  // The array has a 6 × 4 extent but null data.
  const usm_ptr<float, 2> absent(sycl::range<2>(6, 4), q, nullptr, true, true);
  hostsycl::sim::reset_stats();
  for (const usm_ptr<float, 2>& out :
       {resampling::downsampled_magic(absent), resampling::downsampled_box(absent), resampling::upsample_box(absent)}) {
    EXPECT_EQ(out.data(), nullptr);
    // The extent is passed through unchanged, not halved or doubled.
    EXPECT_EQ(out.extent(), sycl::range<2>(6, 4));
  }
  q.wait();
  EXPECT_EQ(hostsycl::sim::get_stats(q.get_device()).kernels, 0u);
}
#endif

TEST(Resampling, OneCellArrayHalvesToItself) {
  HostGrid in(1, 1, 2.5f);
  sycl::queue q{sycl::cpu_selector_v};
  const usm_ptr<float, 2> array = upload(in, q);
  // Halving a one-cell array returns the same storage, not a copy.
  EXPECT_EQ(resampling::downsampled_magic(array).data(), array.data());
}

// ---- Chains of halvings ------------------------------------------------------------------

// Halving to a single cell: a column runs out first (500 × 1 → 1 × 1) and the
// one cell then halves to itself. Both forms agree on every extent and bit.
TEST(DownsampleMagic, ChainsDownToOneCellAgreeBetweenForms) {
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  // The longest side, 1000, needs nine halvings (1000, 500, 250, 125, 62, 31, 15, 7, 3, 1). The
  // remaining levels of the twelve check that 1 × 1 stays fixed.
  for (const ExtentCase e : {ExtentCase{1000, 3}, ExtentCase{3, 1000}, ExtentCase{1, 1000}, ExtentCase{37, 53}}) {
    SCOPED_TRACE(testing::Message() << e.rows << "x" << e.cols);
    HostGrid in = random_grid(e.rows, e.cols, 99u);
    sycl::buffer<float, 2> buffer = make_buffer(in);
    usm_ptr<float, 2> array = upload(in, q);
    for (int level = 0; level < 12; ++level) {
      buffer = resampling::downsampled_magic(buffer, q);
      array = resampling::downsampled_magic(array);
      // Extents are compared at every level, so a divergence is reported at the level where it
      // starts.
      ASSERT_EQ(buffer.get_range(), array.extent());
      expect_same_bits(read_buffer(buffer), download(array));
    }
    EXPECT_EQ(array.extent(), sycl::range<2>(1, 1));
  }
}

// ---- Execution modes and devices ------------------------------------------------------

TEST(Resampling, SameBitsInEveryModeAndOnASimulatedGpu) {
  // The lambda returns its grids in a fixed order, so results from different configurations line
  // up entry by entry.
  expect_same_in_every_config([](sycl::queue& q) {
    std::vector<HostGrid> results;
    // The odd extents 33 × 47 and 130 × 128 cover partial work-group edges as well as round sizes.
    for (const ExtentCase e : {ExtentCase{130, 128}, ExtentCase{33, 47}}) {
      HostGrid in = random_grid(e.rows, e.cols, 5u);
      sycl::buffer<float, 2> buffer = make_buffer(in);
      sycl::buffer<float, 2> halved = resampling::downsampled_magic(buffer, q);
      results.push_back(read_buffer(halved));
      const usm_ptr<float, 2> array = upload(in, q);
      results.push_back(download(resampling::downsampled_magic(array)));
      results.push_back(download(resampling::downsampled_box(array)));
      results.push_back(download(resampling::upsample_box(array)));
    }
    return results;
  });
}

// ---- 32-bit indices ------------------------------------------------------------------------------

#ifdef VORN_HOST_SYCL
// Doubling 2^29 cells gives 2^31, beyond the kernels' signed 32-bit indices.
TEST(UpsampleBox, RefusesResultsBeyondThirtyTwoBitIndices) {
  hostsycl::sim::scoped_registry registry({hostsycl::sim::hip_gpu("gpu", "gfx1030", 8ull << 30)});
  sycl::queue q{sycl::gpu_selector_v};
  // 16384 · 32768 = 2^29 cells, which is 2 GiB of floats; hence the 8 GiB device. Doubling both
  // axes would give 2^31 cells.
  const usm_ptr<float, 2> big(sycl::range<2>(16384, 32768), q);
  try {
    resampling::upsample_box(big);
    // Reaching this line means the call returned instead of throwing.
    FAIL() << "no exception";
  } catch (const sycl::exception& e) {
    // The refusal must use the errc::invalid code, not just any SYCL exception.
    EXPECT_EQ(e.code(), sycl::errc::invalid);
  }
}
#endif

}  // namespace
