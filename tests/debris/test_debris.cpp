// DebrisSimulation end to end, through the export's entry point: whole
// outputs against the serial reference transcription on a table of runs
// (batch splits, large rocks past the edge, biased sizes, unmoved particles);
// the same bits in every execution mode and on a simulated GPU; particle
// count 0; invariants of a larger run; the statuses and callbacks of
// refusals, accepted extremes, allocation failures and device errors.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "debris_support.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using debris::Parameters;
using debris_test::HostGrid;
using debris_test::Outputs;
using resampling_test::expect_same_bits;
using vorn_test::CallbackEvent;

constexpr std::int32_t status_done = 0;
constexpr std::int32_t status_out_of_memory = 2;
constexpr std::int32_t status_error = 3;

void expect_same_outputs(const Outputs& expected, const Outputs& actual) {
  EXPECT_EQ(actual.status, expected.status);
  {
    SCOPED_TRACE("heights");
    expect_same_bits(expected.heights, actual.heights);
  }
  {
    SCOPED_TRACE("ids");
    expect_same_bits(expected.ids, actual.ids);
  }
  {
    SCOPED_TRACE("mask");
    expect_same_bits(expected.mask, actual.mask);
  }
  {
    SCOPED_TRACE("trace");
    expect_same_bits(expected.trace, actual.trace);
  }
}

// A trace grid the run must keep where no particle passes.
HostGrid initial_trace(int n) {
  HostGrid t(n, n);
  for (int i = 0; i < n * n; ++i) t.cells[static_cast<std::size_t>(i)] = -1.0f - 0.25f * static_cast<float>(i % 7);
  return t;
}

class DebrisRun : public vorn_test::RuntimeStateTest {
 protected:
  void SetUp() override {
    RuntimeStateTest::SetUp();
    callbacks = recorder.callbacks();
  }
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
  HostCallbacks callbacks{};
};

// ---- Against the reference ----------------------------------------------------------

struct ReferenceCase {
  const char* name;
  Parameters parameters;
  float relief;
};

Parameters with(Parameters p, void (*change)(Parameters&)) {
  change(p);
  return p;
}

class DebrisAgainstReference : public DebrisRun, public testing::WithParamInterface<ReferenceCase> {};

