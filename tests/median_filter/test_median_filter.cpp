// Median filter: every radius and pass count against a direct implementation
// of the filter's definition (256 slots, the bitonic network, the mean of the
// three middle slots) on grids full of ties, signed zeros, NaN, -inf and
// heights at or above the 1e8 filler, including the seams of the processor
// path's bands and segments, on its strips of 8 cells and (where the
// processor has 512-bit vectors) of 16; hand-worked cells; the pass structure
// (kernel counts); the same bits in every execution mode and on a simulated
// GPU; and the refusals and failure statuses of the export's entry point.
// Strict barrier checking is on throughout.
#include "median_filter/median_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#ifdef VORN_HOST_SYCL
#include <hostsycl/sim.hpp>
#endif

#include "support/host_grid.hpp"
#include "runtime/async_errors.hpp"
#include "support/case_name.hpp"
#include "support/vector_widths.hpp"

namespace {

using namespace vorn_test;
using median_filter::Parameters;

}  // namespace

// The export, as the library defines it.
extern "C" std::int32_t MedianFilter(sycl::queue* queue, float* grid, const median_filter::Parameters* parameters);

namespace {

constexpr std::int32_t status_done = 0;
[[maybe_unused]] constexpr std::int32_t status_out_of_memory = 2;  // host-layer fault tests only
constexpr std::int32_t status_error = 3;

// ---- Reference ---------------------------------------------------------------

// How the definition settles a cell, as far as the tests need to know that
// their grids reach every case.
enum class CellKind { plain, unordered, zeros_few_negative, zeros_all_negative, zeros_mixed };

struct ReferenceCell {
  float value;
  CellKind kind;
};

// One cell as the filter defines it, written out directly.
ReferenceCell reference_cell(const HostGrid& g, int y, int x, int radius) {
  const int r = std::min(radius, 8);
  const int n = g.rows;
  float slots[256];
  int count = 0;
  int negative_zeros = 0;
  int positive_zeros = 0;
  bool unordered = false;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      if (dx * dx + dy * dy > r * r + 2) continue;
      const float v = g.at(std::clamp(y + dy, 0, n - 1), std::clamp(x + dx, 0, n - 1));
      slots[count++] = v;
      unordered = unordered || !(v < 1e8f);
      if (v == 0.0f) ++(std::signbit(v) ? negative_zeros : positive_zeros);
    }
  for (int i = count; i < 256; ++i) slots[i] = 100000000.0f;
  for (int k = 2; k <= 256; k *= 2)
    for (int j = k / 2; j >= 1; j /= 2)
      for (int i = 0; i < 256; ++i) {
        const int l = i ^ j;
        if (l <= i) continue;
        const bool ascending = (i & k) == 0;
        if (ascending ? slots[l] < slots[i] : slots[i] < slots[l]) std::swap(slots[i], slots[l]);
      }
  const int m = count / 2;
  const float value = ((slots[m + 1] + slots[m]) + slots[m - 1]) * 0.333333f;

  CellKind kind = CellKind::plain;
  if (unordered)
    kind = CellKind::unordered;
  else if (slots[m - 1] == 0.0f && slots[m + 1] == 0.0f)
    kind = negative_zeros < 3 ? CellKind::zeros_few_negative
           : positive_zeros == 0 ? CellKind::zeros_all_negative
                                 : CellKind::zeros_mixed;
  return {value, kind};
}

HostGrid reference_pass(const HostGrid& g, int radius, std::vector<int>* kinds = nullptr) {
  HostGrid out(g.rows, g.cols);
  for (int y = 0; y < g.rows; ++y)
    for (int x = 0; x < g.cols; ++x) {
      const ReferenceCell cell = reference_cell(g, y, x, radius);
      out.at(y, x) = cell.value;
      if (kinds != nullptr) ++(*kinds)[static_cast<int>(cell.kind)];
    }
  return out;
}

// ---- Grids -------------------------------------------------------------------

