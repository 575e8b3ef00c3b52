// CreateSyclQueue, DestroySyclQueue, GetDeviceInfo and FreeDeviceInfo: which
// device a device string selects, the callbacks and the silenced diagnostics
// stream, and the failure messages.
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device_api_fixture.hpp"
#include "runtime/cpu_info.hpp"
#include "runtime/device_discovery.hpp"
#include "runtime/device_queue.hpp"
#include "support/case_name.hpp"

namespace {

using namespace device_api_test;
using hostsycl::sim::device_desc;

// Destroys a queue handle at the end of a test.
struct QueueDeleter {
  // Deletes the queue directly, not through destroy_sycl_queue.
  void operator()(sycl::queue* queue) const { delete queue; }
};
using QueueHandle = std::unique_ptr<sycl::queue, QueueDeleter>;

// Releases a GetDeviceInfo record through free_device_info, which is the matching release for it.
struct RecordDeleter {
  void operator()(DeviceRecord* record) const { free_device_info(record); }
};
using RecordHandle = std::unique_ptr<DeviceRecord, RecordDeleter>;

// ---- Device string parsing -----------------------------------------------------------------

TEST(DeviceString, SplitsAtEverySlashKeepingEmptyParts) {
  using Parts = std::vector<std::string>;
  // Even the empty string gives one part: n slashes always give n + 1 parts, empty ones included.
  EXPECT_EQ(split_device_string(""), Parts{""});
  EXPECT_EQ(split_device_string("cpu"), Parts{"cpu"});
  EXPECT_EQ(split_device_string("a/"), (Parts{"a", ""}));
  EXPECT_EQ(split_device_string("/"), (Parts{"", ""}));
  EXPECT_EQ(split_device_string("a//b"), (Parts{"a", "", "b"}));
  // Spaces inside a part are kept, and parts past the fifth are still returned; selection then
  // ignores them.
  EXPECT_EQ(split_device_string("GpuDiscrete/HIP/AMD/AMD Radeon RX 6800 XT/1022/x"),
            (Parts{"GpuDiscrete", "HIP", "AMD", "AMD Radeon RX 6800 XT", "1022", "x"}));
}

TEST(DeviceString, KindWordsAreRecognisedByTheirHashOnly) {
  // Recognised case-sensitively and only as whole words: lower-case, trailing-space, partial words
  // and "4" all give none in the loop below.
  EXPECT_EQ(device_kind_of_word("Cpu"), DeviceKind::native_processor);
  EXPECT_EQ(device_kind_of_word("CpuAccelerated"), DeviceKind::processor);
  EXPECT_EQ(device_kind_of_word("GpuIntegrated"), DeviceKind::integrated_gpu);
  EXPECT_EQ(device_kind_of_word("GpuDiscrete"), DeviceKind::discrete_gpu);
  EXPECT_EQ(device_kind_of_word("Accelerator"), DeviceKind::other);
  for (const char* word : {"", "cpu", "gpudiscrete", "GpuDiscrete ", "Discrete", "4"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(device_kind_of_word(word), DeviceKind::none);
  }
}

// ---- Which device a string selects ----------------------------------------------------------

// The registry every selection case runs on; `device` is an index into it.
std::vector<device_desc> selection_registry() {
  using namespace hostsycl::sim;
  // The indices are the ones SelectionCase::device refers to. Device 2 repeats device 1 so that
  // the first of two matches is picked. Device 7 repeats device 4 with a current driver, to show
  // that the first match ends the search.
  return {
      host_cpu(),                                                         // 0
      hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16 * gib),              // 1
      hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16 * gib),              // 2: identical to 1
      hip_gpu("AMD Radeon(TM) Graphics", "gfx1036", 2 * gib),             // 3: integrated, not listed
      hip_gpu("AMD Radeon RX 5700", "gfx1010", 8 * gib, "60033230"),      // 4: outdated driver
      hip_gpu("Small", "gfx1030", gib / 2),                               // 5: too small to be listed
      cuda_gpu("NVIDIA GeForce RTX 4090", "sm_89", 24 * gib),             // 6: not HIP
      hip_gpu("AMD Radeon RX 5700", "gfx1010", 8 * gib),                  // 7: as 4, current driver
  };
}

