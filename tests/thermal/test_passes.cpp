// The three passes of an iteration, each kernel on its own, against the
// reference transcription: both variants, talus 0 and 30 degrees, mask and
// removal map on and off, on extents that have whole interior strips, short
// last strips, and only border cells (one or two rows or columns, one cell).
// Outputs must match bit for bit. Plus a few hand-worked cells.
#include "thermal/passes.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference/thermal_reference.hpp"
#include "thermal_support.hpp"
#include "support/case_name.hpp"

namespace {

using vorn_test::expect_same_bits;
using vorn_test::HostGrid;
using vorn_test::make_buffer;
using vorn_test::read_buffer;
using thermal::Variant;
namespace ref = thermal_reference;

// ---- Fixture ----------------------------------------------------------------------------

// The inputs of one iteration on the host.
struct Inputs {
  // The two maps are 1 × 1 when a case runs without them, and a 1 × 1 map counts as absent both in
  // the reference and in pass_values.
  HostGrid heights, sediment, weathering, mask, removal;
  // negated_outflow becomes the starting contents of sediment_back, which the transport expects to
  // hold the negated outflow on entry.
  HostGrid slope, rest_x, rest_y, transfer, negated_outflow;
};

// Random but valid inputs: loose layers ≥ 0 with some cells bare, transfers ≥
// 0 with some zero, slopes on both sides of a talus drop of about 0.5.
Inputs make_inputs(int rows, int cols, std::uint32_t seed, bool with_mask, bool with_removal) {
  Inputs in;
  in.heights = thermal_test::terrain(rows, cols, seed);
  in.sediment = thermal_test::uniform(rows, cols, seed + 1, -0.5f, 1.5f);
  // Draws from [−0.5, 1.5) clamped at zero turn the negative quarter of that range into bare cells
  // with no loose layer.
  for (float& s : in.sediment.cells) s = s < 0.0f ? 0.0f : s;
  in.weathering = thermal_test::uniform(rows, cols, seed + 2, 0.0f, 2.0f);
  // An absent map is a single cell, so the passes must treat it as no map rather than read it as a
  // full-size grid.
  in.mask = with_mask ? thermal_test::uniform(rows, cols, seed + 3, 0.0f, 1.0f) : HostGrid(1, 1, 0.5f);
  in.removal = with_removal ? thermal_test::uniform(rows, cols, seed + 4, 0.0f, 1.0f) : HostGrid(1, 1, 0.5f);
  // Slopes in [0, 1.5) lie on both sides of the talus drop of about 0.5, so both branches of the
  // talus test are exercised.
  in.slope = thermal_test::uniform(rows, cols, seed + 5, 0.0f, 1.5f);
  in.rest_x = thermal_test::uniform(rows, cols, seed + 6, -0.6f, 0.6f);
  in.rest_y = thermal_test::uniform(rows, cols, seed + 7, -0.6f, 0.6f);
  // Clamping draws from [−1, 6) at zero gives zero transfers for the negative seventh of the
  // range.
  in.transfer = thermal_test::uniform(rows, cols, seed + 8, -1.0f, 6.0f);
  for (float& t : in.transfer.cells) t = t < 0.0f ? 0.0f : t;
  in.negated_outflow = HostGrid(rows, cols);
  // The outflow is the transfer capped by the loose layer a cell holds; for example transfer 2 on
  // a layer of 0.3 stores −0.3, and a bare cell stores −0 whatever its transfer.
  for (std::size_t k = 0; k < in.transfer.cells.size(); ++k)
    in.negated_outflow.cells[k] = -std::min(in.transfer.cells[k], in.sediment.cells[k]);
  return in;
}

// The same inputs as buffers (copies; nothing is written back).
struct Buffers {
  // heights_back starts at −7 rather than 0, so any cell the transport leaves unwritten differs
  // from the reference, whose output grid starts at zero.
  sycl::buffer<float, 2> heights, sediment, weathering, heights_back, sediment_back, transfer, mask, removal, slope,
      rest_x, rest_y;

