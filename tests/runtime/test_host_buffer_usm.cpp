// Host buffers (make_host_buffer) and device arrays (usm_ptr, allocate_device)
// on the host processor and on a simulated discrete GPU, whose buffers are
// staged and whose device memory is separate, accounted and poisoned.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "runtime/async_errors.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/host_buffer.hpp"
#include "runtime/pinned_pool.hpp"
#include "runtime/test_reset.hpp"
#include "runtime/usm_ptr.hpp"
#include "support/runtime_fixture.hpp"
#include "support/case_name.hpp"

namespace {

using hostsycl::exec_mode;

using vorn_test::Device;

// The host processor and one discrete GPU, with the runtime's state reset.
class DeviceArrayTest : public vorn_test::CpuAndGpuTest {};

std::vector<float> ramp(std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = 0.25f + static_cast<float>(i);
  return values;
}

// What the test kernels make of a ramp: v -> 2v + 1 per element.
std::vector<float> doubled_plus_one(std::vector<float> values) {
  for (float& v : values) v = 2.0f * v + 1.0f;
  return values;
}

// ---- make_host_buffer ---------------------------------------------------------

struct HostBufferCase {
  const char* name;
  Device device;
  bool write_back;
  exec_mode mode;
  bool written_in_place;       // the host array holds the kernel's writes while the buffer lives
  bool written_after_release;  // ... and after the last handle has gone
};

void PrintTo(const HostBufferCase& c, std::ostream* os) { *os << c.name; }

class MakeHostBuffer : public DeviceArrayTest, public testing::WithParamInterface<HostBufferCase> {};

TEST_P(MakeHostBuffer, GridReceivesKernelWritesAsTheDeviceDictates) {
  const HostBufferCase& c = GetParam();
  hostsycl::scoped_exec_mode mode(c.mode);
  sycl::queue queue = make_queue(c.device);
  constexpr std::size_t rows = 3, cols = 4;
  const std::vector<float> before = ramp(rows * cols);
  const std::vector<float> after = doubled_plus_one(before);
  std::vector<float> grid = before;
  {
    sycl::buffer<float, 2> buffer = make_host_buffer(grid.data(), sycl::range<2>(rows, cols), queue, c.write_back);
    EXPECT_EQ(buffer.size(), rows * cols);
    queue.submit([&](sycl::handler& h) {
      sycl::accessor cells(buffer, h, sycl::read_write);
      h.parallel_for(sycl::range<2>(rows, cols), [=](sycl::id<2> i) { cells[i] = 2.0f * cells[i] + 1.0f; });
    });
    queue.wait_and_throw();
    EXPECT_EQ(grid, c.written_in_place ? after : before);
  }
  EXPECT_EQ(grid, c.written_after_release ? after : before);
}

struct Record {
  std::uint32_t id;
  float weight;
};

TEST_P(MakeHostBuffer, OneDimensionalFormBehavesAlike) {
  const HostBufferCase& c = GetParam();
  hostsycl::scoped_exec_mode mode(c.mode);
  sycl::queue queue = make_queue(c.device);
  std::vector<Record> records{{1, 0.5f}, {2, 1.5f}, {3, 2.5f}};
  {
    sycl::buffer<Record, 1> buffer =
        make_host_buffer(records.data(), sycl::range<1>(records.size()), queue, c.write_back);
    EXPECT_EQ(buffer.size(), records.size());
    queue.submit([&](sycl::handler& h) {
      sycl::accessor out(buffer, h, sycl::read_write);
      h.parallel_for(sycl::range<1>(3), [=](sycl::id<1> i) {
        out[i].id += 10u;
        out[i].weight *= 2.0f;
      });
    });
    queue.wait_and_throw();
  }
  const bool written = c.written_after_release;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].id, (i + 1) + (written ? 10u : 0u));
    EXPECT_EQ(records[i].weight, (0.5f + static_cast<float>(i)) * (written ? 2.0f : 1.0f));
  }
}