// Marks a case where create_sycl_queue must return null.
constexpr int no_queue = -1;

struct SelectionCase {
  const char* name;
  const char* device_string;
  int device;  // index into the registry, or no_queue
};

class CreateSyclQueueSelection : public DeviceApiTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(CreateSyclQueueSelection, PicksTheMatchingDevice) {
  const hostsycl::sim::scoped_registry registry(selection_registry());
  // Read in registry order, so a case's index can be compared with the queue's device.
  const std::vector<sycl::device> devices = sycl::device::get_devices();
  const HostCallbacks callbacks = recorder_.device_callbacks();
  const QueueHandle queue(create_sycl_queue(GetParam().device_string, &callbacks));
  if (GetParam().device == no_queue) {
    EXPECT_EQ(queue, nullptr);
  } else {
    ASSERT_NE(queue, nullptr);
    EXPECT_TRUE(queue->get_device() == devices.at(GetParam().device));
    // Every queue made here is in order.
    EXPECT_TRUE(queue->is_in_order());
  }
  // Neither success nor failure of a selection sends any message.
  EXPECT_TRUE(events().empty()) << "selection sends no message";
}

// A device string needs at least five parts; the sixth and later parts are ignored, even when
// empty. The identifier must match exactly: 1023 fails where 1022 matches. A device too small to
// be listed still gets a queue, and a CUDA GPU matches through its own back end and identifier.
INSTANTIATE_TEST_SUITE_P(
    DeviceStrings, CreateSyclQueueSelection,
    ::testing::Values(
        SelectionCase{"Cpu", "cpu", 0},
        // Only the exact lower-case word is the processor form; anything else is
        // a device string with fewer than five parts.
        SelectionCase{"UpperCaseCpu", "CPU", no_queue}, SelectionCase{"CpuWithTrailingSpace", "cpu ", no_queue},
        SelectionCase{"Empty", "", no_queue},
        SelectionCase{"FirstOfTwoIdenticalDevices", "GpuDiscrete/HIP/AMD/AMD Radeon RX 6800 XT/1022", 1},
        SelectionCase{"SixPartsActAsFive", "GpuDiscrete/HIP/AMD/AMD Radeon RX 6800 XT/1022/anything", 1},
        SelectionCase{"EmptySixthPart", "GpuDiscrete/HIP/AMD/AMD Radeon RX 6800 XT/1022/", 1},
        SelectionCase{"FourParts", "GpuDiscrete/HIP/AMD/AMD Radeon RX 6800 XT", no_queue},
        SelectionCase{"OtherGpuKindForADiscreteGpu", "GpuIntegrated/HIP/AMD/AMD Radeon RX 6800 XT/1022", no_queue},
        SelectionCase{"IntegratedGpu", "GpuIntegrated/HIP/AMD/AMD Radeon(TM) Graphics/1022", 3},
        SelectionCase{"OtherGpuKindForAnIntegratedGpu", "GpuDiscrete/HIP/AMD/AMD Radeon(TM) Graphics/1022", no_queue},
        // The first matching device decides: its outdated driver ends the
        // search, though device 7 would match with a current one.
        SelectionCase{"OutdatedDriver", "GpuDiscrete/HIP/AMD/AMD Radeon RX 5700/1022", no_queue},
        SelectionCase{"UnlistedDeviceStillGetsAQueue", "GpuDiscrete/HIP/AMD/Small/1022", 5},
        SelectionCase{"CudaGpu", "GpuDiscrete/CUDA/NVIDIA/NVIDIA GeForce RTX 4090/4318", 6},
        SelectionCase{"EmptyBackEnd", "GpuDiscrete//AMD/AMD Radeon RX 6800 XT/1022", no_queue},
        SelectionCase{"WrongIdentifier", "GpuDiscrete/HIP/AMD/AMD Radeon RX 6800 XT/1023", no_queue},
        SelectionCase{"ProcessorKindWord", "Cpu/Native/x/AdaptiveCpp OpenMP host device/4294967295", no_queue},
        SelectionCase{"AcceleratorKindWord", "Accelerator/HIP/AMD/AMD Radeon RX 6800 XT/1022", no_queue},
        SelectionCase{"UnknownKindWord", "gpudiscrete/HIP/AMD/AMD Radeon RX 6800 XT/1022", no_queue}),
    vorn_test::case_name);

