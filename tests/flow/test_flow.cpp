// The flow tracing and FlowSimulation end to end: single traces against the
// transcription, whole runs bit for bit in serial mode and alike in every
// mode, the invariants of a run, progress, cancellation, memory refusal and
// the export's refusals.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef VORN_HOST_SYCL
#include <hostsycl/sim.hpp>
#endif

#include "flow/flow.hpp"
#include "flow/tracing.hpp"
#include "reference/flow_reference.hpp"
#include "reference/flow_test_grids.hpp"
#include "resampling/resampling_support.hpp"
#include "support/runtime_fixture.hpp"

// Declared with the library's own types, sycl::queue and flow::Parameters, so the tests can call
// the export directly with them under its C name.
extern "C" std::int32_t FlowSimulation(sycl::queue* queue, float* heights, float* flow_map, float* seed_density,
                                       const flow::Parameters* parameters, const HostCallbacks* callbacks);

namespace {

namespace ref = flow_reference;
using resampling_test::expect_same_bits;
using resampling_test::HostGrid;
using vorn_test::CallbackKind;
using flow_test::terrain;
using flow_test::to_host;
using flow_test::to_ref;

// A plane falling along the columns: height = −slope × column.
HostGrid tilted_plane(int rows, int cols, float slope) { return flow_test::sloped_plane(rows, cols, -slope); }

// Status codes the export returns; 2 can only be produced in the simulated-GPU block below, so it
// is marked maybe_unused for builds without it.
constexpr std::int32_t status_done = 0;
constexpr std::int32_t status_cancelled = 1;
[[maybe_unused]] constexpr std::int32_t status_out_of_memory = 2;  // host-layer fault tests only
constexpr std::int32_t status_error = 3;

// Takes cols before rows, so width is the column count. The seed passes through int32, and
// settings_of casts it back, so a seed such as 0xFFFFFFFD reaches both sides as the same 32 bits.
flow::Parameters parameters(int cols, int rows, float step_factor, float feedback, std::uint32_t seed) {
  return flow::Parameters{cols, rows, step_factor, feedback, static_cast<std::int32_t>(seed)};
}

ref::Settings settings_of(const flow::Parameters& p) {
  return ref::Settings{p.width, p.height, p.step_factor, p.height_feedback, static_cast<std::uint32_t>(p.seed)};
}

// ---- Single traces ---------------------------------------------------------------------------

// The visits of one particle traced on the processor.
HostGrid trace_one(const HostGrid& heights, flow::Position p, std::uint32_t k, std::uint32_t seed,
                   std::uint32_t limit) {
  // An in-order processor queue made here for the single-trace tests, apart from the library's
  // queue setup.
  sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  // The call below passes k and a count of 1, so the buffer needs at least k + 1 positions; every
  // entry is p, so whichever one is read starts at the same place.
  std::vector<flow::Position> particles(k + 1, p);
  const auto table = flow::direction_table(seed);
  sycl::buffer<flow::Position, 1> particle_buffer(particles.data(), sycl::range<1>(particles.size()));
  sycl::buffer<flow::Position, 1> table_buffer(table.data(), sycl::range<1>(table.size()));
  sycl::buffer<float, 2> grid = resampling_test::make_buffer(heights);
  std::vector<std::uint32_t> counts(heights.cells.size(), 0);
  {
    // The visits buffer lives in its own scope: its destruction writes the counts back into the
    // counts vector before they are converted below.
    sycl::buffer<std::uint32_t, 2> visits(counts.data(), heights.extent());
    flow::trace_flow(q, particle_buffer, k, 1, flow::flow_trace(seed, limit), grid, visits, table_buffer);
  }
  HostGrid result(heights.rows, heights.cols);
  for (std::size_t c = 0; c < counts.size(); ++c) result.cells[c] = static_cast<float>(counts[c]);
  return result;
}

// The transcription's trace, with its own direction table built from the same seed, giving the bit
// pattern the library's trace must reproduce.
HostGrid reference_trace(const HostGrid& heights, flow::Position p, std::uint32_t k, std::uint32_t seed,
                         std::uint32_t limit) {
  ref::Grid visits(heights.rows, heights.cols, 0.0f);
  ref::trace(to_ref(heights), visits, ref::Point{p.x(), p.y()}, k, seed, limit, ref::directions(seed));
  return to_host(visits);
}

float total(const HostGrid& g) {
  float sum = 0.0f;
  for (float v : g.cells) sum += v;
  return sum;
}

// The last two cases show that counts far beyond 2^24, up to the largest uint32, read as the cap
// rather than wrapping or growing.
TEST(VisitCounts, ReadAsTheValueAFloatCounterWouldHold) {
  // min(count, 2^24): a float counter stops at 2^24, where adding 1 leaves it.
  const struct {
    std::uint32_t count;
    float value;
  } cases[] = {{0u, 0.0f},
               {1u, 1.0f},
               {16777215u, 16777215.0f},
               {16777216u, 16777216.0f},
               {16777217u, 16777216.0f},
               {0x80000000u, 16777216.0f},
               {0xFFFFFFFFu, 16777216.0f}};
  for (const auto& c : cases) EXPECT_EQ(flow::visit_value(c.count), c.value) << c.count;
}

TEST(FlowTrace, OnATiltedPlaneAParticleRunsDownhillAndMatchesTheTranscription) {
  const HostGrid plane = tilted_plane(24, 60, 0.5f);
  struct Case {
    float x, y;
    std::uint32_t k, seed, limit;
  };
  // The last case's seed, 0xFFFFFFFD, sits three below the top of the uint32 range, so seed
  // arithmetic near the wrap is covered.
  for (const Case c : {Case{3.4f, 11.7f, 0, 1, 30}, Case{10.2f, 5.5f, 7, 0, 200}, Case{2.9f, 20.1f, 3, 99, 16},
                       Case{1.5f, 12.5f, 3, 0xFFFFFFFDu, 8}}) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << " k " << c.k << " limit " << c.limit);
    const HostGrid visits = trace_one(plane, flow::Position(c.x, c.y), c.k, c.seed, c.limit);
    expect_same_bits(reference_trace(plane, flow::Position(c.x, c.y), c.k, c.seed, c.limit), visits);
    // At most S − 1 visits, none uphill of the start column.
    EXPECT_GE(total(visits), 1.0f);
    // For example, limit 16 allows at most 15 visits, and limit 8 allows at most 7.
    EXPECT_LE(total(visits), static_cast<float>(c.limit - 1));
    // The plane falls as the column grows, so a start at x 3.4 must leave columns 0 to 2
    // unvisited.
    for (int r = 0; r < plane.rows; ++r)
      for (int col = 0; col < static_cast<int>(c.x); ++col) EXPECT_EQ(visits.at(r, col), 0.0f);
  }
}

