// ParallelErosionSimulation against values that do not come from its code:
// the flow map of flat ground predicted from the spawn streams alone, the
// exact progress reports of one to five levels from iteration counts worked
// by hand, whole non-square runs against the independent serial
// transcription of tests/reference/, and one shaping step worked by hand.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "erosion_support.hpp"
#include "parallel_erosion/shaping.hpp"
#include "reference/erosion_reference.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using erosion_test::Outcome;
using erosion_test::run_export;
using resampling_test::HostGrid;

constexpr std::int32_t status_done = 0;

class ErosionReference : public vorn_test::RuntimeStateTest {
 protected:
  Outcome run(const parallel_erosion::Parameters& p, const HostGrid& heights, const HostGrid& density = HostGrid(1, 1)) {
    return run_export(queue, p, heights, density, recorder.callbacks());
  }

  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

// A spawn density with empty cells, cells above 1 and everything between.
HostGrid density_grid(int rows, int cols, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(-0.3f, 1.3f);
  HostGrid g(rows, cols);
  for (float& v : g.cells) v = std::max(value(engine), 0.0f);
  return g;
}

erosion_reference::Grid to_reference(const HostGrid& g) {
  erosion_reference::Grid r(g.rows, g.cols);
  r.cells = g.cells;
  return r;
}

void expect_same_bits(const std::vector<float>& expected, const std::vector<float>& actual, const char* what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  std::size_t differing = 0;
  std::size_t first = expected.size();
  for (std::size_t k = 0; k < expected.size(); ++k)
    if (std::bit_cast<std::uint32_t>(expected[k]) != std::bit_cast<std::uint32_t>(actual[k])) {
      if (differing++ == 0) first = k;
    }
  EXPECT_EQ(differing, 0u) << what << ": first at cell " << first << ", expected "
                           << (first < expected.size() ? expected[first] : 0.0f) << ", got "
                           << (first < expected.size() ? actual[first] : 0.0f);
}

// ---- Flat ground: the flow map is the spawn streams -------------------------------------------

// On flat ground without erosion every spawned particle inside the valid
// area (0.5 ≤ x < cols − 1.5, 0.5 ≤ y < rows − 1.5) stops on its flat spot
// with one visit, and nothing moves the ground. With depth 3 the finest level
// runs the full iteration count (o = max(1 + (2 − 3.5), 0) = 0), with
// n = rows × cols / 256 particles per iteration drawn at spawn offsets
// 0, n, 2n, ...
TEST_F(ErosionReference, FlatGroundFlowMapIsTheSpawnStreams) {
  constexpr int rows = 40;
  constexpr int cols = 64;
  constexpr int iterations = 30;
  constexpr std::uint32_t n = rows * cols / 256;  // 10
  for (const bool with_density : {false, true}) {
    SCOPED_TRACE(with_density ? "spawn density" : "uniform spawning");
    parallel_erosion::Parameters p = erosion_test::parameters(cols, rows, 3.0f, static_cast<float>(iterations));
    p.erosion_strength = 0.0f;
    p.seed = -77;  // used as its bit pattern
    const HostGrid density = with_density ? density_grid(rows, cols, 8u) : HostGrid(1, 1);
    const Outcome r = run(p, HostGrid(rows, cols), density);
    ASSERT_EQ(r.status, status_done);

    std::vector<float> visits(static_cast<std::size_t>(rows) * cols, 0.0f);
    const std::uint32_t seed = static_cast<std::uint32_t>(p.seed);
    for (std::uint32_t i = 0; i < iterations; ++i) {
      const std::uint32_t offset = i * n;
      for (std::uint32_t k = 0; k < n; ++k) {
        // Position stream: xorshift32 from seed × 111143 + offset + k, x then y.
        std::uint32_t s = erosion_reference::xorshift_step(seed * 111143u + offset + k);
        const float x = static_cast<float>(cols) * erosion_reference::unit_of(s);
        s = erosion_reference::xorshift_step(s);
        const float y = static_cast<float>(rows) * erosion_reference::unit_of(s);
        const int row = std::min(static_cast<int>(y), rows - 1);
        const int col = std::min(static_cast<int>(x), cols - 1);
        if (with_density) {
          // Acceptance stream: xorshift32 from seed × 111187 + offset + k.
          const float u = erosion_reference::unit_of(erosion_reference::xorshift_step(seed * 111187u + offset + k));
          if (!(u < density.at(row, col))) continue;
        }
        if (x >= 0.5f && x < cols - 1.5f && y >= 0.5f && y < rows - 1.5f) visits[row * cols + col] += 1.0f;
      }
    }
    float total = 0.0f;
    for (float& v : visits) {
      total += v;
      v = std::min(0.001f * v, 1.0f);
    }
    EXPECT_GT(total, with_density ? 100.0f : 250.0f);  // most of the 300 spawns land inside
    expect_same_bits(visits, r.flow.cells, "flow map");
    expect_same_bits(std::vector<float>(visits.size(), 0.0f), r.heights.cells, "heights");
  }
}

// ---- Progress: the work announced per level ---------------------------------------------------

// Iterations per level (coarsest first) for `iterations` = 10 and depth
// L − 0.5 (f = 0.5), or 0.5 for one level (f = e^(0.5 − 1) = 0.60653066):
//   d = 0: o = 0, s = f             → ceil(10 × 0.5) = 5  (one level: ceil(6.065) = 7)
//   d = 1, 2, 3: o = max(0.5 + d − 3.5, 0) = 0, g = 1 → 10
//   d = 4: o = 1, x = 4/3 e^−0.75 + 1 − 4/3 = 0.29649, g = 2^−x = 0.81405 → ceil(8.14) = 9
struct ProgressCase {
  int levels;
  float depth;
  std::vector<int> iterations;  // coarsest first
};

TEST_F(ErosionReference, ProgressReportsFollowTheWorkOfEveryLevel) {
  // Wide enough that the feature size 2^(depth + 1) stays below a fifth of
  // the terrain (no soft clamp): depth = log2 of half the feature size in cells.
  constexpr int cols = 256;
  constexpr int rows = 176;
  const ProgressCase cases[] = {
      {1, 0.5f, {7}},
      {2, 1.5f, {5, 10}},
      {3, 2.5f, {5, 10, 10}},
      {4, 3.5f, {5, 10, 10, 10}},
      {5, 4.5f, {5, 10, 10, 10, 9}},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.levels);
    recorder.clear();
    parallel_erosion::Parameters p = erosion_test::parameters(cols, rows, c.depth, 10.0f);
    ASSERT_EQ(run(p, erosion_test::terrain(rows, cols, 4u)).status, status_done);

    // The cells of level k (0 the finest) are (rows >> k) × (cols >> k); the
    // total is announced before the first level runs, every iteration of a
    // level advances its cells, and a report is due whenever the work done
    // reaches the next 5 % of the total.
    double total = 0.0;
    for (int k = 0; k < c.levels; ++k)
      total += static_cast<double>((rows >> k) * (cols >> k)) * c.iterations[c.levels - 1 - k];
    std::vector<double> expected{0.0};
    double done = 0.0;
    double next = total * 0.05;
    for (int level = 0; level < c.levels; ++level) {
      const int k = c.levels - 1 - level;
      for (int i = 0; i < c.iterations[level]; ++i) {
        done += static_cast<double>((rows >> k) * (cols >> k));
        if (done >= next) {
          next += total * 0.05;
          expected.push_back(100.0 * done / total);
        }
      }
    }
    EXPECT_EQ(recorder.progress_values(), expected);
    // The work counted is the work announced: the last report is 100 %.
    EXPECT_EQ(expected.back(), 100.0);
  }
}