// The kind word of the host processor's record can never select it, whatever
// its other fields: "cpu" is the only way to a processor queue.
TEST_F(DeviceApiTest, ProcessorRecordFieldsGiveNoQueue) {
  const hostsycl::sim::scoped_registry registry({hostsycl::sim::host_cpu()});
  // The processor record's own fields, with the identifier text GetDeviceInfo gives the processor
  // queue.
  const std::string fields = "/Native/" + processor_vendor() + "/" + processor_brand() + "/4294967295";
  const HostCallbacks callbacks = recorder_.device_callbacks();
  for (const char* word : {"Cpu", "CpuAccelerated", "GpuIntegrated", "GpuDiscrete"}) {
    SCOPED_TRACE(word);
    // None of the four kind words reaches the processor, even "Cpu", whose kind is
    // native_processor.
    EXPECT_EQ(create_sycl_queue((word + fields).c_str(), &callbacks), nullptr);
  }
}

// Every record GetDevices lists, turned into a device string with its kind's
// word, gives a queue on that device.
TEST_F(DeviceApiTest, ListedRecordsRoundTripToTheirDevice) {
  const hostsycl::sim::scoped_registry registry(
      {hostsycl::sim::hip_gpu("AMD Radeon RX 7900 XTX", "gfx1100", 24 * gib),
       hostsycl::sim::hip_gpu("AMD Radeon Graphics", "gfx1032", 4 * gib)});
  // Records come in enumeration order, so records[i] pairs with devices[i].
  const std::vector<sycl::device> devices = sycl::device::get_devices();
  DeviceRecord* records = nullptr;
  std::int32_t count = 0;
  get_devices(&records, &count);
  ASSERT_EQ(count, 2);
  const HostCallbacks callbacks = recorder_.device_callbacks();
  for (std::int32_t i = 0; i < count; ++i) {
    const DeviceRecord& r = records[i];
    // The word is chosen from the record's kind, so the integrated and discrete paths are both
    // covered.
    const char* word = r.kind == DeviceKind::integrated_gpu ? "GpuIntegrated" : "GpuDiscrete";
    const std::string device_string =
        std::string(word) + "/" + r.backend + "/" + r.vendor + "/" + r.name + "/" + r.device_id_text;
    SCOPED_TRACE(device_string);
    const QueueHandle queue(create_sycl_queue(device_string.c_str(), &callbacks));
    ASSERT_NE(queue, nullptr);
    EXPECT_TRUE(queue->get_device() == devices[i]);
  }
  free_devices(records);
}

// ---- Failures of CreateSyclQueue -------------------------------------------------------------

TEST_F(DeviceApiTest, CreateSyclQueueTurnsEveryFailureIntoNull) {
  using namespace hostsycl::sim;
  const HostCallbacks callbacks = recorder_.device_callbacks();
  {
    SCOPED_TRACE("no processor device for \"cpu\"");
    const scoped_registry registry({hip_gpu("Only", "gfx1030", 16 * gib)});
    // The registry has no processor, so "cpu" finds no device.
    EXPECT_EQ(create_sycl_queue("cpu", &callbacks), nullptr);
  }
  {
    SCOPED_TRACE("the matching device cannot make a queue");
    const scoped_registry registry({hip_gpu("Only", "gfx1030", 16 * gib)});
    // One failed queue creation is final here, unlike the retry the scan's self-test makes.
    faults_of(sycl::device::get_devices()[0]).queue_creation_failures = 1;
    EXPECT_EQ(create_sycl_queue("GpuDiscrete/HIP/AMD/Only/1022", &callbacks), nullptr);
  }
  {
    SCOPED_TRACE("enumeration fails");
    const scoped_registry registry({hip_gpu("Only", "gfx1030", 16 * gib)});
    const EnumerationFault fault;
    EXPECT_EQ(create_sycl_queue("GpuDiscrete/HIP/AMD/Only/1022", &callbacks), nullptr);
  }
  // None of the three failures sends a message.
  EXPECT_TRUE(events().empty());
}