// Cases in order: a flat grid; x on the last column; y beyond the last row; x just left of the
// grid; x NaN. Each must leave the visit grid all zero.
TEST(FlowTrace, FlatStartsEdgesAndNaNRecordNothing) {
  const HostGrid plane = tilted_plane(10, 10, 1.0f);
  const HostGrid flat(10, 10, 2.0f);
  for (const auto& [grid, p] : {std::pair{&flat, flow::Position(4.5f, 4.5f)}, std::pair{&plane, flow::Position(9.0f, 4.5f)},
                                std::pair{&plane, flow::Position(4.5f, 9.2f)}, std::pair{&plane, flow::Position(-0.1f, 4.5f)},
                                std::pair{&plane, flow::Position(std::nanf(""), 4.5f)}})
    EXPECT_EQ(total(trace_one(*grid, p, 0, 5, 50)), 0.0f);
}

TEST(FlowTrace, StepLimitsOfZeroAndOneNeverEndATraceByCount) {
  // A long plane: with limit 2 the trace records one visit; with 0 or 1 it
  // runs on to the edge (no uphill moves on a plane), as with no limit at all.
  const HostGrid plane = tilted_plane(200, 200, 0.5f);
  const flow::Position start(1.5f, 100.5f);
  // Limit 2 gives exactly one visit, the S − 1 bound at its smallest.
  EXPECT_EQ(total(trace_one(plane, start, 0, 3, 2)), 1.0f);
  // On 200 columns a limit of 100000 can never end the trace by count, so this run stands for no
  // limit.
  const HostGrid unlimited = trace_one(plane, start, 0, 3, 100000);
  EXPECT_GT(total(unlimited), 50.0f);
  for (std::uint32_t limit : {0u, 1u}) {
    const HostGrid visits = trace_one(plane, start, 0, 3, limit);
    expect_same_bits(unlimited, visits);
    expect_same_bits(reference_trace(plane, start, 0, 3, limit), visits);
  }
}