// A CPU buffer is the host array itself, so write-back off cannot keep the
// kernels' writes from it; a GPU buffer is staged and writes back only when
// released, and never with write-back off.
INSTANTIATE_TEST_SUITE_P(
    Runtime, MakeHostBuffer,
    testing::Values(HostBufferCase{"cpu_write_back", Device::cpu, true, exec_mode::parallel, true, true},
                    HostBufferCase{"cpu_no_write_back", Device::cpu, false, exec_mode::parallel, true, true},
                    HostBufferCase{"cpu_write_back_deferred", Device::cpu, true, exec_mode::deferred, true, true},
                    HostBufferCase{"gpu_write_back", Device::gpu, true, exec_mode::parallel, false, true},
                    HostBufferCase{"gpu_no_write_back", Device::gpu, false, exec_mode::parallel, false, false},
                    HostBufferCase{"gpu_write_back_deferred", Device::gpu, true, exec_mode::deferred, false, true},
                    HostBufferCase{"gpu_no_write_back_deferred", Device::gpu, false, exec_mode::deferred, false,
                                   false}),
    vorn_test::case_name);

TEST_F(DeviceArrayTest, NullHostPointerGivesOneElementPlaceholder) {
  for (Device device : {Device::cpu, Device::gpu}) {
    SCOPED_TRACE(device == Device::cpu ? "cpu" : "gpu");
    sycl::queue queue = make_queue(device);
    const sycl::buffer<float, 2> grid =
        make_host_buffer(static_cast<float*>(nullptr), sycl::range<2>(300, 200), queue, true);
    EXPECT_EQ(grid.get_range()[0], 1u);
    EXPECT_EQ(grid.get_range()[1], 1u);
    const sycl::buffer<Record, 1> records =
        make_host_buffer(static_cast<Record*>(nullptr), sycl::range<1>(17), queue, false);
    EXPECT_EQ(records.size(), 1u);
  }
}

// ---- usm_ptr: the flags of the host-array constructor ----------------------------

struct UsmFlagCase {
  const char* name;
  Device device;
  bool copy_back;
  bool share_on_cpu;
  exec_mode mode;
  bool shared;        // the array is the host array itself
  bool host_written;  // the host array holds the kernel's results after release
};

void PrintTo(const UsmFlagCase& c, std::ostream* os) { *os << c.name; }

class UsmPtrFlags : public DeviceArrayTest, public testing::WithParamInterface<UsmFlagCase> {};

TEST_P(UsmPtrFlags, UploadsRunsAndCopiesBackAsFlagged) {
  const UsmFlagCase& c = GetParam();
  hostsycl::scoped_exec_mode mode(c.mode);
  sycl::queue queue = make_queue(c.device);
  const sycl::device device = queue.get_device();
  const std::uint64_t bytes_before = hostsycl::sim::get_stats(device).bytes_in_use;
  constexpr std::size_t rows = 3, cols = 5, count = rows * cols;
  const std::vector<float> before = ramp(count);
  const std::vector<float> after = doubled_plus_one(before);
  std::vector<float> host = before;
  float* data = nullptr;
  {
    usm_ptr<float, 2> array(sycl::range<2>(rows, cols), queue, host.data(), c.copy_back, c.share_on_cpu);
    data = array.data();
    EXPECT_EQ(data == host.data(), c.shared);
    EXPECT_EQ(array.extent(), sycl::range<2>(rows, cols));
    EXPECT_EQ(array.is_cpu(), c.device == Device::cpu);
    if (!c.shared) {
      EXPECT_EQ(sycl::get_pointer_type(data, queue.get_context()), sycl::usm::alloc::device);
    }

    queue.parallel_for(sycl::range<1>(count), [=](sycl::id<1> i) { data[i] = 2.0f * data[i] + 1.0f; });
    // The kernel worked on the uploaded values.
    std::vector<float> on_device(count);
    queue.memcpy(on_device.data(), data, count * sizeof(float));
    queue.wait_and_throw();
    EXPECT_EQ(on_device, after);
  }
  EXPECT_EQ(host, c.host_written ? after : before);
  if (!c.shared) {
    EXPECT_EQ(sycl::get_pointer_type(data, queue.get_context()), sycl::usm::alloc::unknown) << "freed";
  }
  EXPECT_EQ(hostsycl::sim::get_stats(device).bytes_in_use, bytes_before);
  EXPECT_FALSE(async_error_occurred);
}