// A device whose record cannot be built (its driver version is not a number,
// or out of range, or its queries fail) is passed over, as GetDevices leaves
// it out: the device after it still gets its queue.
TEST_F(DeviceApiTest, CreateSyclQueuePassesOverADeviceWithoutARecord) {
  using hostsycl::sim::faults_of;
  using hostsycl::sim::hip_gpu;
  using hostsycl::sim::scoped_registry;
  const HostCallbacks callbacks = recorder_.device_callbacks();
  // "99999999999" does not fit in an int. "queries fail" is a label, not a driver: that device
  // gets a valid driver and throwing queries instead.
  for (const char* driver : {"beta", "99999999999", "queries fail"}) {
    SCOPED_TRACE(driver);
    const bool queries_fail = std::string(driver) == "queries fail";
    const scoped_registry registry(
        {hip_gpu("Odd", "gfx1030", 16 * gib, queries_fail ? "60342134" : driver), hip_gpu("Only", "gfx1030", 16 * gib)});
    const std::vector<sycl::device> devices = sycl::device::get_devices();
    // Set after the registry is built, since hip_gpu takes no faults. The first device then fails
    // while its record is built, and the search moves on to device 1.
    if (queries_fail) faults_of(devices[0]).throw_on_query = true;
    const QueueHandle queue(create_sycl_queue("GpuDiscrete/HIP/AMD/Only/1022", &callbacks));
    ASSERT_NE(queue, nullptr);
    EXPECT_TRUE(queue->get_device() == devices[1]);
  }
  EXPECT_TRUE(events().empty());
}

// Every call installs the caller's callbacks, even one that makes no queue;
// a call without a device string or callbacks changes nothing.
TEST_F(DeviceApiTest, CreateSyclQueueInstallsTheCallersCallbacks) {
  const hostsycl::sim::scoped_registry registry({hostsycl::sim::host_cpu()});
  const HostCallbacks defaults = default_callbacks();
  const HostCallbacks callbacks = recorder_.device_callbacks();

  // A null device string or null callbacks returns at once, leaving the installed callbacks at
  // their defaults and std::cerr unchanged.
  EXPECT_EQ(create_sycl_queue(nullptr, &callbacks), nullptr);
  EXPECT_EQ(create_sycl_queue("cpu", nullptr), nullptr);
  // Compared byte for byte with the defaults.
  EXPECT_EQ(std::memcmp(&family_callbacks(CallbackFamily::device_exports), &defaults, sizeof defaults), 0);
  EXPECT_EQ(std::cerr.rdbuf(), cerr_buffer_) << "a call without arguments does not touch std::cerr";

  // "GpuDiscrete/none" has too few parts to select anything, yet the callbacks are installed
  // before that is found.
  EXPECT_EQ(create_sycl_queue("GpuDiscrete/none", &callbacks), nullptr);
  EXPECT_EQ(std::memcmp(&family_callbacks(CallbackFamily::device_exports), &callbacks, sizeof callbacks), 0);
}

// Asynchronous errors of a queue reach the callbacks of the latest
// CreateSyclQueue call, as a message.
TEST_F(DeviceApiTest, QueueReportsAsynchronousErrorsThroughTheLatestCallbacks) {
  const hostsycl::sim::scoped_registry registry(
      {hostsycl::sim::hip_gpu("Gpu", "gfx1030", 16 * gib), hostsycl::sim::host_cpu()});
  HostCallbacks silent = default_callbacks();
  // This queue is made with default callbacks; the next call replaces them with the recorder's.
  const QueueHandle queue(create_sycl_queue("GpuDiscrete/HIP/AMD/Gpu/1022", &silent));
  ASSERT_NE(queue, nullptr);
  const HostCallbacks callbacks = recorder_.device_callbacks();
  const QueueHandle other(create_sycl_queue("cpu", &callbacks));
  ASSERT_NE(other, nullptr);

  // The GPU queue's next kernel fails. Its error is delivered at wait_and_throw, after the second
  // CreateSyclQueue, and so reaches the recorder.
  hostsycl::sim::faults_of(queue->get_device()).kernel_failures = 1;
  queue->single_task([] {});
  queue->wait_and_throw();
  // One message: the fixed prefix, then the device name and the fault text.
  EXPECT_EQ(errors(), std::vector<std::string>{"Caught asynchronous SYCL exception: Gpu: injected kernel failure"});
}