  // Each buffer is built from a copy of its host grid, so a pass writing into a buffer leaves the
  // Inputs it came from unchanged for the reference call.
  explicit Buffers(const Inputs& in)
      : heights(make_buffer(in.heights)),
        sediment(make_buffer(in.sediment)),
        weathering(make_buffer(in.weathering)),
        heights_back(make_buffer(HostGrid(in.heights.rows, in.heights.cols, -7.0f))),
        sediment_back(make_buffer(in.negated_outflow)),
        transfer(make_buffer(in.transfer)),
        mask(make_buffer(in.mask)),
        removal(make_buffer(in.removal)),
        slope(make_buffer(in.slope)),
        rest_x(make_buffer(in.rest_x)),
        rest_y(make_buffer(in.rest_y)) {}

  // The brace list is positional, so its order must follow what thermal::IterationGrids expects;
  // swapping two grids of the same type would still compile.
  thermal::IterationGrids grids() {
    return {heights, sediment, weathering, heights_back, sediment_back, transfer, mask, removal, slope, rest_x, rest_y};
  }
};

struct PassCase {
  const char* name;
  int rows;
  int cols;
  // Chooses between the talus and the rest-plane kernels; the reference gets the same choice as a
  // bool.
  Variant variant;
  // In degrees; 0 gives a talus slope and drop of 0, so every positive drop counts.
  float talus_angle;
  // Whether the mask and removal map are full-size grids or 1 × 1 absent ones.
  bool mask;
  bool removal;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const PassCase& c, std::ostream* out) { *out << c.name; }

class Passes : public testing::TestWithParam<PassCase> {
 protected:
  void SetUp() override {
    const PassCase& c = GetParam();
    // The seed follows the extents, e.g. 20 × 27 gives 1000 + 20 × 31 + 27 = 1647, so cases of
    // equal extents and equal map choices start from the same inputs in both variants.
    inputs = make_inputs(c.rows, c.cols, 1000u + static_cast<std::uint32_t>(c.rows * 31 + c.cols), c.mask, c.removal);
    params = thermal_test::parameters(c.cols, c.rows, 3.0f, 1.0f);
    params.talus_angle = c.talus_angle;
    // With both flags on, only the cell counts of the maps decide whether the passes use them,
    // which lets each case turn maps on or off just by their size.
    params.use_weathering_mask = 1;  // the maps' presence decides
    params.use_removal_map = 1;
    // The library derives its values from the maps' cell counts and the reference from the grids
    // themselves, so a mismatch in either derivation also makes the bit-for-bit checks fail.
    values = thermal::pass_values(params, c.cols, inputs.mask.cells.size(), inputs.removal.cells.size());
    reference_values = ref::values_for(thermal_test::settings_of(params), c.cols, inputs.mask, inputs.removal);
    rest = c.variant == Variant::rest_plane;
  }

