// Host callbacks and ComputeTask: the family tables, progress reports at 5 %
// steps, the wait at each report, cancellation with partial results written
// back, asynchronous errors that outrank a cancellation, and a device error
// that ends the run at the pass it happened in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "runtime/async_errors.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"
#include "runtime/export_frame.hpp"
#include "runtime/host_buffer.hpp"
#include "runtime/pinned_pool.hpp"
#include "runtime/test_reset.hpp"
#include "support/callback_recorder.hpp"
#include "support/runtime_fixture.hpp"
#include "support/case_name.hpp"

namespace {

using vorn_test::CallbackEvent;
using vorn_test::CallbackRecorder;
using vorn_test::CallbackSource;
using vorn_test::cancel_event;
using vorn_test::error_event;
using vorn_test::progress_event;
using vorn_test::release_event;
using vorn_test::reserve_event;
using vorn_test::RuntimeStateTest;
using vorn_test::make_library_queue;

constexpr CallbackFamily all_families[] = {
    CallbackFamily::debris,          CallbackFamily::lighting,       CallbackFamily::thermal,
    CallbackFamily::color_transport, CallbackFamily::flow,           CallbackFamily::parallel_erosion,
    CallbackFamily::mesh_rasterizer, CallbackFamily::dunes,          CallbackFamily::stamp_instancer,
    CallbackFamily::cellular,        CallbackFamily::thermal_shaper, CallbackFamily::device_exports,
};
static_assert(std::size(all_families) == callback_family_count);

bool same_record(const HostCallbacks& a, const HostCallbacks& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// Family tables

// The tables must hold the do-nothing slots before anything installs a
// record. ctest runs every case in its own process, but the whole executable
// may also run in one, after other cases have filled tables; the check
// therefore runs in a freshly started copy of the executable (the
// "threadsafe" death-test style re-executes the binary for this case only).
TEST(FamilyTableDeathTest, HoldDoNothingSlotsBeforeAnyInstallation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CallbackRecorder recorder;
        bool ok = true;
        for (CallbackFamily family : all_families) {
          const HostCallbacks& table = family_callbacks(family);
          ok = ok && same_record(table, default_callbacks());
          ok = ok && table.cancel_requested() == 0;
          table.progress(50.0);
          table.info("lost");
          table.spare_message("lost");
          report_error(family, "lost");
          table.reserve_memory(1);
          table.release_memory(1);
          table.reserved();
        }
        ok = ok && recorder.events().empty();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

class FamilyTableTest : public RuntimeStateTest {};

TEST_F(FamilyTableTest, InstallingReplacesOnlyThatFamilysTable) {
  for (CallbackFamily installed : all_families) {
    SCOPED_TRACE(static_cast<int>(installed));
    reset_runtime_state_for_tests();
    recorder.clear();
    install_callbacks(installed, recorder.callbacks());
    for (CallbackFamily family : all_families) report_error(family, "to " + std::to_string(static_cast<int>(family)));
    EXPECT_EQ(recorder.events(),
              (std::vector<CallbackEvent>{error_event("to " + std::to_string(static_cast<int>(installed)))}));
    // A second installation replaces all eight slots.
    install_callbacks(installed, recorder.device_callbacks());
    EXPECT_TRUE(same_record(family_callbacks(installed), recorder.device_callbacks()));
  }
}

// ---------------------------------------------------------------------------
// ComputeTask

class ComputeTaskTest : public RuntimeStateTest {};

TEST_F(ComputeTaskTest, ReportsZeroThroughTheCallersRecordAndInstallsIt) {
  sycl::queue queue = make_library_queue(sycl::device(sycl::cpu_selector_v));
  install_callbacks(CallbackFamily::flow, recorder.device_callbacks());

  const ComputeTask task(&queue, recorder.callbacks(), CallbackFamily::flow);

  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{progress_event(0.0)}));
  EXPECT_TRUE(same_record(family_callbacks(CallbackFamily::flow), recorder.callbacks()));
  EXPECT_TRUE(same_record(task.callbacks, recorder.callbacks()));
  EXPECT_EQ(task.progress_fn, recorder.callbacks().progress);
  EXPECT_EQ(task.caller_queue, &queue);
  EXPECT_TRUE(task.queue == queue);
  EXPECT_EQ(task.work_done, 0.0);
  EXPECT_EQ(task.work_total, 0.0);
  EXPECT_EQ(task.progress_step, 0.05);
  EXPECT_FALSE(task.cancelled);
  // Other families keep their tables.
  EXPECT_TRUE(same_record(family_callbacks(CallbackFamily::thermal), default_callbacks()));
}

struct ProgressCase {
  const char* name;
  std::vector<double> totals;    // add_total_work calls, in order
  std::vector<double> advances;  // advance calls, in order
  std::vector<double> reports;   // progress values after the 0 of the constructor

