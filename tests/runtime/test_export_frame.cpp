// The export frame: the device-memory test, the reservation rule, the status
// rules, the mapping of failures to status codes and messages, the
// asynchronous handler, and the naming of devices in messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "runtime/async_errors.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/cpu_info.hpp"
#include "runtime/export_frame.hpp"
#include "runtime/pinned_pool.hpp"
#include "runtime/usm_ptr.hpp"
#include "support/callback_recorder.hpp"
#include "support/runtime_fixture.hpp"
#include "support/case_name.hpp"

namespace {

using hostsycl::sim::device_desc;
using vorn_test::CallbackEvent;
using vorn_test::CallbackSource;
using vorn_test::error_event;
using vorn_test::make_library_queue;
using vorn_test::release_event;
using vorn_test::reserve_event;

// Size units used for device memory, estimates and the reservation amounts that the callbacks
// report.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
// The saturation ceiling for estimates, used by the CPU reservation row and the cell_estimate
// test.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
// Kept as a named string because the expected messages for the default GPU splice it in.
const std::string gpu_name = "AMD Radeon RX 6800 XT";

// A HIP GPU without host-shared memory, so it counts as discrete; memory sets the device size the
// memory test measures against.
device_desc discrete_gpu(std::uint64_t memory = 16 * GiB) { return hostsycl::sim::hip_gpu(gpu_name, "gfx1030", memory); }

// Changes only the name, which is enough to move a discrete GPU into the integrated reservation
// rule or to select the legacy host-device naming.
device_desc renamed(device_desc desc, std::string name) {
  desc.name = std::move(name);
  return desc;
}

device_desc integrated_gpu() {
  device_desc desc = hostsycl::sim::hip_gpu("AMD Radeon 780M", "gfx1103", 16 * GiB);
  // Sharing host memory is what makes this GPU integrated for the reservation rule.
  desc.host_unified_memory = true;
  return desc;
}

// A registry holding one device, and a library queue on it.
struct OneDevice {
  // Members initialise in declaration order, so the registry exists before get_devices() is called
  // for the queue, and the queue is destroyed before the registry.
  explicit OneDevice(device_desc desc)
      : registry({std::move(desc)}), queue(make_library_queue(sycl::device::get_devices().front())) {}

  hostsycl::sim::scoped_registry registry;
  sycl::queue queue;
};

// A family table that the frame has not installed into holds the defaults.
bool table_is_default(CallbackFamily family) {
  const HostCallbacks defaults = default_callbacks();
  // Compares the raw bytes of the family's table with the defaults, so any installed table, even
  // one equal in behaviour, counts as not default.
  return std::memcmp(&family_callbacks(family), &defaults, sizeof defaults) == 0;
}

void fail_asynchronously(sycl::queue& queue, std::function<void()> failure) {
  // The host task throws on the queue, so the failure only surfaces as an asynchronous error at
  // the queue's next wait or throw_asynchronous.
  queue.submit([&](sycl::handler& h) { h.host_task(failure); });
}

class FrameTest : public vorn_test::RuntimeStateTest {
 protected:
  void SetUp() override {
    RuntimeStateTest::SetUp();
    // Two tables from one recorder: messages sent through device_callbacks are recorded with
    // CallbackSource::device_exports, those through callbacks with the default source, which is
    // how tests tell which table a message used.
    device_callbacks = recorder.device_callbacks();
    callbacks = recorder.callbacks();
    install_callbacks(CallbackFamily::device_exports, device_callbacks);  // as CreateSyclQueue does
  }

  // The caller's record that each test hands to run_framed.
  HostCallbacks callbacks{};
  HostCallbacks device_callbacks{};
};

// ---------------------------------------------------------------------------
// Device-memory test

struct MemoryTestCase {
  const char* name;
  device_desc device;
  std::uint64_t bytes;
  bool fits;

