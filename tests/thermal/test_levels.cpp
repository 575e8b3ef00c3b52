// Levels of the thermal pyramid: what a coarser level inherits (halved or
// shared maps, the placeholder passing through, the detail left in the finer
// level, zeroed loose layer and weathering), and the fold back into the
// finer level, by hand for the cases that define it and against the
// reference on random grids of even, odd and degenerate extents.
#include "thermal/laplacian_level.hpp"

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "reference/thermal_reference.hpp"
#include "thermal_support.hpp"
#include "support/case_name.hpp"

namespace {

using vorn_test::expect_same_bits;
using vorn_test::HostGrid;
using vorn_test::make_buffer;
using vorn_test::read_buffer;
namespace ref = thermal_reference;

void write_buffer(sycl::buffer<float, 2>& buffer, const HostGrid& grid) {
  ASSERT_EQ(buffer.get_range()[0], static_cast<std::size_t>(grid.rows));
  ASSERT_EQ(buffer.get_range()[1], static_cast<std::size_t>(grid.cols));
  sycl::host_accessor access(buffer, sycl::write_only);
  std::memcpy(access.get_pointer(), grid.cells.data(), grid.cells.size() * sizeof(float));
}

// A finest level over copies of the given grids (sediment and weathering
// start as garbage, which the level must overwrite with 0).
thermal::LaplacianLevel finest_level(sycl::queue& q, const HostGrid& heights, const HostGrid& mask,
                                     const HostGrid& removal) {
  const HostGrid garbage(heights.rows, heights.cols, 123.0f);
  return thermal::LaplacianLevel(make_buffer(heights), make_buffer(garbage), make_buffer(garbage), make_buffer(mask),
                                 make_buffer(removal), q);
}

// ---- The next coarser level ------------------------------------------------------------

struct InheritCase {
  const char* name;
  int rows;
  int cols;
  bool use_mask;
  bool use_removal;
  bool removal_present;
};

void PrintTo(const InheritCase& c, std::ostream* out) { *out << c.name; }

class CoarserLevel : public testing::TestWithParam<InheritCase> {};

TEST_P(CoarserLevel, HalvesHeightsKeepsDetailAndInheritsMapsByTheirFlags) {
  const InheritCase& c = GetParam();
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  const HostGrid heights = thermal_test::terrain(c.rows, c.cols, 17u);
  const HostGrid mask = thermal_test::uniform(c.rows, c.cols, 18u, 0.0f, 1.0f);
  const HostGrid removal = c.removal_present ? thermal_test::uniform(c.rows, c.cols, 19u, 0.0f, 1.0f) : HostGrid(1, 1);
  thermal::Parameters p = thermal_test::parameters(c.cols, c.rows, 3.0f, 1.0f);
  p.use_weathering_mask = c.use_mask ? 1 : 0;
  p.use_removal_map = c.use_removal ? 1 : 0;

  thermal::LaplacianLevel fine = finest_level(q, heights, mask, removal);
  const std::unique_ptr<thermal::LaplacianLevel> coarse = fine.create_subsequent_level(p);
  ASSERT_EQ(coarse->previous, &fine);
  EXPECT_EQ(fine.previous, nullptr);

  const HostGrid expected_heights = ref::downsample(heights);
  expect_same_bits(expected_heights, read_buffer(coarse->heights));
  EXPECT_EQ(coarse->range, coarse->heights.get_range());
  HostGrid expected_detail(c.rows, c.cols);
  for (int i = 0; i < c.rows; ++i)
    for (int j = 0; j < c.cols; ++j) expected_detail.at(i, j) = ref::detail_at(heights.at(i, j), expected_heights, i, j);
  expect_same_bits(expected_detail, read_buffer(fine.detail));

  for (sycl::buffer<float, 2>* zeroed : {&fine.sediment, &fine.weathering, &coarse->sediment, &coarse->weathering})
    expect_same_bits(HostGrid(static_cast<int>(zeroed->get_range()[0]), static_cast<int>(zeroed->get_range()[1])),
                     read_buffer(*zeroed));

  if (c.use_mask)
    expect_same_bits(ref::downsample(mask), read_buffer(coarse->weathering_mask));
  else
    EXPECT_TRUE(coarse->weathering_mask == fine.weathering_mask);
  if (c.use_removal && c.removal_present)
    expect_same_bits(ref::downsample(removal), read_buffer(coarse->removal_map));
  else
    EXPECT_TRUE(coarse->removal_map == fine.removal_map);  // shared, or the placeholder passed through
}

INSTANTIATE_TEST_SUITE_P(Thermal, CoarserLevel,
                         testing::Values(InheritCase{"maps_halved", 8, 12, true, true, true},
                                         InheritCase{"maps_shared", 8, 12, false, false, true},
                                         InheritCase{"placeholder_passes_through", 10, 6, true, true, false},
                                         InheritCase{"odd_extents", 7, 9, true, false, true},
                                         InheritCase{"one_row", 1, 8, true, true, true}),
                         vorn_test::case_name);

// ---- The fold ---------------------------------------------------------------------------

// A fine level and its coarser level whose grids the test sets at will.
struct FoldSetup {
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  thermal::Parameters p;
  thermal::LaplacianLevel fine;
  std::unique_ptr<thermal::LaplacianLevel> coarse;