  friend void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.name; }
};

class ComputeTaskProgress : public RuntimeStateTest, public testing::WithParamInterface<ProgressCase> {};

TEST_P(ComputeTaskProgress, ReportsOncePerFivePercentStepAndAsksAfterEachReport) {
  const ProgressCase& c = GetParam();
  sycl::queue queue = make_library_queue(sycl::device(sycl::cpu_selector_v));
  ComputeTask task(&queue, recorder.callbacks(), CallbackFamily::thermal);
  for (double w : c.totals) task.add_total_work(w);
  for (double w : c.advances) task.advance(w);

  std::vector<CallbackEvent> expected{progress_event(0.0)};
  for (double percent : c.reports) {
    expected.push_back(progress_event(percent));
    expected.push_back(cancel_event(false));
  }
  EXPECT_EQ(recorder.events(), expected);
  EXPECT_FALSE(task.cancelled);
}

const double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeTaskProgress,
    testing::Values(
        ProgressCase{"UnitsOfFivePercent", {100}, std::vector<double>(20, 5.0),
                     {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100}},
        // Units of 12 %: every advance passes a threshold, which trails by one
        // 5 % step per report (5, 10, 15, ... against 12, 24, 36, ...).
        ProgressCase{"UnitsOfTwelvePercent", {100}, std::vector<double>(8, 12.0), {12, 24, 36, 48, 60, 72, 84, 96}},
        // One huge unit: a single report, however many steps it covers; the
        // thresholds left behind are caught up one per later advance.
        ProgressCase{"SingleHugeUnit", {100}, {1000, 0, 0}, {1000, 1000, 1000}},
        ProgressCase{"UnitsOfOnePercent", {100}, std::vector<double>(12, 1.0), {5, 10}},
        // The first report moves with every add_total_work.
        ProgressCase{"TotalAnnouncedInParts", {10, 90}, {4, 1}, {5}},
        ProgressCase{"NaNWorkNeverReports", {100}, {nan, 50, 50}, {}},
        ProgressCase{"NaNTotalNeverReports", {nan}, {50, 50}, {}},
        // No positive total: nothing to report a percentage of.
        ProgressCase{"NoTotal", {}, {1, 1}, {}}, ProgressCase{"ZeroTotal", {0}, {0, 1}, {}},
        ProgressCase{"NegativeTotal", {-10}, {-1, 1}, {}}),
    vorn_test::case_name);

// Each report first drains the queue, so the host sees every result submitted
// before it, the first report (0 %, when the task is built) included; between
// reports nothing is waited for.
TEST_F(ComputeTaskTest, WaitsForTheQueueOnlyAtReports) {
  sycl::device device(sycl::cpu_selector_v);
  hostsycl::set_exec_mode(device, hostsycl::exec_mode::deferred);
  sycl::queue queue = make_library_queue(device);
  int* cell = sycl::malloc_shared<int>(1, queue);
  *cell = 0;
  queue.single_task([=] { *cell = 2; });
  {
    ComputeTask task(&queue, recorder.callbacks(), CallbackFamily::thermal);
    EXPECT_EQ(*cell, 2);
    task.add_total_work(100);
    queue.single_task([=] { *cell = 1; });
    task.advance(4);  // below the 5 % threshold
    EXPECT_EQ(*cell, 2);
    task.advance(1);  // reaches it
    EXPECT_EQ(*cell, 1);
  }
  hostsycl::clear_exec_mode(device);
  sycl::free(cell, queue);
}

