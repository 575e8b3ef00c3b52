// The pinned host pools (best fit, the cap of pinned blocks, heap fallback,
// the registry) and host mirrors of device arrays, on the host processor and
// on a simulated discrete GPU.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "runtime/async_errors.hpp"
#include "runtime/host_mirror.hpp"
#include "runtime/pinned_pool.hpp"
#include "runtime/test_reset.hpp"
#include "runtime/usm_ptr.hpp"
#include "support/runtime_fixture.hpp"
#include "support/case_name.hpp"

namespace {

using hostsycl::exec_mode;
using Block = HostPinnedMemoryPool::Block;

using vorn_test::Device;

// Takes the shared CPU-and-GPU fixture; each test here builds its queues with make_queue from a
// Device.
class PinnedStagingTest : public vorn_test::CpuAndGpuTest {};

// Compares pointer and size pairwise and in order, so a check with it also fixes the order in
// which the pool reports its blocks; lists of different length never match.
bool same_blocks(const std::vector<Block>& got, const std::vector<Block>& expected) {
  if (got.size() != expected.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i].pointer != expected[i].pointer || got[i].bytes != expected[i].bytes) return false;
  return true;
}

// A heap fallback block is told apart from a pinned one by two signs: its address is a multiple of
// the pool's heap_block_alignment, and the queue's context does not know it as a USM allocation.
// Null is never a heap block.
bool is_heap_block(const void* block, const sycl::queue& queue) {
  return block != nullptr &&
         reinterpret_cast<std::uintptr_t>(block) % HostPinnedMemoryPool::heap_block_alignment == 0 &&
         sycl::get_pointer_type(block, queue.get_context()) == sycl::usm::alloc::unknown;
}

// A pinned block is one the queue's context reports as host USM; once the pool frees it this turns
// false, which the registry tests rely on.
bool is_pinned_block(const void* block, const sycl::queue& queue) {
  return sycl::get_pointer_type(block, queue.get_context()) == sycl::usm::alloc::host;
}

// ---- Best fit ------------------------------------------------------------------

struct BestFitCase {
  const char* name;
  std::vector<std::uint64_t> sizes;   // blocks made, in this order
  std::vector<std::size_t> returned;  // indices of the blocks given back, in this order
  // Bytes asked for once all the returns are done; a block fits when the size it was made with is
  // at least this.
  std::uint64_t request;
  int expected;  // index of the block handed out again, or -1 for a new block
};

// Lets googletest print a case by its name alone rather than as raw bytes.
void PrintTo(const BestFitCase& c, std::ostream* os) { *os << c.name; }

class PinnedPoolBestFit : public PinnedStagingTest, public testing::WithParamInterface<BestFitCase> {};

TEST_P(PinnedPoolBestFit, ReusesSmallestFittingFreeBlock) {
  const BestFitCase& c = GetParam();
  sycl::queue queue = make_queue(Device::gpu);
  std::shared_ptr<HostPinnedMemoryPool> pool = get_pinned_pool(queue);
  ASSERT_TRUE(pool->pinned_ok());
  std::vector<Block> made;
  // Each block is recorded with the size requested, which is the size the test expects in_use and
  // free_blocks to report.
  for (std::uint64_t size : c.sizes) made.push_back(Block{pool->allocate(size), size});
  // The deleter holds the pool and gives a block back to it when called; this one serves every
  // return below.
  const HostPinnedMemoryPool::Deleter give_back{pool};
  std::vector<Block> free_list;
  // Blocks are returned in the case's order, and the pool is expected to list them as free in that
  // same order.
  for (std::size_t i : c.returned) {
    give_back(made[i].pointer);
    free_list.push_back(made[i]);
  }
  // In-use list after the returns, taken before the request so the expected list can gain the one
  // block the request adds at its end.
  std::vector<Block> in_use = pool->in_use();
  ASSERT_TRUE(same_blocks(pool->free_blocks(), free_list));

  void* got = pool->allocate(c.request);
  if (c.expected >= 0) {
    const Block reused = made[static_cast<std::size_t>(c.expected)];
    EXPECT_EQ(got, reused.pointer);
    in_use.push_back(reused);  // with its recorded size, not the request
    // Only the reused block leaves the expected free list.
    std::erase_if(free_list, [&](const Block& b) { return b.pointer == reused.pointer; });
  } else {
    // No free block fits, so the pool must pin a fresh block at an address none of the made blocks
    // has.
    EXPECT_TRUE(is_pinned_block(got, queue));
    for (const Block& b : made) EXPECT_NE(got, b.pointer);
    // A new block is recorded with the size that was asked for.
    in_use.push_back(Block{got, c.request});
  }
  EXPECT_TRUE(same_blocks(pool->in_use(), in_use));
  EXPECT_TRUE(same_blocks(pool->free_blocks(), free_list)) << "the other free blocks keep their order";
}

