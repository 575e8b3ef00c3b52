// The per-cell rules of the dune kernels in closed form: the wind of flat and
// sloping ground, the slope limit, the shelter thresholds of the upwind walk,
// the wrap of positions, the avalanche shares, the landing of one cell's sand
// and the mass of the streaks.
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "dunes/cell_math.hpp"
#include "dunes/passes.hpp"
#include "resampling/resampling_support.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace arrakis;

scharr_window plane(float along_x, float along_y) {
  // s(row, column) = along_x × column + along_y × row around (0, 0).
  auto s = [&](int r, int c) { return along_x * static_cast<float>(c) + along_y * static_cast<float>(r); };
  return scharr_window{s(-1, -1), s(-1, 0), s(-1, 1), s(0, -1), s(0, 1), s(1, -1), s(1, 0), s(1, 1)};
}

// ---- Wind -----------------------------------------------------------------------------

TEST(DuneWind, FlatGroundBlowsAlongTheBaseWind) {
  for (const float level : {0.0f, 3.5f, -1e6f}) {
    const wind_vector w = wind_of_cell(scharr_window{level, level, level, level, level, level, level, level}, 1.0f);
    EXPECT_EQ(w.x, 1.0f);
    EXPECT_EQ(w.y, 0.0f);
  }
}

TEST(DuneWind, TurnsAwayFromRisingGroundAndLimitsTheSlope) {
  // Rising toward +row by 0.5 per cell: slope (0, 0.5), wind (1, −0.5) normalised.
  const wind_vector across = wind_of_cell(plane(0.0f, 0.5f), 1.0f);
  EXPECT_FLOAT_EQ(across.x, 1.0f / std::sqrt(1.25f));
  EXPECT_FLOAT_EQ(across.y, -0.5f / std::sqrt(1.25f));
  // A slope of exactly 6 along x passes unchanged: wind (1 − 6, 0) → (−1, 0).
  const wind_vector six = wind_of_cell(plane(6.0f, 0.0f), 1.0f);
  EXPECT_EQ(six.x, -1.0f);
  EXPECT_EQ(six.y, 0.0f);
  // Steeper slopes are shortened to 6: the direction of 100 vs 6 along a
  // diagonal is the same, and the length 6 keeps the wind's angle fixed.
  const wind_vector steep = wind_of_cell(plane(100.0f, 100.0f), 1.0f);
  const wind_vector limit = wind_of_cell(plane(6.0f / std::sqrt(2.0f), 6.0f / std::sqrt(2.0f)), 1.0f);
  EXPECT_NEAR(steep.x, limit.x, 1e-6f);
  EXPECT_NEAR(steep.y, limit.y, 1e-6f);
  // The cell extent divides the height change: a twice-longer cell halves the slope.
  const wind_vector halved = wind_of_cell(plane(1.0f, 0.0f), 0.5f);
  EXPECT_FLOAT_EQ(halved.x, 1.0f);  // 1 − 0.5 = 0.5 → normalised to (1, 0)
}

TEST(DuneWind, ZeroWindKeepsTheBaseDirection) {
  // A slope of exactly (1, 0) cancels the base wind.
  const wind_vector w = wind_of_cell(plane(1.0f, 0.0f), 1.0f);
  EXPECT_EQ(w.x, 1.0f);
  EXPECT_EQ(w.y, 0.0f);
}

// ---- Shelter ----------------------------------------------------------------------------

// Flat wind (1, 0) on a 40 × 3 grid of height 0 except one cell 16 steps
// upwind of column 20 in row 1, of height `bump` (cell extent r).
float shelter_behind(float bump, float r) {
  const int w = 40, h = 3;
  std::vector<float> heights(static_cast<std::size_t>(w) * h, 0.0f);
  heights[1 * w + 4] = bump;
  const std::vector<float> wx(heights.size(), 1.0f), wy(heights.size(), 0.0f);
  const float rise = upwind_rise(20, 1, heights.data(), wx.data(), wy.data(), w, 40.0f, 3.0f, 0.0f);
  return shelter_of_rise(rise, r);
}

TEST(DuneShelter, ThresholdsOfTheUpwindRise) {
  for (const float r : {1.0f, 0.25f, 8.0f}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(shelter_behind(0.0f, r), 1.0f);
    EXPECT_EQ(shelter_behind(1.6f * r, r), 1.0f);  // 0.1 per step
    EXPECT_EQ(shelter_behind(4.32f * r, r), 0.0f);  // 0.27 per step
    EXPECT_EQ(shelter_behind(40.0f * r, r), 0.0f);
    const float middle = shelter_behind(2.96f * r, r);  // 0.185 per step: half way
    EXPECT_NEAR(middle, 0.5f, 1e-5f);
  }
}