// A square grid meant to break a fast path: continuous values, a small set of
// tied values, many +0 and -0, sparse NaN (one bit pattern, so that which NaN
// an addition of two NaNs returns never matters), -inf, heights at and above
// the filler, and blocks where -0, NaN or high values abound.
HostGrid awkward_grid(int n, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> height(-50.0f, 50.0f);
  constexpr float ties[] = {-2.0f, -1.0f, -0.5f, 0.5f, 1.0f, 2.0f};
  constexpr float high[] = {1e8f, 2.5e8f, 1e9f};
  HostGrid g(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const float u = unit(engine);
      const auto pick = [&](const auto& set) { return set[engine() % std::size(set)]; };
      float v = 0.0f;
      if (u < 0.002f) v = std::numeric_limits<float>::quiet_NaN();
      else if (u < 0.004f) v = pick(high);
      else if (u < 0.005f) v = -std::numeric_limits<float>::infinity();
      else if (u < 0.35f) v = height(engine);
      else if (u < 0.70f) v = pick(ties);
      else v = engine() % 2 == 0 ? 0.0f : -0.0f;
      // Three blocks: -0 with a few +0 in its left part and only -0 in its
      // right part; one NaN in five; three heights in five at or above the
      // filler, so that fillers reach the middle slots.
      const bool zero_block = y >= n / 4 && y < 3 * n / 4 && x >= n / 4 && x < 7 * n / 8;
      if (zero_block) v = x < n / 2 && unit(engine) < 0.05f ? 0.0f : -0.0f;
      if (y < n / 4 && x < n / 2 && unit(engine) < 0.2f) v = std::numeric_limits<float>::quiet_NaN();
      if (y >= 3 * n / 4 && x < n / 2 && unit(engine) < 0.6f) v = pick(high);
      g.at(y, x) = v;
    }
  return g;
}

// The same grid without samples below zero (heights, ties and -inf by their
// magnitude; -0 stays, NaN keeps its sign bit clear) everywhere, or in two
// of every three horizontal stripes of 16 rows, the others as awkward_grid
// has them: processors compare rows without such samples by their bit
// patterns, and windows reach across stripes of both kinds. The zeros'
// signs are swapped in the upper left quarter of the zero block, making it
// +0 with a few -0.
HostGrid awkward_grid_not_below_zero(int n, std::uint32_t seed, bool every_stripe) {
  HostGrid g = awkward_grid(n, seed);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      float& v = g.at(y, x);
      if (v < 0.0f && (every_stripe || (y / 16) % 3 != 1)) v = -v;
      if (v == 0.0f && y >= n / 4 && y < n / 2 && x >= n / 4 && x < n / 2) v = std::signbit(v) ? 0.0f : -0.0f;
    }
  return g;
}

HostGrid constant_grid(int n, float value) { return HostGrid(n, n, value); }

// ---- Running the filter ----------------------------------------------------------

// The grid after MedianFilter on `q`, with the status.
std::pair<std::int32_t, HostGrid> run_on(sycl::queue& q, HostGrid grid, std::int32_t radius,
                                          std::uint32_t iterations) {
  const Parameters parameters{static_cast<std::uint32_t>(grid.rows), radius, iterations};
  const std::int32_t status = MedianFilter(&q, grid.cells.data(), &parameters);
  return {status, std::move(grid)};
}

HostGrid filtered(HostGrid grid, std::int32_t radius, std::uint32_t iterations) {
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  auto [status, result] = run_on(q, std::move(grid), radius, iterations);
  EXPECT_EQ(status, status_done);
  return result;
}

// Radius 1 and 2 on a processor run on strips of 8 cells, or of 16 where the
// processor has 512-bit vectors (the default there): the widths to compare.
std::vector<bool> strip_widths() { return vorn_test::vector_widths(); }

// `filtered` on strips of 16 cells (`wide`, where available) or of 8.
HostGrid filtered_on_strips(bool wide, HostGrid grid, std::int32_t radius, std::uint32_t iterations) {
  const vorn_test::VectorWidth width(wide);
  return filtered(std::move(grid), radius, iterations);
}

// The filter's result equals `expected` on every strip width.
void expect_same_bits_on_every_width(const HostGrid& expected, const HostGrid& input, std::int32_t radius,
                                     std::uint32_t iterations) {
  for (const bool wide : strip_widths()) {
    SCOPED_TRACE(wide ? "16-cell strips" : "8-cell strips");
    expect_same_bits(expected, filtered_on_strips(wide, input, radius, iterations));
  }
}