  friend void PrintTo(const MemoryTestCase& c, std::ostream* out) { *out << c.name; }
};

class DeviceMemoryProbe : public FrameTest, public testing::WithParamInterface<MemoryTestCase> {};

// Beyond the yes or no answer, the probe must leave no recorded event, both asynchronous flags
// clear and no device bytes still allocated.
TEST_P(DeviceMemoryProbe, AnswersWithoutLeavingMemoryErrorsOrFlagsBehind) {
  const MemoryTestCase& c = GetParam();
  OneDevice device(c.device);
  // Clears the device counters so the stats read below reflect only the probe.
  hostsycl::sim::reset_stats();

  EXPECT_EQ(check_device_memory(device.queue, c.bytes), c.fits);

  device.queue.throw_asynchronous();  // the probe's own failure report is gone already
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_FALSE(async_error_occurred);
  EXPECT_FALSE(suppress_async_errors);
  const hostsycl::sim::stats stats = hostsycl::sim::get_stats(device.queue.get_device());
  EXPECT_EQ(stats.bytes_in_use, 0u);
  // On a CPU the probe answers without allocating at all, so only there is the allocation count
  // itself checked.
  if (device.queue.get_device().is_cpu()) {
    EXPECT_EQ(stats.allocations, 0u);
  }
}

// The margin is 256 MiB: on a 1 GiB GPU, 768 MiB plus 256 MiB is exactly 1024 MiB and fits, while
// one byte more does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceMemoryProbe,
    testing::Values(MemoryTestCase{"CpuNeverProbes", hostsycl::sim::host_cpu(), UINT64_MAX, true},
                    // 1 GiB holds the estimate plus the 256 MiB margin exactly.
                    MemoryTestCase{"FitsWithTheMargin", discrete_gpu(GiB), 768 * MiB, true},
                    MemoryTestCase{"OneByteTooMany", discrete_gpu(GiB), 768 * MiB + 1, false},
                    // Wrapping would ask for less than 256 MiB and succeed.
                    MemoryTestCase{"SumSaturates", discrete_gpu(GiB), UINT64_MAX - MiB, false}),
    vorn_test::case_name);

TEST_F(FrameTest, FailedMemoryTestReturnsTwoWithoutAnyCallbackOrWork) {
  OneDevice device(discrete_gpu(GiB));
  bool ran = false;
  // 900 MiB plus the 256 MiB margin exceeds the 1 GiB device, so the frame stops before reserving,
  // installing the caller's table or running the work.
  const ExportStatus status = run_framed({CallbackFamily::flow, StatusRule::cancel}, &device.queue, &callbacks,
                                         static_cast<std::int64_t>(900 * MiB), [&] { ran = true; });
  EXPECT_EQ(status, ExportStatus::out_of_device_memory);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_TRUE(table_is_default(CallbackFamily::flow));
}

// A successful probe clears the suppression, so the first real error after
// it is reported.
TEST_F(FrameTest, FirstAsynchronousErrorAfterTheProbeIsReported) {
  OneDevice device(discrete_gpu());
  // Estimate 0 on a discrete GPU still reserves 64 MiB; the injected kernel failure arrives
  // through the device_exports table installed in SetUp, with the device name in front of the
  // message.
  const ExportStatus status =
      run_framed({CallbackFamily::dunes, StatusRule::async_only}, &device.queue, &callbacks, 0, [&] {
        hostsycl::sim::faults_of(device.queue.get_device()).kernel_failures = 1;
        device.queue.single_task([] {});
      });
  EXPECT_EQ(status, ExportStatus::error);
  EXPECT_EQ(recorder.events(),
            (std::vector<CallbackEvent>{
                reserve_event(64 * MiB),
                error_event("Caught asynchronous SYCL exception: " + gpu_name + ": injected kernel failure",
                            CallbackSource::device_exports),
                release_event(64 * MiB)}));
}

// ---------------------------------------------------------------------------
// Reservation

struct ReservationCase {
  const char* name;
  device_desc device;
  std::int64_t estimate;
  // The amount expected in both the reserve and the release event.
  std::uint64_t reserved;

  friend void PrintTo(const ReservationCase& c, std::ostream* out) { *out << c.name; }
};

class FrameReservation : public FrameTest, public testing::WithParamInterface<ReservationCase> {};

// A run that does nothing still reserves before and releases after, both with the same amount.
TEST_P(FrameReservation, AnnouncesAndReleasesTheAmountOfTheRule) {
  const ReservationCase& c = GetParam();
  OneDevice device(c.device);
  const ExportStatus status = run_framed({CallbackFamily::cellular, StatusRule::async_only}, &device.queue,
                                         &callbacks, c.estimate, [] {});
  EXPECT_EQ(status, ExportStatus::done);
  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{reserve_event(c.reserved), release_event(c.reserved)}));
}