// The SYCL runtime's diagnostics go to one null stream from the first call on.
TEST_F(DeviceApiTest, CreateSyclQueueSilencesStandardError) {
  const hostsycl::sim::scoped_registry registry({hostsycl::sim::host_cpu()});
  const HostCallbacks callbacks = recorder_.device_callbacks();
  const QueueHandle first(create_sycl_queue("cpu", &callbacks));
  // After the first call std::cerr writes into a null stream buffer, not the original one.
  std::streambuf* silenced = std::cerr.rdbuf();
  EXPECT_NE(silenced, cerr_buffer_);
  // Puts the original back, to check that the next call installs the same buffer again rather than
  // a new one.
  std::cerr.rdbuf(cerr_buffer_);
  EXPECT_EQ(create_sycl_queue("no such device", &callbacks), nullptr);
  EXPECT_EQ(std::cerr.rdbuf(), silenced) << "every call installs the same null stream";
  // Writing to the silenced stream leaves no error state.
  std::cerr << "a runtime warning" << std::endl;
  EXPECT_TRUE(std::cerr.good());
}

// The pages of the executable segments of the object holding `address` that
// have no page-table entry (bit 63 of /proc/self/pagemap clear), or -1 when
// the object or the map cannot be read.
long unmapped_code_pages(const void* address) {
  // address is the one to look for; code collects the executable segments of the object that holds
  // it.
  struct Search {
    std::uintptr_t address;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> code;  // [start, end)
  } search{reinterpret_cast<std::uintptr_t>(address), {}};
  // The callback checks every PT_LOAD segment of one object. Returning 1 stops the walk at the
  // first object that holds the address, whose code ranges are then kept.
  dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> code;
        bool holds = false;
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          // dlpi_addr is the object's load offset, so start and end are addresses in this process.
          const std::uintptr_t start = object->dlpi_addr + segment.p_vaddr, end = start + segment.p_memsz;
          holds = holds || (s.address >= start && s.address < end);
          if (segment.p_flags & PF_X) code.emplace_back(start, end);
        }
        if (holds) s.code = code;
        return holds ? 1 : 0;
      },
      &search);
  // -1 when no object holds the address or the holding object has no executable segment.
  if (search.code.empty()) return -1;
  const int map = open("/proc/self/pagemap", O_RDONLY);
  if (map < 0) return -1;
  const std::uintptr_t page = static_cast<std::uintptr_t>(getpagesize());
  long unmapped = 0;
  for (const auto& [start, end] : search.code) {
    // Rounds the end up to whole pages. With 4096-byte pages, start 0x1000 and end 0x2801 give
    // pages 1 and 2, since (0x2801 + 0xfff) / 0x1000 = 3. The loop stops once a read has failed.
    for (std::uintptr_t p = start / page; p < (end + page - 1) / page && unmapped >= 0; ++p) {
      std::uint64_t entry = 0;
      // pagemap holds one 64-bit entry for each virtual page, at page index × 8. A short read
      // gives -1 for the whole result.
      if (pread(map, &entry, sizeof entry, static_cast<off_t>(p * sizeof entry)) != sizeof entry)
        unmapped = -1;
      else if ((entry >> 63) == 0)
        ++unmapped;
    }
  }
  close(map);
  return unmapped;
}

// A queue's creation maps all of the library's code, so that no export's
// first call takes page faults for it.
TEST_F(DeviceApiTest, CreateSyclQueueMapsTheLibrarysCode) {
  const hostsycl::sim::scoped_registry registry({hostsycl::sim::host_cpu()});
  const HostCallbacks callbacks = recorder_.device_callbacks();
  const QueueHandle queue(create_sycl_queue("cpu", &callbacks));
  ASSERT_NE(queue, nullptr);
  // The address of create_sycl_queue picks out the object that exports it; after the first queue,
  // none of that object's code pages may lack an entry.
  EXPECT_EQ(unmapped_code_pages(reinterpret_cast<const void*>(&create_sycl_queue)), 0);
}

