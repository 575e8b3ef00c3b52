// ThermalSimulation end to end: the whole run against the reference
// transcription (pyramid, schedule, passes, folds, the parity of the last
// level), the invariants that hold whatever the implementation, the export's
// refusals, callbacks, cancellation and asynchronous errors, the simulated
// GPU's staging of the host arrays, and the same bits in every execution
// mode on the processor and on a simulated GPU.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef VORN_HOST_SYCL
#include <hostsycl/sim.hpp>
#endif

#include "reference/thermal_reference.hpp"
#include "support/runtime_fixture.hpp"
#include "thermal/thermal.hpp"
#include "thermal_support.hpp"
#include "support/case_name.hpp"

// The export works on raw host arrays, each with heights.rows × heights.cols cells in run_export's
// use. The mask and removal map may be null. It returns one of the status codes below.
extern "C" std::int32_t ThermalSimulation(sycl::queue* queue, float* heights, float* sediment, float* weathering,
                                          float* weathering_mask, float* removal_map,
                                          const thermal::Parameters* parameters, const HostCallbacks* callbacks);

namespace {

using vorn_test::expect_near;
using vorn_test::expect_same_bits;
using vorn_test::HostGrid;
using vorn_test::CallbackKind;
namespace ref = thermal_reference;

// These are the statuses the tests expect. 0 means the run finished, 1 means it was cancelled, 2
// means the device memory test refused it, and 3 covers both refused extents and errors raised
// during the run.
constexpr std::int32_t status_done = 0;
constexpr std::int32_t status_cancelled = 1;
constexpr std::int32_t status_out_of_memory = 2;
constexpr std::int32_t status_error = 3;

// ---- Running the export --------------------------------------------------------------------

struct Outcome {
  // Heights, sediment and weathering are the outputs the export writes in place. Mask and removal
  // are copies taken before the call, kept so tests can check them after the run.
  HostGrid heights;
  HostGrid sediment;
  HostGrid weathering;
  HostGrid mask;     // after the run (must be unchanged)
  HostGrid removal;  // after the run (must be unchanged)
  // -1 is none of the four codes, so an Outcome that never received a status cannot pass an
  // ASSERT_EQ against one.
  std::int32_t status = -1;
};

// Runs ThermalSimulation on copies of the grids; a 1 × 1 mask or removal map
// is passed as a null pointer. Sediment and weathering start out as garbage.
Outcome run_export(sycl::queue& queue, const thermal::Parameters& p, const HostGrid& heights, const HostGrid& mask,
               const HostGrid& removal, const HostCallbacks& callbacks) {
  // Sediment starts at 42 and weathering at -42 in every cell. A test that expects exact zeros
  // afterwards therefore proves the export overwrote every cell of both arrays.
  Outcome r{heights, HostGrid(heights.rows, heights.cols, 42.0f), HostGrid(heights.rows, heights.cols, -42.0f), mask,
        removal};
  // A 1 × 1 grid stands for "no map" and becomes a null pointer. That is how
  // AMissingMapTurnsItsOptionOff runs with the option flags set but no maps behind them.
  float* mask_cells = mask.rows * mask.cols == 1 ? nullptr : r.mask.cells.data();
  float* removal_cells = removal.rows * removal.cols == 1 ? nullptr : r.removal.cells.data();
  r.status = ThermalSimulation(&queue, r.heights.cells.data(), r.sediment.cells.data(), r.weathering.cells.data(),
                               mask_cells, removal_cells, &p, &callbacks);
  return r;
}

class ThermalExport : public vorn_test::RuntimeStateTest {
 protected:
  // With the defaults, both maps are absent.
  Outcome run(const thermal::Parameters& p, const HostGrid& heights, const HostGrid& mask = HostGrid(1, 1),
          const HostGrid& removal = HostGrid(1, 1)) {
    // The callbacks feed the fixture's recorder, which collects the events of every run made by
    // the same test.
    const HostCallbacks callbacks = recorder.callbacks();
    return run_export(queue, p, heights, mask, removal, callbacks);
  }