// Worked cases: in smallest_block_that_fits, blocks of 512, 256 and 1024 are free and 200 is asked
// for, so all three fit and 256, index 1, wins; with two free 128-byte blocks a tie goes to the
// block returned first, not the one made first; in nothing_fits_pins_a_new_block, 129 exceeds both
// 64 and 128, so a third block is pinned.
INSTANTIATE_TEST_SUITE_P(Runtime, PinnedPoolBestFit,
                         testing::Values(BestFitCase{"equal_sizes_earliest_returned_wins", {128, 128}, {0, 1}, 100, 0},
                                         BestFitCase{"equal_sizes_returned_in_reverse", {128, 128}, {1, 0}, 100, 1},
                                         BestFitCase{"smallest_block_that_fits", {512, 256, 1024}, {0, 1, 2}, 200, 1},
                                         BestFitCase{"exact_size_fits", {256, 512}, {1, 0}, 512, 1},
                                         BestFitCase{"small_request_takes_whole_large_block", {4096}, {0}, 16, 0},
                                         BestFitCase{"blocks_in_use_are_not_candidates", {128, 256}, {1}, 100, 1},
                                         BestFitCase{"nothing_fits_pins_a_new_block", {64, 128}, {0, 1}, 129, -1}),
                         vorn_test::case_name);

// ---- Limits and fallbacks ---------------------------------------------------------

TEST_F(PinnedStagingTest, PoolPinsAtMostTenBlocks) {
  // A GPU queue is used since the CPU pool does not pin at all, as
  // UnpinnableRequestsGetAlignedHeapBlocks expects.
  sycl::queue queue = make_queue(Device::gpu);
  std::shared_ptr<HostPinnedMemoryPool> pool = get_pinned_pool(queue);
  const HostPinnedMemoryPool::Deleter give_back{pool};
  std::vector<void*> pinned;
  // No block is free during these ten requests, so each one pins a block of its own.
  for (int i = 0; i < 10; ++i) pinned.push_back(pool->allocate(64));
  for (void* block : pinned) EXPECT_TRUE(is_pinned_block(block, queue));
  ASSERT_EQ(pool->in_use().size(), 10u);

  // An eleventh block while all ten are out comes from the heap, unrecorded,
  // and is freed when it comes back.
  void* extra = pool->allocate(64);
  EXPECT_TRUE(is_heap_block(extra, queue));
  EXPECT_EQ(pool->in_use().size(), 10u);
  give_back(extra);
  EXPECT_EQ(pool->in_use().size(), 10u);
  // The heap block was freed on return rather than added to the free list.
  EXPECT_TRUE(pool->free_blocks().empty());

  // With all ten free, a request none of them fits still cannot pin more.
  for (void* block : pinned) give_back(block);
  ASSERT_EQ(pool->free_blocks().size(), 10u);
  // 65 bytes exceed every free 64-byte block, and the ten pinned blocks count toward the cap
  // whether free or in use, so the request falls back to the heap.
  void* larger = pool->allocate(65);
  EXPECT_TRUE(is_heap_block(larger, queue));
  EXPECT_EQ(pool->free_blocks().size(), 10u);
  EXPECT_TRUE(pool->in_use().empty());
  give_back(larger);
  // Once the heap block is gone, 64 bytes fit again and the tie goes to the earliest returned
  // block, which is the first one made.
  EXPECT_EQ(pool->allocate(64), pinned.front());
}