// From these rows: a discrete GPU reserves 64 MiB whatever the estimate, while a GPU with
// "Graphics" in its name and a CPU reserve the estimate but never less than 64 MiB; a negative
// estimate gives 64 MiB and int64_max passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReservation,
    testing::Values(
        // The work of a discrete GPU lives in its own memory.
        ReservationCase{"DiscreteGpuLargeEstimate", discrete_gpu(), 4 * GiB, 64 * MiB},
        ReservationCase{"DiscreteGpuSmallEstimate", discrete_gpu(), 1, 64 * MiB},
        ReservationCase{"GraphicsInTheNameLargeEstimate", renamed(discrete_gpu(), "AMD Radeon(TM) Graphics"), 4 * GiB,
                        4 * GiB},
        ReservationCase{"GraphicsInTheNameSmallEstimate", renamed(discrete_gpu(), "AMD Radeon(TM) Graphics"), MiB,
                        64 * MiB},
        ReservationCase{"IntegratedGpu", integrated_gpu(), 4 * GiB, 4 * GiB},
        ReservationCase{"NotAGpu", hostsycl::sim::accelerator("Some Accelerator", 16 * GiB), 4 * GiB, 4 * GiB},
        ReservationCase{"CpuLargeEstimate", hostsycl::sim::host_cpu(), 4 * GiB, 4 * GiB},
        ReservationCase{"CpuExactlyTheMinimum", hostsycl::sim::host_cpu(), 64 * MiB, 64 * MiB},
        ReservationCase{"CpuNegativeEstimate", hostsycl::sim::host_cpu(), -5, 64 * MiB},
        ReservationCase{"CpuSaturatedEstimate", hostsycl::sim::host_cpu(), int64_max,
                        static_cast<std::uint64_t>(int64_max)}),
    vorn_test::case_name);

// reserve_memory goes through the caller's record, release_memory through the
// family's table, which the operation may have replaced meanwhile.
TEST_F(FrameTest, ReservesThroughTheCallersRecordAndReleasesThroughTheTable) {
  OneDevice device(hostsycl::sim::host_cpu());
  run_framed({CallbackFamily::stamp_instancer, StatusRule::async_only}, &device.queue, &callbacks, 0, [&] {
    // Inside the run the family's table is byte-for-byte the caller's record, which run_framed
    // installed.
    EXPECT_EQ(std::memcmp(&family_callbacks(CallbackFamily::stamp_instancer), &callbacks, sizeof callbacks), 0);
    // Replacing the table mid-run makes the release come through device_callbacks, shown by its
    // device_exports source, while the reserve already went through the caller's record.
    install_callbacks(CallbackFamily::stamp_instancer, device_callbacks);
  });
  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{reserve_event(64 * MiB),
                                                           release_event(64 * MiB, CallbackSource::device_exports)}));
}

// SunLightIntegral's variant: no reservation calls, but the caller's record
// becomes the family's table, through which a failure is reported.
TEST_F(FrameTest, VariantWithoutReservationStillInstallsTheCallersRecord) {
  OneDevice device(hostsycl::sim::host_cpu());
  // The table starts as device_callbacks, so an error recorded with the default source proves
  // run_framed put the caller's record in its place.
  install_callbacks(CallbackFamily::lighting, device_callbacks);
  const ExportStatus status =
      run_framed({CallbackFamily::lighting, StatusRule::async_only, Reservation::none}, &device.queue, &callbacks,
                 72, [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(status, ExportStatus::error);
  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{error_event("Error: boom")}));
}

// ---------------------------------------------------------------------------
// Status after a completed run

struct StatusCase {
  const char* name;
  StatusRule rule;
  bool cancelled;
  bool async_error;
  bool stale_flag;  // async_error_occurred left set by an earlier call
  ExportStatus expected;

  friend void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }
};

class FrameStatusRule : public FrameTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(FrameStatusRule, ReadsErrorsFirstThenCancellation) {
  const StatusCase& c = GetParam();
  OneDevice device(hostsycl::sim::host_cpu());
  // Leaves the flag as an earlier call might have left it, to check that the frame clears it
  // before the run.
  async_error_occurred = c.stale_flag;
  const ExportStatus status =
      run_framed({CallbackFamily::thermal, c.rule}, &device.queue, &callbacks, 0, [&] {
        if (c.async_error)
          fail_asynchronously(device.queue, [] { throw sycl::exception(sycl::errc::kernel, "device fault"); });
        // The work's boolean result is read as a cancel request only under StatusRule::cancel;
        // under async_only it is ignored.
        return c.cancelled;
      });
  EXPECT_EQ(status, c.expected);
  std::vector<CallbackEvent> expected{reserve_event(64 * MiB)};
  if (c.async_error)
    expected.push_back(error_event("Caught asynchronous SYCL exception: device fault", CallbackSource::device_exports));
  expected.push_back(release_event(64 * MiB));
  EXPECT_EQ(recorder.events(), expected);
}

