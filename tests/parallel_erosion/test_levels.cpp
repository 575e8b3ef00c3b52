// The erosion pyramid: the fold's four cases, building and folding a pyramid
// without erosion (the heights come back), levels of wide grids, and the
// direction table against an independent MT19937 transcription.
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include "parallel_erosion/laplacian_level.hpp"
#include "parallel_erosion/parallel_erosion.hpp"
#include "resampling/resampling_support.hpp"

namespace {

using namespace parallel_erosion;
using resampling_test::HostGrid;

// ---- The fold ------------------------------------------------------------------------------------------

struct FoldCase {
  const char* name;
  float v, t, u, g, s;
  folded_cell expected;
};

TEST(ErosionFold, TheFourCases) {
  const std::vector<FoldCase> cases = {
      // No deposit: the plain fold; where nothing eroded the erosion map takes max(−g, 0).
      {"no_deposit_bump", 1.0f, 0.0f, 0.0f, 0.3f, 0.5f, {1.0f + 0.3f, 0.0f, 0.0f}},
      {"no_deposit_hollow", 1.0f, -0.1f, 0.0f, -0.3f, 0.5f, {1.0f + -0.3f, -0.1f, 0.3f}},
      // Deposit no thicker than the detail: the relief above it returns, scaled.
      {"thin_deposit_no_erosion", 1.0f, 0.2f, 0.0f, 0.5f, 0.5f, {std::fma(0.5f - 0.2f, 1.0f, 1.0f), 0.0f, 0.0f}},
      {"thin_deposit_eroded", 1.0f, 0.2f, 2.0f, 0.5f, 0.5f, {std::fma(0.5f - 0.2f, 0.25f, 1.0f), 0.0f, 1.5f}},
      {"thin_deposit_negative_erosion", 1.0f, 0.2f, -1.0f, 0.5f, 0.5f, {std::fma(0.5f - 0.2f, 0.1f, 1.0f), 0.0f, 0.0f}},
      {"thin_deposit_nan_quotient", 1.0f, 0.2f, 0.0f, 0.5f, 0.0f, {std::fma(0.5f - 0.2f, 1.0f, 1.0f), 0.0f, 0.0f}},
      // A bump under a thicker deposit: a share of it returns (negative when t > 8 s).
      {"bump_under_deposit", 1.0f, 1.0f, 0.0f, 0.4f, 0.5f,
       {(2.0f * 0.5f / 1.0f - 0.25f) * 0.4f + 1.0f, 1.0f - (2.0f * 0.5f / 1.0f - 0.25f) * 0.4f, 0.0f}},
      {"bump_under_thick_deposit", 1.0f, 1.0f, 0.0f, 0.4f, 0.05f,
       {(2.0f * 0.05f / 1.0f - 0.25f) * 0.4f + 1.0f, 1.0f - (2.0f * 0.05f / 1.0f - 0.25f) * 0.4f, 0.0f}},
      // A hollow under a deposit stays filled.
      {"hollow_under_deposit", 1.0f, 0.5f, 0.3f, -0.2f, 0.5f, {1.0f, 0.5f, 0.3f + 0.2f}},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const folded_cell r = fold_cell(c.v, c.t, c.u, c.g, c.s);
    EXPECT_EQ(r.height, c.expected.height);
    EXPECT_EQ(r.deposition, c.expected.deposition);
    EXPECT_EQ(r.erosion, c.expected.erosion);
  }
}

// ---- Building and folding ------------------------------------------------------------------------------

HostGrid unit_grid(int rows, int cols, std::uint32_t seed) {
  HostGrid g = resampling_test::random_grid(rows, cols, seed);
  for (float& v : g.cells) v = (v + 100.0f) / 200.0f;
  return g;
}

// Builds `levels` levels over `heights` and folds them back without any work
// in between; returns the finest heights and erosion map.
std::pair<HostGrid, HostGrid> build_and_fold(sycl::queue& q, const HostGrid& heights, int levels,
                                             std::vector<sycl::range<2>>* extents = nullptr) {
  const int rows = heights.rows;
  const int cols = heights.cols;
  Parameters p{};
  p.width = cols;
  p.height = rows;
  p.terrain_size = static_cast<float>(cols);
  p.height_scale = 1.0f;
  LaplacianLevel finest(resampling_test::make_buffer(heights), resampling_test::make_buffer(HostGrid(rows, cols)),
                        resampling_test::make_buffer(HostGrid(rows, cols)),
                        resampling_test::make_buffer(HostGrid(rows, cols)), sycl::buffer<float, 2>(sycl::range<2>(1, 1)),
                        sycl::buffer<float, 2>(sycl::range<2>(1, 1)), sycl::buffer<float, 2>(sycl::range<2>(1, 1)), &q);
  std::deque<std::unique_ptr<LaplacianLevel>> chain;
  LaplacianLevel* back = &finest;
  for (int k = 1; k < levels; ++k) {
    chain.push_back(std::make_unique<LaplacianLevel>(q, back));
    back = chain.back().get();
    if (extents != nullptr) extents->push_back(back->grid_range);
  }
  while (!chain.empty()) {
    chain.back()->reconstruct_previous_level(p, static_cast<int>(chain.size()));
    chain.pop_back();
  }
  return {resampling_test::read_buffer(finest.heights), resampling_test::read_buffer(finest.erosion_map)};
}

TEST(ErosionPyramid, BuildingAndFoldingWithoutErosionGivesTheHeightsBack) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  const HostGrid heights = unit_grid(64, 48, 21u);
  const auto [folded, erosion] = build_and_fold(q, heights, 4);
  resampling_test::expect_near(heights, folded, 1e-6f);
  for (float v : erosion.cells) ASSERT_GE(v, 0.0f);
}