// On the host layer, every barrier must be reached by every work-item of its
// group (the strict check).
class MedianFilterTest : public ::testing::Test {
#ifdef VORN_HOST_SYCL
 protected:
  void SetUp() override {
    strict_ = hostsycl::get_strict_barriers();
    hostsycl::set_strict_barriers(true);
  }
  void TearDown() override { hostsycl::set_strict_barriers(strict_); }

 private:
  bool strict_ = false;
#endif
};

// ---- Against the definition --------------------------------------------------------

class MedianFilterRadius : public MedianFilterTest, public ::testing::WithParamInterface<int> {};

// Passes 0 to 3 of every radius against the reference, on two grids; the
// grids must reach every way the definition settles a cell.
TEST_P(MedianFilterRadius, MatchesTheDefinitionBitForBit) {
  const int radius = GetParam();
  std::vector<int> kinds(5, 0);
  for (const std::uint32_t seed : {11u, 12u}) {
    const HostGrid input = awkward_grid(64, seed);
    HostGrid expected = input;
    for (std::uint32_t iterations = 0; iterations <= 3; ++iterations) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(iterations) + " passes");
      if (iterations > 0) expected = reference_pass(expected, radius, iterations == 1 ? &kinds : nullptr);
      expect_same_bits_on_every_width(expected, input, radius, iterations);
    }
  }
  EXPECT_GT(kinds[static_cast<int>(CellKind::plain)], 0);
  EXPECT_GT(kinds[static_cast<int>(CellKind::unordered)], 0);
  EXPECT_GT(kinds[static_cast<int>(CellKind::zeros_mixed)], 0);
  EXPECT_GT(kinds[static_cast<int>(CellKind::zeros_all_negative)], 0);
  if (radius <= 4) {
    EXPECT_GT(kinds[static_cast<int>(CellKind::zeros_few_negative)], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Radii, MedianFilterRadius, ::testing::Range(1, 9),
                         [](const auto& info) { return "radius_" + std::to_string(info.param); });

// On a processor, radius 1 and 2 run in bands of rows, each band in segments
// of columns, and an odd pass count starts with a pass in place. The bands
// are cut from the processor's compute units (256 rows on one unit; on more,
// about 48 rows, a whole number of rounds of the units): on 1, 3 and 8 units
// these sizes make one band and one segment of the whole grid, put band and
// segment seams inside the grid, and end it with a shorter band (320 rows:
// 256 + 64 on 1 unit, 8 × 36 + 32 on 3) and a shorter segment; passes 1 to 3
// cover the pass in place, the passes between two grids, and both in one
// call.
TEST_F(MedianFilterTest, BandAndSegmentSeamsMatchTheDefinition) {
  struct Case {
    int size;
    std::uint32_t seed;
  };
  const Case cases[] = {{32, 31}, {96, 32}, {320, 33}};
#ifdef VORN_HOST_SYCL
  const std::uint32_t unit_counts[] = {1, 3, 8};
#else
  const std::uint32_t unit_counts[] = {0};  // the device as it is
#endif
  for (const std::uint32_t units : unit_counts) {
#ifdef VORN_HOST_SYCL
    hostsycl::sim::device_desc cpu = hostsycl::sim::host_cpu();
    cpu.max_compute_units = units;
    const hostsycl::sim::scoped_registry registry({cpu});
#endif
    for (const Case& c : cases)
      for (const int radius : {1, 2}) {
        const HostGrid input = awkward_grid(c.size, c.seed);
        HostGrid expected = input;
        for (std::uint32_t iterations = 1; iterations <= 3; ++iterations) {
          SCOPED_TRACE("size " + std::to_string(c.size) + ", radius " + std::to_string(radius) + ", " +
                       std::to_string(iterations) + " passes, " + std::to_string(units) + " compute units");
          expected = reference_pass(expected, radius);
          expect_same_bits_on_every_width(expected, input, radius, iterations);
        }
      }
  }
}

// Rows without samples below zero take other networks on a processor (their
// samples compared as bit patterns, where -0 sorts below +0): whole grids of
// them and grids where they alternate with rows holding negative samples,
// for the radii of the band path, against the reference; the grids reach
// every way the definition settles a cell.
TEST_F(MedianFilterTest, SamplesNotBelowZeroMatchTheDefinition) {
  for (const bool every_stripe : {true, false})
    for (const int radius : {1, 2}) {
      std::vector<int> kinds(5, 0);
      const HostGrid input = awkward_grid_not_below_zero(96, 41, every_stripe);
      HostGrid expected = input;
      for (std::uint32_t iterations = 1; iterations <= 2; ++iterations) {
        SCOPED_TRACE(std::string(every_stripe ? "whole grid" : "stripes") + ", radius " + std::to_string(radius) +
                     ", " + std::to_string(iterations) + " passes");
        expected = reference_pass(expected, radius, iterations == 1 ? &kinds : nullptr);
        expect_same_bits_on_every_width(expected, input, radius, iterations);
      }
      SCOPED_TRACE(std::string(every_stripe ? "whole grid" : "stripes") + ", radius " + std::to_string(radius));
      for (int kind = 0; kind < 5; ++kind) EXPECT_GT(kinds[kind], 0) << "kind " << kind;
    }
}

// Heights above zero with windows planted where a processor tells rows apart
// by their samples' sign bits: rows without one take networks on bit patterns
// and skip the look for zero results, which windows with three -0 in their
// middle and a +0 besides need. Each planted window's -0 lie only where a row
// flag must carry them: beyond a segment's seam (radius 2, columns 126 | 127
// | 128 and 254 | 255 | 256), or in window rows outside the pair of output
// rows (radius 2: above and below the pair; radius 1: below it). In each the
// definition's network puts three -0 in the middle, where the networks on
// bit patterns, with -0 below +0, give +0 (the arrangements were found by
// trying random ones against the definition). NaN with its sign bit set is
// the only sample not below the filler of some rows.
HostGrid signed_zeros_among_heights(int n) {
  HostGrid g(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) g.at(y, x) = 1.0f + static_cast<float>((x * 37 + y * 101) % 89);
  // Rows of a window around its centre: '-' -0, '+' +0, anything else the
  // height there.
  const auto plant = [&](int cy, int cx, const std::vector<const char*>& rows) {
    const int r = static_cast<int>(rows.size()) / 2;
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx) {
        const char c = rows[static_cast<std::size_t>(dy + r)][dx + r];
        if (c == '-' || c == '+') g.at(cy + dy, cx + dx) = c == '-' ? -0.0f : 0.0f;
      }
  };
  const std::vector<const char*> left_of_seam = {" -++ ", "+-+p+", "--ppp", "--+++", " -++ "};
  const std::vector<const char*> right_of_seam = {" +p- ", "p++--", "+pp--", "p++--", " +p- "};
  const std::vector<const char*> outside_the_pair_radius_2 = {" +-p ", "p--p-", "ppp++", "++pp+", " --- "};
  const std::vector<const char*> below_the_pair_radius_2 = {" +++ ", "+++++", "+pppp", "ppp+p", " --- "};
  const std::vector<const char*> outside_the_pair_radius_1 = {"+++", "ppp", "---"};
  for (const int seam : {128, 256})
    for (const int y : {20, 31, 42}) {
      plant(y, seam, left_of_seam);
      plant(y + 40, seam - 1, right_of_seam);
    }
  for (const int y : {120, 130, 140}) plant(y, 60, outside_the_pair_radius_2);  // upper rows of pairs
  for (const int y : {181, 191}) plant(y, 100, below_the_pair_radius_2);          // lower rows of pairs
  for (const int y : {151, 161, 171}) plant(y, 60, outside_the_pair_radius_1);  // lower rows of pairs
  const float minus_nan = -std::numeric_limits<float>::quiet_NaN();
  for (int y = 210; y < n - 8; y += 7) g.at(y, (y * 13) % (n - 20) + 10) = minus_nan;
  return g;
}

