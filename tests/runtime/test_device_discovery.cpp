// GetDevices and FreeDevices: which devices of a registry are listed, with
// which records, and what the scan reports.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device_api_fixture.hpp"
#include "runtime/device_discovery.hpp"
#include "support/case_name.hpp"

namespace {

using namespace device_api_test;
using hostsycl::sim::device_desc;
using hostsycl::sim::faults;

const std::vector<vorn_test::CallbackEvent> full_scan = {device_info("Device scan started (AdaptiveCpp)"),
                                                         device_info("Device scan finished")};

// ---- Devices of the cases -------------------------------------------------------------

constexpr const char* rx6800 = "AMD Radeon RX 6800 XT";

// The record expected for an accepted simulated HIP GPU: discrete kind, "HIP", "AMD", the given
// name, the identifier text "1022", and the outdated flag. The identifier keeps only its low 32
// bits, as IdentifierAbove32Bits shows: (1 << 32) + 1022 is still listed as "1022". Only
// OutdatedDriverSkipsArchitectureAndSelfTest passes outdated = 1, for its driver 60033230.
RecordFields listed(const char* name, int outdated = 0) {
  return {DeviceKind::discrete_gpu, "HIP", "AMD", name, "1022", outdated};
}

// The defaults pass every check the scan makes: gfx1030 is a supported architecture, 16 GiB is
// above the one-GiB floor, and driver 60342134 is above 60033231. DriverAtTheMinimum lists
// 60033231, and 60033230 counts as outdated. The faults are left at their default.
SimDevice gpu(const char* name, const char* arch = "gfx1030", std::uint64_t memory = 16 * gib,
              const char* driver = "60342134") {
  return {hostsycl::sim::hip_gpu(name, arch, memory, driver)};
}

// Takes the device by value and replaces its whole fault set, so faults never add up across calls.
SimDevice with(SimDevice d, faults f) {
  d.faults = std::move(f);
  return d;
}

// With kernels skipped, the self-test reads back a wrong sum, so the device is rejected; no retry
// follows.
faults wrong_sum() {
  faults f;
  f.skip_kernels = true;
  return f;
}

// The first n queue creations fail. The self-test retries once, so n = 1 still lists the device
// and n = 2 leaves it out.
faults queue_failures(unsigned n) {
  faults f;
  f.queue_creation_failures = n;
  return f;
}

// A failed kernel counts as a wrong sum, so one failure is final.
faults kernel_failure() {
  faults f;
  f.kernel_failures = 1;
  return f;
}

// Every info query throws, so no record or key can be built and the device is skipped without
// being remembered.
faults failing_queries() {
  faults f;
  f.throw_on_query = true;
  return f;
}

// std::erase removes every copy of the aspect, so the scan sees a device without device
// allocations and leaves it out.
SimDevice without_device_allocations(SimDevice d) {
  std::erase(d.desc.aspects, sycl::aspect::usm_device_allocations);
  return d;
}

// Changes the identifier that goes into the record and into the device's key; the name stays the
// same.
SimDevice with_vendor_id(SimDevice d, std::uint64_t id) {
  d.desc.vendor_id = id;
  return d;
}

// Wraps a descriptor of any kind, such as a host processor, an OpenCL processor, a CUDA or Level
// Zero GPU or an accelerator, with default faults.
SimDevice plain(device_desc desc) { return {std::move(desc)}; }

// ---- The scan table ---------------------------------------------------------------------

struct ScanCase {
  const char* name;
  // Enumerated in this order, so `expected` lists the accepted ones in the same relative order.
  std::vector<SimDevice> devices;
  std::vector<RecordFields> expected;
};

// Each case is a registry and the records GetDevices must return for it. The memory floor is
// inclusive: gib - 1 is refused and exactly gib is listed. Architectures match as exact strings,
// so "gfx1030:xnack-" and "GFX1030" are refused. Driver texts that parse as a number with trailing
// text, such as " 60342134-rc1", are accepted. "2147483648" is one past the largest 32-bit int, so
// it cannot be examined.
std::vector<ScanCase> scan_cases() {
  using namespace hostsycl::sim;
  return {
      {"NoDevices", {}, {}},
      {"OnlyTheHostProcessor", {plain(host_cpu())}, {}},
      {"ProcessorsAndOtherGpusAreNeverListed",
       {plain(host_cpu()), plain(opencl_cpu("Intel(R) Xeon(R)", 64 * gib)),
        plain(cuda_gpu("NVIDIA GeForce RTX 4090", "gfx1030", 24 * gib)),
        plain(level_zero_gpu("Intel(R) Arc(TM) A770", 16 * gib)), plain(accelerator("FPGA", 16 * gib))},
       {}},
      {"MemoryJustBelowOneGiB", {gpu("Small", "gfx1030", gib - 1)}, {}},
      {"MemoryOfExactlyOneGiB", {gpu("Exact", "gfx1030", gib)}, {listed("Exact")}},
      {"NoDeviceAllocations", {without_device_allocations(gpu(rx6800))}, {}},
      {"EverySupportedArchitecture",
       {gpu("a", "gfx1030"), gpu("b", "gfx1031"), gpu("c", "gfx1032"), gpu("d", "gfx1100"), gpu("e", "gfx1101"),
        gpu("f", "gfx1102")},
       {listed("a"), listed("b"), listed("c"), listed("d"), listed("e"), listed("f")}},
      {"ArchitectureOutsideTheList",
       {gpu("Vega", "gfx906"), gpu("Phoenix", "gfx1103"), gpu("Suffixed", "gfx1030:xnack-"), gpu("Upper", "GFX1030")},
       {}},
      // An outdated driver lists the device at once: neither its architecture
      // nor a failing self-test keeps it out.
      {"OutdatedDriverSkipsArchitectureAndSelfTest",
       {with(gpu("Old", "gfx906", 16 * gib, "60033230"), wrong_sum())},
       {listed("Old", 1)}},
      {"DriverAtTheMinimum", {gpu("Minimum", "gfx1030", 16 * gib, "60033231")}, {listed("Minimum")}},
      {"DriverWithTextAfterTheNumber", {gpu("Suffix", "gfx1030", 16 * gib, " 60342134-rc1")}, {listed("Suffix")}},
      // A device that cannot be examined is left out, and its key is not
      // recorded: the identical device after it is examined and listed.
      {"NonNumericDriver", {gpu("Same", "gfx1030", 16 * gib, "beta"), gpu("Same")}, {listed("Same")}},
      {"DriverOutOfRange", {gpu("Same", "gfx1030", 16 * gib, "2147483648"), gpu("Same")}, {listed("Same")}},
      {"FailingQueries", {with(gpu("Same"), failing_queries()), gpu("Same")}, {listed("Same")}},
      {"SelfTestCorrect", {gpu(rx6800)}, {listed(rx6800)}},
      {"SelfTestWrongSum", {with(gpu(rx6800), wrong_sum())}, {}},
      {"SelfTestFailingOnceIsRetried", {with(gpu(rx6800), queue_failures(1))}, {listed(rx6800)}},
      {"SelfTestFailingTwice", {with(gpu(rx6800), queue_failures(2))}, {}},
      // A failed kernel reads back a wrong sum, which is not retried.
      {"SelfTestKernelFailureIsFinal", {with(gpu(rx6800), kernel_failure())}, {}},
      // A rejected key skips the identical device untested (it would pass).
      {"DuplicateOfARejectedDevice", {with(gpu("Twin"), wrong_sum()), gpu("Twin")}, {}},
      {"DuplicateOfADeviceWithTooLittleMemory", {gpu("Twin", "gfx1030", gib - 1), gpu("Twin")}, {}},
      {"DuplicateOfADeviceWithAnUnsupportedArchitecture", {gpu("Twin", "gfx906"), gpu("Twin")}, {}},
      {"DuplicateOfAnAcceptedDevice", {gpu("Twin"), gpu("Twin")}, {listed("Twin"), listed("Twin")}},
      // Same name, different identifier: a different key.
      {"SameNameOtherIdentifier", {with(gpu("Twin"), wrong_sum()), with_vendor_id(gpu("Twin"), 4098)},
       {{DeviceKind::discrete_gpu, "HIP", "AMD", "Twin", "4098", 0}}},
      {"IdentifierAbove32Bits", {with_vendor_id(gpu("Wide"), (std::uint64_t{1} << 32) + 1022)}, {listed("Wide")}},
      {"ListedInEnumerationOrder",
       {gpu("First"), plain(host_cpu()), with(gpu("Broken"), wrong_sum()), gpu("Second")},
       {listed("First"), listed("Second")}},
  };
}

class GetDevicesScan : public DeviceApiTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(GetDevicesScan, ListsTheAcceptedDevices) {
  // Installs the case's devices for the lifetime of this test only.
  const FaultyRegistry registry(GetParam().devices);
  // Without this the scan reports to the default slots and events() stays empty, as
  // ScanBeforeAnyQueueReportsNowhere checks.
  listen();
  DeviceRecord* devices = nullptr;
  // Starts at -1 so that a missing write shows up, even for the zero-record cases.
  std::int32_t count = -1;
  get_devices(&devices, &count);

