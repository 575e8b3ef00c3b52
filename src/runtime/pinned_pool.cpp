#include "runtime/pinned_pool.hpp"

#include "runtime/usm_ptr.hpp"

#include <algorithm>
#include <new>

std::vector<std::shared_ptr<HostPinnedMemoryPool>> pinned_pools;

namespace {

void* allocate_heap_block(std::uint64_t bytes) noexcept {
  if (bytes > SIZE_MAX) return nullptr;
  return ::operator new(static_cast<std::size_t>(bytes), std::align_val_t{HostPinnedMemoryPool::heap_block_alignment},
                         std::nothrow);
}

void free_heap_block(void* block) noexcept {
  ::operator delete(block, std::align_val_t{HostPinnedMemoryPool::heap_block_alignment});
}

}  // namespace

// ---- HostPinnedMemoryPool ---------------------------------------------------------

HostPinnedMemoryPool::HostPinnedMemoryPool(construction_key, const sycl::queue& queue)
    : queue_(queue), pinned_ok_(false) {
  // Both lists together never hold more than max_pinned_blocks records, so
  // with this capacity moving a record between them cannot allocate, and the
  // Deleter cannot fail.
  in_use_.reserve(max_pinned_blocks);
  free_blocks_.reserve(max_pinned_blocks);
  const sycl::device device = queue_.get_device();
  pinned_ok_ = !device.is_cpu() && device.has(sycl::aspect::usm_host_allocations);
}

HostPinnedMemoryPool::~HostPinnedMemoryPool() {
  try {
    release_all();
  } catch (...) {
    // Nothing may leave a destructor; blocks that could not be freed are lost.
  }
}

void* HostPinnedMemoryPool::allocate(std::uint64_t bytes) {
  if (!pinned_ok_) return allocate_heap_block(bytes);

  // Best fit by recorded size; a later block replaces the choice only when it
  // is strictly smaller, so among equal sizes the earliest returned wins.
  auto chosen = free_blocks_.end();
  for (auto it = free_blocks_.begin(); it != free_blocks_.end(); ++it)
    if (it->bytes >= bytes && (chosen == free_blocks_.end() || it->bytes < chosen->bytes)) chosen = it;
  if (chosen != free_blocks_.end()) {
    const Block block = *chosen;  // handed out whole, with its recorded size
    in_use_.push_back(block);
    free_blocks_.erase(chosen);
    return block.pointer;
  }

  if (in_use_.size() + free_blocks_.size() < max_pinned_blocks && bytes <= SIZE_MAX) {
    // A failed host allocation is not an error here: the request falls back to
    // the heap below, and the runtime's report of the failure is dropped.
    if (void* pinned = allocate_quietly(static_cast<std::size_t>(bytes), queue_, sycl::usm::alloc::host)) {
      in_use_.push_back(Block{pinned, bytes});
      return pinned;
    }
  }
  return allocate_heap_block(bytes);
}

void HostPinnedMemoryPool::release_all() {
  const sycl::context context = queue_.get_context();
  // Each record leaves its list before its block is freed, so a failure part
  // way through leaves exactly the blocks not yet freed.
  for (std::vector<Block>* list : {&in_use_, &free_blocks_}) {
    while (!list->empty()) {
      void* pointer = list->front().pointer;
      list->erase(list->begin());
      sycl::free(pointer, context);
    }
  }
}

void HostPinnedMemoryPool::give_back(void* block) noexcept {
  const auto it = std::find_if(in_use_.begin(), in_use_.end(), [block](const Block& b) { return b.pointer == block; });
  if (it == in_use_.end()) {
    free_heap_block(block);
    return;
  }
  const Block record = *it;
  in_use_.erase(it);
  free_blocks_.push_back(record);  // within the reserved capacity
}

void HostPinnedMemoryPool::Deleter::operator()(void* block) const noexcept { pool->give_back(block); }

// ---- Registry --------------------------------------------------------------------

bool same_device_list(const sycl::queue& a, const sycl::queue& b) {
  const sycl::context context_a = a.get_context();
  const sycl::context context_b = b.get_context();
  const std::vector<sycl::device> devices_a = context_a.get_devices();
  const std::vector<sycl::device> devices_b = context_b.get_devices();
  if (!devices_a.empty() && !devices_b.empty())
    return std::equal(devices_a.begin(), devices_a.end(), devices_b.begin(), devices_b.end());
  return context_a == context_b;
}

std::shared_ptr<HostPinnedMemoryPool> get_pinned_pool(const sycl::queue& queue) {
  for (const auto& pool : pinned_pools)
    if (same_device_list(queue, pool->queue_)) return pool;
  auto pool = std::make_shared<HostPinnedMemoryPool>(HostPinnedMemoryPool::construction_key{}, queue);
  pinned_pools.push_back(pool);
  return pool;
}

void release_pinned_pools(sycl::queue* queue) {
  if (queue == nullptr) return;
  std::vector<bool> matches;
  matches.reserve(pinned_pools.size());
  for (const auto& pool : pinned_pools) matches.push_back(same_device_list(*queue, pool->queue()));

  // Free the blocks of pools nobody else holds while they are still
  // registered: if freeing fails, the registry is left as it was.
  for (std::size_t i = 0; i < pinned_pools.size(); ++i)
    if (matches[i] && pinned_pools[i].use_count() == 1) pinned_pools[i]->release_all();

  std::vector<std::shared_ptr<HostPinnedMemoryPool>> kept;
  kept.reserve(pinned_pools.size());
  for (std::size_t i = 0; i < pinned_pools.size(); ++i)
    if (!matches[i]) kept.push_back(std::move(pinned_pools[i]));
  // The removed pools go here; one whose blocks are still out lives on in
  // their Deleters.
  pinned_pools.swap(kept);
}