TEST(DuneShelter, WalkWrapsAroundTheGrid) {
  // Column 2's walk passes columns 1, 0, 39, 38, …: a bump at column 30 is 12 steps upwind.
  const int w = 40;
  std::vector<float> heights(w, 0.0f);
  heights[30] = 12.0f * 0.27f;
  const std::vector<float> wx(heights.size(), 1.0f), wy(heights.size(), 0.0f);
  EXPECT_EQ(shelter_of_rise(upwind_rise(2, 0, heights.data(), wx.data(), wy.data(), w, 40.0f, 1.0f, 0.0f), 1.0f),
            0.0f);
}

// ---- Wrapping ----------------------------------------------------------------------------

TEST(DuneWrap, MatchesFmodOnTheUsualRangeAndStaysInsideTheGrid) {
  for (const float extent : {25.0f, 64.0f, 1000.0f}) {
    for (float v = 0.0f; v < 2.0f * extent; v += extent / 97.0f) {
      const float expected = std::fmod(v, extent);
      EXPECT_EQ(wrap_coordinate(v, extent), expected) << v;
    }
  }
  EXPECT_EQ(wrap_coordinate(-0.5f, 3.0f), 2.5f);                     // negative sums wrap
  EXPECT_EQ(wrap_coordinate(-7.25f, 3.0f), 1.75f);                   // hops longer than the grid
  EXPECT_EQ(wrap_coordinate(31.5f, 3.0f), 1.5f);
  EXPECT_EQ(wrap_coordinate(-1e-9f, 3.0f), 0.0f);                    // −ε + 3 rounds to 3
  EXPECT_EQ(wrap_coordinate(std::numeric_limits<float>::quiet_NaN(), 3.0f), 0.0f);
  EXPECT_EQ(wrap_coordinate(std::numeric_limits<float>::infinity(), 3.0f), 0.0f);
}

// ---- Avalanching ------------------------------------------------------------------------------

TEST(DuneAvalanche, SingleColumnOnFlatGround) {
  const float h = 3.0f;
  float sum = 0.0f;
  float largest = 0.0f;
  for (int k = 0; k < 8; ++k) {
    const float m = drop_share(h, 0.0f, avalanche_dx[k] != 0 && avalanche_dy[k] != 0, 0.0f);
    EXPECT_EQ(m, (avalanche_dx[k] != 0 && avalanche_dy[k] != 0) ? h * 0.7071f : h);
    sum += m;
    largest = std::fmax(largest, m);
  }
  const avalanche_outflow out = outflow_of(sum, largest, h, false);
  EXPECT_FLOAT_EQ(out.given, h * sum / (h + sum));
  EXPECT_EQ(outflow_of(sum, largest, 0.5f, false).given, 0.5f);           // limited by the sand
  EXPECT_EQ(outflow_of(sum, largest, 0.5f, true).given, 0.25f);           // and halved
  EXPECT_EQ(outflow_of(sum, largest, 0.0f, false).given, 0.0f);           // bare ground gives nothing
  EXPECT_EQ(outflow_of(0.0f, 0.0f, 5.0f, false).given, 0.0f);             // no lower neighbour
}

TEST(DuneAvalanche, StepOfExactlyTheTalusDropGivesNothing) {
  EXPECT_EQ(drop_share(1.5f, 1.0f, false, 0.5f), 0.0f);
  EXPECT_GT(drop_share(1.5f, 0.99f, false, 0.5f), 0.0f);
  // One that is: the whole drop weighs 0.6, the excess 0.4: d − 0.4 T.
  EXPECT_FLOAT_EQ(drop_share(2.0f, 0.0f, false, 0.5f), 2.0f - 0.4f * 0.5f);
  // A single lower side neighbour with T = 0: the cell gives half the drop, levelling the pair.
  const float m = drop_share(2.0f, 0.0f, false, 0.0f);
  EXPECT_EQ(outflow_of(m, m, 10.0f, false).given, 1.0f);
}

// ---- Saltation of one cell ------------------------------------------------------------------------