TEST_F(MedianFilterTest, SignBitsDecideHowRowsAreFiltered) {
  for (const int radius : {1, 2}) {
    SCOPED_TRACE("radius " + std::to_string(radius));
    std::vector<int> kinds(5, 0);
    const HostGrid input = signed_zeros_among_heights(320);
    expect_same_bits_on_every_width(reference_pass(input, radius, &kinds), input, radius, 1);
    EXPECT_GT(kinds[static_cast<int>(CellKind::zeros_mixed)], 0);
    EXPECT_GT(kinds[static_cast<int>(CellKind::unordered)], 0);
  }
}

// A grid without ties, NaN or zeros runs entirely on the fast path.
TEST_F(MedianFilterTest, DistinctHeightsMatchTheDefinition) {
  for (const int radius : {1, 2, 3, 5, 8}) {
    SCOPED_TRACE("radius " + std::to_string(radius));
    const HostGrid input = random_grid(96, 96, 7);
    expect_same_bits_on_every_width(reference_pass(reference_pass(input, radius), radius), input, radius, 2);
  }
}

// ---- Hand-worked cells ---------------------------------------------------------------

TEST_F(MedianFilterTest, ConstantGridSinksByTheWeightOfAThird) {
  const float v = 7.0f;
  const float once = ((v + v) + v) * 0.333333f;
  const float twice = ((once + once) + once) * 0.333333f;
  EXPECT_LT(once, v);
  expect_same_bits(constant_grid(32, once), filtered(constant_grid(32, v), 2, 1));
  expect_same_bits(constant_grid(32, twice), filtered(constant_grid(32, v), 2, 2));
}