// An asynchronous error outranks cancellation, async_only never yields cancelled, and a stale flag
// alone does not turn a clean run into an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameStatusRule,
    testing::Values(StatusCase{"Done", StatusRule::cancel, false, false, false, ExportStatus::done},
                    StatusCase{"Cancelled", StatusRule::cancel, true, false, false, ExportStatus::cancelled},
                    StatusCase{"ErrorOutranksCancel", StatusRule::cancel, true, true, false, ExportStatus::error},
                    StatusCase{"CancelNotHonoured", StatusRule::async_only, true, false, false, ExportStatus::done},
                    StatusCase{"AsyncError", StatusRule::async_only, false, true, false, ExportStatus::error},
                    StatusCase{"StaleFlagCleared", StatusRule::cancel, false, false, true, ExportStatus::done}),
    vorn_test::case_name);

TEST_F(FrameTest, DropsTheQueuesPinnedPoolsAfterTheRun) {
  OneDevice device(discrete_gpu());
  run_framed({CallbackFamily::flow, StatusRule::cancel}, &device.queue, &callbacks, 0, [&] {
    // Creates a pinned pool for the queue during the run; the frame must remove it from
    // pinned_pools once the run ends.
    get_pinned_pool(device.queue);
    EXPECT_EQ(pinned_pools.size(), 1u);
  });
  EXPECT_TRUE(pinned_pools.empty());
}

// ---------------------------------------------------------------------------
// Failures inside the run

struct FailureCase {
  const char* name;
  std::function<void(sycl::queue&)> fail;
  ExportStatus expected;
  std::string message;

  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class FrameFailure : public FrameTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FrameFailure, SendsOneMessageThenReleasesAndMapsTheStatus) {
  const FailureCase& c = GetParam();
  OneDevice device(discrete_gpu());
  // Every failure gives exactly one message between the reserve and the release, so the release
  // happens even when the work throws.
  const ExportStatus status = run_framed({CallbackFamily::mesh_rasterizer, StatusRule::async_only}, &device.queue,
                                         &callbacks, 0, [&] { c.fail(device.queue); });
  EXPECT_EQ(status, c.expected);
  EXPECT_EQ(recorder.events(),
            (std::vector<CallbackEvent>{reserve_event(64 * MiB), error_event(c.message), release_event(64 * MiB)}));
}

// The device part of a message for the default GPU, including the backend name in parentheses.
const std::string on_gpu = " on device " + gpu_name + " (HIP): ";

// memory_allocation maps to out_of_device_memory and every other failure to error; a SYCL error
// names the device and backend, a standard exception gives "Error: " plus what(), and anything
// else gives a fixed text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameFailure,
    testing::Values(
        FailureCase{"SyclMemoryAllocation",
                    [](sycl::queue&) { throw sycl::exception(sycl::errc::memory_allocation, "out of memory"); },
                    ExportStatus::out_of_device_memory, "Memory allocation error" + on_gpu + "out of memory"},
        // The device allocator's own failure report is dropped: one message.
        FailureCase{"AllocatorFailure",
                    [](sycl::queue& queue) {
                      // Makes the allocation inside the run fail on the simulated device, so
                      // allocate_device throws as a memory error.
                      hostsycl::sim::faults_of(queue.get_device()).fail_allocation_after = 1;
                      allocate_device<float>(1024, queue);
                    },
                    ExportStatus::out_of_device_memory,
                    "Memory allocation error" + on_gpu + "Failed to allocate memory on device"},
        FailureCase{"OtherSyclError", [](sycl::queue&) { throw sycl::exception(sycl::errc::runtime, "boom"); },
                    ExportStatus::error, "Runtime error" + on_gpu + "boom"},
        // Value 9 counts only in the SYCL category.
        FailureCase{"NineOfAnotherCategory",
                    [](sycl::queue&) { throw sycl::exception(9, std::generic_category(), "nine"); },
                    ExportStatus::error, "Runtime error" + on_gpu + "nine"},
        FailureCase{"StandardException", [](sycl::queue&) { throw std::invalid_argument("bad value"); },
                    ExportStatus::error, "Error: bad value"},
        FailureCase{"HostMemoryExhausted", [](sycl::queue&) { throw std::bad_alloc(); }, ExportStatus::error,
                    "Error: std::bad_alloc"},
        FailureCase{"AnythingElse", [](sycl::queue&) { throw 42; }, ExportStatus::error,
                    "Unknown exception occurred."},
        // A non-SYCL error leaves the asynchronous handler at the final wait.
        FailureCase{"NonSyclAsynchronousError",
                    [](sycl::queue& queue) { fail_asynchronously(queue, [] { throw std::out_of_range("index"); }); },
                    ExportStatus::error, "Error: index"},
        // A device that can no longer be asked is named "Unknown".
        FailureCase{"DeviceQueriesFail",
                    [](sycl::queue& queue) {
                      hostsycl::sim::faults_of(queue.get_device()).throw_on_query = true;
                      throw sycl::exception(sycl::errc::runtime, "boom");
                    },
                    ExportStatus::error, "Runtime error on device Unknown (HIP): boom"}),
    vorn_test::case_name);