// ---- Whole runs -------------------------------------------------------------------------------

struct Outcome {
  // The three arrays as the export left them, plus its status; -1 marks a run whose status was
  // never set.
  HostGrid heights;
  HostGrid flow;
  HostGrid density;
  std::int32_t status = -1;
};

Outcome run_export(sycl::queue& queue, const flow::Parameters& p, const HostGrid& heights, const HostGrid* density,
                   const HostCallbacks& callbacks, float stale = 7.0f) {
  // The flow map starts filled with the stale value 7, so any cell the run does not overwrite
  // shows up. Without a density, a 1 x 1 placeholder is stored and nullptr is passed.
  Outcome r{heights, HostGrid(heights.rows, heights.cols, stale), density != nullptr ? *density : HostGrid(1, 1)};
  r.status = FlowSimulation(&queue, r.heights.cells.data(), r.flow.cells.data(),
                            density != nullptr ? r.density.cells.data() : nullptr, &p, &callbacks);
  return r;
}

// Uses the recorder from the fixture base for callbacks and events, and a library-built queue on
// the processor device.
class FlowExport : public vorn_test::RuntimeStateTest {
 protected:
  Outcome run(const flow::Parameters& p, const HostGrid& heights, const HostGrid* density = nullptr) {
    return run_export(queue, p, heights, density, recorder.callbacks());
  }

  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

struct RunCase {
  const char* name;
  int rows;
  int cols;
  float step_factor;
  float feedback;
  std::uint32_t seed;
  bool density;
};

// Lets gtest print a case by its name alone.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class WholeRun : public testing::TestWithParam<RunCase> {};

// Heights use seed + 1 and density seed + 2, so terrain, density and tracing seed all differ.
// Inside each configuration's run, flow must match the transcription bit for bit, and heights and
// density must come back unchanged.
TEST_P(WholeRun, MatchesTheTranscriptionBitForBitInEveryMode) {
  const RunCase& c = GetParam();
  const flow::Parameters p = parameters(c.cols, c.rows, c.step_factor, c.feedback, c.seed);
  const HostGrid heights = terrain(c.rows, c.cols, c.seed + 1);
  const HostGrid density = resampling_test::random_grid(c.rows, c.cols, c.seed + 2);  // about half seed
  const ref::Grid ref_density = to_ref(density);
  const ref::Result expected =
      ref::run(settings_of(p), to_ref(heights), c.density ? &ref_density : nullptr);
  resampling_test::expect_same_in_every_config([&](sycl::queue& q) {
    vorn_test::CallbackRecorder recorder;
    const Outcome r = run_export(q, p, heights, c.density ? &density : nullptr, recorder.callbacks());
    EXPECT_EQ(r.status, status_done);
    expect_same_bits(to_host(expected.flow), r.flow);
    expect_same_bits(heights, r.heights);
    if (c.density) expect_same_bits(density, r.density);
    return std::vector<HostGrid>{r.flow};
  });
}

// pit_filled is 20 rows by 520 columns, a long thin grid; the last argument names each test after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Flow, WholeRun,
    testing::Values(RunCase{"few_particles", 5, 6, 1.0f, 1.0f, 3, false},
                    RunCase{"with_density", 40, 50, 0.5f, 20.0f, 4, true},
                    RunCase{"short_trace_length", 30, 33, 0.1f, 5.0f, 0, false},
                    RunCase{"pit_filled", 20, 520, 0.05f, 1.0f, 9, true}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// Feedback 0 on a plane falling along the columns, so particles run toward higher column numbers.
TEST_F(FlowExport, ValuesLieInZeroToOneAndGrowDownslope) {
  const flow::Parameters p = parameters(64, 48, 1.0f, 0.0f, 11);
  const Outcome r = run(p, tilted_plane(48, 64, 0.3f));
  ASSERT_EQ(r.status, status_done);
  for (float v : r.flow.cells) {
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, 1.0f);
  }
  // Column sums grow from the high side to the low side.
  const auto column_sum = [&](int c) {
    float sum = 0.0f;
    for (int row = 0; row < 48; ++row) sum += r.flow.at(row, c);
    return sum;
  };
  // Column 2 is near the high side and column 50 near the low side.
  EXPECT_LT(column_sum(2), column_sum(20));
  EXPECT_LT(column_sum(20), column_sum(50));
}

// All zeros bit for bit, replacing the stale 7 in every cell.
TEST_F(FlowExport, FlatTerrainGivesZeros) {
  const Outcome r = run(parameters(30, 20, 1.0f, 1.0f, 1), HostGrid(20, 30, 4.0f));
  ASSERT_EQ(r.status, status_done);
  expect_same_bits(HostGrid(20, 30, 0.0f), r.flow);
}

// A density of zero everywhere seeds no particle, yet the stale 7 must still be replaced by zeros,
// and progress is reported only once, at 0.
TEST_F(FlowExport, NoSeededParticleGivesZerosNotTheStaleMap) {
  const HostGrid density(12, 16, 0.0f);
  const Outcome r = run(parameters(16, 12, 1.0f, 1.0f, 1), terrain(12, 16, 2), &density);
  ASSERT_EQ(r.status, status_done);
  expect_same_bits(HostGrid(12, 16, 0.0f), r.flow);
  EXPECT_EQ(recorder.progress_values(), std::vector<double>{0.0});
}

// NaN, both infinities and a negative step factor must still finish with every value in [0, 1).
TEST_F(FlowExport, ABatchWeightThatIsNotAFiniteNonNegativeNumberAddsNothing) {
  const HostGrid heights = terrain(16, 20, 3);
  for (float step_factor : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.6f}) {
    SCOPED_TRACE(step_factor);
    const Outcome r = run(parameters(20, 16, step_factor, 1.0f, 5), heights);
    ASSERT_EQ(r.status, status_done);
    for (float v : r.flow.cells) ASSERT_TRUE(v >= 0.0f && v < 1.0f) << v;
  }
}