// Heights above the filler sort behind it: a 3 x 3 window with four small
// values and five of 2e8 has 1e8 as its median and upper neighbour.
TEST_F(MedianFilterTest, HeightsAboveTheFillerSortAmongIt) {
  HostGrid grid = constant_grid(32, 0.25f);
  const float small[] = {1.0f, 2.0f, 3.0f, 4.0f};
  int k = 0;
  for (int y = 9; y <= 11; ++y)
    for (int x = 9; x <= 11; ++x) grid.at(y, x) = k < 4 ? small[k++] : 2e8f;
  const HostGrid result = filtered(grid, 1, 1);
  EXPECT_EQ(result.at(10, 10), ((1e8f + 1e8f) + 4.0f) * 0.333333f);
}

// Windows of three zeros in the middle: the sign of the result.
TEST_F(MedianFilterTest, ThreeMiddleZerosGiveMinusZeroOnlyWhenAllAreMinusZero) {
  struct Case {
    const char* name;
    float background;
    float centre;
  };
  const Case cases[] = {
      {"all_minus_zero", -0.0f, -0.0f},
      {"one_plus_zero_among_minus_zeros", -0.0f, 0.0f},
      {"one_minus_zero_among_plus_zeros", 0.0f, -0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostGrid grid = constant_grid(32, c.background);
    grid.at(16, 16) = c.centre;
    expect_same_bits(reference_pass(grid, 1), filtered(grid, 1, 1));
  }
  HostGrid minus = constant_grid(32, -0.0f);
  EXPECT_TRUE(std::signbit(filtered(minus, 3, 1).at(5, 5)));
}

TEST_F(MedianFilterTest, RadiiAboveEightActAsEight) {
  const HostGrid input = awkward_grid(64, 5);
  const HostGrid eight = filtered(input, 8, 1);
  for (const std::int32_t radius : {9, 1000, std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(radius);
    expect_same_bits(eight, filtered(input, radius, 1));
  }
}

// ---- Pass structure ---------------------------------------------------------------------

#ifdef VORN_HOST_SYCL
// None at all for zero passes, which leave the grid as it was. Radius 3 and
// beyond: one kernel per pass between the two grids, plus one copy after an
// odd number of passes. Radius 1 and 2 on a processor: an odd count starts
// with a pass in place (the pass and the copy of its band edges), the rest
// go between the two grids and end in the host's grid.
TEST_F(MedianFilterTest, KernelsPerPassCount) {
  struct Case {
    std::int32_t radius;
    std::uint32_t iterations;
    std::uint64_t kernels;
  };
  const Case cases[] = {{2, 0, 0}, {2, 1, 2}, {2, 2, 2}, {2, 3, 4}, {1, 5, 6},
                        {3, 0, 0}, {3, 1, 2}, {3, 2, 2}, {3, 3, 4}};
  const HostGrid input = random_grid(32, 32, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE("radius " + std::to_string(c.radius) + ", " + std::to_string(c.iterations) + " passes");
    sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
    hostsycl::sim::reset_stats();
    const auto [status, result] = run_on(q, input, c.radius, c.iterations);
    EXPECT_EQ(status, status_done);
    EXPECT_EQ(hostsycl::sim::get_stats(q.get_device()).kernels, c.kernels);
    if (c.iterations == 0) expect_same_bits(input, result);
  }
}
#endif

// ---- Execution modes and devices ------------------------------------------------------------

// The same bits serially, in reverse, in parallel, deferred to the buffers'
// release, and on a simulated GPU (staged buffers, poisoned scratch memory),
// and they are the definition's.
TEST_F(MedianFilterTest, SameBitsInEveryModeAndOnASimulatedGpu) {
  const HostGrid input = awkward_grid(64, 21);
  for (const int radius : {1, 2, 4, 8}) {
    SCOPED_TRACE("radius " + std::to_string(radius));
    const HostGrid expected = reference_pass(reference_pass(reference_pass(input, radius), radius), radius);
    std::vector<RunConfig> configs = run_configs();
#ifdef VORN_HOST_SYCL
    configs.push_back({"cpu_deferred", false, hostsycl::exec_mode::deferred, 0});
#endif
    for (const RunConfig& config : configs)
      for (const bool wide : strip_widths()) {
        SCOPED_TRACE(std::string(config.name) + (wide ? ", 16-cell strips" : ", 8-cell strips"));
        const vorn_test::VectorWidth width(wide);
        const auto [status, result] = run_in(config, [&](sycl::queue& q) { return run_on(q, input, radius, 3); });
        EXPECT_EQ(status, status_done);
        expect_same_bits(expected, result);
      }
  }
}

// ---- Refusals and failures -------------------------------------------------------------------

struct Refusal {
  const char* name;
  bool null_queue;
  bool null_grid;
  bool null_parameters;
  std::uint32_t size;
  std::int32_t radius;
};

class MedianFilterRefusal : public MedianFilterTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MedianFilterRefusal, ReturnsErrorAndLeavesTheGridUntouched) {
  const Refusal& c = GetParam();
  const HostGrid input = random_grid(64, 64, 9);
  HostGrid grid = input;
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
#ifdef VORN_HOST_SYCL
  hostsycl::sim::reset_stats();
#endif
  const Parameters parameters{c.size, c.radius, 2};
  EXPECT_EQ(MedianFilter(c.null_queue ? nullptr : &q, c.null_grid ? nullptr : grid.cells.data(),
                       c.null_parameters ? nullptr : &parameters),
            status_error);
#ifdef VORN_HOST_SYCL
  EXPECT_EQ(hostsycl::sim::get_stats(q.get_device()).kernels, 0u);
#endif
  expect_same_bits(input, grid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MedianFilterRefusal,
    ::testing::Values(Refusal{"null_queue", true, false, false, 64, 2}, Refusal{"null_grid", false, true, false, 64, 2},
                      Refusal{"null_parameters", false, false, true, 64, 2},
                      Refusal{"radius_zero", false, false, false, 64, 0},
                      Refusal{"radius_negative", false, false, false, 64, -3},
                      Refusal{"radius_most_negative", false, false, false, 64, std::numeric_limits<std::int32_t>::min()},
                      Refusal{"size_zero", false, false, false, 0, 2},
                      Refusal{"size_not_a_multiple_of_32", false, false, false, 48, 2},
                      Refusal{"size_odd", false, false, false, 33, 2},
                      Refusal{"size_beyond_32_bit_coordinates", false, false, false, 0x80000000u, 2},
                      Refusal{"cells_beyond_32_bit_indices", false, false, false, 46368, 2},
                      Refusal{"cells_2_pow_32", false, false, false, 65536, 2},
                      Refusal{"cells_beyond_the_address_space", false, false, false, 0x7fffffe0u, 1}),
    vorn_test::case_name);

#ifdef VORN_HOST_SYCL
// A device whose kernels fail reports status 3 and leaves the host's grid as
// it was (no scratch contents reach it), and the failure does not reach the
// next call.
TEST_F(MedianFilterTest, KernelFailureBecomesStatusThreeWithTheGridUntouched) {
  hostsycl::sim::scoped_registry registry{
      {hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 1ull << 30)}};
  sycl::queue q(sycl::gpu_selector_v, async_error_handler, sycl::property::queue::in_order{});
  const HostGrid input = random_grid(64, 64, 11);
  HostGrid grid = input;
  const Parameters parameters{64, 2, 3};
  hostsycl::sim::faults_of(q.get_device()).kernel_failures = 2;
  EXPECT_EQ(MedianFilter(&q, grid.cells.data(), &parameters), status_error);
  expect_same_bits(input, grid);
  EXPECT_EQ(MedianFilter(&q, grid.cells.data(), &parameters), status_done);
  expect_same_bits(filtered(input, 2, 3), grid);
}

// Device faults at every kernel of a call: a kernel that fails before it
// runs (the kernels after it run on what it left unwritten) and one that
// fails once it has written. The call returns 3 either way. On a GPU the
// grid stays as passed. On a processor the passes work in the host's grid
// itself, and each cell holds its input or its value after some whole number
// of passes, never scratch: scratch memory is poisoned on both devices, and
// the processor has 8 compute units, so that radius 1 and 2 run in bands of
// 16 rows whose edge rows go through the side buffer.
struct FaultCase {
  std::int32_t radius;
  std::uint32_t passes;
  bool gpu;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << (c.gpu ? "GPU" : "processor") << ", radius " << c.radius << ", " << c.passes << " passes";
}

class MedianFilterDeviceFault : public MedianFilterTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MedianFilterDeviceFault, LeavesInputOrWholePassesNeverScratch) {
  const FaultCase& c = GetParam();
  hostsycl::sim::device_desc cpu = hostsycl::sim::host_cpu();
  cpu.max_compute_units = 8;
  cpu.poison = true;
  hostsycl::sim::scoped_registry registry{
      {cpu, hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 1ull << 30)}};
  const HostGrid input = random_grid(64, 64, 100 + static_cast<std::uint32_t>(c.radius * 10) + c.passes);
  std::vector<HostGrid> passes{input};  // passes[j]: the grid after j passes
  for (std::uint32_t j = 1; j <= c.passes; ++j) passes.push_back(reference_pass(passes.back(), c.radius));
  const Parameters parameters{64, c.radius, c.passes};

  const auto make_queue = [&] {
    return c.gpu ? sycl::queue(sycl::gpu_selector_v, async_error_handler, sycl::property::queue::in_order{})
                 : sycl::queue(sycl::cpu_selector_v, async_error_handler, sycl::property::queue::in_order{});
  };
  std::uint64_t kernels = 0;
  {
    sycl::queue q = make_queue();
    hostsycl::sim::reset_stats();
    HostGrid grid = input;
    ASSERT_EQ(MedianFilter(&q, grid.cells.data(), &parameters), status_done);
    kernels = hostsycl::sim::get_stats(q.get_device()).kernels;
    expect_same_bits(passes.back(), grid);
  }
  ASSERT_GT(kernels, 0u);
  for (const bool before : {true, false})
    for (unsigned k = 1; k <= kernels; ++k) {
      SCOPED_TRACE(std::string("kernel ") + std::to_string(k) +
                   (before ? " fails before it runs" : " fails after it has written"));
      sycl::queue q = make_queue();
      hostsycl::sim::faults& faults = hostsycl::sim::faults_of(q.get_device());
      (before ? faults.fail_kernel_before : faults.fail_kernel_after) = k;
      HostGrid grid = input;
      EXPECT_EQ(MedianFilter(&q, grid.cells.data(), &parameters), status_error);
      faults.fail_kernel_before = 0;
      faults.fail_kernel_after = 0;
      if (c.gpu) {
        expect_same_bits(input, grid);
        continue;
      }
      int scratch_cells = 0;
      for (std::size_t i = 0; i < grid.cells.size(); ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(grid.cells[i]);
        const bool of_a_pass = std::any_of(passes.begin(), passes.end(), [&](const HostGrid& p) {
          return std::bit_cast<std::uint32_t>(p.cells[i]) == bits;
        });
        if (!of_a_pass) ++scratch_cells;
      }
      EXPECT_EQ(scratch_cells, 0) << "cells holding neither the input nor any pass's value";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MedianFilterDeviceFault,
    ::testing::ValuesIn([] {
      std::vector<FaultCase> cases;
      for (const bool gpu : {false, true})
        for (const std::int32_t radius : {1, 2, 3})
          for (const std::uint32_t passes : {1u, 2u, 3u}) cases.push_back({radius, passes, gpu});
      return cases;
    }()),
    [](const auto& info) {
      return std::string(info.param.gpu ? "gpu" : "cpu") + "_radius_" + std::to_string(info.param.radius) + "_passes_" +
             std::to_string(info.param.passes);
    });
#endif

}  // namespace
