// The kernels that advance several cells' chains in lockstep (the shelter's
// upwind walks, saltation's hops), the wind over vectorised strips and the
// avalanche pass that runs down bands of rows, against the same rules applied
// to one cell at a time, bit for bit: random unit winds in every direction (walks and
// hops cross every edge of the grid), NaN winds and shelters (the wrap's
// rare path), shelters of 0, 1 and between, and widths that leave a partial
// group of cells at the end of each row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "dunes/cell_math.hpp"
#include "dunes/passes.hpp"
#include "reference/dune_reference.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace arrakis;

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct WindyField {
  std::vector<float> heights, wind_x, wind_y, shelter, sand;
};

// Unit winds at random angles, a few NaN; rough heights; shelters of 0, 1 and
// between (a few NaN); sand of 0 to 1, some of it +0 and −0.
WindyField windy_field(int w, int h, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::size_t n = static_cast<std::size_t>(w) * h;
  WindyField f{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n), std::vector<float>(n),
               std::vector<float>(n)};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t c = 0; c < n; ++c) {
    const float angle = 6.2831855f * unit(engine);
    f.wind_x[c] = std::cos(angle);
    f.wind_y[c] = std::sin(angle);
    if (unit(engine) < 0.01f) f.wind_x[c] = nan;
    f.heights[c] = 3.0f * unit(engine);
    const float pick = unit(engine);
    f.shelter[c] = pick < 0.2f ? 0.0f : pick < 0.7f ? 1.0f : pick < 0.99f ? unit(engine) : nan;
    const float amount = unit(engine);
    f.sand[c] = amount < 0.1f ? 0.0f : amount < 0.15f ? -0.0f : amount;
  }
  return f;
}

class DuneLockstep : public vorn_test::RuntimeStateTest {
 protected:
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

// Interior strips and border cells alike: a rough surface (slopes past the
// limit and below it), widths with and without a partial strip.
TEST_F(DuneLockstep, WindKernelGivesEachCellsWind) {
  for (const auto& [w, h] : {std::pair{37, 11}, std::pair{24, 3}, std::pair{2, 5}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const WindyField f = windy_field(w, h, static_cast<std::uint32_t>(w * 3 + h));
    std::vector<float> smoothed(f.heights.size()), wind_x(f.heights.size(), -9.0f), wind_y(f.heights.size(), -9.0f);
    for (std::size_t c = 0; c < smoothed.size(); ++c) smoothed[c] = 40.0f * f.heights[c] * f.sand[c];
    DuneGrids grids{};
    grids.smoothed = smoothed.data();
    grids.wind_x = wind_x.data();
    grids.wind_y = wind_y.data();
    grids.width = w;
    grids.height = h;
    const float inverse_extent = 0.5f;
    submit_wind_field(queue, grids, inverse_extent);
    queue.wait_and_throw();
    auto at = [&](int r, int c) {
      return smoothed[static_cast<std::size_t>(std::clamp(r, 0, h - 1)) * w + std::clamp(c, 0, w - 1)];
    };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const scharr_window s{at(y - 1, x - 1), at(y - 1, x), at(y - 1, x + 1), at(y, x - 1),
                              at(y, x + 1),     at(y + 1, x - 1), at(y + 1, x), at(y + 1, x + 1)};
        const wind_vector expected = wind_of_cell(s, inverse_extent);
        const std::size_t c = static_cast<std::size_t>(y) * w + x;
        ASSERT_TRUE(same_bits(wind_x[c], expected.x) && same_bits(wind_y[c], expected.y))
            << "cell (" << x << ", " << y << ")";
      }
  }
}

TEST_F(DuneLockstep, ShelterKernelWalksEachCellAsAlone) {
  for (const auto& [w, h] : {std::pair{70, 23}, std::pair{32, 5}, std::pair{3, 40}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    WindyField f = windy_field(w, h, static_cast<std::uint32_t>(w * 131 + h));
    std::vector<float> shelter(f.heights.size(), -1.0f);
    DuneGrids grids{};
    grids.heights = f.heights.data();
    grids.wind_x = f.wind_x.data();
    grids.wind_y = f.wind_y.data();
    grids.shelter = shelter.data();
    grids.width = w;
    grids.height = h;
    const float extent = 0.75f;
    submit_shelter(queue, grids, extent);
    queue.wait_and_throw();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t c = static_cast<std::size_t>(y) * w + x;
        const float rise = upwind_rise(x, y, f.heights.data(), f.wind_x.data(), f.wind_y.data(), w,
                                       static_cast<float>(w), static_cast<float>(h), f.heights[c]);
        ASSERT_TRUE(same_bits(shelter[c], shelter_of_rise(rise, extent))) << "cell (" << x << ", " << y << ")";
      }
  }
}

// Saltation of one cell, as the rule states it: lift, up to 16 hops, land;
// the sums made in cell order, as the serial mode makes them.
void saltation_one_at_a_time(const WindyField& f, int w, int h, float extent, std::uint32_t iteration,
                             std::vector<float>& delta) {
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = y * w + x;
      const float lift = min_of(max_of(extent * 0.5f * f.shelter[c], 0.0f), f.sand[c]);
      const hop_draws d = draw_hop(x, y, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), iteration);
      float px = d.start_x, py = d.start_y;
      int current = c;
      for (int k = 0; k < max_hops; ++k) {
        const float sh = f.shelter[current];
        const float factor = sh == 0.0f ? d.shadow_stretch : 1.0f;
        px = wrap_coordinate(px + factor * (d.length * f.wind_x[current] + d.jitter_x) + wf, wf);
        py = wrap_coordinate(py + factor * (d.length * f.wind_y[current] + d.jitter_y) + hf, hf);
        current = cell_of(px, py, w);
        if (1.0f > sh) break;
      }
      delta[c] -= lift;
      const splat_corner s = splat_of(px, py, w, h);
      float* corner = delta.data() + s.y0 * w + s.x0;
      corner[0] += lift * (1.0f - s.fx) * (1.0f - s.fy);
      corner[1] += lift * s.fx * (1.0f - s.fy);
      corner[w] += lift * (1.0f - s.fx) * s.fy;
      corner[w + 1] += lift * s.fx * s.fy;
    }
}