  FoldSetup(int rows, int cols, bool use_removal, bool removal_present)
      : p(parameters_for(rows, cols, use_removal)),
        fine(finest_level(q, thermal_test::terrain(rows, cols, 3u), HostGrid(1, 1),
                          removal_present ? thermal_test::uniform(rows, cols, 4u, 0.0f, 1.0f) : HostGrid(1, 1))),
        coarse(fine.create_subsequent_level(p)) {}

  static thermal::Parameters parameters_for(int rows, int cols, bool use_removal) {
    thermal::Parameters p = thermal_test::parameters(cols, rows, 3.0f, 1.0f);
    p.use_removal_map = use_removal ? 1 : 0;
    p.removal_strength = 0.5f;
    p.terrain_size = 3.0f;  // cell_ratio of a 1-column coarse level: 3
    return p;
  }

  HostGrid coarse_grid(float value) const {
    return HostGrid(static_cast<int>(coarse->range[0]), static_cast<int>(coarse->range[1]), value);
  }
  HostGrid fine_grid(float value) const {
    return HostGrid(static_cast<int>(fine.range[0]), static_cast<int>(fine.range[1]), value);
  }
};

struct HandCase {
  const char* name;
  float coarse_sediment;   // t
  float detail;            // d
  float coarse_weathering;
  float fine_removal;      // excess of the fine removal map over its (zero) coarse map
  float heights;           // expected, from u = 10
  float sediment;          // expected
};

void PrintTo(const HandCase& c, std::ostream* out) { *out << c.name; }

class FoldByHand : public testing::TestWithParam<HandCase> {};

// On a 2 × 2 fine level over a 1 × 1 coarse level, U of a coarse grid is its
// one value: u = 10, and cell_ratio = 3.
TEST_P(FoldByHand, SedimentAgainstDetail) {
  const HandCase& c = GetParam();
  FoldSetup s(2, 2, true, true);
  write_buffer(s.coarse->heights, s.coarse_grid(10.0f));
  write_buffer(s.coarse->sediment, s.coarse_grid(c.coarse_sediment));
  write_buffer(s.coarse->weathering, s.coarse_grid(c.coarse_weathering));
  write_buffer(s.coarse->removal_map, s.coarse_grid(0.0f));
  write_buffer(s.fine.detail, s.fine_grid(c.detail));
  write_buffer(s.fine.removal_map, s.fine_grid(c.fine_removal));
  s.coarse->reconstruct_previous_level(s.p);
  const HostGrid heights = read_buffer(s.fine.heights);
  const HostGrid sediment = read_buffer(s.fine.sediment);
  const HostGrid weathering = read_buffer(s.fine.weathering);
  for (int k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(heights.cells[k], c.heights);
    EXPECT_FLOAT_EQ(sediment.cells[k], c.sediment);
    EXPECT_EQ(weathering.cells[k], c.coarse_weathering);
  }
  // The coarse level is left as it was.
  expect_same_bits(s.coarse_grid(10.0f), read_buffer(s.coarse->heights));
}

INSTANTIATE_TEST_SUITE_P(
    Thermal, FoldByHand,
    testing::Values(
        // t − d > 0: the layer covers the relief: thinner by d, surface unchanged.
        HandCase{"layer_covers_relief", 0.5f, 0.2f, 0.0f, 0.0f, 10.0f, 0.3f},
        // t − d ≤ 0: the relief pokes through by d − t (f = 1 with no weathering).
        HandCase{"relief_pokes_through", 0.5f, 0.8f, 0.0f, 0.0f, 10.3f, 0.0f},
        // Weathering 3 = cell_ratio: q / 8 = 6, f = 3 / 6: half of the exposed part.
        HandCase{"exposure_damped_by_weathering", 0.5f, 0.8f, 3.0f, 0.0f, 10.15f, 0.0f},
        // No layer: heights = u + d.
        HandCase{"no_layer", 0.0f, -0.4f, 1.0f, 0.0f, 9.6f, 0.0f},
        // Removal excess 0.25: B = 0.5 × strength 0.5 = 0.25 of the remaining 0.3.
        HandCase{"partial_removal", 0.5f, 0.2f, 0.0f, 0.25f, 10.0f - 0.075f, 0.3f - 0.075f},
        // Excess ≥ 0.5 removes at full strength: half of 0.3.
        HandCase{"full_strength_removal", 0.5f, 0.2f, 0.0f, 0.9f, 10.0f - 0.15f, 0.15f},
        // Negative excess removes nothing.
        HandCase{"negative_excess", 0.5f, 0.2f, 0.0f, -0.9f, 10.0f, 0.3f}),
    vorn_test::case_name);

struct FoldCase {
  const char* name;
  int rows;
  int cols;
  bool use_removal;
  bool removal_present;
};

void PrintTo(const FoldCase& c, std::ostream* out) { *out << c.name; }

class Fold : public testing::TestWithParam<FoldCase> {};

TEST_P(Fold, MatchesTheReference) {
  const FoldCase& c = GetParam();
  FoldSetup s(c.rows, c.cols, c.use_removal, c.removal_present);
  const int cr = static_cast<int>(s.coarse->range[0]), cc = static_cast<int>(s.coarse->range[1]);
  const HostGrid coarse_heights = thermal_test::terrain(cr, cc, 40u);
  HostGrid coarse_sediment = thermal_test::uniform(cr, cc, 41u, -0.3f, 1.0f);  // some cells without a layer
  const HostGrid coarse_weathering = thermal_test::uniform(cr, cc, 42u, 0.0f, 8.0f);
  const HostGrid fine_detail = thermal_test::uniform(c.rows, c.cols, 43u, -1.0f, 1.0f);
  write_buffer(s.coarse->heights, coarse_heights);
  write_buffer(s.coarse->sediment, coarse_sediment);
  write_buffer(s.coarse->weathering, coarse_weathering);
  write_buffer(s.fine.detail, fine_detail);
  const HostGrid fine_removal = read_buffer(s.fine.removal_map);
  const HostGrid coarse_removal = read_buffer(s.coarse->removal_map);

  s.coarse->reconstruct_previous_level(s.p);

  HostGrid heights(c.rows, c.cols), sediment(c.rows, c.cols), weathering(c.rows, c.cols);
  ref::fold(thermal_test::settings_of(s.p), coarse_heights, coarse_sediment, coarse_weathering, coarse_removal,
            fine_detail, fine_removal, heights, sediment, weathering);
  expect_same_bits(heights, read_buffer(s.fine.heights));
  expect_same_bits(sediment, read_buffer(s.fine.sediment));
  expect_same_bits(weathering, read_buffer(s.fine.weathering));
}

INSTANTIATE_TEST_SUITE_P(Thermal, Fold,
                         testing::Values(FoldCase{"even_with_removal", 16, 12, true, true},
                                         FoldCase{"even_without_removal", 16, 12, false, true},
                                         FoldCase{"removal_flag_without_map", 16, 12, true, false},
                                         FoldCase{"odd_extents", 9, 13, true, true},
                                         FoldCase{"two_by_two", 2, 2, true, true}),
                         vorn_test::case_name);

TEST(Fold, WithoutWorkGivesTheFineHeightsBack) {
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  const HostGrid heights = thermal_test::terrain(24, 20, 7u);
  thermal::LaplacianLevel fine = finest_level(q, heights, HostGrid(1, 1), HostGrid(1, 1));
  const thermal::Parameters p = thermal_test::parameters(20, 24, 3.0f, 1.0f);
  {
    std::unique_ptr<thermal::LaplacianLevel> coarse = fine.create_subsequent_level(p);
    coarse->reconstruct_previous_level(p);
  }
  vorn_test::expect_near(heights, read_buffer(fine.heights), 2e-6f * 8.0f);
  expect_same_bits(HostGrid(24, 20), read_buffer(fine.sediment));
  expect_same_bits(HostGrid(24, 20), read_buffer(fine.weathering));
}

}  // namespace