// Without a density, every one of the 40 × 30 = 1200 cells seeds a particle. The memory reserve of
// 64 MiB must be the first event and its release the last.
TEST_F(FlowExport, ProgressStopsAtHalfForThirtyTwoBatches) {
  const Outcome r = run(parameters(40, 30, 1.0f, 1.0f, 6), terrain(30, 40, 4));
  ASSERT_EQ(r.status, status_done);
  const std::vector<double> progress = recorder.progress_values();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 50.0);
  EXPECT_EQ(recorder.events().front(), vorn_test::reserve_event(64ull << 20));
  EXPECT_EQ(recorder.events().back(), vorn_test::release_event(64ull << 20));

  // 33 particles: 17 batches, reports stop below 27 %.
  recorder.clear();
  // 11 × 3 = 33 particles plan 17 batches, as the batch-plan test lists, so progress ends well
  // short of 50.
  const Outcome few = run(parameters(11, 3, 1.0f, 1.0f, 6), terrain(3, 11, 4));
  ASSERT_EQ(few.status, status_done);
  EXPECT_LT(recorder.progress_values().back(), 27.0);
}

TEST_F(FlowExport, CancellationKeepsTheFinishedBatches) {
  const flow::Parameters p = parameters(40, 30, 1.0f, 10.0f, 7);
  const HostGrid heights = terrain(30, 40, 5);
  // The recorder answers "cancel" on the second query; the run must stop there and report status
  // 1.
  recorder.cancel_from_query(2);
  const Outcome r = run(p, heights);
  EXPECT_EQ(r.status, status_cancelled);
  EXPECT_EQ(recorder.cancel_queries(), 2u);
  // Reports after batches 4 and 7 (every 3.2 of 64 units).
  const ref::Result expected = ref::run(settings_of(p), to_ref(heights), nullptr, 7);
  expect_same_bits(to_host(expected.flow), r.flow);
}