TEST_F(PinnedStagingTest, UnpinnableRequestsGetAlignedHeapBlocks) {
  struct Setup {
    const char* name;
    Device device;
    bool host_allocations_fail;
    bool pinned_ok;
  };
  // The CPU pool never pins; the GPU pool still reports pinned_ok while its host allocations are
  // made to fail, so there the fallback happens per request.
  for (const Setup& s :
       {Setup{"cpu", Device::cpu, false, false}, Setup{"gpu_pinning_fails", Device::gpu, true, true}}) {
    SCOPED_TRACE(s.name);
    sycl::queue queue = make_queue(s.device);
    // The fault switch is set before the pool is fetched or asked for a block.
    hostsycl::sim::faults_of(queue.get_device()).host_allocations_fail = s.host_allocations_fail;
    std::shared_ptr<HostPinnedMemoryPool> pool = get_pinned_pool(queue);
    EXPECT_EQ(pool->pinned_ok(), s.pinned_ok);
    // Clear the flag so that only a report from this allocation can set it.
    async_error_occurred = false;
    void* block = pool->allocate(1000);
    // Draining the queue through wait_and_throw hands any asynchronous error to the handler before
    // the flag is read.
    queue.wait_and_throw();
    EXPECT_FALSE(async_error_occurred) << "the fallback is silent: the runtime's failure report is dropped";
    EXPECT_TRUE(is_heap_block(block, queue));
    EXPECT_TRUE(pool->in_use().empty());
    // Writing all 1000 bytes checks that the fallback block is usable for the full request.
    std::memset(block, 0x5A, 1000);
    HostPinnedMemoryPool::Deleter{pool}(block);
    EXPECT_TRUE(pool->free_blocks().empty()) << "heap blocks are freed, not kept";
  }
}

// ---- Registry -------------------------------------------------------------------------

TEST_F(PinnedStagingTest, RegistryHoldsOnePoolPerDeviceSet) {
  sycl::queue gpu = make_queue(Device::gpu);
  sycl::queue other_gpu_queue = make_queue(Device::gpu);
  sycl::queue cpu = make_queue(Device::cpu);
  // Two queues on the GPU share a device list, so they must share a pool; the CPU queue's list
  // differs.
  EXPECT_TRUE(same_device_list(gpu, other_gpu_queue));
  EXPECT_FALSE(same_device_list(gpu, cpu));

  std::shared_ptr<HostPinnedMemoryPool> gpu_pool = get_pinned_pool(gpu);
  EXPECT_EQ(get_pinned_pool(other_gpu_queue), gpu_pool);
  // A copy of a queue maps to the same pool as the original.
  EXPECT_EQ(get_pinned_pool(sycl::queue(gpu)), gpu_pool);
  const std::shared_ptr<HostPinnedMemoryPool> cpu_pool = get_pinned_pool(cpu);
  EXPECT_NE(cpu_pool, gpu_pool);
  // pinned_pools is the registry itself: one entry per device list so far.
  ASSERT_EQ(pinned_pools.size(), 2u);

  // A block allocated and given back sits in the pool's free list, so the release below has a
  // pinned block to free.
  void* block = gpu_pool->allocate(100);
  HostPinnedMemoryPool::Deleter{gpu_pool}(block);
  const std::weak_ptr<HostPinnedMemoryPool> released = gpu_pool;
  // Dropping the test's own reference leaves the registry's as the only one.
  gpu_pool.reset();
  // Releasing with a null queue is expected to leave both pools in place.
  release_pinned_pools(nullptr);
  EXPECT_EQ(pinned_pools.size(), 2u);

  // Any queue with the GPU device list releases that pool; as no other reference remains, it is
  // destroyed.
  release_pinned_pools(&other_gpu_queue);
  EXPECT_TRUE(released.expired());
  EXPECT_FALSE(is_pinned_block(block, gpu)) << "the pool's pinned blocks are freed";
  ASSERT_EQ(pinned_pools.size(), 1u);
  EXPECT_EQ(pinned_pools.front(), cpu_pool);

  // A later request builds a new, empty pool and appends it after the CPU pool.
  const std::shared_ptr<HostPinnedMemoryPool> fresh = get_pinned_pool(gpu);
  EXPECT_TRUE(fresh->in_use().empty());
  EXPECT_TRUE(fresh->free_blocks().empty());
  ASSERT_EQ(pinned_pools.size(), 2u);
  EXPECT_EQ(pinned_pools.back(), fresh);
}

