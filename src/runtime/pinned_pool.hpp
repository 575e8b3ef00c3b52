// Pools of pinned (page-locked) host blocks, one per device set.
//
// Host-side steps that work on a staging copy of a device array (HostMirror)
// take their blocks from the pool of the array's devices. A returned block is
// kept and handed out again best-fit, so repeated staging within one operation
// does not pin memory again. Every operation drops its queue's pools when it
// ends (release_pinned_pools), so blocks are reused only within one export
// call.
//
// - A pool pins at most max_pinned_blocks blocks (in use plus free); requests
//   beyond that, and requests whose pinned allocation fails, get an
//   unrecorded 64-byte-aligned heap block instead, which is freed (not kept)
//   when it comes back.
// - On a CPU device, or one without USM host allocations, nothing is pinned:
//   every request is such a heap block.
// - A block's Deleter holds its pool, so a pool outlives every block it has
//   handed out, even after it has left the registry.
//
// Nothing here is locked: pools are looked up, used and released on the
// caller's thread, one export at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sycl/sycl.hpp>

class HostPinnedMemoryPool;

// The pool for the queue's devices, made and registered on first use.
std::shared_ptr<HostPinnedMemoryPool> get_pinned_pool(const sycl::queue& queue);

// Removes every registered pool whose queue has the same devices as `queue`
// (a null pointer removes nothing). A removed pool that no handed-out block
// still holds frees its pinned blocks here, and what the runtime raises while
// freeing propagates (the pool then stays registered); a pool that still has
// blocks out is destroyed when the last of them comes back.
void release_pinned_pools(sycl::queue* queue);

// Whether two queues work on the same devices: their contexts list the same
// devices in the same order. Contexts without a device list match only when
// they are the same context.
bool same_device_list(const sycl::queue& a, const sycl::queue& b);

class HostPinnedMemoryPool : public std::enable_shared_from_this<HostPinnedMemoryPool> {
  struct construction_key {
    explicit construction_key() = default;
  };

 public:
  // One pinned block: its start and the size it was made with. The size
  // never changes, however small the requests the block later serves.
  struct Block {
    void* pointer;
    std::uint64_t bytes;
  };

  // Gives a block back to its pool: a recorded block becomes free for reuse,
  // any other pointer is a heap block and is freed. Holds the pool alive.
  struct Deleter {
    std::shared_ptr<HostPinnedMemoryPool> pool;
    void operator()(void* block) const noexcept;
  };

  // Upper bound on the pinned blocks one pool owns (in use plus free).
  static constexpr std::size_t max_pinned_blocks = 10;
  // Alignment of the heap blocks that stand in for pinned ones: a cache line.
  static constexpr std::size_t heap_block_alignment = 64;

  // Pools are made only by get_pinned_pool (the key is private to it).
  HostPinnedMemoryPool(construction_key, const sycl::queue& queue);
  ~HostPinnedMemoryPool();  // release_all; raises nothing
  HostPinnedMemoryPool(const HostPinnedMemoryPool&) = delete;
  HostPinnedMemoryPool& operator=(const HostPinnedMemoryPool&) = delete;

  // At least `bytes` of host memory: the smallest free pinned block that is
  // large enough (the earliest returned among equals), else a new pinned block
  // while fewer than max_pinned_blocks exist, else a heap block. Null only
  // when even the heap cannot supply the block.
  void* allocate(std::uint64_t bytes);

  // Frees every recorded block (in use first, then free) through the queue's
  // context and empties both lists. Runs when the pool is destroyed.
  void release_all();

  // Read-only views for diagnostics and tests: the blocks handed out, in
  // order of handing out, and the blocks given back, in order of return.
  const std::vector<Block>& in_use() const noexcept { return in_use_; }
  const std::vector<Block>& free_blocks() const noexcept { return free_blocks_; }
  bool pinned_ok() const noexcept { return pinned_ok_; }
  const sycl::queue& queue() const noexcept { return queue_; }

 private:
  friend std::shared_ptr<HostPinnedMemoryPool> get_pinned_pool(const sycl::queue& queue);

  void give_back(void* block) noexcept;

  sycl::queue queue_;               // its device and context allocate and free the blocks
  std::vector<Block> in_use_;       // handed out, in order of handing out
  std::vector<Block> free_blocks_;  // given back, in order of return
  bool pinned_ok_;                  // not a CPU, and USM host allocations are supported
};

// The process-wide registry of pools, at most one per device set in practice.
// Emptied when the library is unloaded; tests may inspect and clear it.
extern std::vector<std::shared_ptr<HostPinnedMemoryPool>> pinned_pools;