// ---- DestroySyclQueue ------------------------------------------------------------------------

TEST_F(DeviceApiTest, DestroySyclQueueDropsTheQueuesPinnedPools) {
  // On two platforms, so that each queue has a pool of its own.
  const hostsycl::sim::scoped_registry registry(
      {hostsycl::sim::hip_gpu("A", "gfx1030", 16 * gib), hostsycl::sim::cuda_gpu("B", "sm_89", 16 * gib)});
  const HostCallbacks callbacks = recorder_.device_callbacks();
  // Kept as a raw pointer because destroy_sycl_queue disposes of it below, so no QueueHandle may
  // hold it.
  sycl::queue* a = create_sycl_queue("GpuDiscrete/HIP/AMD/A/1022", &callbacks);
  const QueueHandle b(create_sycl_queue("GpuDiscrete/CUDA/NVIDIA/B/4318", &callbacks));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Each call makes the queue's pool; queues on two platforms give two entries in pinned_pools.
  get_pinned_pool(*a);
  get_pinned_pool(*b);
  ASSERT_EQ(pinned_pools.size(), 2u);
  destroy_sycl_queue(a);
  ASSERT_EQ(pinned_pools.size(), 1u);
  // The remaining pool belongs to b's device list.
  EXPECT_TRUE(same_device_list(pinned_pools[0]->queue(), *b));
  destroy_sycl_queue(nullptr);  // does nothing
  EXPECT_TRUE(events().empty());
}

struct ReleaseFailure {
  const char* name;
  // Takes the place of the pinned-pool release step, so that destroy_sycl_queue meets each kind of
  // exception.
  PoolRelease release;
  // The error messages expected, in order: the fixed prefix and then the exception's text, or one
  // message alone when the exception is neither a SYCL nor a standard one.
  std::vector<std::string> messages;
};

class DestroySyclQueueFailure : public DeviceApiTest, public ::testing::WithParamInterface<ReleaseFailure> {};

// The release of pinned pools cannot be made to fail through the simulated
// runtime, so the failing step is substituted.
TEST_P(DestroySyclQueueFailure, ReportsAndKeepsTheQueue) {
  const hostsycl::sim::scoped_registry registry({hostsycl::sim::host_cpu()});
  const HostCallbacks callbacks = recorder_.device_callbacks();
  sycl::queue* queue = create_sycl_queue("cpu", &callbacks);
  ASSERT_NE(queue, nullptr);

  // The substituted release throws; destroy_sycl_queue reports it and leaves the queue alive.
  destroy_sycl_queue(queue, GetParam().release);
  EXPECT_EQ(errors(), GetParam().messages);

  // The handle is still a working queue, and a second attempt can succeed.
  int value = 0;
  {
    // The buffer writes back into value when it is destroyed at the closing brace, which is why
    // value is checked after the block.
    sycl::buffer<int, 1> buffer(&value, sycl::range<1>(1));
    queue->submit([&](sycl::handler& cgh) {
      sycl::accessor out(buffer, cgh, sycl::write_only);
      cgh.single_task([=] { out[0] = 7; });
    });
  }
  EXPECT_EQ(value, 7);
  // The default release now succeeds, so no further message is added.
  destroy_sycl_queue(queue);
  EXPECT_EQ(errors(), GetParam().messages) << "the successful destruction reports nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DestroySyclQueueFailure,
    ::testing::Values(
        ReleaseFailure{"SyclException",
                       [](sycl::queue*) {
                         throw sycl::exception(sycl::make_error_code(sycl::errc::runtime), "free failed");
                       },
                       {"Exception caught while deactivating device: ", "free failed"}},
        ReleaseFailure{"StandardException", [](sycl::queue*) { throw std::length_error("bad length"); },
                       {"Exception caught while deactivating device: ", "bad length"}},
        ReleaseFailure{"OtherException", [](sycl::queue*) { throw 42; },
                       {"Unknown exception caught while deactivating device"}}),
    vorn_test::case_name);