// Each null pointer and bad extent is refused with status 3, and the recorder must stay empty: no
// reserve, progress or error callback fires first.
TEST_F(FlowExport, RefusesMissingArraysAndBadExtentsBeforeAnyCallback) {
  float cell = 1.0f;
  const HostCallbacks callbacks = recorder.callbacks();
  const flow::Parameters good = parameters(1, 1, 1.0f, 1.0f, 1);
  EXPECT_EQ(FlowSimulation(nullptr, &cell, &cell, nullptr, &good, &callbacks), status_error);
  EXPECT_EQ(FlowSimulation(&queue, nullptr, &cell, nullptr, &good, &callbacks), status_error);
  EXPECT_EQ(FlowSimulation(&queue, &cell, nullptr, nullptr, &good, &callbacks), status_error);
  EXPECT_EQ(FlowSimulation(&queue, &cell, &cell, nullptr, nullptr, &callbacks), status_error);
  EXPECT_EQ(FlowSimulation(&queue, &cell, &cell, nullptr, &good, nullptr), status_error);
  // 65536 × 65536 is 2^32 cells, and the int32 maximum times 2 also overflows a 32-bit cell count.
  for (const auto& [w, h] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-1, 4}, std::pair{65536, 65536},
                             std::pair{std::numeric_limits<std::int32_t>::max(), 2}}) {
    const flow::Parameters p = parameters(w, h, 1.0f, 1.0f, 1);
    EXPECT_EQ(FlowSimulation(&queue, &cell, &cell, nullptr, &p, &callbacks), status_error) << w << " x " << h;
  }
  EXPECT_TRUE(recorder.events().empty());
  // One cell with a density given: the cell seeds without reading it, but
  // has no live area; the map is 0.
  const Outcome one = run(good, HostGrid(1, 1, 3.0f), nullptr);
  EXPECT_EQ(one.status, status_done);
  EXPECT_EQ(one.flow.cells[0], 0.0f);
}

// Simulated GPUs are the host layer's.
#ifdef VORN_HOST_SYCL
class FlowOnGpu : public vorn_test::RuntimeStateTest {
 protected:
  // A simulated HIP GPU with 512 MiB of device memory.
  hostsycl::sim::scoped_registry registry{{hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 512ull << 20)}};
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
};

TEST_F(FlowOnGpu, NotEnoughDeviceMemoryIsStatus2WithoutAnyCallback) {
  // 28 × 4096² bytes and the 256 MiB margin do not fit in 512 MiB.
  float cell = 0.0f;
  const flow::Parameters p = parameters(4096, 4096, 1.0f, 1.0f, 1);
  const HostCallbacks callbacks = recorder.callbacks();
  EXPECT_EQ(FlowSimulation(&queue, &cell, &cell, nullptr, &p, &callbacks), status_out_of_memory);
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(FlowOnGpu, SameMapAsTheProcessor) {
  const flow::Parameters p = parameters(36, 28, 1.0f, 5.0f, 8);
  const HostGrid heights = terrain(28, 36, 6);
  const Outcome r = run_export(queue, p, heights, nullptr, recorder.callbacks());
  ASSERT_EQ(r.status, status_done);
  expect_same_bits(to_host(ref::run(settings_of(p), to_ref(heights), nullptr).flow), r.flow);
  EXPECT_TRUE(recorder.errors().empty());
  // On the GPU the memory reservation must also be the first callback.
  EXPECT_EQ(recorder.kinds().front(), CallbackKind::reserve_memory);
}

#endif

}  // namespace
