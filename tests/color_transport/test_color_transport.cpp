// ColorTransportSimulation: single colour traces (pick-ups, wander, step
// limits), the visit log against one-after-another sums, whole runs bit for
// bit against the transcription in every order mode, the blend's closed forms and
// bounds, linearity and independence of the planes, progress, cancellation
// and the export's refusals.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "color_transport/color_tracing.hpp"
#include "color_transport/color_transport.hpp"
#include "reference/color_reference.hpp"
#include "reference/flow_test_grids.hpp"
#include "resampling/resampling_support.hpp"
#include "support/runtime_fixture.hpp"

// The export is declared here with sycl::queue and color_transport::Parameters, so the tests call
// it directly with the library's own types.
extern "C" std::int32_t ColorTransportSimulation(sycl::queue* queue, float* heights, float* color_plane_1,
                                                 float* color_plane_2, float* color_plane_3, float* seed_density,
                                                 float* trace_length_scale,
                                                 const color_transport::Parameters* parameters,
                                                 const HostCallbacks* callbacks);

namespace {

namespace ref = color_reference;
using resampling_test::expect_same_bits;
using resampling_test::HostGrid;
using flow_test::terrain;
using flow_test::to_host;
using flow_test::to_ref;

// height = slope × column: falls toward column 0.
HostGrid plane_falling_left(int rows, int cols, float slope) { return flow_test::sloped_plane(rows, cols, slope); }

// These are the status values the tests below expect: 0 for a finished run, 1 after cancellation
// and 3 for a refused call.
constexpr std::int32_t status_done = 0;
constexpr std::int32_t status_cancelled = 1;
constexpr std::int32_t status_error = 3;

// Maps each random value v by low + (v + 100) / 200 × (high − low). For example, with low 0 and
// high 1, −100 gives 0, 0 gives 0.5 and 100 gives 1.
HostGrid colours(int rows, int cols, std::uint32_t seed, float low, float high) {
  HostGrid g = resampling_test::random_grid(rows, cols, seed);
  for (float& v : g.cells) v = low + (v + 100.0f) / 200.0f * (high - low);
  return g;
}

// Width is the column count and height the row count, so callers pass (cols, rows, seed) while
// grids are built as (rows, cols).
color_transport::Parameters parameters(int cols, int rows, std::uint32_t seed) {
  color_transport::Parameters p{};
  p.width = cols;
  p.height = rows;
  p.step_factor = 0.5f;
  p.deposit_strength = 0.6f;
  p.blend = 0.7f;
  p.height_feedback = 5.0f;
  p.carry_distance = 0.3f;
  p.disable_wander = 0;
  p.seed = static_cast<std::int32_t>(seed);
  return p;
}

// Copies each field into the transcription's settings. Any nonzero disable_wander becomes true,
// and the signed seed is reinterpreted as unsigned.
ref::Settings settings_of(const color_transport::Parameters& p) {
  ref::Settings s;
  s.width = p.width;
  s.height = p.height;
  s.step_factor = p.step_factor;
  s.deposit_strength = p.deposit_strength;
  s.blend = p.blend;
  s.height_feedback = p.height_feedback;
  s.carry_distance = p.carry_distance;
  s.disable_wander = p.disable_wander != 0;
  s.seed = static_cast<std::uint32_t>(p.seed);
  return s;
}

// ---- Single traces on the host -------------------------------------------------------------

struct Visit {
  // row and column are the visited cell; c1 is plane 1's value at the cell where the particle last
  // picked up colour.
  int row, column;
  float c1;
};

// Wraps the host vector without copying, with columns as the width and rows as the height.
device_grid<const float> view(const HostGrid& g) { return {g.cells.data(), g.cols, g.rows}; }

// Traces particle 0 from p and records one Visit per callback. Without a scale grid, a 1 × 1 grid
// of 1 is passed with the flag false, so trace_color_particle always gets a valid view.
std::vector<Visit> trace_one(const HostGrid& heights, const HostGrid& plane, const HostGrid* scale, flow::Position p,
                             float step_limit, float pickup, bool wander, std::uint32_t seed = 3) {
  const auto table = flow::direction_table(seed);
  const HostGrid none(1, 1, 1.0f);
  std::vector<Visit> visits;
  color_transport::trace_color_particle(color_transport::color_trace(seed, step_limit, pickup, wander), 0, p,
                                        view(heights), view(scale != nullptr ? *scale : none), scale != nullptr,
                                        table.data(), [&](int r, int c, int pickup_row, int pickup_column) {
                                          visits.push_back(Visit{r, c, plane.at(pickup_row, pickup_column)});
                                        });
  return visits;
}

// The same trace by the transcription: visit counts and plane-1 sums.
std::pair<HostGrid, HostGrid> reference_trace(const HostGrid& heights, const HostGrid& plane, const HostGrid* scale,
                                              flow::Position p, float step_limit, float pickup, bool wander,
                                              std::uint32_t seed = 3) {
  const ref::Grid h = to_ref(heights);
  const ref::Grid c = to_ref(plane);
  ref::Grid s1(heights.rows, heights.cols), s2 = s1, s3 = s1, visits = s1;
  // All three planes point at the same grid because only the visit counts and plane-1 sums are
  // compared.
  const ref::Grid* const planes[3] = {&c, &c, &c};
  ref::Grid* const sums[3] = {&s1, &s2, &s3};
  const ref::Grid scale_grid = scale != nullptr ? to_ref(*scale) : ref::Grid();
  ref::trace(h, planes, sums, visits, scale != nullptr ? &scale_grid : nullptr, ref::Point{p.x(), p.y()}, 0, seed,
             step_limit, pickup, wander, flow_reference::directions(seed));
  return {to_host(visits), to_host(s1)};
}

// Rebuilds counts and plane-1 sums by adding the visits in trace order, then requires the same
// bits as the transcription.
void expect_same_as_reference(const std::vector<Visit>& visits, const std::pair<HostGrid, HostGrid>& expected) {
  HostGrid counts(expected.first.rows, expected.first.cols);
  HostGrid sums = counts;
  for (const Visit& v : visits) {
    counts.at(v.row, v.column) += 1.0f;
    sums.at(v.row, v.column) += v.c1;
  }
  expect_same_bits(expected.first, counts);
  expect_same_bits(expected.second, sums);
}

// The worked sums: 1.5 + 0.5 = 2, −2 + 4 = 2 and 0.25 + (−1) = −0.75, with two visits counted.
TEST(ColorSums, VisitsAddToEachSumAndCount) {
  color_transport::ColorSums cell = color_transport::no_visit;
  color_transport::add_visit(cell, color_transport::Color{1.5f, -2.0f, 0.25f});
  color_transport::add_visit(cell, color_transport::Color{0.5f, 4.0f, -1.0f});
  EXPECT_EQ(cell.s1, 2.0f);
  EXPECT_EQ(cell.s2, 2.0f);
  EXPECT_EQ(cell.s3, -0.75f);
  EXPECT_EQ(cell.visits, 2u);
}

// A carry distance of 0 or below gives a pickup interval of at most 0. Each visit after the first
// then carries the colour of the cell visited just before it.
TEST(ColorTrace, CarryDistanceZeroPicksUpBeforeEveryMove) {
  const HostGrid heights = terrain(40, 40, 1);
  const HostGrid plane = colours(40, 40, 2, 0.0f, 1.0f);
  for (float carry : {0.0f, -0.5f}) {
    const float pickup = color_transport::pickup_interval(40, carry);
    EXPECT_LE(pickup, 0.0f);
    const std::vector<Visit> visits = trace_one(heights, plane, nullptr, flow::Position(20.5f, 5.5f), 60.0f, pickup, true);
    ASSERT_GE(visits.size(), 3u);
    EXPECT_EQ(visits[0].c1, plane.at(visits[0].row, visits[0].column));  // the start cell's own colour
    for (std::size_t k = 1; k < visits.size(); ++k)
      EXPECT_EQ(visits[k].c1, plane.at(visits[k - 1].row, visits[k - 1].column)) << k;
    expect_same_as_reference(visits, reference_trace(heights, plane, nullptr, flow::Position(20.5f, 5.5f), 60.0f, pickup, true));
  }
}

// Checks pickup_interval's shape: 0 at carry 0, about 2 × rows at carry 1 (2048 ± 30 for 1024
// rows), exact doubling with the row count, agreement with the transcription, and NaN carried
// through.
TEST(ColorTrace, PickupIntervalGrowsWithTheRowsAndTheCarryDistance) {
  EXPECT_EQ(color_transport::pickup_interval(1024, 0.0f), 0.0f);
  EXPECT_NEAR(color_transport::pickup_interval(1024, 1.0f), 2048.0f, 30.0f);
  EXPECT_EQ(color_transport::pickup_interval(2048, 0.4f), 2.0f * color_transport::pickup_interval(1024, 0.4f));
  EXPECT_EQ(color_transport::pickup_interval(512, 1.3f), ref::pickup_interval(512, 1.3f));
  EXPECT_TRUE(std::isnan(color_transport::pickup_interval(512, std::nanf(""))));
}

// Runs the same start with wander on and off. Each run must give the transcription's visit counts
// and sums bit for bit.
TEST(ColorTrace, WanderOffFollowsTheSlopeAndMatchesTheTranscription) {
  const HostGrid heights = terrain(50, 50, 4);
  const HostGrid plane = colours(50, 50, 5, -1.0f, 1.0f);
  for (bool wander : {true, false}) {
    const float pickup = color_transport::pickup_interval(50, 0.2f);
    const std::vector<Visit> visits = trace_one(heights, plane, nullptr, flow::Position(25.3f, 3.8f), 80.0f, pickup, wander);
    EXPECT_GE(visits.size(), 2u);
    expect_same_as_reference(visits, reference_trace(heights, plane, nullptr, flow::Position(25.3f, 3.8f), 80.0f, pickup, wander));
  }
}

TEST(ColorTrace, TraceLengthScaleSetsTheStepLimitOfItsStartCell) {
  // A plane falling to the left, long enough not to be left: the trace
  // records ceil(f S − 1) steps, at least the start cell.
  const HostGrid heights = plane_falling_left(20, 200, 0.5f);
  const HostGrid plane(20, 200, 1.0f);
  struct Case {
    float factor;
    std::size_t records;
  };
  // Worked with S = 10. Factor 1 gives ceil(9) = 9 records and factor 2 gives ceil(19) = 19.
  // Factor 0.25 gives ceil(1.5) = 2 and factor 0.2 gives ceil(1) = 1. Factors 0 and −3 give
  // ceil(−1) and ceil(−31), both below 1, so the trace still records just its start cell.
  for (const Case c : {Case{1.0f, 9}, Case{2.0f, 19}, Case{0.0f, 1}, Case{-3.0f, 1}, Case{0.2f, 1}, Case{0.25f, 2}}) {
    HostGrid scale(20, 200, 1.0f);
    // Position (150.5, 10.5) is x = column and y = row, so only the start cell's scale factor
    // differs from 1.
    scale.at(10, 150) = c.factor;
    // A pickup interval of 1e6 lies far beyond a step limit of 10, so only the step limit ends the
    // trace.
    const std::vector<Visit> visits = trace_one(heights, plane, &scale, flow::Position(150.5f, 10.5f), 10.0f, 1e6f, false);
    EXPECT_EQ(visits.size(), c.records) << c.factor;
  }
  // Without a scale grid, step limit 16 gives ceil(16 − 1) = 15 records.
  EXPECT_EQ(trace_one(heights, plane, nullptr, flow::Position(150.5f, 10.5f), 16.0f, 1e6f, true).size(), 15u);
}

// Nothing is recorded from a flat start, or from starts in the last column (x = 9.0) or the last
// row (y = 9.5) of a 10 × 10 slope.
TEST(ColorTrace, FlatStartsAndEdgesRecordNothing) {
  const HostGrid flat(10, 10, 1.0f);
  const HostGrid slope = plane_falling_left(10, 10, 1.0f);
  EXPECT_TRUE(trace_one(flat, flat, nullptr, flow::Position(4.5f, 4.5f), 50.0f, 1.0f, true).empty());
  EXPECT_TRUE(trace_one(slope, flat, nullptr, flow::Position(9.0f, 4.5f), 50.0f, 1.0f, true).empty());
  EXPECT_TRUE(trace_one(slope, flat, nullptr, flow::Position(4.5f, 9.5f), 50.0f, 1.0f, true).empty());
}

// ---- Whole runs ------------------------------------------------------------------------------

struct Grids {
  HostGrid heights;
  HostGrid planes[3];
  HostGrid density;  // 1 × 1: absent
  HostGrid scale;    // 1 × 1: absent
};

struct Outcome {
  Grids grids;
  std::int32_t status = -1;
};

// The Outcome starts as a copy of the inputs, so the export writes into copies and the caller's
// grids stay untouched. A 1 × 1 density or scale grid is passed as null.
Outcome run_export(sycl::queue& queue, const color_transport::Parameters& p, const Grids& in,
                   const HostCallbacks& callbacks) {
  Outcome r{in};
  float* density = in.density.cells.size() == 1 ? nullptr : r.grids.density.cells.data();
  float* scale = in.scale.cells.size() == 1 ? nullptr : r.grids.scale.cells.data();
  r.status = ColorTransportSimulation(&queue, r.grids.heights.cells.data(), r.grids.planes[0].cells.data(),
                                      r.grids.planes[1].cells.data(), r.grids.planes[2].cells.data(), density, scale,
                                      &p, &callbacks);
  return r;
}

// The batches argument limits the transcription to that many batches. The cancellation test passes
// 4 to match what the export finished before stopping.
ref::Result reference_run(const color_transport::Parameters& p, const Grids& in, int batches = -1) {
  const ref::Grid planes[3] = {to_ref(in.planes[0]), to_ref(in.planes[1]), to_ref(in.planes[2])};
  const ref::Grid density = to_ref(in.density);
  const ref::Grid scale = to_ref(in.scale);
  return ref::run(settings_of(p), to_ref(in.heights), planes, in.density.cells.size() == 1 ? nullptr : &density,
                  in.scale.cells.size() == 1 ? nullptr : &scale, batches);
}

// Each grid uses its own seed offset. The planes cover [0, 1], [−5, 5] and [10, 20], and the
// density covers [−0.2, 1.1], reaching past both ends of [0, 1].
Grids make_grids(int rows, int cols, std::uint32_t seed, bool density, bool scale) {
  Grids g{terrain(rows, cols, seed),
          {colours(rows, cols, seed + 1, 0.0f, 1.0f), colours(rows, cols, seed + 2, -5.0f, 5.0f),
           colours(rows, cols, seed + 3, 10.0f, 20.0f)},
          density ? colours(rows, cols, seed + 4, -0.2f, 1.1f) : HostGrid(1, 1),
          scale ? colours(rows, cols, seed + 5, 0.0f, 2.5f) : HostGrid(1, 1)};
  return g;
}

// All tests in this fixture share one CPU queue created by the library's queue helper.
class ColorExport : public vorn_test::RuntimeStateTest {
 protected:
  // Serial mode: the colour sums are added in index order, as the transcription does.
  Outcome run(const color_transport::Parameters& p, const Grids& in) {
    // Serial mode is scoped, so it holds only for this one export call.
    hostsycl::scoped_exec_mode serial(hostsycl::exec_mode::serial);
    return run_export(queue, p, in, recorder.callbacks());
  }

  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

struct RunCase {
  const char* name;
  int rows, cols;
  bool density, scale, wander;
  float carry, blend, deposit;
};

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class WholeRun : public ColorExport, public testing::WithParamInterface<RunCase> {};

// Requires bit-for-bit equality with the transcription on every plane and unchanged heights,
// density and scale. Reverse and parallel runs must then reproduce the serial planes exactly.
TEST_P(WholeRun, MatchesTheTranscriptionInEveryOrderMode) {
  const RunCase& c = GetParam();
  color_transport::Parameters p = parameters(c.cols, c.rows, 21);
  p.disable_wander = c.wander ? 0 : 1;
  p.carry_distance = c.carry;
  p.blend = c.blend;
  p.deposit_strength = c.deposit;
  const Grids in = make_grids(c.rows, c.cols, 30, c.density, c.scale);
  const ref::Result expected = reference_run(p, in);
  const Outcome r = run(p, in);
  ASSERT_EQ(r.status, status_done);
  for (int k = 0; k < 3; ++k) expect_same_bits(to_host(expected.planes[k]), r.grids.planes[k]);
  expect_same_bits(in.heights, r.grids.heights);
  expect_same_bits(in.density, r.grids.density);
  expect_same_bits(in.scale, r.grids.scale);

  // The colour sums take the visits in trace order in every mode.
  for (const hostsycl::exec_mode mode : {hostsycl::exec_mode::reverse, hostsycl::exec_mode::parallel}) {
    hostsycl::scoped_exec_mode other(mode);
    const Outcome o = run_export(queue, p, in, recorder.callbacks());
    ASSERT_EQ(o.status, status_done);
    for (int k = 0; k < 3; ++k) expect_same_bits(r.grids.planes[k], o.grids.planes[k]);
  }
}

// Each RunCase's name field becomes its test name through the lambda.
INSTANTIATE_TEST_SUITE_P(
    Color, WholeRun,
    testing::Values(RunCase{"plain", 30, 36, false, false, true, 0.3f, 0.7f, 0.6f},
                    RunCase{"density_and_scale", 40, 44, true, true, true, 0.5f, 1.0f, 0.2f},
                    RunCase{"no_wander_carry_zero", 26, 30, false, true, false, 0.0f, 0.5f, 1.0f},
                    RunCase{"long_carry", 20, 24, true, false, true, 1.2f, 0.9f, 0.0f},
                    RunCase{"pit_filled", 16, 520, false, false, true, 0.3f, 0.6f, 0.5f},
                    // Beyond [0, 1] the blend is not held to the input range.
                    RunCase{"blend_beyond_one", 24, 28, false, false, true, 0.3f, 1.5f, 0.5f}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// With blend 0, every plane must come back with exactly its input bits.
TEST_F(ColorExport, BlendZeroIsTheIdentity) {
  color_transport::Parameters p = parameters(30, 24, 2);
  p.blend = 0.0f;
  const Grids in = make_grids(24, 30, 40, true, false);
  const Outcome r = run(p, in);
  ASSERT_EQ(r.status, status_done);
  for (int k = 0; k < 3; ++k) expect_same_bits(in.planes[k], r.grids.planes[k]);
}

TEST_F(ColorExport, UniformPlanesStayUniformAndOutputsStayInTheInputRange) {
  color_transport::Parameters p = parameters(32, 28, 3);
  p.blend = 1.0f;
  Grids in = make_grids(28, 32, 50, false, false);
  // Plane 3 is uniform at 0.375, so any change to it would show a value outside its one-value
  // range.
  in.planes[2] = HostGrid(28, 32, 0.375f);
  const Outcome r = run(p, in);
  ASSERT_EQ(r.status, status_done);
  // blend in [0, 1], own weight 16 / 0.7 − 14 ≥ 0: every colour is a mix of
  // colours, held to its plane's input range exactly (a uniform plane's range
  // is its one value).
  for (float v : r.grids.planes[2].cells) ASSERT_EQ(v, 0.375f);
  // The two random planes must stay within the minimum and maximum of their own inputs.
  for (int k = 0; k < 2; ++k) {
    const auto [low, high] = std::minmax_element(in.planes[k].cells.begin(), in.planes[k].cells.end());
    for (float v : r.grids.planes[k].cells) {
      ASSERT_GE(v, *low);
      ASSERT_LE(v, *high);
    }
  }
}

// Constant planes under blend 0.5 and deposit_strength 0.5: the sums of
// equal colours, the target and the step toward it round, and came back an
// ulp or a few off the constant (1e18 as 9.99999916e17 in 960 of the 1024
// cells, 0.741232097 as 0.741232157 in 790), outside the input range of one
// value. Each must come back as it went in; so must 1, which never rounded.
TEST_F(ColorExport, ConstantPlanesComeBackUnchangedDespiteRounding) {
  color_transport::Parameters p = parameters(32, 32, 11);
  p.blend = 0.5f;
  p.deposit_strength = 0.5f;
  // 1 is included because it never rounded; the other two constants did.
  const float constants[3] = {1e18f, 0.741232097f, 1.0f};
  const Grids in{terrain(32, 32, 120),
                 {HostGrid(32, 32, constants[0]), HostGrid(32, 32, constants[1]), HostGrid(32, 32, constants[2])},
                 HostGrid(1, 1),
                 HostGrid(1, 1)};
  const Outcome r = run(p, in);
  ASSERT_EQ(r.status, status_done);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(testing::Message() << "plane " << k + 1);
    expect_same_bits(in.planes[k], r.grids.planes[k]);
  }
}

// Changing plane 2 must leave plane 1's output identical. A plane 3 input of plane 1 + changed
// plane 2 must blend to the sum of those outputs. A 1e-4 tolerance is used because rounding in the
// two paths differs.
TEST_F(ColorExport, PlanesAreIndependentAndLinear) {
  const color_transport::Parameters p = parameters(30, 26, 4);
  const Grids in = make_grids(26, 30, 60, true, false);
  Grids changed = in;
  changed.planes[1] = colours(26, 30, 99, 3.0f, 4.0f);
  Grids sum = in;
  for (std::size_t c = 0; c < sum.planes[2].cells.size(); ++c)
    sum.planes[2].cells[c] = in.planes[0].cells[c] + changed.planes[1].cells[c];
  const Outcome a = run(p, in);
  const Outcome b = run(p, changed);
  const Outcome ab = run(p, sum);
  // Plane 1 does not see plane 2; a sum of planes blends to the sum.
  expect_same_bits(a.grids.planes[0], b.grids.planes[0]);
  HostGrid expected(26, 30);
  for (std::size_t c = 0; c < expected.cells.size(); ++c)
    expected.cells[c] = a.grids.planes[0].cells[c] + b.grids.planes[1].cells[c];
  resampling_test::expect_near(expected, ab.grids.planes[2], 1e-4f);
}

TEST_F(ColorExport, CellsNeverVisitedKeepTheirColour) {
  // Particles only start in the first 10 columns of a plane falling left.
  Grids in{plane_falling_left(20, 40, 0.5f),
           {colours(20, 40, 1, 0.0f, 1.0f), colours(20, 40, 2, 0.0f, 1.0f), colours(20, 40, 3, 0.0f, 1.0f)},
           HostGrid(20, 40, 0.0f),
           HostGrid(1, 1)};
  // Density is 1 only in columns 0–9 and 0 elsewhere. With the slope falling toward column 0,
  // columns from 11 on must keep their colour.
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 10; ++c) in.density.at(r, c) = 1.0f;
  color_transport::Parameters p = parameters(40, 20, 5);
  p.blend = 1.0f;
  const Outcome r = run(p, in);
  ASSERT_EQ(r.status, status_done);
  int changed = 0;
  for (int row = 0; row < 20; ++row)
    for (int c = 0; c < 40; ++c) {
      if (c >= 11) {
        ASSERT_EQ(r.grids.planes[0].at(row, c), in.planes[0].at(row, c)) << row << ", " << c;
      } else {
        changed += r.grids.planes[0].at(row, c) != in.planes[0].at(row, c) ? 1 : 0;
      }
    }
  // At least 51 of the 220 cells in columns 0–10 must change, so the unchanged cells above are not
  // the result of an idle run.
  EXPECT_GT(changed, 50);
}

// Covers a negative, a large, a huge, an infinite and a NaN deposit strength. Every output must be
// finite, and plane 1 must match the transcription bit for bit.
TEST_F(ColorExport, DepositStrengthsWithoutAPositiveDivisorKeepTheColour) {
  const Grids in = make_grids(20, 24, 70, false, false);
  for (float deposit : {-0.1f, 5.0f, 1e30f, -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(deposit);
    color_transport::Parameters p = parameters(24, 20, 6);
    p.deposit_strength = deposit;
    const Outcome r = run(p, in);
    ASSERT_EQ(r.status, status_done);
    for (int k = 0; k < 3; ++k)
      for (float v : r.grids.planes[k].cells) ASSERT_TRUE(std::isfinite(v));
    expect_same_bits(to_host(reference_run(p, in).planes[0]), r.grids.planes[0]);
  }
}

TEST_F(ColorExport, ColoursBeyondTheFloatRangeBlendAsTheTranscriptionDoes) {
  // Infinite, NaN and largest colours in whole strips and in the short strip
  // that ends each row (27 columns): every blend whose result is not finite
  // keeps the cell's colour, every other cell blends as before.
  Grids in = make_grids(22, 27, 90, false, false);
  const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max()};
  // Specials start at cell 7k + 3 and repeat every 23 cells, choosing specials[cell % 5]. For
  // plane 1 that gives cells 3 (max), 26 (−infinity), 49 (−max) and so on.
  for (int k = 0; k < 3; ++k)
    for (std::size_t cell = static_cast<std::size_t>(7 * k + 3); cell < in.planes[k].cells.size(); cell += 23)
      in.planes[k].cells[cell] = specials[cell % 5];
  color_transport::Parameters p = parameters(27, 22, 8);
  p.blend = 0.8f;
  const Outcome r = run(p, in);
  ASSERT_EQ(r.status, status_done);
  const ref::Result expected = reference_run(p, in);
  for (int k = 0; k < 3; ++k) expect_same_bits(to_host(expected.planes[k]), r.grids.planes[k]);
  // Counts plane 1 cells that held NaN and still do; at least one must exist.
  int kept = 0;
  for (std::size_t cell = 0; cell < in.planes[0].cells.size(); ++cell)
    kept += std::isnan(in.planes[0].cells[cell]) && std::isnan(r.grids.planes[0].cells[cell]) ? 1 : 0;
  EXPECT_GT(kept, 0);
}

// A density of all zeros seeds no particle. The planes must come back bit for bit, and progress
// must report only 0.
TEST_F(ColorExport, NoSeededParticleLeavesThePlanesAndReportsNothingMore) {
  Grids in = make_grids(12, 16, 80, false, false);
  in.density = HostGrid(12, 16, 0.0f);
  const Outcome r = run(parameters(16, 12, 7), in);
  ASSERT_EQ(r.status, status_done);
  for (int k = 0; k < 3; ++k) expect_same_bits(in.planes[k], r.grids.planes[k]);
  EXPECT_EQ(recorder.progress_values(), std::vector<double>{0.0});
}

TEST_F(ColorExport, ProgressEndsAt96Point875PercentForThirtyTwoBatches) {
  // 962 particles: 32 batches; the 5 % steps of 32 units last report at 31.
  const Outcome r = run(parameters(37, 26, 8), make_grids(26, 37, 90, false, false));
  ASSERT_EQ(r.status, status_done);
  EXPECT_EQ(recorder.progress_values().back(), 96.875);
  EXPECT_EQ(flow::plan_batches(962).batch_count(), 32);
  EXPECT_EQ(flow::plan_batches(961).batch_count(), 31);
}

TEST_F(ColorExport, CancellationKeepsTheBlendsOfFinishedBatches) {
  const color_transport::Parameters p = parameters(30, 24, 9);
  const Grids in = make_grids(24, 30, 100, false, false);
  // The recorder cancels from its second query. By then the export has finished 4 batches, which
  // is the count given to the transcription below.
  recorder.cancel_from_query(2);
  const Outcome r = run(p, in);
  EXPECT_EQ(r.status, status_cancelled);
  // Reports after batches 2 and 4 (every 1.6 of 32 units).
  const ref::Result expected = reference_run(p, in, 4);
  for (int k = 0; k < 3; ++k) expect_same_bits(to_host(expected.planes[k]), r.grids.planes[k]);
}

// Setting reserved bytes to nonzero values must leave all three planes bit for bit unchanged.
TEST_F(ColorExport, ReservedBytesAreIgnored) {
  color_transport::Parameters p = parameters(20, 16, 10);
  const Grids in = make_grids(16, 20, 110, false, false);
  const Outcome a = run(p, in);
  p.reserved[0] = 0xFF;
  p.reserved[2] = 0x7F;
  const Outcome b = run(p, in);
  for (int k = 0; k < 3; ++k) expect_same_bits(a.grids.planes[k], b.grids.planes[k]);
}

// The checks cover a null queue, a null required plane or heights, null parameters, null
// callbacks, and extents 0 × 4, 4 × −2 and 65536 × 65536. Each must return status_error. Density
// and scale stay null throughout because they are optional. An empty event log shows that no
// callback ran before the refusal.
TEST_F(ColorExport, RefusesMissingArraysAndBadExtentsBeforeAnyCallback) {
  float cell = 1.0f;
  const HostCallbacks callbacks = recorder.callbacks();
  const color_transport::Parameters good = parameters(1, 1, 1);
  sycl::queue* q = &queue;
  EXPECT_EQ(ColorTransportSimulation(nullptr, &cell, &cell, &cell, &cell, nullptr, nullptr, &good, &callbacks), status_error);
  EXPECT_EQ(ColorTransportSimulation(q, nullptr, &cell, &cell, &cell, nullptr, nullptr, &good, &callbacks), status_error);
  EXPECT_EQ(ColorTransportSimulation(q, &cell, nullptr, &cell, &cell, nullptr, nullptr, &good, &callbacks), status_error);
  EXPECT_EQ(ColorTransportSimulation(q, &cell, &cell, nullptr, &cell, nullptr, nullptr, &good, &callbacks), status_error);
  EXPECT_EQ(ColorTransportSimulation(q, &cell, &cell, &cell, nullptr, nullptr, nullptr, &good, &callbacks), status_error);
  EXPECT_EQ(ColorTransportSimulation(q, &cell, &cell, &cell, &cell, nullptr, nullptr, nullptr, &callbacks), status_error);
  EXPECT_EQ(ColorTransportSimulation(q, &cell, &cell, &cell, &cell, nullptr, nullptr, &good, nullptr), status_error);
  for (const auto& [w, h] : {std::pair{0, 4}, std::pair{4, -2}, std::pair{65536, 65536}}) {
    const color_transport::Parameters p = parameters(w, h, 1);
    EXPECT_EQ(ColorTransportSimulation(q, &cell, &cell, &cell, &cell, nullptr, nullptr, &p, &callbacks), status_error);
  }
  EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