// ---- Whole runs against the serial transcription -----------------------------------------------

// 24 columns × 40 rows, two levels (depth 1.6), a sloping terrain whose
// paths run several points: deposits reach the path neighbours two points
// either side, particles climb early and late, and every per-level constant
// that takes the columns (cell_to_height of the deposit, the shaping and
// the fold) differs from one that would take the rows.
TEST_F(ErosionReference, NonSquareRunsGiveTheBitsOfTheSerialTranscription) {
  struct Case {
    const char* name;
    int cols, rows;
    float depth, iterations;
    bool density;
    float shape_strength;
    float height_scale;
  };
  const Case cases[] = {
      {"24x40_uniform", 24, 40, 1.6f, 40.0f, false, 0.5f, 0.8f},
      {"24x40_density", 24, 40, 1.6f, 40.0f, true, 0.5f, 0.8f},
      // Steep in height units per cell: the fold's share s / u and 2 s / t do not saturate at 1.
      {"24x40_steep_cells", 24, 40, 1.6f, 40.0f, false, 0.5f, 20.0f},
      {"40x24_uniform_no_shaping", 40, 24, 1.6f, 40.0f, false, 0.0f, 0.8f},
      {"64x48_three_levels_density", 64, 48, 2.7f, 12.0f, true, 0.8f, 0.8f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parallel_erosion::Parameters p = erosion_test::parameters(c.cols, c.rows, c.depth, c.iterations);
    p.shape_strength = c.shape_strength;
    p.terrain_size = 1.7f * static_cast<float>(c.cols);  // a cell is not one height unit wide
    p.feature_size *= 1.7f;
    p.height_scale = c.height_scale;
    const HostGrid heights = erosion_test::terrain(c.rows, c.cols, 21u, 9.0f);
    const HostGrid density = c.density ? density_grid(c.rows, c.cols, 22u) : HostGrid(1, 1);
    const Outcome r = run(p, heights, density);
    ASSERT_EQ(r.status, status_done);
    const erosion_reference::Grid reference_density = to_reference(density);
    const erosion_reference::Result expected =
        erosion_reference::run(p, to_reference(heights), c.density ? &reference_density : nullptr);
    expect_same_bits(expected.heights.cells, r.heights.cells, "heights");
    expect_same_bits(expected.flow.cells, r.flow.cells, "flow map");
    expect_same_bits(expected.deposition.cells, r.deposition.cells, "deposition map");
    expect_same_bits(expected.erosion.cells, r.erosion.cells, "erosion map");
    // The run did erode and deposit (the comparison is not between two still terrains).
    EXPECT_NE(r.heights.cells, heights.cells);
    EXPECT_GT(*std::max_element(r.deposition.cells.begin(), r.deposition.cells.end()), 0.0f);
  }
}

// ---- One shaping step worked by hand -----------------------------------------------------------

// The centre cell of a 3 × 3 grid whose neighbours are all different
// (K = 2, b = 0.5, shaping factor 1, curvature factor 1):
//
//     NW 1.0   N 2.0   NE 4.5
//     W  0.5   C 3.0   E  6.0
//     SW 0.25  S 5.5   SE 7.0
//
//   lower neighbours NW, N, W, SW: δ = 2, 1, 2.5, 2.75; Σδ = 8.25, Σδ² = 18.8125
//   drop  = −18.8125 / 8.25                                  = −2.2803030
//   gx    = (SE + 2 (E − W) + NE − NW − SW) / 8 = 21.25 / 8  =  2.65625
//   gy    = (2 (S − N) + SE + SW − NW − NE) / 8 = 8.75 / 8   =  1.09375
//   grad  = √(2.65625² + 1.09375²) = √8.2519531              =  2.8726213
//   wb    = 0.9 × 0.5² = 0.225
//   slope = (0.775 grad + 0.225 × 2.2803030) × 0.5           =  1.3696748
//   curv  = 3 − 0.1464472 (14 + 0.7071 × 12.75)              = −0.3705589
//   r     = curv × 0.02 (0.5 − 1)                            =  0.0037056
//           slope − K < 0: no steep cut
//         − 0.7 (slope − 0.3 K) = − 0.7 × 0.7696748          = −0.5350667
//   r > drop, so the change is r.
TEST(ErosionShapingByHand, TheCentreOfAnAsymmetricFixtureMovesByTheWorkedChange) {
  struct Row {
    const char* quantity;
    double value;
  };
  const Row worked[] = {{"drop", -2.2803030}, {"gx", 2.65625},      {"gy", 1.09375},   {"grad", 2.8726213},
                        {"slope", 1.3696748}, {"curv", -0.3705589}, {"change", -0.5350667}};
  // The table is consistent with itself (the arithmetic above, redone in double).
  const double drop = -18.8125 / 8.25;
  const double grad = std::sqrt(2.65625 * 2.65625 + 1.09375 * 1.09375);
  const double slope = (0.775 * grad - 0.225 * drop) * 0.5;
  const double curv = 3.0 - 0.1464472 * (14.0 + 0.7071 * 12.75);
  const double change = curv * 0.02 * (0.5 - 1.0) - 0.7 * (slope - 0.6);
  const double redone[] = {drop, 2.65625, 1.09375, grad, slope, curv, change};
  for (std::size_t k = 0; k < std::size(worked); ++k) EXPECT_NEAR(redone[k], worked[k].value, 1e-6) << worked[k].quantity;

  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  HostGrid heights(3, 3);
  heights.cells = {1.0f, 2.0f, 4.5f, 0.5f, 3.0f, 6.0f, 0.25f, 5.5f, 7.0f};
  const HostGrid erosion0(3, 3, 0.125f);
  sycl::buffer<float, 2> h = resampling_test::make_buffer(heights);
  sycl::buffer<float, 2> flow = resampling_test::make_buffer(HostGrid(3, 3));
  sycl::buffer<float, 2> delta = resampling_test::make_buffer(HostGrid(3, 3));
  sycl::buffer<float, 2> mask = resampling_test::make_buffer(HostGrid(1, 1));
  sycl::buffer<float, 2> mask_next = resampling_test::make_buffer(HostGrid(1, 1));
  sycl::buffer<float, 2> erosion = resampling_test::make_buffer(erosion0);
  parallel_erosion::submit_shaping<false>(q, h, flow, delta, mask, mask_next, erosion,
                                          parallel_erosion::shaping_constants{2.0f, 0.5f, 1.0f, 1.0f});
  const HostGrid after = resampling_test::read_buffer(h);
  const HostGrid eroded = resampling_test::read_buffer(erosion);
  const double worked_change = worked[std::size(worked) - 1].value;
  EXPECT_NEAR(after.at(1, 1), 3.0 + worked_change, 2e-6);
  EXPECT_NEAR(eroded.at(1, 1), 0.125 + worked_change, 2e-6);
  // With the mask the same change is scaled by the cell's mask: a flow of
  // 2 visits gives the mask 0.5 everywhere, so half of it.
  sycl::buffer<float, 2> h2 = resampling_test::make_buffer(heights);
  sycl::buffer<float, 2> flow2 = resampling_test::make_buffer(HostGrid(3, 3, 2.0f));
  sycl::buffer<float, 2> mask2 = resampling_test::make_buffer(HostGrid(3, 3));
  sycl::buffer<float, 2> mask_next2 = resampling_test::make_buffer(HostGrid(3, 3));
  sycl::buffer<float, 2> erosion2 = resampling_test::make_buffer(erosion0);
  parallel_erosion::submit_shaping<true>(q, h2, flow2, delta, mask2, mask_next2, erosion2,
                                         parallel_erosion::shaping_constants{2.0f, 0.5f, 1.0f, 1.0f});
  EXPECT_NEAR(resampling_test::read_buffer(h2).at(1, 1), 3.0 + 0.5 * worked_change, 2e-6);
}

}  // namespace