// On a CPU with share_on_cpu the array is the host array, so kernels write it
// whatever copy_back says; everywhere else the host array changes only
// through the copy back.
INSTANTIATE_TEST_SUITE_P(
    Runtime, UsmPtrFlags,
    testing::Values(UsmFlagCase{"cpu_copy_back_share", Device::cpu, true, true, exec_mode::parallel, true, true},
                    UsmFlagCase{"cpu_share_only", Device::cpu, false, true, exec_mode::parallel, true, true},
                    UsmFlagCase{"cpu_no_flags", Device::cpu, false, false, exec_mode::parallel, false, false},
                    UsmFlagCase{"cpu_copy_back_only", Device::cpu, true, false, exec_mode::parallel, false, true},
                    UsmFlagCase{"cpu_no_flags_deferred", Device::cpu, false, false, exec_mode::deferred, false, false},
                    UsmFlagCase{"gpu_copy_back_share", Device::gpu, true, true, exec_mode::parallel, false, true},
                    UsmFlagCase{"gpu_share_only", Device::gpu, false, true, exec_mode::parallel, false, false},
                    UsmFlagCase{"gpu_no_flags", Device::gpu, false, false, exec_mode::parallel, false, false},
                    UsmFlagCase{"gpu_copy_back_only", Device::gpu, true, false, exec_mode::parallel, false, true},
                    UsmFlagCase{"gpu_copy_back_share_deferred", Device::gpu, true, true, exec_mode::deferred, false,
                                true}),
    vorn_test::case_name);

// ---- usm_ptr: ownership and the copy-back target --------------------------------

void fill_with_index(usm_ptr<float, 1>& array, float offset) {
  float* data = array.data();
  array.queue().parallel_for(sycl::range<1>(array.count()),
                             [=](sycl::id<1> i) { data[i] = offset + static_cast<float>(i[0]); });
}

std::vector<float> indices_from(float offset, std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = offset + static_cast<float>(i);
  return values;
}

TEST_F(DeviceArrayTest, OnlyTheLastHandleCopiesBack) {
  for (exec_mode mode : {exec_mode::parallel, exec_mode::deferred}) {
    SCOPED_TRACE(mode == exec_mode::parallel ? "parallel" : "deferred");
    hostsycl::scoped_exec_mode scoped(mode);
    sycl::queue queue = make_queue(Device::gpu);
    constexpr std::size_t count = 6;
    const std::vector<float> before = ramp(count);
    std::vector<float> host = before;
    std::optional<usm_ptr<float, 1>> first;
    first.emplace(sycl::range<1>(count), queue, host.data(), true, true);
    std::optional<usm_ptr<float, 1>> second = *first;
    EXPECT_EQ(second->data(), first->data());
    fill_with_index(*first, 100.0f);
    first.reset();
    queue.wait();
    EXPECT_EQ(host, before) << "a remaining handle keeps the array on the device";
    usm_ptr<float, 1> moved = std::move(*second);
    second.reset();
    EXPECT_EQ(host, before);
    { const usm_ptr<float, 1> last = std::move(moved); }
    EXPECT_EQ(host, indices_from(100.0f, count));
  }
}

TEST_F(DeviceArrayTest, CopyBackTargetCanBeSetAndCleared) {
  sycl::queue queue = make_queue(Device::gpu);
  constexpr std::size_t count = 5;
  // An allocated array given a target afterwards writes into it at the end.
  std::vector<float> target(count, -1.0f);
  {
    usm_ptr<float, 1> array(sycl::range<1>(count), queue);
    EXPECT_EQ(array.host(), nullptr);
    fill_with_index(array, 7.0f);
    array.set_host(target.data());
  }
  EXPECT_EQ(target, indices_from(7.0f, count));

  // An array whose target is cleared writes nothing back.
  const std::vector<float> before = ramp(count);
  std::vector<float> host = before;
  {
    usm_ptr<float, 1> array(sycl::range<1>(count), queue, host.data(), true, true);
    EXPECT_EQ(array.host(), host.data());
    fill_with_index(array, 50.0f);
    array.set_host(nullptr);
  }
  EXPECT_EQ(host, before);
  EXPECT_EQ(hostsycl::sim::get_stats(queue.get_device()).bytes_in_use, 0u);
}

