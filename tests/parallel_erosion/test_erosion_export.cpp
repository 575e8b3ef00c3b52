// ParallelErosionSimulation end to end: invariants on a real terrain, a run
// without iterations, cancellation during a coarse and during the finest
// level, the export's refusals and its first message, and the same bits in
// every execution mode and on every thread count.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "erosion_support.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using erosion_test::Outcome;
using erosion_test::run_export;
using resampling_test::HostGrid;
using vorn_test::CallbackKind;

// The export reports 0 when the run finishes, 1 when it stops on a cancel request and 3 when it
// refuses the record or fails; the tests compare statuses against these names.
constexpr std::int32_t status_done = 0;
constexpr std::int32_t status_cancelled = 1;
constexpr std::int32_t status_error = 3;

// Each run hands the export the callbacks of the fixture's recorder, so a test reads progress
// reports, events, errors and cancel queries from that recorder afterwards.
class ErosionExport : public vorn_test::RuntimeStateTest {
 protected:
  // A 1 × 1 density is the default; run_export passes it to the export as a null pointer, so runs
  // that omit it use uniform spawning.
  Outcome run(const parallel_erosion::Parameters& p, const HostGrid& heights, const HostGrid& density = HostGrid(1, 1)) {
    const HostCallbacks callbacks = recorder.callbacks();
    return run_export(queue, p, heights, density, callbacks);
  }

  // One CPU queue serves every run within a test.
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

// Returns false at the first NaN or infinity; an empty grid counts as finite.
bool all_finite(const HostGrid& g) {
  for (float v : g.cells)
    if (!std::isfinite(v)) return false;
  return true;
}

// ---- Invariants on a real terrain ----------------------------------------------------------

struct InvariantCase {
  // Used both by PrintTo and as the suffix of the instantiated test names.
  const char* name;
  // True gives a random 80 × 96 spawn density grid, false the 1 × 1 grid that becomes a null
  // pointer.
  bool density;
  // False sets shape_strength to 0 before the run.
  bool shaping;
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const InvariantCase& c, std::ostream* out) { *out << c.name; }

class Invariants : public ErosionExport, public testing::WithParamInterface<InvariantCase> {};

TEST_P(Invariants, OutputsAreFiniteBoundedAndTheTerrainChanges) {
  const InvariantCase& c = GetParam();
  // parameters takes width then height while terrain and random_grid take rows then columns, so
  // 96, 80 here and 80, 96 below describe the same grid.
  parallel_erosion::Parameters p = erosion_test::parameters(96, 80, 3.3f, 6.0f);
  if (!c.shaping) p.shape_strength = 0.0f;
  const HostGrid heights = erosion_test::terrain(80, 96, 5u);
  const HostGrid density = c.density ? resampling_test::random_grid(80, 96, 6u) : HostGrid(1, 1);
  const Outcome r = run(p, heights, density);
  ASSERT_EQ(r.status, status_done);
  EXPECT_TRUE(all_finite(r.heights));
  EXPECT_TRUE(all_finite(r.erosion));
  // Sums are kept in double so that thousands of small float cells add up without losing the
  // positive total.
  double deposited = 0;
  double flow_total = 0;
  for (float v : r.deposition.cells) {
    ASSERT_GE(v, 0.0f);
    ASSERT_TRUE(std::isfinite(v));
    deposited += v;
  }
  for (float v : r.flow.cells) {
    // Flow of a finished run is bounded by 1, unlike the raw visit counts left by a cancelled
    // finest level.
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 1.0f);
    flow_total += v;
  }
  EXPECT_GT(deposited, 0.0);
  EXPECT_GT(flow_total, 0.0);
  // Bitwise vector comparison: at least one height must have moved.
  EXPECT_NE(r.heights.cells, heights.cells);
  // The density grid is read-only input and must come back bit-identical.
  resampling_test::expect_same_bits(density, r.density);
  // Progress rose from 0 to about 100 %.
  const std::vector<double> progress = recorder.progress_values();
  // At least two reports: the first is exactly 0 and the last is at least 95.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_GE(progress.back(), 95.0);
}