TEST_F(PinnedStagingTest, ReleasedPoolLivesUntilItsLastBlockReturns) {
  sycl::queue queue = make_queue(Device::gpu);
  std::shared_ptr<HostPinnedMemoryPool> pool = get_pinned_pool(queue);
  void* block = pool->allocate(256);
  // The deleter keeps its own reference to the pool; the optional lets the test destroy it at a
  // chosen point.
  std::optional<HostPinnedMemoryPool::Deleter> give_back{HostPinnedMemoryPool::Deleter{pool}};
  const std::weak_ptr<HostPinnedMemoryPool> watch = pool;
  pool.reset();

  // Release drops the pool from the registry, but the deleter's reference keeps the pool and its
  // handed-out block alive.
  release_pinned_pools(&queue);
  EXPECT_TRUE(pinned_pools.empty());
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(is_pinned_block(block, queue)) << "still handed out";

  (*give_back)(block);
  // With the block given back, destroying the last deleter ends the pool, which frees the block.
  give_back.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(is_pinned_block(block, queue));
}

// ---- HostMirror -----------------------------------------------------------------------

struct MirrorCase {
  const char* name;
  Device device;
  // One of mirror_read, mirror_write or mirror_read_write.
  int access;
  bool copy_back_target;  // the mirrored array has a host array to copy back to
  bool host_allocations_fail;
  // Scheduling mode set through hostsycl::scoped_exec_mode for the whole case.
  exec_mode mode;
  bool staged;             // the view is a staging block, not the array
  bool host_writes_stick;  // the array holds what the host wrote into the view
};

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

class HostMirrorModes : public PinnedStagingTest, public testing::WithParamInterface<MirrorCase> {};