// After a device error the run ends in status 3, which leaves the caller's
// arrays as passed in: an array over a host array writes nothing back, also
// when the error is still pending at its end.
TEST_F(DeviceArrayTest, NothingIsWrittenBackAfterADeviceError) {
  sycl::queue queue = make_queue(Device::gpu);
  constexpr std::size_t count = 5;
  const std::vector<float> before = ramp(count);
  for (const bool delivered : {false, true}) {
    SCOPED_TRACE(delivered ? "found by the run" : "pending at the end");
    async_error_occurred = false;
    std::vector<float> host = before;
    {
      usm_ptr<float, 1> array(sycl::range<1>(count), queue, host.data(), true, true);
      fill_with_index(array, 20.0f);
      hostsycl::sim::faults_of(queue.get_device()).kernel_failures = 1;
      fill_with_index(array, 30.0f);
      if (delivered) {
        EXPECT_FALSE(queue_finished_cleanly(queue));
      }
    }
    EXPECT_TRUE(async_error_occurred);
    EXPECT_EQ(host, before);
  }
  // The next run clears the flag, and its arrays are written back again.
  async_error_occurred = false;
  std::vector<float> host = before;
  {
    usm_ptr<float, 1> array(sycl::range<1>(count), queue, host.data(), true, true);
    fill_with_index(array, 20.0f);
  }
  EXPECT_EQ(host, indices_from(20.0f, count));
}

// Several arrays are handed back together or not at all: a copy back that
// fails, whichever it is, or an earlier device error, leaves every host
// array as passed in.
TEST_F(DeviceArrayTest, ArraysAreWrittenBackTogetherOrNotAtAll) {
  sycl::queue queue = make_queue(Device::gpu);
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(queue.get_device());
  const sycl::range<2> extent(2, 3);
  const std::vector<float> before = ramp(extent.size());
  // 0: no fault; 1 and 2: the first or the second copy back fails; 3: a kernel before them.
  for (const int fault : {0, 1, 2, 3}) {
    SCOPED_TRACE(fault);
    async_error_occurred = false;
    std::vector<float> first = before;
    std::vector<float> second = before;
    {
      usm_ptr<float, 2> a(extent, queue, first.data(), true, true);
      usm_ptr<float, 2> b(extent, queue, second.data(), true, true);
      float* data = a.data();
      queue.parallel_for(sycl::range<1>(extent.size()), [=](sycl::id<1> i) { data[i] = -1.0f; });
      if (fault == 3) {
        faults.kernel_failures = 1;
        queue.single_task([] {});
      }
      if (fault == 1 || fault == 2) faults.fail_transfer_before = static_cast<unsigned>(fault);
      write_back_together(queue, {&a, &b});
      EXPECT_EQ(a.host(), nullptr);
      EXPECT_EQ(b.host(), nullptr);
    }
    faults = hostsycl::sim::faults{};
    EXPECT_EQ(async_error_occurred, fault != 0);
    EXPECT_EQ(first, fault == 0 ? std::vector<float>(extent.size(), -1.0f) : before);
    EXPECT_EQ(second, before);
  }
}