TEST_F(ComputeTaskTest, DropsTheQueuesPinnedPoolsWhenDestroyed) {
  sycl::queue queue = make_library_queue(sycl::device(sycl::cpu_selector_v));
  std::weak_ptr<HostPinnedMemoryPool> pool;
  {
    ComputeTask task(&queue, recorder.callbacks(), CallbackFamily::thermal);
    pool = get_pinned_pool(task.queue);
    ASSERT_EQ(pinned_pools.size(), 1u);
  }
  EXPECT_TRUE(pinned_pools.empty());
  EXPECT_TRUE(pool.expired());
}

// ---------------------------------------------------------------------------
// FrameCancellation, through the frame

// A small counting operation: each pass adds 1 to every cell of a host grid
// and is one unit of work; the grid reaches the host when the object goes.
struct CountingOperation : ComputeTask {
  CountingOperation(sycl::queue* caller, float* cells, std::size_t count, const HostCallbacks& callbacks)
      : ComputeTask(caller, callbacks, CallbackFamily::thermal),
        grid(make_host_buffer(cells, sycl::range<1>(count), queue, true)) {}

  void run(unsigned passes) {
    add_total_work(passes);
    for (unsigned pass = 0; pass < passes; ++pass) {
      queue.submit([&](sycl::handler& h) {
        sycl::accessor cells(grid, h, sycl::read_write);
        h.parallel_for(grid.get_range(), [=](sycl::id<1> i) { cells[i] += 1.0f; });
      });
      advance(1);
      if (cancelled) return;
    }
  }

  sycl::buffer<float, 1> grid;
};

constexpr std::uint64_t mib64 = std::uint64_t{64} << 20;
constexpr std::uint64_t gpu_memory = std::uint64_t{16} << 30;
constexpr unsigned passes = 20;  // 5 % each

class FrameCancellation : public RuntimeStateTest {
 protected:
  FrameCancellation() : registry({hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", gpu_memory)}) {}

  ExportStatus run(StatusRule rule) {
    sycl::queue queue = make_library_queue(sycl::device(sycl::gpu_selector_v));
    device = queue.get_device();
    const HostCallbacks callbacks = recorder.callbacks();
    install_callbacks(CallbackFamily::device_exports, recorder.device_callbacks());
    if (before_run) before_run(device);
    return run_framed({CallbackFamily::thermal, rule}, &queue, &callbacks, cell_estimate(4, static_cast<std::int32_t>(cells.size()), 1), [&] {
      if (before_operation) before_operation(queue);
      CountingOperation operation(&queue, cells.data(), cells.size(), callbacks);
      operation.run(pass_count);
      return operation.cancelled;
    });
  }

  hostsycl::sim::scoped_registry registry;
  sycl::device device;
  std::function<void(const sycl::device&)> before_run;
  std::function<void(sycl::queue&)> before_operation;  // inside the frame, before the operation is built
  unsigned pass_count = passes;
  std::vector<float> cells = std::vector<float>(64, 0.0f);
};

TEST_F(FrameCancellation, StopsAfterThePassInProgressAndWritesPartialResultsBack) {
  recorder.cancel_from_query(3);
  EXPECT_EQ(run(StatusRule::cancel), ExportStatus::cancelled);
  EXPECT_EQ(cells, std::vector<float>(64, 3.0f));
  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{
                                   reserve_event(mib64), progress_event(0), progress_event(5), cancel_event(false),
                                   progress_event(10), cancel_event(false), progress_event(15), cancel_event(true),
                                   release_event(mib64)}));
}

TEST_F(FrameCancellation, IsNotAStatusWhereTheFrameDoesNotHonourIt) {
  recorder.cancel_from_query(1);
  EXPECT_EQ(run(StatusRule::async_only), ExportStatus::done);
  EXPECT_EQ(cells, std::vector<float>(64, 1.0f));
}

TEST_F(FrameCancellation, AsynchronousErrorOutranksIt) {
  recorder.cancel_from_query(1);
  before_run = [](const sycl::device& d) { hostsycl::sim::faults_of(d).kernel_failures = 1; };
  EXPECT_EQ(run(StatusRule::cancel), ExportStatus::error);
  // The failed first pass never ran; the error went to the device-export
  // table, and the run ended at the report that would have asked the host.
  EXPECT_EQ(cells, std::vector<float>(64, 0.0f));
  EXPECT_EQ(recorder.events(),
            (std::vector<CallbackEvent>{
                reserve_event(mib64), progress_event(0),
                error_event("Caught asynchronous SYCL exception: AMD Radeon RX 6800 XT: injected kernel failure",
                            CallbackSource::device_exports),
                release_event(mib64)}));
}