  ASSERT_NE(devices, nullptr) << "even an empty list is a valid array";
  ASSERT_EQ(count, static_cast<std::int32_t>(GetParam().expected.size()));
  std::int64_t stored_count = -1;
  // The count sits as an int64 in the eight bytes just before the first record. memcpy reads it
  // without an aligned int64 load through a cast pointer.
  std::memcpy(&stored_count, reinterpret_cast<const unsigned char*>(devices) - sizeof stored_count,
              sizeof stored_count);
  EXPECT_EQ(stored_count, count) << "the block starts with the 64-bit record count";
  std::vector<RecordFields> records;
  for (std::int32_t i = 0; i < count; ++i) records.push_back(fields_of(devices[i]));
  EXPECT_EQ(records, GetParam().expected);
  // The same two messages for every registry, including NoDevices: acceptance and rejection send
  // nothing of their own.
  EXPECT_EQ(events(), full_scan);
  free_devices(devices);
}

// ValuesIn copies every case once; case_name turns each one into the test's name.
INSTANTIATE_TEST_SUITE_P(Registries, GetDevicesScan, ::testing::ValuesIn(scan_cases()),
                         vorn_test::case_name);

// ---- Failures of the scan itself ----------------------------------------------------------

TEST_F(DeviceApiTest, FailedEnumerationLeavesTheOutputsUnwritten) {
  const FaultyRegistry registry({gpu(rx6800)});
  listen();
  // A sentinel address and count 42 show whether get_devices wrote either output.
  DeviceRecord sentinel;
  DeviceRecord* devices = &sentinel;
  std::int32_t count = 42;
  {
    // The fault lives only until the closing brace, so only this call's enumeration fails.
    const EnumerationFault fault;
    get_devices(&devices, &count);
  }
  EXPECT_EQ(devices, &sentinel);
  EXPECT_EQ(count, 42);
  // The start message is sent before enumeration, but the finish message never comes, and neither
  // output is written.
  EXPECT_EQ(events(), std::vector<vorn_test::CallbackEvent>{full_scan.front()});
}

TEST_F(DeviceApiTest, NullOutputsDoNothing) {
  const FaultyRegistry registry({gpu(rx6800)});
  listen();
  DeviceRecord* devices = nullptr;
  std::int32_t count = 7;
  // Each of the three calls lacks at least one output, so none of them scans or sends the start
  // message.
  get_devices(nullptr, &count);
  get_devices(&devices, nullptr);
  get_devices(nullptr, nullptr);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(devices, nullptr);
  EXPECT_TRUE(events().empty());
  // A null block is accepted by free_devices.
  free_devices(nullptr);  // accepted, does nothing
}

// Before any CreateSyclQueue the scan's messages go to the default slots.
TEST_F(DeviceApiTest, ScanBeforeAnyQueueReportsNowhere) {
  const FaultyRegistry registry({gpu(rx6800)});
  DeviceRecord* devices = nullptr;
  std::int32_t count = 0;
  // No listen() call and no earlier CreateSyclQueue, so the scan still runs and counts the one
  // device but reports nothing.
  get_devices(&devices, &count);
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(events().empty());
  free_devices(devices);
}

// A host whose info callback fails still gets a consistent answer: either
// both outputs or neither.
TEST_F(DeviceApiTest, ThrowingInfoCallbackDoesNotEscape) {
  const FaultyRegistry registry({gpu(rx6800)});
  HostCallbacks callbacks = recorder_.device_callbacks();
  // The first message the scan sends, "Device scan started", throws here. The exception is caught
  // inside get_devices and leaves both outputs as they were.
  callbacks.info = [](const char*) { throw std::runtime_error("host failure"); };
  install_callbacks(CallbackFamily::device_exports, callbacks);
  DeviceRecord* devices = nullptr;
  std::int32_t count = 3;
  get_devices(&devices, &count);
  EXPECT_EQ(devices, nullptr);
  EXPECT_EQ(count, 3);
}

// ---- test_device --------------------------------------------------------------------------

TEST_F(DeviceApiTest, SelfTestRunsOnTheHostProcessor) {
  // Processors are never listed by the scan, yet the self-test itself runs on one and succeeds.
  const hostsycl::sim::scoped_registry registry({hostsycl::sim::host_cpu()});
  EXPECT_TRUE(test_device(sycl::device::get_devices().at(0)));
}

}  // namespace