// Once the run has met a device error, whatever fails after it ends the call
// with status 3 and the device's message alone: the frame delivers the
// queue's pending errors before it reads the exception, and an allocation
// after the error (a failed device refuses those too) is no lack of memory.
TEST_P(FrameFailure, AfterAPendingDeviceErrorGivesThreeAndTheDevicesMessageAlone) {
  const FailureCase& c = GetParam();
  OneDevice device(discrete_gpu());
  const ExportStatus status =
      run_framed({CallbackFamily::mesh_rasterizer, StatusRule::async_only}, &device.queue, &callbacks, 0, [&] {
        // Queued before c.fail runs, so the device error is already pending whatever c.fail throws
        // or does.
        fail_asynchronously(device.queue, [] { throw sycl::exception(sycl::errc::kernel, "device fault"); });
        c.fail(device.queue);
      });
  EXPECT_EQ(status, ExportStatus::error);
  EXPECT_EQ(recorder.events(),
            (std::vector<CallbackEvent>{
                reserve_event(64 * MiB),
                error_event("Caught asynchronous SYCL exception: device fault", CallbackSource::device_exports),
                release_event(64 * MiB)}));
}

// The flag an earlier call left set is cleared before the memory test, whose
// trial allocation would otherwise end the call as after a device error.
TEST_F(FrameTest, AnEarlierCallsDeviceErrorDoesNotReachTheMemoryTest) {
  OneDevice device(discrete_gpu());
  async_error_occurred = true;
  EXPECT_EQ(run_framed({CallbackFamily::flow, StatusRule::cancel}, &device.queue, &callbacks, 0, [] {}),
            ExportStatus::done);
  // Exactly one allocation on the device: the memory test's trial one, since the work itself
  // allocates nothing.
  EXPECT_EQ(hostsycl::sim::get_stats(device.queue.get_device()).allocations, 1u) << "the trial allocation";
  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{reserve_event(64 * MiB), release_event(64 * MiB)}));
}

// A run checks the queue before it acts on a value read back from device
// memory: a clean queue lets it go on; after a device error it ends there
// with status 3, the device's message the only one, and nothing after the
// check runs.
TEST_F(FrameTest, ADeviceErrorEndsTheRunAtTheNextCheck) {
  // Runs once on a clean queue and once with a device error, with a fresh device and an empty
  // recorder each time.
  for (const bool device_error : {false, true}) {
    SCOPED_TRACE(device_error);
    recorder.clear();
    OneDevice device(discrete_gpu());
    bool went_on = false;
    const ExportStatus status =
        run_framed({CallbackFamily::debris, StatusRule::async_only}, &device.queue, &callbacks, 0, [&] {
          // On a clean queue this check lets the run go on.
          end_run_after_device_error(device.queue);
          if (device_error)
            fail_asynchronously(device.queue, [] { throw sycl::exception(sycl::errc::kernel, "device fault"); });
          // With the failure queued just above, this check delivers it and ends the run, so
          // went_on stays false.
          end_run_after_device_error(device.queue);
          went_on = true;
        });
    EXPECT_EQ(status, device_error ? ExportStatus::error : ExportStatus::done);
    EXPECT_EQ(went_on, !device_error);
    std::vector<CallbackEvent> expected{reserve_event(64 * MiB)};
    if (device_error)
      expected.push_back(error_event("Caught asynchronous SYCL exception: device fault", CallbackSource::device_exports));
    expected.push_back(release_event(64 * MiB));
    EXPECT_EQ(recorder.events(), expected);
  }
}