TEST_P(DebrisAgainstReference, SerialRunHasTheReferenceBits) {
  hostsycl::scoped_exec_mode mode(hostsycl::exec_mode::serial);
  const ReferenceCase& c = GetParam();
  const int n = static_cast<int>(c.parameters.resolution);
  const HostGrid heights = debris_test::terrain(n, c.parameters.seed + 11u, c.relief);
  const HostGrid trace = initial_trace(n);
  const Outputs result = debris_test::run_export(queue, heights, trace, c.parameters, callbacks);
  expect_same_outputs(debris_test::run_reference(heights, trace, c.parameters), result);
  // Rocks were drawn, or the case would test nothing.
  if (c.parameters.particle_count > 0) {
    int covered = 0;
    for (float m : result.mask.cells) covered += m > 0.0f ? 1 : 0;
    EXPECT_GT(covered, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DebrisAgainstReference,
    testing::Values(
        ReferenceCase{"few_particles", debris_test::parameters(32, 32.0f, 40, 3.0f, 0.5f, 5u), 4.0f},
        ReferenceCase{"one_full_batch", debris_test::parameters(24, 24.0f, 1024, 1.5f, 0.3f, 9u), 3.0f},
        ReferenceCase{"two_batches", debris_test::parameters(24, 48.0f, 1025, 2.0f, 0.5f, 10u), 3.0f},
        ReferenceCase{"three_batches", with(debris_test::parameters(20, 20.0f, 2500, 1.2f, 0.2f, 3u),
                                            [](Parameters& p) { p.height_scale = 2.0f; }),
                      2.0f},
        ReferenceCase{"large_rocks_past_the_edge", debris_test::parameters(16, 16.0f, 30, 12.0f, 4.0f, 21u), 3.0f},
        ReferenceCase{"biased_sizes_and_unmoved_rocks_zero_seed",
                      with(debris_test::parameters(24, 24.0f, 300, 4.0f, 0.6f, 0u),
                           [](Parameters& p) {
                             p.size_bias = 0x100;
                             p.render_unmoved = 7;
                             p.friction = 2.0f;
                           }),
                      1.0f},
        ReferenceCase{"min_radius_above_max_and_bouncy", with(debris_test::parameters(28, 14.0f, 200, 0.5f, 2.0f, 77u),
                                                                [](Parameters& p) {
                                                                  p.restitution = 1.0f;
                                                                  p.friction = 0.05f;
                                                                }),
                      6.0f},
        ReferenceCase{"zero_min_radius_no_restitution", with(debris_test::parameters(20, 20.0f, 150, 2.5f, 0.0f, 4u),
                                                              [](Parameters& p) { p.restitution = 0.0f; }),
                      5.0f}),
    [](const testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

// ---- Modes and devices -----------------------------------------------------------------

TEST(DebrisModes, SameBitsInEveryModeAndOnASimulatedGpu) {
  vorn_test::CallbackRecorder recorder;
  const HostCallbacks callbacks = recorder.callbacks();
  resampling_test::expect_same_in_every_config([&](sycl::queue& q) {
    std::vector<HostGrid> results;
    // Many particles on a small grid: shared trace cells and overlapping rocks.
    const Parameters crowded = debris_test::parameters(24, 24.0f, 1500, 3.0f, 0.5f, 8u);
    const HostGrid heights = debris_test::terrain(24, 1u);
    for (const HostGrid& g : debris_test::run_export(q, heights, initial_trace(24), crowded, callbacks).grids())
      results.push_back(g);
    Parameters flat = debris_test::parameters(40, 80.0f, 700, 6.0f, 1.0f, 12u);
    flat.render_unmoved = 1;
    for (const HostGrid& g : debris_test::run_export(q, HostGrid(40, 40, 2.0f), initial_trace(40), flat, callbacks).grids())
      results.push_back(g);
    return results;
  });
}

// Kernels that run only when the host waits expose a read of a result before
// its wait: the run must still give the serial bits.
TEST(DebrisModes, DeferredRunGivesTheSerialBits) {
  vorn_test::CallbackRecorder recorder;
  const HostCallbacks callbacks = recorder.callbacks();
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
  const Parameters p = debris_test::parameters(20, 20.0f, 1100, 2.5f, 0.5f, 14u);
  const HostGrid heights = debris_test::terrain(20, 6u);
  std::vector<Outputs> results;
  for (hostsycl::exec_mode m : {hostsycl::exec_mode::serial, hostsycl::exec_mode::deferred}) {
    hostsycl::scoped_exec_mode mode(m);
    results.push_back(debris_test::run_export(queue, heights, initial_trace(20), p, callbacks));
  }
  expect_same_outputs(results[0], results[1]);
}

// ---- Particle count 0 and invariants -------------------------------------------------------

TEST_F(DebrisRun, NoParticlesKeepHeightsAndTraceAndClearIdsAndMask) {
  HostGrid trace = initial_trace(12);
  trace.at(3, 4) = std::numeric_limits<float>::quiet_NaN();
  const HostGrid heights = debris_test::terrain(12, 3u);
  const Outputs result = debris_test::run_export(queue, heights, trace, debris_test::parameters(12, 12.0f, 0, 1, 1, 4u),
                                                 callbacks);
  EXPECT_EQ(result.status, status_done);
  expect_same_bits(heights, result.heights);
  expect_same_bits(trace, result.trace);
  expect_same_bits(HostGrid(12, 12, 0.0f), result.ids);
  expect_same_bits(HostGrid(12, 12, 0.0f), result.mask);
  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{vorn_test::progress_event(0)}));
}

TEST_F(DebrisRun, RocksOnlyRaiseAndMaskFollowsIds) {
  const int n = 96;
  const HostGrid heights = debris_test::terrain(n, 5u, 8.0f);
  Parameters p = debris_test::parameters(96, 96.0f, 3000, 6.0f, 2.0f, 99u);
  p.friction = 0.6f;
  const Outputs result = debris_test::run_export(queue, heights, initial_trace(n), p, callbacks);
  ASSERT_EQ(result.status, status_done);
  int raised = 0;
  int moved_trace = 0;
  for (std::size_t i = 0; i < heights.cells.size(); ++i) {
    ASSERT_GE(result.heights.cells[i], heights.cells[i]) << i;
    ASSERT_EQ(result.mask.cells[i], result.ids.cells[i] > 0.0f ? 1.0f : 0.0f) << i;
    ASSERT_GE(result.ids.cells[i], 0.0f) << i;
    ASSERT_LE(result.ids.cells[i], 1.0f) << i;
    // A cell raised by a rock names it (an id of exactly 0 is possible but
    // has probability 2^-32 per rock); an untouched cell keeps id 0.
    if (result.heights.cells[i] > heights.cells[i]) ++raised;
    EXPECT_EQ(result.heights.cells[i] > heights.cells[i], result.ids.cells[i] > 0.0f) << i;
    ASSERT_TRUE(std::isfinite(result.trace.cells[i]));
    if (result.trace.cells[i] >= 0.0f) ++moved_trace;
  }
  EXPECT_GT(raised, n * n / 10);
  EXPECT_GT(moved_trace, n);
}

// ---- Refusals and accepted extremes ----------------------------------------------------------

struct RefusalCase {
  const char* name;
  void (*change)(Parameters&);
};

class DebrisRefusal : public DebrisRun, public testing::WithParamInterface<RefusalCase> {};

TEST_P(DebrisRefusal, GivesThreeBeforeAnyCallback) {
  Parameters p = debris_test::parameters(8, 8.0f, 10, 1.0f, 0.5f, 1u);
  GetParam().change(p);
  HostGrid grid(8, 8, 1.5f);
  const Outputs result = debris_test::run_export(queue, grid, grid, p, callbacks);
  EXPECT_EQ(result.status, status_error);
  EXPECT_TRUE(recorder.events().empty());
  expect_same_bits(grid, result.heights);
}

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Records, DebrisRefusal,
    testing::Values(
        RefusalCase{"resolution_0", [](Parameters& p) { p.resolution = 0; }},
        RefusalCase{"resolution_beyond_32_bit_cells", [](Parameters& p) { p.resolution = 46341; }},
        RefusalCase{"resolution_negative_as_signed", [](Parameters& p) { p.resolution = 0x80000000u; }},
        RefusalCase{"terrain_size_0", [](Parameters& p) { p.terrain_size = 0.0f; }},
        RefusalCase{"terrain_size_negative", [](Parameters& p) { p.terrain_size = -8.0f; }},
        RefusalCase{"terrain_size_nan", [](Parameters& p) { p.terrain_size = nan; }},
        RefusalCase{"terrain_size_inf", [](Parameters& p) { p.terrain_size = inf; }},
        RefusalCase{"terrain_size_tiny", [](Parameters& p) { p.terrain_size = 1e-44f; }},
        RefusalCase{"height_scale_0", [](Parameters& p) { p.height_scale = 0.0f; }},
        RefusalCase{"height_scale_negative", [](Parameters& p) { p.height_scale = -1.0f; }},
        RefusalCase{"height_scale_huge", [](Parameters& p) { p.height_scale = 3e38f; }},
        RefusalCase{"max_radius_0_with_positive_min", [](Parameters& p) { p.max_radius = 0.0f; }},
        RefusalCase{"max_radius_negative", [](Parameters& p) { p.max_radius = -1.0f; }},
        RefusalCase{"min_radius_negative", [](Parameters& p) { p.min_radius = -0.5f; }},
        RefusalCase{"min_radius_nan", [](Parameters& p) { p.min_radius = nan; }},
        RefusalCase{"max_radius_inf", [](Parameters& p) { p.max_radius = inf; }},
        RefusalCase{"tiny_max_radius_huge_size_ratio", [](Parameters& p) { p.max_radius = 1e-40f; }},
        RefusalCase{"radius_huge", [](Parameters& p) { p.max_radius = 3e38f; }},
        RefusalCase{"friction_nan", [](Parameters& p) { p.friction = nan; }},
        RefusalCase{"friction_very_negative", [](Parameters& p) { p.friction = -1e17f; }},
        RefusalCase{"restitution_inf", [](Parameters& p) { p.restitution = inf; }},
        RefusalCase{"restitution_amplifying", [](Parameters& p) { p.restitution = 3.0f; }},
        RefusalCase{"restitution_very_negative", [](Parameters& p) { p.restitution = -4.0f; }}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(DebrisRun, NullArgumentsGiveThreeBeforeAnyCallback) {
  const Parameters p = debris_test::parameters(4, 4.0f, 3, 1.0f, 0.5f, 1u);
  float grid[16] = {};
  float* g = grid;
  EXPECT_EQ(DebrisSimulation(nullptr, g, g, g, g, &p, &callbacks), status_error);
  EXPECT_EQ(DebrisSimulation(&queue, nullptr, g, g, g, &p, &callbacks), status_error);
  EXPECT_EQ(DebrisSimulation(&queue, g, nullptr, g, g, &p, &callbacks), status_error);
  EXPECT_EQ(DebrisSimulation(&queue, g, g, nullptr, g, &p, &callbacks), status_error);
  EXPECT_EQ(DebrisSimulation(&queue, g, g, g, nullptr, &p, &callbacks), status_error);
  EXPECT_EQ(DebrisSimulation(&queue, g, g, g, g, nullptr, &callbacks), status_error);
  EXPECT_EQ(DebrisSimulation(&queue, g, g, g, g, &p, nullptr), status_error);
  EXPECT_TRUE(recorder.events().empty());
}

// Extremes that give finite results run: outputs stay finite.
TEST_F(DebrisRun, AcceptedExtremesGiveFiniteOutputs) {
  const std::vector<void (*)(Parameters&)> changes = {
      [](Parameters& p) { p.friction = -1e15f; },
      [](Parameters& p) { p.friction = 3e38f; },
      [](Parameters& p) { p.restitution = 1.05f; },
      [](Parameters& p) { p.restitution = -1.0f; },
      [](Parameters& p) { p.min_radius = 0.0f; },
      [](Parameters& p) { p.resolution = 1; },
      [](Parameters& p) { p.max_radius = 1e-3f; p.min_radius = 1e-3f; },
  };
  for (std::size_t k = 0; k < changes.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "change " << k);
    Parameters p = debris_test::parameters(12, 12.0f, 60, 2.0f, 0.5f, 31u);
    changes[k](p);
    const int n = static_cast<int>(p.resolution);
    const Outputs result = debris_test::run_export(queue, debris_test::terrain(n, 2u), HostGrid(n, n), p, callbacks);
    ASSERT_EQ(result.status, status_done);
    for (const HostGrid& g : result.grids())
      for (float v : g.cells) ASSERT_TRUE(std::isfinite(v));
  }
}

// ---- Failures on a simulated GPU ---------------------------------------------------------------

class DebrisOnGpu : public DebrisRun {
 protected:
  void SetUp() override {
    DebrisRun::SetUp();
    registry.emplace(std::vector<hostsycl::sim::device_desc>{hostsycl::sim::hip_gpu(gpu_name, "gfx1030", 8ull << 30)});
    gpu_queue = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
  }
  void TearDown() override {
    gpu_queue.reset();
    registry.reset();
    DebrisRun::TearDown();
  }

  static constexpr const char* gpu_name = "Radeon Test";
  std::optional<hostsycl::sim::scoped_registry> registry;
  std::optional<sycl::queue> gpu_queue;
};

// Every device allocation of a run fails in turn: each gives status 2 with
// one message after the progress report, and nothing is reserved.
TEST_F(DebrisOnGpu, AllocationFailureAnywhereGivesTwoWithOneMessage) {
  const Parameters p = debris_test::parameters(16, 16.0f, 20, 2.0f, 0.5f, 6u);
  const HostGrid heights = debris_test::terrain(16, 4u);
  const std::string message =
      std::string("Memory allocation error on device ") + gpu_name + " (HIP): Failed to allocate memory on device";
  int failures = 0;
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n);
    recorder.clear();
    hostsycl::sim::faults_of(gpu_queue->get_device()).fail_allocation_after = n;
    const Outputs result = debris_test::run_export(*gpu_queue, heights, HostGrid(16, 16), p, callbacks);
    if (result.status == status_done) break;
    ++failures;
    ASSERT_EQ(result.status, status_out_of_memory);
    ASSERT_EQ(recorder.events(),
              (std::vector<CallbackEvent>{vorn_test::progress_event(0), vorn_test::error_event(message)}));
    ASSERT_LT(n, 100u);
  }
  hostsycl::sim::faults_of(gpu_queue->get_device()).fail_allocation_after = 0;
  // Four grids, four particle arrays, the rock ids, two tables, the constant
  // block, the trace log and the two shape arrays of the one batch.
  EXPECT_EQ(failures, 15);
}