  Inputs inputs;
  thermal::Parameters params{};
  thermal::PassValues values{};
  ref::Values reference_values;
  bool rest = false;
  // An in-order CPU queue runs each submitted kernel in submission order, and read_buffer's host
  // access waits for it to finish.
  sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
};

TEST_P(Passes, SlopeStencilMatchesTheReference) {
  Buffers b(inputs);
  thermal::IterationGrids g = b.grids();
  thermal::submit_slope_stencil(queue, GetParam().variant, g, values);

  // The expected grids start as copies of the inputs because the reference adds into sediment and
  // weathering instead of overwriting them.
  Inputs expected = inputs;
  ref::slope_stencil(rest, inputs.heights, expected.sediment, expected.weathering, inputs.mask, reference_values,
                     expected.slope, expected.rest_x, expected.rest_y);
  expect_same_bits(expected.sediment, read_buffer(b.sediment));
  expect_same_bits(expected.weathering, read_buffer(b.weathering));
  if (rest) {
    expect_same_bits(expected.rest_x, read_buffer(b.rest_x));
    expect_same_bits(expected.rest_y, read_buffer(b.rest_y));
    // The rest-plane stencil writes only the rest plane, so the talus slope buffer must still hold
    // its random input.
    expect_same_bits(inputs.slope, read_buffer(b.slope));  // untouched
  } else {
    expect_same_bits(expected.slope, read_buffer(b.slope));
    expect_same_bits(inputs.rest_x, read_buffer(b.rest_x));
  }
  // Without this check a case in which nothing weathers would pass the sediment and weathering
  // comparisons trivially.
  EXPECT_NE(expected.sediment.cells, inputs.sediment.cells);  // the case weathers somewhere
}

TEST_P(Passes, NeighbourPassMatchesTheReference) {
  Buffers b(inputs);
  thermal::IterationGrids g = b.grids();
  thermal::submit_neighbour_pass(queue, GetParam().variant, g, values);

  Inputs expected = inputs;
  ref::neighbour_pass(rest, inputs.heights, inputs.slope, inputs.rest_x, inputs.rest_y, inputs.sediment,
                      reference_values, expected.transfer, expected.negated_outflow);
  expect_same_bits(expected.transfer, read_buffer(b.transfer));
  expect_same_bits(expected.negated_outflow, read_buffer(b.sediment_back));
}

TEST_P(Passes, TransportMatchesTheReference) {
  Buffers b(inputs);
  thermal::IterationGrids g = b.grids();
  thermal::submit_transport(queue, GetParam().variant, g, values);

  Inputs expected = inputs;
  // Starts at zero so that, together with the −7 in the library's buffer, every cell the transport
  // must write is checked.
  HostGrid heights_back(inputs.heights.rows, inputs.heights.cols);
  ref::transport(rest, inputs.heights, inputs.sediment, inputs.transfer, inputs.slope, inputs.rest_x, inputs.rest_y,
                 inputs.removal, reference_values, expected.negated_outflow, heights_back);
  expect_same_bits(heights_back, read_buffer(b.heights_back));
  expect_same_bits(expected.negated_outflow, read_buffer(b.sediment_back));
}

// 20 × 27, 33 × 40 and 9 × 17 have interior strips with a short last strip; 1 × 12, 12 × 1, 2 × 2,
// 3 × 9 and 2 × 19 consist mostly or only of border cells.
INSTANTIATE_TEST_SUITE_P(
    Thermal, Passes,
    testing::Values(PassCase{"talus_20x27", 20, 27, Variant::talus, 30.0f, false, false},
                    PassCase{"talus_20x27_maps", 20, 27, Variant::talus, 30.0f, true, true},
                    PassCase{"talus_zero_20x27", 20, 27, Variant::talus, 0.0f, false, true},
                    PassCase{"talus_33x40_mask", 33, 40, Variant::talus, 45.0f, true, false},
                    PassCase{"talus_9x17", 9, 17, Variant::talus, 30.0f, false, false},
                    PassCase{"talus_3x9", 3, 9, Variant::talus, 30.0f, true, true},
                    PassCase{"talus_1x12", 1, 12, Variant::talus, 30.0f, false, false},
                    PassCase{"talus_12x1", 12, 1, Variant::talus, 0.0f, false, false},
                    PassCase{"talus_2x2", 2, 2, Variant::talus, 30.0f, true, true},
                    PassCase{"rest_20x27", 20, 27, Variant::rest_plane, 30.0f, false, false},
                    PassCase{"rest_20x27_maps", 20, 27, Variant::rest_plane, 30.0f, true, true},
                    PassCase{"rest_zero_20x27", 20, 27, Variant::rest_plane, 0.0f, true, false},
                    PassCase{"rest_33x40", 33, 40, Variant::rest_plane, 60.0f, false, true},
                    PassCase{"rest_3x9", 3, 9, Variant::rest_plane, 30.0f, false, false},
                    PassCase{"rest_2x19", 2, 19, Variant::rest_plane, 30.0f, false, false}),
    vorn_test::case_name);

// ---- Hand-worked cells ----------------------------------------------------------------------

// Runs one whole iteration (talus variant) on a grid and returns the next
// heights and sediment.
std::pair<HostGrid, HostGrid> one_iteration(const HostGrid& heights, const HostGrid& sediment,
                                            const thermal::PassValues& v) {
  // make_inputs fills the grids this test does not set; heights, sediment and weathering are then
  // replaced by the hand-made ones.
  Inputs in = make_inputs(heights.rows, heights.cols, 5u, false, false);
  in.heights = heights;
  in.sediment = sediment;
  in.weathering = HostGrid(heights.rows, heights.cols);
  Buffers b(in);
  thermal::IterationGrids g = b.grids();
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  // One whole iteration runs the three passes back to back; its results are read from the back
  // buffers.
  thermal::submit_iteration(q, Variant::talus, g, v);
  return {read_buffer(b.heights_back), read_buffer(b.sediment_back)};
}

TEST(PassesByHand, TwoInteriorCellsExchangeAFifthOfTheOutflow) {
  // A holds 0.25 loose material and lies 1 above B, its only lower
  // neighbour, in the same row; nothing weathers (rate 0) and there is no
  // removal: B gains 0.2 × min(1, 0.25) in height and loose layer, A loses it.
  HostGrid heights(5, 6, 2.0f);
  // B is 1 below a plateau at 2, so A at (2, 2) drops 1 towards B and 0 towards every other
  // neighbour.
  heights.at(2, 3) = 1.0f;  // B
  HostGrid sediment(5, 6, 0.0f);
  sediment.at(2, 2) = 0.25f;  // A
  // Map cell counts of 1 and 1 mean no mask and no removal map.
  thermal::PassValues v = thermal::pass_values(thermal_test::parameters(6, 5, 3.0f, 1.0f), 6, 1, 1);
  v.weathering_rate = 0.0f;
  v.removal_strength = 0.0f;
  // With talus 0 the whole drop of 1 counts, so the outflow is min(1, 0.25) = 0.25 and B gets 0.2
  // × 0.25 = 0.05 of it.
  v.talus_slope = v.talus_drop = 0.0f;
  const auto [h, s] = one_iteration(heights, sediment, v);
  EXPECT_FLOAT_EQ(h.at(2, 3), 1.0f + 0.05f);
  EXPECT_FLOAT_EQ(s.at(2, 3), 0.05f);
  EXPECT_FLOAT_EQ(h.at(2, 2), 2.0f - 0.05f);
  // A keeps 0.25 − 0.05 = 0.2 of its layer; its height falls by the same 0.05.
  EXPECT_FLOAT_EQ(s.at(2, 2), 0.2f);
  // The sum runs in double so the check is about conservation and not float rounding; the total
  // loose layer stays at A's 0.25.
  double mass = 0.0;
  for (float cell : s.cells) mass += cell;
  EXPECT_FLOAT_EQ(static_cast<float>(mass), 0.25f);
}

TEST(PassesByHand, FlatGroundNeverWeathersAndAPeakHasSevenTenthsOfItsDrop) {
  HostGrid heights(7, 9, 3.0f);
  heights.at(3, 4) = 4.0f;  // a one-cell spike of 1 above flat ground
  const HostGrid sediment(7, 9, 0.0f);
  thermal::Parameters p = thermal_test::parameters(9, 7, 3.0f, 1.0f);
  p.talus_angle = 0.0f;
  const thermal::PassValues v = thermal::pass_values(p, 9, 1, 1);
  Inputs in = make_inputs(7, 9, 9u, false, false);
  in.heights = heights;
  in.sediment = sediment;
  in.weathering = HostGrid(7, 9);
  Buffers b(in);
  thermal::IterationGrids g = b.grids();
  sycl::queue q{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
  // Only the slope stencil runs, so the slope and weathering read below come straight from the
  // stencil.
  thermal::submit_slope_stencil(q, Variant::talus, g, v);
  const HostGrid slope = read_buffer(b.slope);
  const HostGrid weathering = read_buffer(b.weathering);
  EXPECT_FLOAT_EQ(slope.at(3, 4), 0.7f);  // the gradient vanishes at the spike itself
  // A corner of flat ground has no drop to any neighbour, so both its slope and its weathering
  // stay at zero.
  EXPECT_EQ(slope.at(0, 0), 0.0f);
  EXPECT_EQ(weathering.at(0, 0), 0.0f);
  EXPECT_GT(weathering.at(3, 4), 0.0f);
}

}  // namespace