TEST_F(FrameTest, FailureWhileReportingStillReleasesAndReturnsThree) {
  OneDevice device(hostsycl::sim::host_cpu());
  // The error callback throws while the frame is reporting the memory failure.
  recorder.make_error_slot_throw(true);
  const ExportStatus status = run_framed({CallbackFamily::thermal_shaper, StatusRule::async_only}, &device.queue,
                                         &callbacks, 0, [] { throw sycl::exception(sycl::errc::memory_allocation, "x"); });
  // The status is error, not out_of_device_memory, because reporting the failure itself failed.
  EXPECT_EQ(status, ExportStatus::error);
  // The recorder still logs three events, and the release comes last, so the release survives a
  // throwing error slot.
  ASSERT_EQ(recorder.kinds().size(), 3u);
  EXPECT_EQ(recorder.events().back(), release_event(64 * MiB));
}

TEST_F(FrameTest, GuardedCallOutsideTheFrameMapsFailures) {
  OneDevice device(hostsycl::sim::host_cpu());
  // run_guarded maps failures without reserving or installing anything; work that returns nothing
  // gives done, and a returned status is passed through.
  EXPECT_EQ(run_guarded(&device.queue, std::nullopt, [] {}), ExportStatus::done);
  EXPECT_EQ(run_guarded(&device.queue, std::nullopt, [] { return ExportStatus::cancelled; }),
            ExportStatus::cancelled);
  EXPECT_EQ(run_guarded(&device.queue, std::nullopt,
                        [] { throw sycl::exception(sycl::errc::memory_allocation, "x"); }),
            ExportStatus::out_of_device_memory);
  // With no family given there is no table to report through, so a mapped failure sends no
  // message.
  EXPECT_TRUE(recorder.events().empty());  // no family, no message
  // A null queue gives "Unknown" for both the device and the backend in the message.
  EXPECT_EQ(run_guarded(nullptr, CallbackFamily::device_exports, [] { throw sycl::exception(sycl::errc::runtime, "r"); }),
            ExportStatus::error);
  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{error_event("Runtime error on device Unknown (Unknown): r",
                                                                       CallbackSource::device_exports)}));
}

// ---------------------------------------------------------------------------
// Asynchronous handler

class AsyncErrorHandler : public FrameTest {
 protected:
  // A CPU queue from make_library_queue, whose asynchronous handler these tests exercise through
  // throw_asynchronous.
  AsyncErrorHandler() : queue(make_library_queue(sycl::device(sycl::cpu_selector_v))) {}

  void fail(std::function<void()> failure) { fail_asynchronously(queue, std::move(failure)); }
  static void sycl_error(const char* text) { throw sycl::exception(sycl::errc::kernel, text); }

  sycl::queue queue;
};

TEST_F(AsyncErrorHandler, ReportsEverySyclErrorOfABatchInOrder) {
  fail([] { sycl_error("first"); });
  fail([] { sycl_error("second"); });
  queue.throw_asynchronous();
  // Reporting any SYCL error of the batch sets async_error_occurred.
  EXPECT_TRUE(async_error_occurred);
  EXPECT_EQ(recorder.events(),
            (std::vector<CallbackEvent>{
                error_event("Caught asynchronous SYCL exception: first", CallbackSource::device_exports),
                error_event("Caught asynchronous SYCL exception: second", CallbackSource::device_exports)}));
}

TEST_F(AsyncErrorHandler, SuppressionDropsExactlyTheNextBatch) {
  // Run with the flag both clear and set, to show suppression neither sets nor clears it.
  for (bool flag_before : {false, true}) {
    SCOPED_TRACE(flag_before);
    recorder.clear();
    async_error_occurred = flag_before;
    suppress_async_errors = true;
    fail([] { sycl_error("dropped"); });
    queue.throw_asynchronous();
    // Suppression covers exactly one batch and switches itself off after it.
    EXPECT_FALSE(suppress_async_errors);
    EXPECT_EQ(async_error_occurred, flag_before);
    EXPECT_TRUE(recorder.events().empty());

    fail([] { sycl_error("reported"); });
    queue.throw_asynchronous();
    // The next batch after the suppressed one is reported normally.
    EXPECT_EQ(recorder.errors(), std::vector<std::string>{"Caught asynchronous SYCL exception: reported"});
  }
}