TEST(ErosionPyramid, WideGridsHalveEachExtentToAtLeastOneCell) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  const HostGrid heights = unit_grid(5, 64, 22u);
  std::vector<sycl::range<2>> extents;
  const auto [folded, erosion] = build_and_fold(q, heights, 5, &extents);
  ASSERT_EQ(extents.size(), 4u);
  EXPECT_EQ(extents[0], sycl::range<2>(2, 32));
  EXPECT_EQ(extents[1], sycl::range<2>(1, 16));
  EXPECT_EQ(extents[2], sycl::range<2>(1, 8));
  EXPECT_EQ(extents[3], sycl::range<2>(1, 4));
  resampling_test::expect_near(heights, folded, 1e-6f);
}

// ---- The direction table --------------------------------------------------------------------------------

// MT19937 as its authors define it: 624 words, standard seeding, tempering.
class Twister {
 public:
  explicit Twister(std::uint32_t seed) {
    state_[0] = seed;
    for (std::uint32_t k = 1; k < 624; ++k) state_[k] = 1812433253u * (state_[k - 1] ^ (state_[k - 1] >> 30)) + k;
  }
  std::uint32_t next() {
    if (index_ == 624) regenerate();
    std::uint32_t y = state_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
  }

 private:
  void regenerate() {
    for (int k = 0; k < 624; ++k) {
      const std::uint32_t y = (state_[k] & 0x80000000u) | (state_[(k + 1) % 624] & 0x7FFFFFFFu);
      state_[k] = state_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) != 0 ? 0x9908B0DFu : 0u);
    }
    index_ = 0;
  }
  std::uint32_t state_[624];
  int index_ = 624;
};

// draw(k) as the acceptance test states it: accept r when r / k < (2^32 − 1) / k
// or when (2^32 − 1) mod k = k − 1.
std::uint32_t draw(Twister& t, std::uint32_t k) {
  if (k == 1) return 0;
  const std::uint32_t top = 0xFFFFFFFFu;
  for (;;) {
    const std::uint32_t r = t.next();
    if (r / k < top / k || top % k == k - 1) return r % k;
  }
}

std::vector<sycl::float2> transcribed_table(unsigned n, int seed) {
  std::vector<sycl::float2> table(n);
  for (unsigned i = 0; i < n; ++i) {
    const float angle = (1.0f / static_cast<float>(n)) * (6.2831855f * static_cast<float>(i));
    table[i] = sycl::float2(std::cos(angle), std::sin(angle));
  }
  Twister t(static_cast<std::uint32_t>(seed));
  for (unsigned i = 1; i < n; ++i) {
    const std::uint32_t j = draw(t, i + 1);
    if (j != i) std::swap(table[i], table[j]);
  }
  return table;
}

TEST(ErosionDirections, TheTranscriptionIsTheStandardTwister) {
  Twister t(5489u);  // the authors' default seed: the 10000th output is 4123659995
  std::uint32_t value = 0;
  for (int k = 0; k < 10000; ++k) value = t.next();
  EXPECT_EQ(value, 4123659995u);
}

TEST(ErosionDirections, TheTableFollowsTheTwisterForSeveralSeeds) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  std::vector<std::vector<sycl::float2>> tables;
  for (const int seed : {0, 1, 42, -7, 2147483647}) {
    SCOPED_TRACE(seed);
    sycl::buffer<sycl::float2, 1> made = ParallelErosion::create_random_directions(32, seed, q);
    sycl::host_accessor access(made, sycl::read_only);
    const std::vector<sycl::float2> expected = transcribed_table(32, seed);
    std::vector<sycl::float2> got(32);
    for (int i = 0; i < 32; ++i) {
      got[i] = access[i];
      EXPECT_EQ(access[i].x(), expected[i].x()) << i;
      EXPECT_EQ(access[i].y(), expected[i].y()) << i;
      EXPECT_NEAR(access[i].x() * access[i].x() + access[i].y() * access[i].y(), 1.0f, 1e-6f);
    }
    tables.push_back(got);
  }
  // Different seeds, different orders.
  EXPECT_NE(tables[0][5].x(), tables[1][5].x());
  // One entry: (1, 0), no draw.
  sycl::buffer<sycl::float2, 1> one = ParallelErosion::create_random_directions(1, 5, q);
  sycl::host_accessor access(one, sycl::read_only);
  EXPECT_EQ(access[0].x(), 1.0f);
  EXPECT_EQ(access[0].y(), 0.0f);
}

}  // namespace