INSTANTIATE_TEST_SUITE_P(Terrains, Invariants,
                         testing::Values(InvariantCase{"uniform_spawning", false, true},
                                         InvariantCase{"spawn_density", true, true},
                                         InvariantCase{"no_shaping", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Grids far wider than high (the depth follows the width, so the coarse
// levels shrink to one row), far higher than wide, odd extents, and a
// single cell: the run completes with finite outputs.
TEST_F(ErosionExport, DegenerateExtentsRunToFiniteResults) {
  struct Extent {
    int rows, cols;
    float depth;
  };
  for (const Extent e : {Extent{6, 128, 4.5f}, Extent{128, 6, 2.5f}, Extent{37, 53, 3.2f}, Extent{1, 1, 3.0f},
                         Extent{2, 300, 6.0f}}) {
    SCOPED_TRACE(std::to_string(e.rows) + " x " + std::to_string(e.cols));
    // Width is the column count, so depth 4.5 on the 6 × 128 grid gives feature_size 2^5.5 ≈ 45.3
    // against a terrain_size of 128.
    const parallel_erosion::Parameters p = erosion_test::parameters(e.cols, e.rows, e.depth, 3.0f);
    for (const bool with_density : {false, true}) {
      // Each extent runs twice, with uniform spawning and with a random density of the same shape.
      const HostGrid density = with_density ? resampling_test::random_grid(e.rows, e.cols, 4u) : HostGrid(1, 1);
      const Outcome r = run(p, erosion_test::terrain(e.rows, e.cols, 3u), density);
      EXPECT_EQ(r.status, status_done);
      EXPECT_TRUE(all_finite(r.heights));
      EXPECT_TRUE(all_finite(r.erosion));
      EXPECT_TRUE(all_finite(r.deposition));
      EXPECT_TRUE(all_finite(r.flow));
    }
  }
}

// ---- No iterations ---------------------------------------------------------------------------

TEST_F(ErosionExport, NoIterationsGiveZeroMapsAndTheInputHeights) {
  // Zero iterations: the run must still finish with status 0.
  parallel_erosion::Parameters p = erosion_test::parameters(64, 48, 3.6f, 0.0f);
  const HostGrid heights = erosion_test::terrain(48, 64, 7u);
  const Outcome r = run(p, heights);
  ASSERT_EQ(r.status, status_done);
  // run_export prefills flow with 7 and deposition with −3, so these zero grids show the export
  // overwrote both maps.
  resampling_test::expect_same_bits(HostGrid(48, 64), r.flow);
  resampling_test::expect_same_bits(HostGrid(48, 64), r.deposition);
  // Heights are compared with a tolerance of 2e-5 rather than bit for bit.
  resampling_test::expect_near(heights, r.heights, 2e-5f);
  for (float v : r.erosion.cells) ASSERT_GE(v, 0.0f);
  // Only the constructor's progress report.
  EXPECT_EQ(recorder.progress_values(), std::vector<double>{0.0});
}

// ---- Cancellation ----------------------------------------------------------------------------

TEST_F(ErosionExport, CancellingDuringACoarseLevelStopsAfterItsFold) {
  // Three levels of 8 iterations (64², 128², 256² cells): the first report,
  // at 5 % of the work, falls in the middle level.
  const parallel_erosion::Parameters p = erosion_test::parameters(256, 256, 3.0f, 8.0f);
  const HostGrid heights = erosion_test::terrain(256, 256, 8u);
  // The recorder is set to request cancellation from its first cancel query; the test then expects
  // exactly one query.
  recorder.cancel_from_query(1);
  const Outcome r = run(p, heights);
  EXPECT_EQ(r.status, status_cancelled);
  EXPECT_EQ(recorder.cancel_queries(), 1u);
  // The finest level was never eroded: no visit reached the host's flow map.
  resampling_test::expect_same_bits(HostGrid(256, 256), r.flow);
  EXPECT_TRUE(all_finite(r.heights));
  // Heights still differ from the input, so the work of the levels finished before the cancel
  // reaches the host.
  EXPECT_NE(r.heights.cells, heights.cells);
  for (float v : r.deposition.cells) ASSERT_GE(v, 0.0f);
}

TEST_F(ErosionExport, CancellingDuringTheFinestLevelLeavesRawVisitCounts) {
  // Depth 1 gives feature_size 4 on a 64-wide grid, a single level, so the cancel lands inside the
  // finest level.
  const parallel_erosion::Parameters p = erosion_test::parameters(64, 64, 1.0f, 40.0f);  // one level
  recorder.cancel_from_query(1);
  const Outcome r = run(p, erosion_test::terrain(64, 64, 9u));
  EXPECT_EQ(r.status, status_cancelled);
  float most = 0.0f;
  for (float v : r.flow.cells) {
    // Every cell must be a whole number and at least one must exceed 1, which rules out the [0, 1]
    // scaling seen in a finished run.
    ASSERT_EQ(v, std::floor(v));  // whole visit counts, not scaled
    most = std::max(most, v);
  }
  EXPECT_GT(most, 1.0f);
}

// ---- Refusals and the first message ----------------------------------------------------------

TEST_F(ErosionExport, TheFirstMessageIsOneAndARefusalSendsNothing) {
  parallel_erosion::Parameters p = erosion_test::parameters(32, 32, 2.0f, 1.0f);
  // A valid 32 × 32 run must finish before its first event is checked.
  ASSERT_EQ(run(p, erosion_test::terrain(32, 32, 1u)).status, status_done);
  ASSERT_FALSE(recorder.events().empty());
  EXPECT_EQ(recorder.events().front(), vorn_test::info_event("1"));

  // Clearing the recorder isolates the events of the refused run.
  recorder.clear();
  // A zero terrain_size is refused with status 3 and no event at all, not even the first message.
  p.terrain_size = 0.0f;
  EXPECT_EQ(run(p, erosion_test::terrain(32, 32, 1u)).status, status_error);
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(ErosionExport, ADivergingShapingPassIsAnErrorNotNonFiniteHeights) {
  // Accepted by the range check, but the curvature term overshoots by far on
  // every pass: the heights overflow.
  parallel_erosion::Parameters p = erosion_test::parameters(48, 48, 3.0f, 20.0f);
  // These three values pass the range check that rejects the Refusals cases below.
  p.shape_strength = 1e5f;
  p.shape_detail = 0.0f;
  p.shape_mix = -1e5f;
  const HostGrid heights = erosion_test::terrain(48, 48, 2u);
  const Outcome r = run(p, heights);
  // The non-finite result is reported as an error through the callbacks, with exactly one error
  // message.
  EXPECT_EQ(r.status, status_error);
  EXPECT_EQ(recorder.errors(),
            std::vector<std::string>{"Error: The erosion produced heights or maps that are not finite"});
  // The grids come back as they were passed in (run_export fills the maps with 7, −3 and 11).
  EXPECT_EQ(r.heights.cells, heights.cells);
  // The maps keep run_export's prefill values, so nothing was written back when the result was
  // rejected.
  EXPECT_EQ(r.flow.cells, HostGrid(48, 48, 7.0f).cells);
  EXPECT_EQ(r.deposition.cells, HostGrid(48, 48, -3.0f).cells);
  EXPECT_EQ(r.erosion.cells, HostGrid(48, 48, 11.0f).cells);
}

struct RefusalCase {
  const char* name;
  // A captureless lambda converts to this function pointer; it edits one valid record into the
  // case under test.
  void (*change)(parallel_erosion::Parameters&);
  // True means the export must return 3 without sending any event; false means it must finish with
  // finite outputs.
  bool refused;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusals : public ErosionExport, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, RefusesExactlyTheRecordsThatCannotRun) {
  const RefusalCase& c = GetParam();
  // 24 wide and 20 high, matching the 20-row, 24-column terrain below.
  parallel_erosion::Parameters p = erosion_test::parameters(24, 20, 2.5f, 2.0f);
  // The change is applied before the run.
  c.change(p);
  const Outcome r = run(p, erosion_test::terrain(20, 24, 3u));
  if (c.refused) {
    EXPECT_EQ(r.status, status_error);
    EXPECT_TRUE(recorder.events().empty());
  } else {
    EXPECT_EQ(r.status, status_done);
    EXPECT_TRUE(all_finite(r.heights));
    EXPECT_TRUE(all_finite(r.deposition));
    EXPECT_TRUE(all_finite(r.erosion));
    EXPECT_TRUE(all_finite(r.flow));
  }
}

// Shorthands for the non-finite values used by the cases below.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The cases show that terrain_size, height_scale, their combination, large or infinite positive
// shape_strength and a shape_mix that is huge or NaN while shaping is on are refused, while
// shape_mix is ignored when shape_strength is 0 and the remaining fields, even NaN or infinite,
// are accepted; a comma expression sets two fields in one lambda.
INSTANTIATE_TEST_SUITE_P(
    Records, Refusals,
    testing::Values(
        RefusalCase{"terrain_size_zero", [](auto& p) { p.terrain_size = 0.0f; }, true},
        RefusalCase{"terrain_size_negative", [](auto& p) { p.terrain_size = -5.0f; }, true},
        RefusalCase{"terrain_size_nan", [](auto& p) { p.terrain_size = nan; }, true},
        RefusalCase{"terrain_size_infinite", [](auto& p) { p.terrain_size = inf; }, true},
        RefusalCase{"height_scale_zero", [](auto& p) { p.height_scale = 0.0f; }, true},
        RefusalCase{"height_scale_infinite", [](auto& p) { p.height_scale = inf; }, true},
        RefusalCase{"cell_size_underflows", [](auto& p) { p.terrain_size = 1e-30f, p.height_scale = 1e10f; }, true},
        RefusalCase{"cell_size_overflows", [](auto& p) { p.terrain_size = 1e30f, p.height_scale = 1e-10f; }, true},
        RefusalCase{"shape_strength_infinite", [](auto& p) { p.shape_strength = inf; }, true},
        RefusalCase{"shape_strength_huge", [](auto& p) { p.shape_strength = 1e30f; }, true},
        RefusalCase{"shape_mix_huge", [](auto& p) { p.shape_mix = -1e30f; }, true},
        RefusalCase{"shape_mix_huge_without_shaping", [](auto& p) { p.shape_mix = 1e30f, p.shape_strength = 0.0f; },
                    false},
        RefusalCase{"shape_mix_nan_with_shaping", [](auto& p) { p.shape_mix = nan; }, true},
        RefusalCase{"shape_mix_nan_without_shaping", [](auto& p) { p.shape_mix = nan, p.shape_strength = 0.0f; },
                    false},
        RefusalCase{"shape_strength_minus_infinity", [](auto& p) { p.shape_strength = -inf; }, false},
        RefusalCase{"shape_strength_nan", [](auto& p) { p.shape_strength = nan; }, false},
        RefusalCase{"feature_size_nan", [](auto& p) { p.feature_size = nan; }, false},
        RefusalCase{"feature_size_infinite", [](auto& p) { p.feature_size = inf; }, false},
        RefusalCase{"feature_size_negative", [](auto& p) { p.feature_size = -3.0f; }, false},
        RefusalCase{"iterations_nan", [](auto& p) { p.iterations = nan; }, false},
        RefusalCase{"iterations_negative", [](auto& p) { p.iterations = -1e30f; }, false},
        RefusalCase{"erosion_strength_infinite", [](auto& p) { p.erosion_strength = inf; }, false},
        RefusalCase{"erosion_strength_huge", [](auto& p) { p.erosion_strength = 3e38f; }, false},
        RefusalCase{"capacity_scale_nan", [](auto& p) { p.capacity_scale = nan; }, false},
        RefusalCase{"angles_infinite", [](auto& p) { p.steep_angle = p.flat_angle = p.talus_angle = inf; }, false},
        RefusalCase{"shape_detail_nan", [](auto& p) { p.shape_detail = nan; }, false},
        RefusalCase{"reserved_fields_set", [](auto& p) { p.reserved_20 = p.reserved_28 = p.reserved_40 = ~0u; },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Each call below leaves out exactly one required pointer, or uses an empty extent, while the
// density and the unused argument stay null as they may.
TEST_F(ErosionExport, MissingPointersAndEmptyGridsAreRefusedBeforeAnyCallback) {
  const parallel_erosion::Parameters p = erosion_test::parameters(16, 16, 1.5f, 1.0f);
  HostGrid grid(16, 16);
  HostGrid flow(16, 16), deposition(16, 16), erosion(16, 16);
  const HostCallbacks callbacks = recorder.callbacks();
  float* h = grid.cells.data();
  float* f = flow.cells.data();
  float* d = deposition.cells.data();
  float* e = erosion.cells.data();
  // Null queue.
  EXPECT_EQ(ParallelErosionSimulation(nullptr, h, nullptr, f, d, nullptr, e, &p, &callbacks), status_error);
  EXPECT_EQ(ParallelErosionSimulation(&queue, nullptr, nullptr, f, d, nullptr, e, &p, &callbacks), status_error);
  EXPECT_EQ(ParallelErosionSimulation(&queue, h, nullptr, nullptr, d, nullptr, e, &p, &callbacks), status_error);
  EXPECT_EQ(ParallelErosionSimulation(&queue, h, nullptr, f, nullptr, nullptr, e, &p, &callbacks), status_error);
  EXPECT_EQ(ParallelErosionSimulation(&queue, h, nullptr, f, d, nullptr, nullptr, &p, &callbacks), status_error);
  // Null parameter record.
  EXPECT_EQ(ParallelErosionSimulation(&queue, h, nullptr, f, d, nullptr, e, nullptr, &callbacks), status_error);
  // Null callbacks: the export must still return the error status.
  EXPECT_EQ(ParallelErosionSimulation(&queue, h, nullptr, f, d, nullptr, e, &p, nullptr), status_error);
  parallel_erosion::Parameters empty = p;
  // Zero width is refused.
  empty.width = 0;
  EXPECT_EQ(ParallelErosionSimulation(&queue, h, nullptr, f, d, nullptr, e, &empty, &callbacks), status_error);
  empty = p;
  // Negative height is refused too.
  empty.height = -4;
  EXPECT_EQ(ParallelErosionSimulation(&queue, h, nullptr, f, d, nullptr, e, &empty, &callbacks), status_error);
  // None of the nine refused calls may produce any event.
  EXPECT_TRUE(recorder.events().empty());
}

// ---- Execution modes and thread counts ---------------------------------------------------------

TEST(ErosionModes, SameBitsInEveryModeAndOnEveryThreadCount) {
  const parallel_erosion::Parameters p = erosion_test::parameters(72, 60, 3.4f, 5.0f);
  const HostGrid heights = erosion_test::terrain(60, 72, 12u);
  // Both spawning modes must give identical bits across configurations.
  for (const bool with_density : {false, true}) {
    SCOPED_TRACE(with_density ? "spawn density" : "uniform spawning");
    const HostGrid density = with_density ? resampling_test::random_grid(60, 72, 13u) : HostGrid(1, 1);
    // Each run gets a fresh recorder so that runs share no callback state, and returns the
    // heights, flow, deposition and erosion grids in that order.
    const auto run_once = [&](sycl::queue& q) {
      vorn_test::CallbackRecorder recorder;
      const Outcome r = run_export(q, p, heights, density, recorder.callbacks());
      EXPECT_EQ(r.status, status_done);
      return std::vector<HostGrid>{r.heights, r.flow, r.deposition, r.erosion};
    };
    resampling_test::expect_same_in_every_config(run_once);
    // The processor at 1, 2 and all threads, and with every command deferred
    // to the next synchronisation point (a missing wait would show there).
    const std::vector<HostGrid> reference = resampling_test::run_in(resampling_test::run_configs().front(), run_once);
    // The thread count 0 stands for all available threads, as the names show.
    const resampling_test::RunConfig configs[] = {
        {"cpu_parallel_1", false, hostsycl::exec_mode::parallel, 1},
        {"cpu_parallel_2", false, hostsycl::exec_mode::parallel, 2},
        {"cpu_parallel_all", false, hostsycl::exec_mode::parallel, 0},
        {"cpu_deferred", false, hostsycl::exec_mode::deferred, 0},
    };
    for (const resampling_test::RunConfig& config : configs) {
      SCOPED_TRACE(config.name);
      const std::vector<HostGrid> result = resampling_test::run_in(config, run_once);
      // All four grids must match the reference bit for bit, not merely within a tolerance.
      for (std::size_t g = 0; g < reference.size(); ++g) resampling_test::expect_same_bits(reference[g], result[g]);
    }
  }
}

}  // namespace