TEST_F(AsyncErrorHandler, OtherErrorsLeaveTheHandlerAndTheRestOfTheBatchIsLost) {
  fail([] { sycl_error("before"); });
  fail([] { throw std::out_of_range("index"); });
  fail([] { sycl_error("after"); });
  // A non-SYCL error escapes the handler; "before" was already reported, and "after" is never
  // delivered.
  EXPECT_THROW(queue.throw_asynchronous(), std::out_of_range);
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"Caught asynchronous SYCL exception: before"});
  // A second call finds nothing left, so the rest of the failed batch is gone rather than
  // deferred.
  queue.throw_asynchronous();
  EXPECT_EQ(recorder.errors().size(), 1u);
}

// ---------------------------------------------------------------------------
// Messages and device names

TEST(FrameMessages, FillPlaceholdersInOrder) {
  // Values fill the "{}" placeholders from left to right.
  const std::pair<std::string, std::string> cases[] = {
      {format_message(MessageId::memory_allocation_error, {"GPU", "HIP", "what"}),
       "Memory allocation error on device GPU (HIP): what"},
      {format_message(MessageId::runtime_error, {"GPU", "HIP", "what"}), "Runtime error on device GPU (HIP): what"},
      {format_message(MessageId::error, {"what"}), "Error: what"},
      {format_message(MessageId::unknown_exception), "Unknown exception occurred."},
      {format_message(MessageId::async_exception, {"what"}), "Caught asynchronous SYCL exception: what"},
      // A value is inserted as it is, even when it holds a placeholder.
      {format_message(MessageId::error, {"{}"}), "Error: {}"},
      // Missing values leave their placeholders; surplus ones are ignored.
      {format_message(MessageId::runtime_error, {"GPU"}), "Runtime error on device GPU ({}): {}"},
      {format_message(MessageId::error, {"a", "b"}), "Error: a"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

struct NamingCase {
  const char* name;
  device_desc device;
  std::string device_name;  // empty: the processor's brand string
  std::string backend_name;

  friend void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.name; }
};

class MessageDeviceNaming : public testing::TestWithParam<NamingCase> {};

// Each row checks the name used in messages and the backend name for one kind of device.
TEST_P(MessageDeviceNaming, NamesDeviceAndBackEnd) {
  const NamingCase& c = GetParam();
  OneDevice device(c.device);
  EXPECT_EQ(device_name(device.queue), c.device_name.empty() ? processor_brand() : c.device_name);
  EXPECT_EQ(backend_name(device.queue.get_device()), c.backend_name);
}

// The old host-device name is replaced by the processor's brand, while the current one is kept
// exactly as the runtime reports it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageDeviceNaming,
    testing::Values(
        NamingCase{"LegacyHostDevice", renamed(hostsycl::sim::host_cpu(), "hipSYCL OpenMP host device"), "", "Native"},
        NamingCase{"HostDevice", hostsycl::sim::host_cpu(), "AdaptiveCpp OpenMP host device", "Native"},
        NamingCase{"Hip", discrete_gpu(), gpu_name, "HIP"},
        NamingCase{"Cuda", hostsycl::sim::cuda_gpu("NVIDIA GeForce RTX 3080", "sm_86", 10 * GiB),
                   "NVIDIA GeForce RTX 3080", "CUDA"},
        NamingCase{"LevelZero", hostsycl::sim::level_zero_gpu("Intel Arc A770", 16 * GiB), "Intel Arc A770",
                   "Level Zero"},
        NamingCase{"OpenCl", hostsycl::sim::opencl_cpu("Some OpenCL CPU", 16 * GiB), "Some OpenCL CPU", "OpenCL"}),
    vorn_test::case_name);

TEST_F(FrameTest, MessagesNameTheLegacyHostDeviceByTheProcessorBrand) {
  OneDevice device(renamed(hostsycl::sim::host_cpu(), "hipSYCL OpenMP host device"));
  run_framed({CallbackFamily::thermal, StatusRule::cancel}, &device.queue, &callbacks, 0,
             [] { throw sycl::exception(sycl::errc::runtime, "boom"); });
  // The message names the brand and the Native backend, with the thrown text appended.
  EXPECT_EQ(recorder.errors(), std::vector<std::string>{"Runtime error on device " + processor_brand() + " (Native): boom"});
}

// The kernel's view of the processor, as an independent reference.
std::string proc_cpuinfo_field(const std::string& field) {
  // Returns the trimmed value of the first line that starts with field, or an empty string if no
  // line does; a line without ':' would yield the whole line.
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    // Matches a prefix only: rfind with position 0 succeeds only when field starts the line.
    if (line.rfind(field, 0) != 0) continue;
    std::string value = line.substr(line.find(':') + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  }
  return {};
}

std::string trimmed(const std::string& s) {
  // Trims spaces only, unlike proc_cpuinfo_field, which also trims tabs.
  const auto first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(' ') - first + 1);
}