TEST_P(HostMirrorModes, ViewCarriesDataByMode) {
  const MirrorCase& c = GetParam();
  hostsycl::scoped_exec_mode mode(c.mode);
  sycl::queue queue = make_queue(c.device);
  // With failing host allocations a GPU mirror stages through a heap block instead of a pooled
  // pinned one.
  hostsycl::sim::faults_of(queue.get_device()).host_allocations_fail = c.host_allocations_fail;
  constexpr std::size_t count = 8;
  // Device values are 10 to 17 and host values 100 to 107, so the final array shows whose writes
  // survived.
  std::vector<std::uint32_t> device_values(count), host_values(count);
  for (std::size_t i = 0; i < count; ++i) {
    device_values[i] = 10u + static_cast<std::uint32_t>(i);
    host_values[i] = 100u + static_cast<std::uint32_t>(i);
  }

  std::vector<std::uint32_t> target(count, 0u);
  std::optional<usm_ptr<std::uint32_t, 1>> array;
  // With a target, the array is bound to target as its host array, which is expected to receive
  // the array's contents when the array is destroyed.
  if (c.copy_back_target)
    array.emplace(sycl::range<1>(count), queue, target.data(), true, false);
  else
    array.emplace(sycl::range<1>(count), queue);
  std::uint32_t* data = array->data();
  // The kernel is not waited on; the mirror must see its results when it reads the array, in
  // deferred mode too.
  queue.parallel_for(sycl::range<1>(count), [=](sycl::id<1> i) { data[i] = 10u + static_cast<std::uint32_t>(i[0]); });

  {
    // The mirror lives in this block so that its destructor, which copies a staged view back where
    // the mode asks, runs before the array is read below.
    HostMirror<std::uint32_t> mirror(*array, c.access);
    ASSERT_EQ(mirror.count(), count);
    EXPECT_EQ(mirror.view() != data, c.staged);
    std::uint32_t* view = mirror.view();
    // A write-only mirror makes no promise about what the view holds at first.
    if (c.access != mirror_write) {
      EXPECT_EQ(std::vector<std::uint32_t>(view, view + count), device_values);
    }
    for (std::size_t i = 0; i < count; ++i) view[i] = host_values[i];
    // An unstaged view is the array itself, which on the CPU the host reaches directly.
    if (!c.staged) {
      EXPECT_EQ(data[0], host_values[0]) << "writes reach the array at once";
    }
  }

  std::vector<std::uint32_t> result(count);
  // Read through a queue copy so the same check works for device memory on the GPU.
  queue.memcpy(result.data(), data, count * sizeof(std::uint32_t));
  queue.wait();
  EXPECT_EQ(result, c.host_writes_stick ? host_values : device_values);
  // A staged view with working host allocations came from the pool, and its block is expected back
  // as the single free block; heap blocks leave no trace in the pool.
  if (c.staged && !c.host_allocations_fail) {
    const std::shared_ptr<HostPinnedMemoryPool> pool = get_pinned_pool(queue);
    EXPECT_TRUE(pool->in_use().empty());
    EXPECT_EQ(pool->free_blocks().size(), 1u) << "the block went back to its pool";
  }
  // Destroying the array is when a copy-back target is expected to receive its contents.
  array.reset();
  if (c.copy_back_target) {
    EXPECT_EQ(target, result);
  }
}

// On a GPU the view is a staging block: read mirrors discard the host's
// writes, write and read-write mirrors copy them over the array. On a CPU the
// view is the array itself in every mode, also for arrays with a copy-back
// target, where a staging block would not be copied back.
INSTANTIATE_TEST_SUITE_P(
    Runtime, HostMirrorModes,
    testing::Values(
        MirrorCase{"gpu_read", Device::gpu, mirror_read, false, false, exec_mode::parallel, true, false},
        MirrorCase{"gpu_write", Device::gpu, mirror_write, false, false, exec_mode::parallel, true, true},
        MirrorCase{"gpu_read_write", Device::gpu, mirror_read_write, false, false, exec_mode::parallel, true, true},
        MirrorCase{"gpu_read_write_deferred", Device::gpu, mirror_read_write, false, false, exec_mode::deferred, true,
                   true},
        MirrorCase{"gpu_read_write_with_target", Device::gpu, mirror_read_write, true, false, exec_mode::parallel, true,
                   true},
        MirrorCase{"gpu_read_heap_block", Device::gpu, mirror_read, false, true, exec_mode::parallel, true, false},
        MirrorCase{"gpu_write_heap_block", Device::gpu, mirror_write, false, true, exec_mode::parallel, true, true},
        MirrorCase{"cpu_read", Device::cpu, mirror_read, false, false, exec_mode::parallel, false, true},
        MirrorCase{"cpu_write", Device::cpu, mirror_write, false, false, exec_mode::parallel, false, true},
        MirrorCase{"cpu_read_write", Device::cpu, mirror_read_write, false, false, exec_mode::parallel, false, true},
        MirrorCase{"cpu_read_with_target", Device::cpu, mirror_read, true, false, exec_mode::parallel, false, true},
        MirrorCase{"cpu_write_with_target", Device::cpu, mirror_write, true, false, exec_mode::parallel, false, true},
        MirrorCase{"cpu_read_write_with_target", Device::cpu, mirror_read_write, true, false, exec_mode::deferred,
                   false, true}),
    vorn_test::case_name);