// ---- GetDeviceInfo -----------------------------------------------------------------------------

TEST_F(DeviceApiTest, DeviceInfoOfTheProcessorQueueNamesTheProcessor) {
  const hostsycl::sim::scoped_registry registry({hostsycl::sim::host_cpu()});
  const HostCallbacks callbacks = recorder_.device_callbacks();
  const QueueHandle queue(create_sycl_queue("cpu", &callbacks));
  ASSERT_NE(queue, nullptr);
  const RecordHandle record(get_device_info(queue.get()));
  ASSERT_NE(record, nullptr);
  // Processor queue record: native kind, back end "Native", the processor's vendor and brand,
  // identifier "4294967295", not outdated.
  EXPECT_EQ(fields_of(*record), (RecordFields{DeviceKind::native_processor, "Native", processor_vendor(),
                                              processor_brand(), "4294967295", 0}));
  EXPECT_TRUE(events().empty());
}

TEST_F(DeviceApiTest, DeviceInfoOfAGpuQueueEqualsItsListedRecord) {
  const hostsycl::sim::scoped_registry registry({hostsycl::sim::hip_gpu("AMD Radeon RX 6800", "gfx1030", 16 * gib)});
  DeviceRecord* records = nullptr;
  std::int32_t count = 0;
  get_devices(&records, &count);
  ASSERT_EQ(count, 1);
  const HostCallbacks callbacks = recorder_.device_callbacks();
  const QueueHandle queue(create_sycl_queue("GpuDiscrete/HIP/AMD/AMD Radeon RX 6800/1022", &callbacks));
  ASSERT_NE(queue, nullptr);
  const RecordHandle record(get_device_info(queue.get()));
  ASSERT_NE(record, nullptr);
  // GetDeviceInfo builds the same record GetDevices listed for that device.
  EXPECT_EQ(fields_of(*record), fields_of(records[0]));
  free_devices(records);
}

struct InfoFailure {
  const char* name;
  // Parsed as an int while the record is built; "beta" and "-99999999999" fail that parse.
  const char* driver;
  bool failing_queries;
  std::vector<std::string> messages;
};

class GetDeviceInfoFailure : public DeviceApiTest, public ::testing::WithParamInterface<InfoFailure> {};

TEST_P(GetDeviceInfoFailure, ReportsAndReturnsNull) {
  const hostsycl::sim::scoped_registry registry(
      {hostsycl::sim::hip_gpu("Gpu", "gfx1030", 16 * gib, GetParam().driver)});
  const sycl::device device = sycl::device::get_devices().at(0);
  // Subscribes the recorder so that errors() sees the messages.
  listen();
  // Made directly: CreateSyclQueue refuses a device it cannot describe.
  sycl::queue queue(device, sycl::property_list{sycl::property::queue::in_order{}});
  // Set after the queue exists, so only the queries made by get_device_info throw.
  hostsycl::sim::faults_of(device).throw_on_query = GetParam().failing_queries;
  EXPECT_EQ(get_device_info(&queue), nullptr);
  // Each failure gives the fixed prefix, then the exception's text.
  EXPECT_EQ(errors(), GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, GetDeviceInfoFailure,
    ::testing::Values(InfoFailure{"FailingQuery", "60342134", true,
                                  {"Exception caught while getting device info: ",
                                   "device: query failed on 'Gpu' (injected fault)"}},
                      InfoFailure{"NonNumericDriver", "beta", false,
                                  {"Exception caught while getting device info: ", "invalid stoi argument"}},
                      InfoFailure{"DriverOutOfRange", "-99999999999", false,
                                  {"Exception caught while getting device info: ", "stoi argument out of range"}}),
    vorn_test::case_name);

TEST_F(DeviceApiTest, NullHandlesAreAccepted) {
  listen();
  // A null queue gives a null record, and the null releases that follow do nothing and send no
  // message.
  EXPECT_EQ(get_device_info(nullptr), nullptr);
  free_device_info(nullptr);
  destroy_sycl_queue(nullptr);
  EXPECT_TRUE(events().empty());
}

}  // namespace