TEST(ProcessorIdentification, MatchesWhatTheKernelReports) {
  const std::string vendor = proc_cpuinfo_field("vendor_id");
  const std::string model = proc_cpuinfo_field("model name");
  // Without both fields the processor is not identified the way this test expects, so it skips
  // rather than fails.
  if (vendor.empty() || model.empty()) GTEST_SKIP() << "/proc/cpuinfo has no x86 identification";
  EXPECT_EQ(processor_vendor(), vendor);
  // The vendor string is exactly 12 characters, and the brand is at most 48 with no embedded NUL.
  EXPECT_EQ(processor_vendor().size(), 12u);
  const std::string brand = processor_brand();
  EXPECT_LE(brand.size(), 48u);
  EXPECT_EQ(brand.find('\0'), std::string::npos);
  // Under a hypervisor the kernel may name the processor from its own table
  // while CPUID returns the brand the hypervisor sets; only bare metal agrees.
  const std::string flags = " " + proc_cpuinfo_field("flags") + " ";
  if (flags.find(" hypervisor ") != std::string::npos) {
    EXPECT_FALSE(trimmed(brand).empty());
  } else {
    // On bare metal the brand, once its padding spaces are trimmed, must equal the kernel's model
    // name exactly.
    EXPECT_EQ(trimmed(brand), model);
  }
}

// ---------------------------------------------------------------------------
// Argument checks and estimates

TEST(FrameArguments, RejectNegativeExtentsAndMissingPointers) {
  const float grid = 0;
  // Zero extents and no pointers at all are accepted.
  EXPECT_TRUE(arguments_valid(0, 0));
  EXPECT_TRUE(arguments_valid(4096, 4096, &grid));
  EXPECT_FALSE(arguments_valid(-1, 5));
  EXPECT_FALSE(arguments_valid(5, -1));
  // Any pointer argument that is null makes the whole set invalid, wherever it appears in the
  // list.
  EXPECT_FALSE(arguments_valid(5, 5, &grid, static_cast<const float*>(nullptr)));
}

TEST(FrameArguments, PointersPresentNeedsEveryPointer) {
  const float grid = 0;
  const int record = 0;
  // Pointers of different types can be checked in one call; any null among them gives false.
  EXPECT_TRUE(pointers_present(&grid, &record));
  EXPECT_FALSE(pointers_present(&grid, static_cast<const int*>(nullptr)));
  EXPECT_FALSE(pointers_present(static_cast<const float*>(nullptr), &record));
}

// A square grid with an unsigned edge: at least one cell, and a square that
// fits in signed 32 bits (46340² does, 46341² does not).
TEST(FrameArguments, SquareExtentsFitInSignedThirtyTwoBits) {
  EXPECT_FALSE(grid_extent_valid(0u));
  EXPECT_TRUE(grid_extent_valid(1u));
  EXPECT_TRUE(grid_extent_valid(46340u));
  EXPECT_FALSE(grid_extent_valid(46341u));
  // Very large unsigned edges are rejected as well, not only the first value whose square is too
  // large.
  EXPECT_FALSE(grid_extent_valid(0x80000000u));
  EXPECT_FALSE(grid_extent_valid(0xffffffffu));
}

TEST(FrameArguments, CellEstimatesSaturateInsteadOfWrapping) {
  // 68 × 1000 × 2000 = 136,000,000 bytes, the plain product while it fits.
  EXPECT_EQ(cell_estimate(68, 1000, 2000), 136'000'000);
  // A zero extent gives 0 even when the other extent is at its maximum.
  EXPECT_EQ(cell_estimate(72, 0, std::numeric_limits<std::int32_t>::max()), 0);
  // 72 × (2^31 − 1)^2 is about 3.3e20, beyond signed 64 bits.
  EXPECT_EQ(cell_estimate(72, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()),
            int64_max);
}

}  // namespace