// Three-float vectors occupy 16 bytes: the staging copies must use that stride.
TEST_F(PinnedStagingTest, MirrorCopiesVectorsWithTheirFullStride) {
  sycl::queue queue = make_queue(Device::gpu);
  using float3 = sycl::vec<float, 3>;
  static_assert(sizeof(float3) == 16);
  constexpr std::size_t count = 5;
  // Five vectors take 80 bytes; a copy with a 12-byte stride would move only 60 and misplace every
  // element after the first.
  usm_ptr<float3, 1> vertices(sycl::range<1>(count), queue);
  {
    // Scoped so the write mirror's destructor copies the staged values into the array before it is
    // read again.
    HostMirror<float3> mirror(vertices, mirror_write);
    for (std::size_t i = 0; i < count; ++i) {
      const float f = static_cast<float>(i);
      mirror.view()[i] = float3(f, f + 0.5f, -f);
    }
  }
  // A read mirror stages the array back; element 2 must come back as 2, 2.5 and -2.
  HostMirror<float3> reread(vertices, mirror_read);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const float f = static_cast<float>(i);
    EXPECT_EQ(reread.view()[i].x(), f);
    EXPECT_EQ(reread.view()[i].y(), f + 0.5f);
    EXPECT_EQ(reread.view()[i].z(), -f);
  }
}

// The destructor delivers the queue's errors; whatever the handler lets
// through must not leave it, and the copy back still happens.
TEST_F(PinnedStagingTest, MirrorDestructorContainsErrorsItDelivers) {
  // The handler rethrows the errors it receives, the first one leaving it, and in-order execution
  // puts the failing kernel ahead of the mirror's copy back.
  sycl::queue queue(
      sycl::gpu_selector_v,
      [](sycl::exception_list errors) {
        for (const std::exception_ptr& error : errors) std::rethrow_exception(error);
      },
      sycl::property::queue::in_order{});
  usm_ptr<std::uint32_t, 1> array(sycl::range<1>(4), queue);
  const auto use_mirror = [&] {
    HostMirror<std::uint32_t> mirror(array, mirror_write);
    // The fault is armed after the mirror exists, so the one kernel that can fail is the empty
    // task below.
    hostsycl::sim::faults_of(queue.get_device()).kernel_failures = 1;
    queue.single_task([]() {});
    for (std::uint32_t i = 0; i < 4; ++i) mirror.view()[i] = 7u * i;
  };
  // The handler's exception, raised while the destructor delivers errors, must stay inside the
  // mirror.
  EXPECT_NO_THROW(use_mirror());
  std::vector<std::uint32_t> result(4);
  queue.memcpy(result.data(), array.data(), sizeof(std::uint32_t) * 4);
  queue.wait();
  // These are 7 times the index, so the copy back still ran despite the failed kernel.
  EXPECT_EQ(result, (std::vector<std::uint32_t>{0u, 7u, 14u, 21u}));
}

TEST_F(PinnedStagingTest, MirrorOfEmptyArrayCopiesNothing) {
  for (Device device : {Device::cpu, Device::gpu}) {
    SCOPED_TRACE(device == Device::cpu ? "cpu" : "gpu");
    sycl::queue queue = make_queue(device);
    usm_ptr<std::uint32_t, 1> empty(sycl::range<1>(0), queue);
    // A zero-length array: the mirror must neither throw nor lead to an asynchronous error report
    // while built and destroyed with read-write access.
    EXPECT_NO_THROW({ const HostMirror<std::uint32_t> mirror(empty, mirror_read_write); });
    EXPECT_FALSE(async_error_occurred);
  }
}

}  // namespace