TEST_F(DeviceArrayTest, EmptyAndAbsentArraysAllocateNothing) {
  for (Device device : {Device::cpu, Device::gpu}) {
    SCOPED_TRACE(device == Device::cpu ? "cpu" : "gpu");
    sycl::queue queue = make_queue(device);
    const std::uint64_t allocations = hostsycl::sim::get_stats(queue.get_device()).allocations;
    std::vector<float> host(4, 3.0f);

    EXPECT_EQ(allocate_device<float>(0, queue), nullptr);
    const usm_ptr<float, 2> empty(sycl::range<2>(0, 7), queue);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.extent(), sycl::range<2>(0, 7));
    const usm_ptr<float, 2> empty_over_host(sycl::range<2>(7, 0), queue, host.data(), true, false);
    EXPECT_EQ(empty_over_host.data(), nullptr);

    // A null host pointer makes an absent array for any flags, keeping the extent.
    for (const bool copy_back : {false, true}) {
      for (const bool share_on_cpu : {false, true}) {
        const usm_ptr<float, 2> absent(sycl::range<2>(3, 4), queue, nullptr, copy_back, share_on_cpu);
        EXPECT_EQ(absent.data(), nullptr);
        EXPECT_EQ(absent.host(), nullptr);
        EXPECT_EQ(absent.extent(), sycl::range<2>(3, 4));
      }
    }
    EXPECT_EQ(hostsycl::sim::get_stats(queue.get_device()).allocations, allocations);
    EXPECT_EQ(host, std::vector<float>(4, 3.0f));
  }
}

// ---- allocate_device: failures and asynchronous errors ------------------------

struct AllocationFailureCase {
  const char* name;
  std::size_t count;  // floats requested
  unsigned fail_allocation_after;
  std::optional<std::uint64_t> available_bytes;
};

void PrintTo(const AllocationFailureCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailure : public DeviceArrayTest, public testing::WithParamInterface<AllocationFailureCase> {};

void expect_allocation_error(const std::function<void()>& allocate) {
  try {
    allocate();
    ADD_FAILURE() << "no exception";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::make_error_code(sycl::errc::memory_allocation));
    EXPECT_EQ(&e.code().category(), &sycl::sycl_category());
    EXPECT_STREQ(e.what(), "Failed to allocate memory on device");
  }
}

TEST_P(AllocationFailure, RaisesMemoryAllocationErrorWithoutAsyncReport) {
  const AllocationFailureCase& c = GetParam();
  sycl::queue queue = make_queue(Device::gpu);
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(queue.get_device());
  faults.available_bytes = c.available_bytes;

  faults.fail_allocation_after = c.fail_allocation_after;
  expect_allocation_error([&] { allocate_device<float>(c.count, queue); });
  faults.fail_allocation_after = c.fail_allocation_after;
  expect_allocation_error([&] { usm_ptr<float, 1> array(sycl::range<1>(c.count), queue); });

  EXPECT_FALSE(async_error_occurred) << "the allocator's own report is dropped";
  EXPECT_FALSE(suppress_async_errors);
  EXPECT_EQ(hostsycl::sim::get_stats(queue.get_device()).bytes_in_use, 0u);

  // The suppression ends with the allocation: the next device error is reported.
  faults.kernel_failures = 1;
  queue.single_task([]() {});
  queue.wait_and_throw();
  EXPECT_TRUE(async_error_occurred);
}

INSTANTIATE_TEST_SUITE_P(Runtime, AllocationFailure,
                         testing::Values(AllocationFailureCase{"device_refuses", 64, 1, std::nullopt},
                                         AllocationFailureCase{"not_enough_memory", std::size_t{1} << 20, 0,
                                                               std::uint64_t{1} << 20},
                                         AllocationFailureCase{"byte_count_overflows", SIZE_MAX / 2, 0, std::nullopt}),
                         vorn_test::case_name);

TEST(ByteCount, ExactProductOrTheMemoryAllocationError) {
  EXPECT_EQ(byte_count(1000, 16), 16000u);
  try {
    byte_count(SIZE_MAX / 4 + 1, 4);
    ADD_FAILURE() << "no exception";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::make_error_code(sycl::errc::memory_allocation));
    EXPECT_STREQ(e.what(), "Byte count does not fit in 64 bits");
  }
}

TEST_F(DeviceArrayTest, FailedUploadArrayLeavesHostArrayAndMemoryAsTheyWere) {
  sycl::queue queue = make_queue(Device::gpu);
  const std::vector<float> before = ramp(8);
  std::vector<float> host = before;
  hostsycl::sim::faults_of(queue.get_device()).fail_allocation_after = 1;
  expect_allocation_error(
      [&] { usm_ptr<float, 1> array(sycl::range<1>(host.size()), queue, host.data(), true, true); });
  EXPECT_EQ(host, before);
  EXPECT_EQ(hostsycl::sim::get_stats(queue.get_device()).bytes_in_use, 0u);
  EXPECT_FALSE(async_error_occurred);
}