// A command the export submits before it builds the operation (a transform
// of its input) fails: the first report, 0 %, waits for the queue as every
// report does, and the run ends there, with no report and no pass launched.
// Run at once, the command has recorded its error before the operation is
// built; run late (deferred), it has not even run then.
class FailedCommandBeforeTheOperation : public FrameCancellation,
                                        public testing::WithParamInterface<hostsycl::exec_mode> {};

TEST_P(FailedCommandBeforeTheOperation, EndsTheRunWithoutTheFirstReport) {
  std::uint64_t kernels_before = 0;
  before_run = [&](const sycl::device& d) {
    hostsycl::set_exec_mode(d, GetParam());  // the registry's own device: the mode ends with it
    kernels_before = hostsycl::sim::get_stats(d).kernels;
    hostsycl::sim::faults_of(d).kernel_failures = 1;
  };
  before_operation = [](sycl::queue& queue) { queue.single_task([] {}); };
  EXPECT_EQ(run(StatusRule::cancel), ExportStatus::error);
  EXPECT_EQ(hostsycl::sim::get_stats(device).kernels - kernels_before, 1u) << "passes launched";
  EXPECT_EQ(cells, std::vector<float>(64, 0.0f));
  EXPECT_EQ(recorder.events(),
            (std::vector<CallbackEvent>{
                reserve_event(mib64),
                error_event("Caught asynchronous SYCL exception: AMD Radeon RX 6800 XT: injected kernel failure",
                            CallbackSource::device_exports),
                release_event(mib64)}));
}

INSTANTIATE_TEST_SUITE_P(Modes, FailedCommandBeforeTheOperation,
                         testing::Values(hostsycl::exec_mode::parallel, hostsycl::exec_mode::deferred),
                         [](const auto& info) {
                           return std::string(info.param == hostsycl::exec_mode::deferred ? "Deferred" : "AtOnce");
                         });

// A pass whose kernel fails ends the run at that pass's advance: no later
// pass is launched and no report follows the error, whether the advance
// falls between reports (the error is delivered without a wait) or is due
// to report. 100 passes of 1 unit: a report after every fifth.
struct FailedPassCase {
  const char* name;
  unsigned failing_pass;
  std::vector<double> reports;  // progress values sent before the error, after the 0
};

class FailedPass : public FrameCancellation, public testing::WithParamInterface<FailedPassCase> {};

TEST_P(FailedPass, EndsTheRunBeforeTheNextPassWithNoReportAfterTheError) {
  const FailedPassCase& c = GetParam();
  pass_count = 100;
  std::uint64_t kernels_before = 0;
  before_run = [&](const sycl::device& d) {
    kernels_before = hostsycl::sim::get_stats(d).kernels;
    hostsycl::sim::faults_of(d).fail_kernel_after = c.failing_pass;
  };
  EXPECT_EQ(run(StatusRule::cancel), ExportStatus::error);
  EXPECT_EQ(hostsycl::sim::get_stats(device).kernels - kernels_before, c.failing_pass) << "passes launched";
  std::vector<CallbackEvent> expected{reserve_event(mib64), progress_event(0)};
  for (const double percent : c.reports) {
    expected.push_back(progress_event(percent));
    expected.push_back(cancel_event(false));
  }
  expected.push_back(error_event(
      "Caught asynchronous SYCL exception: AMD Radeon RX 6800 XT: injected kernel failure",
      CallbackSource::device_exports));
  expected.push_back(release_event(mib64));
  EXPECT_EQ(recorder.events(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedPass,
                         testing::Values(FailedPassCase{"FirstPass", 1, {}}, FailedPassCase{"BetweenReports", 3, {}},
                                         FailedPassCase{"AtAReport", 5, {}},
                                         FailedPassCase{"AfterAReport", 7, {5}},
                                         FailedPassCase{"LastPass", 100, {5,  10, 15, 20, 25, 30, 35, 40, 45, 50,
                                                                          55, 60, 65, 70, 75, 80, 85, 90, 95}}),
                         vorn_test::case_name);

}  // namespace