// Grids from 3 × 40 (hops far longer than the grid) to 77 × 31.
TEST_F(DuneLockstep, SaltationKernelMovesEachCellsSandAsAlone) {
  const hostsycl::scoped_exec_mode serial(hostsycl::exec_mode::serial);
  for (const auto& [w, h] : {std::pair{77, 31}, std::pair{32, 6}, std::pair{3, 40}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    WindyField f = windy_field(w, h, static_cast<std::uint32_t>(w * 7 + h));
    std::vector<float> delta(f.sand.size(), 0.0f), expected(f.sand.size(), 0.0f);
    DuneGrids grids{};
    grids.sand = f.sand.data();
    grids.shelter = f.shelter.data();
    grids.wind_x = f.wind_x.data();
    grids.wind_y = f.wind_y.data();
    grids.sand_delta = delta.data();
    grids.width = w;
    grids.height = h;
    const float extent = 1.5f;
    const std::uint32_t iteration = 3;
    submit_saltation(queue, grids, extent, static_cast<std::int32_t>(iteration));
    queue.wait_and_throw();
    saltation_one_at_a_time(f, w, h, extent, iteration, expected);
    for (std::size_t c = 0; c < delta.size(); ++c)
      ASSERT_TRUE(same_bits(delta[c], expected[c])) << "cell " << c << ": " << delta[c] << " against " << expected[c];
  }
}

// One pass and its fold against the reference's scatter into an accumulator,
// on rough heights (most cells have lower neighbours) whose left half is
// level ground with sand (nothing moves there under a talus drop), one cell
// of it infinitely high with the least sand: grids of one partial
// band, of whole bands and a partial one, and of rows shorter than a strip.
TEST_F(DuneLockstep, AvalanchePassGivesTheScatteredSumsFolded) {
  const hostsycl::scoped_exec_mode serial(hostsycl::exec_mode::serial);
  for (const auto& [w, h] : {std::pair{70, 37}, std::pair{9, 2}, std::pair{5, 3}, std::pair{40, 32}}) {
    for (const auto& [talus, halve] : {std::pair{0.4f, false}, std::pair{0.0f, true}}) {
      SCOPED_TRACE(testing::Message() << w << " x " << h << ", talus " << talus);
      WindyField f = windy_field(w, h, static_cast<std::uint32_t>(w * 5 + h));
      const std::size_t n = f.sand.size();
      dune_reference::State state;
      state.sand = f.sand;
      state.bedrock.resize(n);
      state.heights.resize(n);
      for (std::size_t c = 0; c < n; ++c) {
        const bool level = static_cast<int>(c % static_cast<std::size_t>(w)) < w / 2;
        state.sand[c] = level ? 0.5f : 2.0f * f.sand[c];
        state.bedrock[c] = level ? 1.0f : f.heights[c] - 1.5f;
        state.heights[c] = state.bedrock[c] + state.sand[c];
      }
      const std::size_t peak = static_cast<std::size_t>(h / 2) * w + w / 4;
      state.bedrock[peak] = std::numeric_limits<float>::infinity();
      state.sand[peak] = std::numeric_limits<float>::denorm_min();  // halved, it gives 0 of an infinite total
      state.heights[peak] = state.bedrock[peak];
      std::vector<float> heights = state.heights, sand = state.sand, bedrock = state.bedrock;
      std::vector<float> heights_back(n, -1.0f), sand_back(n, -1.0f);
      std::vector<float> ring(avalanche_ring_floats(w, h), -1.0f);
      DuneGrids grids{};
      grids.heights = heights.data();
      grids.sand = sand.data();
      grids.bedrock = bedrock.data();
      grids.heights_back = heights_back.data();
      grids.sand_back = sand_back.data();
      grids.avalanche_rows = ring.data();
      grids.width = w;
      grids.height = h;
      submit_avalanche_pass(queue, grids, talus, halve);
      queue.wait_and_throw();

      dune_reference::Settings settings;
      settings.width = w;
      settings.height = h;
      std::vector<float> delta(n, 0.0f);
      dune_reference::avalanche(settings, state, talus, halve, delta);
      dune_reference::fold(state, delta);
      for (std::size_t c = 0; c < n; ++c) {
        ASSERT_TRUE(same_bits(sand_back[c], state.sand[c])) << "cell " << c;
        ASSERT_TRUE(same_bits(heights_back[c], state.heights[c])) << "cell " << c;
      }
      EXPECT_NE(sand_back, sand);  // sand moved
    }
  }
}

}  // namespace