// Errors of earlier kernels are not mistaken for the allocation's own: they
// are delivered before the allocation, and once one has been reported in the
// run nothing more is allocated, whether the device would still give the
// block or (as a failed GPU does) refuse it: the run ends (DeviceErrorEndsRun)
// with the device's message alone, never as a lack of memory.
TEST_F(DeviceArrayTest, AfterAnEarlierDeviceErrorNothingIsAllocated) {
  const std::vector<float> host = ramp(16);
  const std::pair<const char*, std::function<void(sycl::queue&)>> allocations[] = {
      {"uninitialised array", [](sycl::queue& q) { usm_ptr<float, 2> array(sycl::range<2>(4, 4), q); }},
      {"uploaded array",
       [&](sycl::queue& q) {
         std::vector<float> copy = host;
         usm_ptr<float, 2> array(sycl::range<2>(4, 4), q, copy.data(), true, false);
       }},
      {"device bytes", [](sycl::queue& q) { allocate_device<float>(16, q); }},
      {"overflowing byte count", [](sycl::queue& q) { allocate_device<float>(SIZE_MAX / 2, q); }},
      {"quiet host block", [](sycl::queue& q) { allocate_quietly(64, q, sycl::usm::alloc::host); }},
  };
  for (const auto& [name, allocate] : allocations)
    for (const bool delivered : {false, true})
      for (const bool device_refuses : {false, true}) {
        SCOPED_TRACE(std::string(name) + (delivered ? ", error delivered" : ", error pending") +
                     (device_refuses ? ", device refuses" : ", device would allocate"));
        reset_runtime_state_for_tests();
        sycl::queue queue = make_queue(Device::gpu);
        hostsycl::sim::faults& faults = hostsycl::sim::faults_of(queue.get_device());
        faults = {};
        faults.kernel_failures = 1;
        queue.single_task([]() {});
        queue.wait();
        if (delivered) queue.throw_asynchronous();
        ASSERT_EQ(async_error_occurred, delivered);
        if (device_refuses) faults.fail_allocation_after = 1;
        const hostsycl::sim::stats start = hostsycl::sim::get_stats(queue.get_device());
        EXPECT_THROW(allocate(queue), DeviceErrorEndsRun);
        const hostsycl::sim::stats end = hostsycl::sim::get_stats(queue.get_device());
        EXPECT_EQ(end.allocations, start.allocations);
        EXPECT_EQ(end.bytes_in_use, 0u);
        EXPECT_TRUE(async_error_occurred);
        EXPECT_FALSE(suppress_async_errors);
        EXPECT_EQ(faults.fail_allocation_after, device_refuses ? 1u : 0u) << "the device was asked";
      }
}

// A handler that lets errors through, so that a wait inside the constructor
// raises after the block has been allocated.
TEST_F(DeviceArrayTest, ConstructorFreesItsBlockWhenAWaitRaises) {
  hostsycl::scoped_exec_mode deferred(exec_mode::deferred);
  sycl::queue queue(
      sycl::gpu_selector_v,
      [](sycl::exception_list errors) {
        for (const std::exception_ptr& error : errors) std::rethrow_exception(error);
      },
      sycl::property::queue::in_order{});
  hostsycl::sim::faults_of(queue.get_device()).kernel_failures = 1;
  queue.single_task([]() {});  // fails when the queue is next flushed
  const std::vector<float> before = ramp(16);
  std::vector<float> host = before;
  EXPECT_THROW((usm_ptr<float, 1>(sycl::range<1>(host.size()), queue, host.data(), true, true)), sycl::exception);
  EXPECT_EQ(hostsycl::sim::get_stats(queue.get_device()).bytes_in_use, 0u);
  EXPECT_EQ(host, before);
}

}  // namespace