TEST_F(DebrisOnGpu, DeviceErrorDuringTheRunGivesThree) {
  hostsycl::sim::faults_of(gpu_queue->get_device()).kernel_failures = 1;
  const Outputs result = debris_test::run_export(*gpu_queue, debris_test::terrain(16, 4u), HostGrid(16, 16),
                                                 debris_test::parameters(16, 16.0f, 20, 2.0f, 0.5f, 6u), callbacks);
  EXPECT_EQ(result.status, status_error);
}

// ---- A failed upload of the work offsets -------------------------------------------------------

// The units of a batch are handed out by the particles' inclusive work
// offsets, uploaded from the host. When that upload fails, the offsets hold
// what new device memory held: with bytes 0xFF every offset is 2^64 − 1,
// with words 0x7FC0DEAD far beyond the batch's units, so every unit falls
// to the batch's first particle. A particle that has left the grid has a
// window with no column on it and owns no unit. The run must end in 3
// whichever copy, fill or memset fails, on the processor and on a GPU.
//
// Where commands run as they are submitted, the failed upload is found by
// the allocation that follows it, and the run ends before any kernel reads
// the offsets. Where they run later (deferred, as on a GPU), the upload has
// not run when that allocation looks for errors: the draw kernel runs on the
// offsets nobody wrote, and only its skip of a record without window columns
// keeps it from dividing by zero. Seed 60 at 32 × 32 gets there: its first
// particle leaves the grid. Tried once with the skip taken out, it divided
// by zero with either pattern, the processor's 2nd copy failing (the GPU's
// 7th); seeds 118, 255, 260 and 274 of 1 … 300 did too.
struct FailedCopiesCase {
  const char* name;
  vorn_test::Device device;
  hostsycl::exec_mode mode;
  std::uint32_t side;
  std::uint32_t seed;