class DuneKernels : public vorn_test::RuntimeStateTest {
 protected:
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

TEST_F(DuneKernels, OneCellsSandLandsWhereItsDrawsSay) {
  const int w = 48, h = 32;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<float> sand(n, 0.0f), shelter(n, 1.0f), wind_x(n, 1.0f), wind_y(n, 0.0f), delta(n, 0.0f);
  const int x = 30, y = 9, iteration = 5;
  sand[static_cast<std::size_t>(y) * w + x] = 0.3f;  // below e/2 = 0.5: all of it lifts
  DuneGrids grids{};
  grids.sand = sand.data();
  grids.shelter = shelter.data();
  grids.wind_x = wind_x.data();
  grids.wind_y = wind_y.data();
  grids.sand_delta = delta.data();
  grids.width = w;
  grids.height = h;
  submit_saltation(queue, grids, 1.0f, iteration);
  queue.wait_and_throw();

  // The draws, transcribed: seed x + W y + i W H, six xorshift32 steps.
  std::uint32_t s[7] = {static_cast<std::uint32_t>(x + w * y + iteration * w * h)};
  for (int k = 1; k <= 6; ++k) {
    std::uint32_t v = s[k - 1];
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
    s[k] = v;
  }
  auto unit = [](std::uint32_t v) { return static_cast<double>(static_cast<std::uint32_t>(v * 625341313u - 1u)) / 4294967296.0; };
  const double m = 0.4 + 0.6 * unit(s[1]);
  const double jx = unit(s[3]) - 0.5, jy = unit(s[2]) - 0.5;
  const double jl = std::hypot(jx, jy);
  double px = x + 0.99 * unit(s[4]) + 16.0 * (m + 0.25 * jx / jl);
  double py = y + 0.99 * unit(s[5]) + 16.0 * (0.25 * jy / jl);
  px = std::fmod(px + 10.0 * w, static_cast<double>(w));
  py = std::fmod(py + 10.0 * h, static_cast<double>(h));
  const int x0 = static_cast<int>(std::floor(px - 0.5)), y0 = static_cast<int>(std::floor(py - 0.5));
  ASSERT_TRUE(x0 >= 0 && x0 < w - 1 && y0 >= 0 && y0 < h - 1) << "pick a landing away from the border";
  const double fx = px - 0.5 - x0, fy = py - 0.5 - y0;

  std::vector<double> expected(n, 0.0);
  expected[static_cast<std::size_t>(y) * w + x] -= 0.3;
  expected[static_cast<std::size_t>(y0) * w + x0] += 0.3 * (1 - fx) * (1 - fy);
  expected[static_cast<std::size_t>(y0) * w + x0 + 1] += 0.3 * fx * (1 - fy);
  expected[static_cast<std::size_t>(y0 + 1) * w + x0] += 0.3 * (1 - fx) * fy;
  expected[static_cast<std::size_t>(y0 + 1) * w + x0 + 1] += 0.3 * fx * fy;
  for (std::size_t c = 0; c < n; ++c) EXPECT_NEAR(delta[c], expected[c], 2e-5) << "cell " << c;
  EXPECT_NEAR(std::accumulate(delta.begin(), delta.end(), 0.0), 0.0, 1e-7);
}

// ---- Streaks ------------------------------------------------------------------------------------

TEST_F(DuneKernels, StreakMassIsTheSumOfTheTents) {
  for (const int side : {256, 80}) {
    const std::size_t n = static_cast<std::size_t>(side) * side;
    std::vector<float> streaks(n, -1.0f), wind_x(n, 0.6f), wind_y(n, 0.8f);
    DuneGrids grids{};
    grids.streaks = streaks.data();
    grids.wind_x = wind_x.data();
    grids.wind_y = wind_y.data();
    grids.width = side;
    grids.height = side;
    submit_streaks(queue, grids);
    queue.wait_and_throw();
    const int steps = side / 16;
    double tent = 0.0;
    for (int j = 0; j < steps; ++j) tent += streak_weight(j, steps * 0.5f, 2.0f / static_cast<float>(steps));
    const double count = static_cast<double>(n >> 8);
    EXPECT_NEAR(std::accumulate(streaks.begin(), streaks.end(), 0.0), count * tent, 1e-4 * count * tent);
    for (float v : streaks) ASSERT_GE(v, 0.0f);
  }
  EXPECT_FLOAT_EQ(streak_weight(8, 8.0f, 2.0f / 16.0f), 0.7f);
  EXPECT_FLOAT_EQ(streak_weight(15, 8.0f, 2.0f / 16.0f), 0.0875f);
  EXPECT_EQ(streak_weight(0, 8.0f, 2.0f / 16.0f), 0.0f);
}

TEST_F(DuneKernels, NoStreaksOnNarrowOrSmallGrids) {
  for (const auto& [w, h] : {std::pair{15, 100}, std::pair{16, 15}}) {
    const std::size_t n = static_cast<std::size_t>(w) * h;
    std::vector<float> streaks(n, -1.0f), wind_x(n, 1.0f), wind_y(n, 0.0f);
    DuneGrids grids{};
    grids.streaks = streaks.data();
    grids.wind_x = wind_x.data();
    grids.wind_y = wind_y.data();
    grids.width = w;
    grids.height = h;
    submit_streaks(queue, grids);
    queue.wait_and_throw();
    EXPECT_EQ(streaks, std::vector<float>(n, 0.0f));
  }
}

}  // namespace