  // Every ThermalExport test runs on the processor device.
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

// ---- Against the reference ------------------------------------------------------------------

struct EndToEndCase {
  // Each case sets the grid extent, the pyramid depth and amount passed to
  // thermal_test::parameters, and whether random maps are generated and their flags set.
  const char* name;
  int rows;
  int cols;
  float depth;
  float amount;
  bool mask;
  bool removal;
};

// gtest prints the case by its name instead of its raw bytes.
void PrintTo(const EndToEndCase& c, std::ostream* out) { *out << c.name; }

class EndToEnd : public ThermalExport, public testing::WithParamInterface<EndToEndCase> {};

TEST_P(EndToEnd, MatchesTheReferenceBitForBit) {
  const EndToEndCase& c = GetParam();
  // parameters takes width first, so cols goes before rows here.
  thermal::Parameters p = thermal_test::parameters(c.cols, c.rows, c.depth, c.amount);
  p.use_weathering_mask = c.mask ? 1 : 0;
  p.use_removal_map = c.removal ? 1 : 0;
  // Fixed seeds give the export and the reference the same terrain and maps. Mask values lie in
  // [0.2, 1) and removal values in [0, 1).
  const HostGrid heights = thermal_test::terrain(c.rows, c.cols, 77u);
  const HostGrid mask = c.mask ? thermal_test::uniform(c.rows, c.cols, 78u, 0.2f, 1.0f) : HostGrid(1, 1);
  const HostGrid removal = c.removal ? thermal_test::uniform(c.rows, c.cols, 79u, 0.0f, 1.0f) : HostGrid(1, 1);

  const Outcome r = run(p, heights, mask, removal);
  ASSERT_EQ(r.status, status_done);
  // The reference receives the same settings through settings_of and the same maps, or 1 × 1 grids
  // when a map is absent.
  const ref::Result expected = ref::run(thermal_test::settings_of(p), heights, mask, removal);
  expect_same_bits(expected.heights, r.heights);
  expect_same_bits(expected.sediment, r.sediment);
  expect_same_bits(expected.weathering, r.weathering);
  // The export must leave both maps exactly as they were given.
  expect_same_bits(mask, r.mask);
  expect_same_bits(removal, r.removal);

  // Something happened, and the progress rose in steps to (about) 100 %.
  EXPECT_NE(expected.heights.cells, heights.cells);
  // The first report must be exactly 0. The last must lie in [95, 100]. Each report must be
  // strictly greater than the one before, so a repeated value fails the loop.
  const std::vector<double> progress = recorder.progress_values();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_GE(progress.back(), 95.0);
  EXPECT_LE(progress.back(), 100.0);
  for (std::size_t k = 1; k < progress.size(); ++k) EXPECT_GT(progress[k], progress[k - 1]);
}

// Three levels with 39, 39 and 31 iterations (the finest with rest-plane
// iterations 16 to 22); one level with an odd count; odd extents; a pyramid
// capped at the grid's size down to one cell.
INSTANTIATE_TEST_SUITE_P(
    Thermal, EndToEnd,
    testing::Values(EndToEndCase{"three_levels", 32, 40, 3.0f, 0.015f, false, false},
                    EndToEndCase{"three_levels_with_maps", 32, 40, 3.0f, 0.015f, true, true},
                    EndToEndCase{"single_level_odd_count", 21, 34, 1.0f, 0.0027f, true, false},
                    EndToEndCase{"odd_extents", 29, 37, 2.0f, 0.01f, false, true},
                    EndToEndCase{"capped_to_one_cell", 16, 16, 10.0f, 0.004f, true, true}),
    vorn_test::case_name);

// ---- Invariants -------------------------------------------------------------------------------

TEST_F(ThermalExport, FlatGroundComesBackBitExactWithoutSedimentOrWeathering) {
  // Flat ground has no slope, so heights come back unchanged bit for bit. Sediment and weathering
  // become exact zeros in place of the starting garbage.
  const thermal::Parameters p = thermal_test::parameters(40, 24, 3.0f, 0.02f);
  const Outcome r = run(p, HostGrid(24, 40, 2.5f));
  ASSERT_EQ(r.status, status_done);
  expect_same_bits(HostGrid(24, 40, 2.5f), r.heights);
  expect_same_bits(HostGrid(24, 40), r.sediment);
  expect_same_bits(HostGrid(24, 40), r.weathering);
}

TEST_F(ThermalExport, NoAmountGivesTheInputBackAndNothingElse) {
  // With amount 0, heights need only match within 2e-5, and both other outputs must be exact
  // zeros. Only the initial progress report at 0 may appear.
  const thermal::Parameters p = thermal_test::parameters(40, 24, 4.0f, 0.0f);
  const HostGrid heights = thermal_test::terrain(24, 40, 5u);
  const Outcome r = run(p, heights);
  ASSERT_EQ(r.status, status_done);
  expect_near(heights, r.heights, 2e-5f);
  expect_same_bits(HostGrid(24, 40), r.sediment);
  expect_same_bits(HostGrid(24, 40), r.weathering);
  EXPECT_EQ(recorder.progress_values(), std::vector<double>{0.0});  // no work, no report
}

TEST_F(ThermalExport, OnOneLevelHeightsMinusSedimentPlusWeatheringIsTheInput) {
  // At depth 0.5, which the test name calls one level, subtracting sediment and adding weathering
  // must reconstruct the input heights within 1e-4.
  const thermal::Parameters p = thermal_test::parameters(30, 26, 0.5f, 0.01f);
  const HostGrid heights = thermal_test::terrain(26, 30, 6u);
  const Outcome r = run(p, heights);
  ASSERT_EQ(r.status, status_done);
  HostGrid balance = r.heights;
  for (std::size_t k = 0; k < balance.cells.size(); ++k)
    balance.cells[k] = r.heights.cells[k] - r.sediment.cells[k] + r.weathering.cells[k];
  expect_near(heights, balance, 1e-4f);
  // Requiring some weathering above 0.01 keeps the balance check from passing on a run that moved
  // nothing.
  EXPECT_GT(*std::max_element(r.weathering.cells.begin(), r.weathering.cells.end()), 0.01f);
}

TEST_F(ThermalExport, SedimentAndWeatheringStayNonNegativeAndFinite) {
  // Full removal strength on terrain of relief 6, twice the default, pushes the run harder. Each
  // ASSERT stops at the first bad cell and prints its index.
  thermal::Parameters p = thermal_test::parameters(48, 40, 4.0f, 0.02f);
  p.use_removal_map = 1;
  p.removal_strength = 1.0f;
  const HostGrid heights = thermal_test::terrain(40, 48, 8u, 6.0f);
  const Outcome r = run(p, heights, HostGrid(1, 1), thermal_test::uniform(40, 48, 9u, 0.0f, 1.0f));
  ASSERT_EQ(r.status, status_done);
  for (std::size_t k = 0; k < r.heights.cells.size(); ++k) {
    ASSERT_TRUE(std::isfinite(r.heights.cells[k])) << k;
    ASSERT_GE(r.sediment.cells[k], 0.0f) << k;
    ASSERT_GE(r.weathering.cells[k], 0.0f) << k;
  }
}

TEST_F(ThermalExport, AZeroMaskStopsAllWeathering) {
  // A mask of zeros everywhere must leave heights within 2e-5 and produce exact zero sediment and
  // weathering.
  thermal::Parameters p = thermal_test::parameters(32, 32, 3.0f, 0.01f);
  p.use_weathering_mask = 1;
  const HostGrid heights = thermal_test::terrain(32, 32, 10u);
  const Outcome r = run(p, heights, HostGrid(32, 32, 0.0f));
  ASSERT_EQ(r.status, status_done);
  expect_near(heights, r.heights, 2e-5f);
  expect_same_bits(HostGrid(32, 32), r.sediment);
  expect_same_bits(HostGrid(32, 32), r.weathering);
}

TEST_F(ThermalExport, AMissingMapTurnsItsOptionOff) {
  // Both runs use identical heights. The second sets both flags but passes null maps, so its
  // outputs must equal the first run's bit for bit.
  thermal::Parameters p = thermal_test::parameters(32, 24, 3.0f, 0.01f);
  const HostGrid heights = thermal_test::terrain(24, 32, 11u);
  const Outcome without = run(p, heights);
  p.use_weathering_mask = 1;
  p.use_removal_map = 1;
  const Outcome flagged = run(p, heights);
  ASSERT_EQ(flagged.status, status_done);
  expect_same_bits(without.heights, flagged.heights);
  expect_same_bits(without.sediment, flagged.sediment);
  expect_same_bits(without.weathering, flagged.weathering);
}

// ---- Refusals, callbacks, cancellation, errors ---------------------------------------------------

TEST_F(ThermalExport, RefusesGridsWithoutCellsOrWithTooManyBeforeAnyCallback) {
  // The extents cover zero and negative sides and 65536 × 65536, which is 2^32 cells and exceeds
  // int32. They also include INT32_MAX × 2.
  struct Extent {
    std::int32_t width, height;
  };
  // All three outputs point at one float. The export must refuse before touching the arrays.
  float cell = 1.0f;
  const HostCallbacks callbacks = recorder.callbacks();
  for (const Extent e : {Extent{0, 4}, Extent{4, 0}, Extent{-1, 4}, Extent{4, -3}, Extent{65536, 65536},
                         Extent{std::numeric_limits<std::int32_t>::max(), 2}}) {
    SCOPED_TRACE(testing::Message() << e.width << " x " << e.height);
    const thermal::Parameters p = thermal_test::parameters(e.width, e.height, 3.0f, 1.0f);
    EXPECT_EQ(ThermalSimulation(&queue, &cell, &cell, &cell, nullptr, nullptr, &p, &callbacks), status_error);
  }
  // No reservation, progress or error event may precede a refusal.
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(ThermalExport, AnnouncesReportsAndReleases) {
  const thermal::Parameters p = thermal_test::parameters(40, 32, 3.0f, 0.015f);
  const Outcome r = run(p, thermal_test::terrain(32, 40, 12u));
  ASSERT_EQ(r.status, status_done);
  const std::vector<CallbackKind> kinds = recorder.kinds();
  ASSERT_GE(kinds.size(), 4u);
  // 40 × 32 = 1280 cells at 68 bytes is 87040 bytes. That is below the floor, so the reservation
  // is the 64 MiB minimum, and the release event carries the same size.
  EXPECT_EQ(recorder.events().front(), vorn_test::reserve_event(64ull << 20));  // max(68 × W × H, 64 MiB)
  EXPECT_EQ(kinds[1], CallbackKind::progress);
  EXPECT_EQ(recorder.events().back(), vorn_test::release_event(64ull << 20));
  // Every report after the first asks whether to cancel.
  EXPECT_EQ(recorder.cancel_queries() + 1, recorder.progress_values().size());
  EXPECT_TRUE(recorder.errors().empty());
}

// Above 64 MiB the processor's reservation is the estimate itself, 68 bytes
// a cell: 1024 × 1024 cells reserve and release 68 MiB.
TEST_F(ThermalExport, ReservesSixtyEightBytesACellAboveTheMinimum) {
  // 1024 × 1024 × 68 = 71303168 bytes, exactly 68 MiB, which is above the 64 MiB floor. Amount 0
  // keeps the run short.
  const thermal::Parameters p = thermal_test::parameters(1024, 1024, 1.0f, 0.0f);
  const Outcome r = run_export(queue, p, HostGrid(1024, 1024, 1.0f), HostGrid(1, 1), HostGrid(1, 1),
                               recorder.callbacks());
  EXPECT_EQ(r.status, status_done);
  const std::uint64_t bytes = 68ull * 1024 * 1024;
  ASSERT_FALSE(recorder.events().empty());
  EXPECT_EQ(recorder.events().front(), vorn_test::reserve_event(bytes));
  EXPECT_EQ(recorder.events().back(), vorn_test::release_event(bytes));
}

TEST_F(ThermalExport, CancelledAtTheFirstReportStillFoldsEveryLevel) {
  const thermal::Parameters p = thermal_test::parameters(40, 32, 3.0f, 0.015f);
  const HostGrid heights = thermal_test::terrain(32, 40, 13u);
  // The first cancel query answers "cancel". The reference's final argument 1 cancels at the same
  // point, and the outputs must still match it bit for bit.
  recorder.cancel_from_query(1);
  const Outcome r = run(p, heights);
  EXPECT_EQ(r.status, status_cancelled);
  EXPECT_EQ(recorder.cancel_queries(), 1u);
  const ref::Result expected = ref::run(thermal_test::settings_of(p), heights, HostGrid(1, 1), HostGrid(1, 1), 1);
  ASSERT_TRUE(expected.cancelled);
  expect_same_bits(expected.heights, r.heights);
  expect_same_bits(expected.sediment, r.sediment);
  expect_same_bits(expected.weathering, r.weathering);
}

// ---- A simulated GPU ------------------------------------------------------------------------------

#ifdef VORN_HOST_SYCL
// What the progress slot sees of the host's arrays while the run goes on.
struct Watch {
  // Heights and sediment point at the arrays handed to the export. The before fields are copies
  // taken ahead of the run. Reports counts progress calls, and changed counts the calls that saw
  // either array differ from its copy.
  const HostGrid* heights = nullptr;
  const HostGrid* sediment = nullptr;
  HostGrid heights_before;
  HostGrid sediment_before;
  int reports = 0;
  int changed = 0;
};
// The progress callback is a plain function that receives only the value, so the state it checks
// is reached through this global. It is set just before the run and cleared just after.
Watch* watch = nullptr;

// Each report compares both host arrays in full against their snapshots.
void watching_progress(double) {
  ++watch->reports;
  if (watch->heights->cells != watch->heights_before.cells || watch->sediment->cells != watch->sediment_before.cells)
    ++watch->changed;
}

// A simulated GPU: staged host arrays and injected faults (host layer only).
class ThermalOnGpu : public vorn_test::RuntimeStateTest {
 protected:
  // The registry holds one simulated HIP GPU with 8 GiB for the fixture's lifetime. It is declared
  // before queue because members are initialised in declaration order, and the GPU selector must
  // find that device.
  hostsycl::sim::scoped_registry registry{{hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 8ull << 30)}};
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
};

TEST_F(ThermalOnGpu, HostArraysChangeOnlyAtTheEndAndGetTheProcessorsResult) {
  const thermal::Parameters p = thermal_test::parameters(40, 32, 3.0f, 0.015f);
  const HostGrid heights = thermal_test::terrain(32, 40, 14u);

  // The host's arrays, watched from the progress slot.
  Outcome r{heights, HostGrid(32, 40, 42.0f), HostGrid(32, 40, -42.0f), HostGrid(1, 1), HostGrid(1, 1)};
  // The snapshots are copied before the call, so any write during the run shows up as a
  // difference.
  Watch w{&r.heights, &r.sediment, r.heights, r.sediment};
  watch = &w;
  HostCallbacks callbacks = recorder.callbacks();
  // Only the progress slot is replaced. The recorder still handles the other callbacks.
  callbacks.progress = watching_progress;
  r.status = ThermalSimulation(&queue, r.heights.cells.data(), r.sediment.cells.data(), r.weathering.cells.data(),
                               nullptr, nullptr, &p, &callbacks);
  // Clearing the pointer stops any later use of the stack-local w.
  watch = nullptr;
  ASSERT_EQ(r.status, status_done);
  EXPECT_GT(w.reports, 5);
  // More than five reports, none of which saw a change, means the host arrays were written only
  // after the last report.
  EXPECT_EQ(w.changed, 0);

  // The GPU's outputs must equal the reference, and so the processor's result, bit for bit.
  const ref::Result expected = ref::run(thermal_test::settings_of(p), heights, HostGrid(1, 1), HostGrid(1, 1));
  expect_same_bits(expected.heights, r.heights);
  expect_same_bits(expected.sediment, r.sediment);
  expect_same_bits(expected.weathering, r.weathering);
}

// The memory test asks the device for 68 bytes a cell on top of the 256 MiB
// margin: one byte less and the run is refused with status 2 before any
// callback; exactly that much and it runs.
TEST_F(ThermalOnGpu, TheMemoryTestAsksForSixtyEightBytesACellAboveTheMargin) {
  const thermal::Parameters p = thermal_test::parameters(64, 32, 3.0f, 0.001f);
  // 256 MiB + 68 × 64 × 32 = 268435456 + 139264 = 268574720 bytes.
  const std::uint64_t needed = (std::uint64_t{256} << 20) + 68 * 64 * 32;
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(queue.get_device());
  // One byte short of the requirement must give status 2 with no callback event at all. That is
  // checked before the second run adds events.
  faults.available_bytes = needed - 1;
  const Outcome refused = run_export(queue, p, thermal_test::terrain(32, 64, 19u), HostGrid(1, 1), HostGrid(1, 1),
                                     recorder.callbacks());
  EXPECT_EQ(refused.status, status_out_of_memory);
  EXPECT_TRUE(recorder.events().empty());

  // With exactly the required amount available, the same run must finish.
  faults.available_bytes = needed;
  const Outcome ran = run_export(queue, p, thermal_test::terrain(32, 64, 19u), HostGrid(1, 1), HostGrid(1, 1),
                                 recorder.callbacks());
  EXPECT_EQ(ran.status, status_done);
}

TEST_F(ThermalOnGpu, AnAsynchronousErrorDuringTheRunIsStatus3) {
  const thermal::Parameters p = thermal_test::parameters(40, 32, 3.0f, 0.015f);
  // One injected kernel failure plus a cancel at the first query must still yield status 3, not
  // status 1.
  hostsycl::sim::faults_of(queue.get_device()).kernel_failures = 1;
  recorder.cancel_from_query(1);  // an error outranks a cancellation
  const Outcome r = run_export(queue, p, thermal_test::terrain(32, 40, 15u), HostGrid(1, 1), HostGrid(1, 1),
                           recorder.callbacks());
  EXPECT_EQ(r.status, status_error);
}
#endif

// ---- Execution modes --------------------------------------------------------------------------------

TEST(ThermalModes, SameBitsInEveryModeOnTheProcessorAndASimulatedGpu) {
  // Both maps are in use, and the mask may come close to zero.
  thermal::Parameters p = thermal_test::parameters(72, 40, 3.0f, 0.015f);
  p.use_weathering_mask = 1;
  p.use_removal_map = 1;
  const HostGrid heights = thermal_test::terrain(40, 72, 16u);
  const HostGrid mask = thermal_test::uniform(40, 72, 17u, 0.0f, 1.0f);
  const HostGrid removal = thermal_test::uniform(40, 72, 18u, 0.0f, 1.0f);
  // For each queue it is given, the lambda returns the three output grids.
  vorn_test::expect_same_in_every_config([&](sycl::queue& q) {
    // A fresh recorder for each configuration keeps events from different runs apart.
    vorn_test::CallbackRecorder recorder;
    const Outcome r = run_export(q, p, heights, mask, removal, recorder.callbacks());
    EXPECT_EQ(r.status, status_done);
    return std::vector<HostGrid>{r.heights, r.sediment, r.weathering};
  });
}

}  // namespace