  friend void PrintTo(const FailedCopiesCase& c, std::ostream* out) { *out << c.name; }
};

class DebrisFailedCopies : public vorn_test::CpuAndGpuTest, public testing::WithParamInterface<FailedCopiesCase> {
 protected:
  // The debris batch's largest device array, the trace of 1000 steps of 1024
  // particles, is 3.9 MiB: every array is poisoned whole.
  DebrisFailedCopies() : CpuAndGpuTest(std::size_t{4} << 20) {}
};

TEST_P(DebrisFailedCopies, EndInThreeWhicheverCopyFails) {
  const FailedCopiesCase& c = GetParam();
  sycl::queue queue = make_queue(c.device);
  const sycl::device device = queue.get_device();
  // The device is the fixture's own: the mode ends with the test's registry.
  hostsycl::set_exec_mode(device, c.mode);
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(device);
  const HostCallbacks callbacks = recorder.callbacks();
  const auto n = static_cast<int>(c.side);
  const Parameters p = debris_test::parameters(c.side, static_cast<float>(c.side), 2, 3.0f, 0.5f, c.seed);
  const HostGrid heights = debris_test::terrain(n, 4u);
  const HostGrid trace = initial_trace(n);

  // Every offset reads 2^64 − 1 (bytes 0xFF), or an index far outside the
  // batch (words 0x7FC0DEAD).
  const std::pair<const char*, std::vector<std::uint8_t>> poisons[] = {
      {"bytes 0xFF", {0xFF}}, {"words 0x7FC0DEAD", hostsycl::sim::word_bytes(0x7FC0DEAD)}};
  for (const auto& [poison_name, pattern] : poisons) {
    SCOPED_TRACE(std::string("new memory of ") + poison_name);
    faults.poison_pattern = pattern;
    const hostsycl::sim::stats start = hostsycl::sim::get_stats(device);
    const Outputs healthy = debris_test::run_export(queue, heights, trace, p, callbacks);
    ASSERT_EQ(healthy.status, status_done);
    const auto count = static_cast<unsigned>(hostsycl::sim::get_stats(device).transfers - start.transfers);
    ASSERT_GT(count, 0u);
    for (unsigned k = 1; k <= count; ++k) {
      SCOPED_TRACE("copy " + std::to_string(k) + " of " + std::to_string(count) + " fails before it runs");
      faults.fail_transfer_before = k;
      EXPECT_EQ(debris_test::run_export(queue, heights, trace, p, callbacks).status, status_error);
      EXPECT_EQ(faults.fail_transfer_before, 0u) << "the copy was not made";
      faults.fail_transfer_before = 0;
    }
  }
}

// Seed 14 at 64 × 64 reached the skip at once until the allocation after a
// device error ended the run itself; it stays, as a run whose failed copies
// end in 3 at once.
INSTANTIATE_TEST_SUITE_P(
    Runs, DebrisFailedCopies,
    testing::Values(FailedCopiesCase{"Cpu", vorn_test::Device::cpu, hostsycl::exec_mode::parallel, 64, 14},
                    FailedCopiesCase{"Gpu", vorn_test::Device::gpu, hostsycl::exec_mode::parallel, 64, 14},
                    FailedCopiesCase{"CpuDeferred", vorn_test::Device::cpu, hostsycl::exec_mode::deferred, 32, 60},
                    FailedCopiesCase{"GpuDeferred", vorn_test::Device::gpu, hostsycl::exec_mode::deferred, 32, 60}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
