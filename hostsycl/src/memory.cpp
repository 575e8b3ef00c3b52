// USM: the process-wide allocation registry, per-device accounting and fault
// knobs, address-space reservations for large blocks on simulated devices,
// the reuse of large heap blocks, and poisoning of new device memory.
//
// Allocation failures are reported the way a SYCL runtime reports them
// asynchronously: a null result plus an errc::memory_allocation error on the
// queue (or, for the context forms, the context) for the next delivery.
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "memory.hpp"
#include "queue_impl.hpp"

namespace hostsycl::detail {
namespace {

constexpr std::size_t default_alignment = 64;  // a cache line; also what AdaptiveCpp's host allocator gives
// Blocks from this size up on simulated devices are address-space
// reservations (MAP_NORESERVE): a probe of many GiB commits nothing until
// touched, so it succeeds or fails by the accounting alone.
constexpr std::size_t mapped_threshold = std::size_t{1} << 20;
#if defined(HOSTSYCL_ASAN)
// AddressSanitizer aborts on requests above its own limit (1 TiB) unless
// told otherwise; refuse them here so that such a request fails cleanly.
constexpr std::size_t max_block = std::size_t{1} << 40;
// ... and on requests the kernel's overcommit check refuses. Only blocks of
// this size or more are checked against the machine's memory.
constexpr std::size_t checked_block = std::size_t{1} << 30;
#else
constexpr std::size_t max_block = std::size_t{1} << 47;  // the user address space of x86-64
#endif
// Heap blocks from mapped_heap_threshold up are mappings of their own, and
// freed ones are kept for reuse up to kept_bytes_limit in all. glibc maps
// blocks of 32 MiB or more afresh for every allocation and unmaps them when
// freed; smaller blocks above its threshold (128 KiB at first, which is why
// ours is 128 KiB too) it maps afresh until the free of one raises that
// threshold to its size, and then takes them from its heap, which it gives
// back to the system whenever more than twice that threshold lies free at the
// top. (At 256 KiB, MedianFilter's 128 KiB of band edge rows on one core took
// 32 page faults in its second call too.) So whether an export call paid
// the first touch of every page of its grids and its mesh arrays again (a page
// fault per 4 KiB, costly under virtualisation) depended on what had run
// before it. Writing a fresh 2048 × 2048 grid of 64-bit words once took about
// 28 ms here, 9 ms in huge pages; a reused block takes no faults. With a limit
// of 256 MiB, operations run in turn on grids of that size found their blocks
// unmapped by the others' frees. Blocks from huge_block_threshold are whole
// huge pages, aligned to them and advised to use them; smaller ones are whole
// pages. The threshold was a 2048 × 2048 grid of floats (16 MiB); from 512 KiB
// on a block's first use takes one fault per 2 MiB instead of one per 4 KiB
// (about 10 to 15 µs each on the virtual machine measured), at the price of at
// most 1.5 MiB of a huge page left unused: MedianFilter's 0.7 MiB of band edge
// rows at 2048², 188 faults, made its first call in a process 2.7 ms slower
// than the next (4.9 against 2.2 ms), and 0.3 to 0.9 ms in a huge page. Under
// AddressSanitizer they stay heap blocks, so that overruns and uses after free
// are caught.
constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t mapped_heap_threshold = std::size_t{128} << 10;
constexpr std::size_t huge_block_threshold = std::size_t{512} << 10;
constexpr std::size_t kept_bytes_limit = std::size_t{1} << 30;

struct allocation {
  std::shared_ptr<device_impl> charged;  // device whose accounting holds `bytes`; null if none
  std::shared_ptr<context_impl> context;
  sycl::usm::alloc kind;
  std::size_t bytes;
  bool mapped;  // from mmap rather than the heap
};

struct allocation_registry {
  std::mutex mutex;
  std::map<std::uintptr_t, allocation> blocks;  // by start address
};

allocation_registry& registry() {
  static auto* instance = new allocation_registry;  // never destroyed: blocks may be freed during exit
  return *instance;
}

struct request {
  std::size_t align;
  std::size_t bytes;
  sycl::usm::alloc kind;
  std::shared_ptr<device_impl> device;  // whose aspects, faults and accounting apply
  std::shared_ptr<context_impl> context;
  queue_impl* queue;  // where a failure is reported; null: the context
};

const char* kind_name(sycl::usm::alloc kind) {
  switch (kind) {
    case sycl::usm::alloc::host: return "host";
    case sycl::usm::alloc::device: return "device";
    case sycl::usm::alloc::shared: return "shared";
    case sycl::usm::alloc::unknown: break;
  }
  return "unknown";
}

bool has_aspect(const device_impl& dev, sycl::aspect a) {
  return std::find(dev.desc.aspects.begin(), dev.desc.aspects.end(), a) != dev.desc.aspects.end();
}

sycl::aspect aspect_for(sycl::usm::alloc kind) {
  switch (kind) {
    case sycl::usm::alloc::host: return sycl::aspect::usm_host_allocations;
    case sycl::usm::alloc::shared: return sycl::aspect::usm_shared_allocations;
    default: return sycl::aspect::usm_device_allocations;
  }
}

void report_failure(const request& r) {
  const std::string name = r.device ? r.device->desc.name : std::string("context");
  std::exception_ptr error = make_error(sycl::errc::memory_allocation, name + ": USM " + kind_name(r.kind) +
                                                                           " allocation of " + std::to_string(r.bytes) +
                                                                           " bytes failed");
  if (r.queue) {
    r.queue->record_error(std::move(error));  // counts it on the queue's device
    return;
  }
  r.context->errors.push(std::move(error));
  if (r.device) ++r.device->counters.async_errors;
}

// Checks the aspect and the fault knobs, and charges the accounting when the
// device keeps its own memory. Returns whether the allocation may proceed.
bool admit(const request& r, bool charge) {
  device_impl& dev = *r.device;
  std::lock_guard lock(dev.mutex);
  if (!has_aspect(dev, aspect_for(r.kind)) || dev.faults.failed) return false;
  if (r.kind == sycl::usm::alloc::host && dev.faults.host_allocations_fail) return false;
  if (dev.faults.fail_allocation_after > 0 && --dev.faults.fail_allocation_after == 0) return false;
  if (!charge) return true;
  const std::uint64_t limit = dev.faults.available_bytes   ? *dev.faults.available_bytes
                              : dev.desc.available_bytes ? *dev.desc.available_bytes
                                                         : dev.desc.global_mem_size;
  if (r.bytes > limit || dev.bytes_in_use > limit - r.bytes) return false;
  dev.bytes_in_use += r.bytes;
  dev.peak_bytes = std::max(dev.peak_bytes, dev.bytes_in_use);
  return true;
}

void uncharge(device_impl& dev, std::size_t bytes) {
  std::lock_guard lock(dev.mutex);
  dev.bytes_in_use -= bytes;
}

// `value` rounded up to a multiple of `multiple`.
std::size_t round_up_to(std::size_t value, std::size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The unit a mapped heap block of `bytes` is made of: huge pages for the
// large ones, pages for the others.
std::size_t granule_of(std::size_t bytes) { return bytes >= huge_block_threshold ? huge_page : page_size(); }

std::size_t mapped_length(std::size_t bytes) { return round_up_to(bytes, granule_of(bytes)); }

bool is_mapped_heap_block(std::size_t bytes) {
#if defined(HOSTSYCL_ASAN)
  (void)bytes;
  return false;
#else
  return bytes >= mapped_heap_threshold;
#endif
}

// Freed mapped heap blocks, oldest first, for reuse by a request of the
// same mapped length and an alignment the block has.
class kept_blocks {
 public:
  void* take(std::size_t length, std::size_t align) noexcept {
    std::lock_guard lock(mutex_);
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {  // the most recently freed first
      if (it->length != length || reinterpret_cast<std::uintptr_t>(it->start) % align != 0) continue;
      void* start = it->start;
      bytes_ -= length;
      blocks_.erase(std::next(it).base());
      return start;
    }
    return nullptr;
  }

  // Keeps a freed block, then unmaps the oldest kept blocks while more than
  // the limit is kept.
  void keep(void* start, std::size_t length) noexcept {
    std::lock_guard lock(mutex_);
    try {
      blocks_.push_back({start, length});
      bytes_ += length;
    } catch (const std::bad_alloc&) {
      munmap(start, length);
    }
    while (bytes_ > limit()) {
      munmap(blocks_.front().start, blocks_.front().length);
      bytes_ -= blocks_.front().length;
      blocks_.pop_front();
    }
  }

  // Unmaps every kept block: what they hold may be what a new mapping lacks.
  void release_all() noexcept {
    std::lock_guard lock(mutex_);
    for (const block& b : blocks_) munmap(b.start, b.length);
    blocks_.clear();
    bytes_ = 0;
  }

 private:
  struct block {
    void* start;
    std::size_t length;
  };

  // At most kept_bytes_limit, and at most a sixteenth of the machine's memory.
  static std::size_t limit() {
    static const std::size_t bytes = [] {
      const long pages = sysconf(_SC_PHYS_PAGES);
      const long page = sysconf(_SC_PAGESIZE);
      if (pages <= 0 || page <= 0) return std::size_t{0};
      return std::min(kept_bytes_limit, static_cast<std::size_t>(pages) / 16 * static_cast<std::size_t>(page));
    }();
    return bytes;
  }

  std::mutex mutex_;
  std::deque<block> blocks_;
  std::size_t bytes_ = 0;
};

kept_blocks& kept() {
  static auto* instance = new kept_blocks;  // never destroyed: blocks may be freed during exit
  return *instance;
}

// Maps the whole granules (granule_of) covering `bytes` at a boundary of
// `align` or of a granule, whichever is larger. Beyond a page, a mapping one
// boundary longer, with the unaligned head and the tail beyond cut off.
void* map_heap_block(std::size_t bytes, std::size_t align) {
  const std::size_t length = mapped_length(bytes);
  const std::size_t granule = granule_of(bytes);
  const std::size_t boundary = std::max(align, granule);
  const std::size_t slack = boundary > page_size() ? boundary : 0;
  if (slack > max_block - length) return nullptr;
  void* p = mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = round_up_to(start, boundary);
  const std::uintptr_t end = start + length + slack;
  if (aligned > start) munmap(p, aligned - start);
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  // Only advice: where the kernel gives no huge pages the block works the same.
  if (granule == huge_page) madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void* map_block(std::size_t bytes) {
  if (bytes > max_block) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* allocate(const request& r) {
  if (r.kind == sycl::usm::alloc::unknown || !r.device || !std::has_single_bit(std::max<std::size_t>(r.align, 1))) {
    report_failure(r);
    return nullptr;
  }
  const std::size_t align = std::max(r.align, default_alignment);
  device_impl& dev = *r.device;
  // Taken before the block, so that nothing can fail once it is made.
  const std::vector<std::uint8_t> poison =
      r.kind != sycl::usm::alloc::host ? poison_pattern_of(dev) : std::vector<std::uint8_t>{};
  const bool simulated = dev.desc.simulated;
  const bool charge = simulated && r.kind != sycl::usm::alloc::host;
  if (!admit(r, charge)) {
    report_failure(r);
    return nullptr;
  }

  const bool mapped = simulated && r.bytes >= mapped_threshold && align <= page_size();
  void* p = mapped ? map_block(r.bytes) : heap_allocate(r.bytes, align);
  if (!p) {
    if (charge) uncharge(dev, r.bytes);
    report_failure(r);
    return nullptr;
  }
  poison_memory(p, r.bytes, dev, poison);

  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.blocks[reinterpret_cast<std::uintptr_t>(p)] =
        allocation{charge ? r.device : nullptr, r.context, r.kind, r.bytes, mapped};
  }
  ++dev.counters.allocations;
  return p;
}

void release(void* ptr) {
  if (!ptr) return;
  // A deferred command may still use the block.
  flush_all_queues();
  allocation a;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.blocks.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == reg.blocks.end()) return;
    a = std::move(it->second);
    reg.blocks.erase(it);
  }
  if (a.charged) uncharge(*a.charged, a.bytes);
  if (a.mapped)
    munmap(ptr, a.bytes);
  else
    heap_release(ptr, a.bytes);
}

}  // namespace

// ---- Blocks shared with buffer storage --------------------------------------

std::vector<std::uint8_t> poison_pattern_of(device_impl& dev) {
  std::lock_guard lock(dev.mutex);
  return dev.desc.poison ? dev.faults.poison_pattern : std::vector<std::uint8_t>{};
}

void poison_memory(void* p, std::size_t bytes, const device_impl& dev, std::span<const std::uint8_t> pattern) noexcept {
  if (pattern.empty() || bytes > dev.desc.poison_max_block) return;
  const std::size_t n = std::min(bytes, dev.desc.poison_bytes);
  auto* out = static_cast<unsigned char*>(p);
  // One pattern, then copies of what is already filled, doubling each time.
  std::size_t filled = std::min(n, pattern.size());
  std::memcpy(out, pattern.data(), filled);
  while (filled < n) {
    const std::size_t chunk = std::min(filled, n - filled);
    std::memcpy(out + filled, out, chunk);
    filled += chunk;
  }
}

void* heap_allocate(std::size_t bytes, std::size_t align) noexcept {
  if (bytes > max_block) return nullptr;
#if defined(HOSTSYCL_ASAN)
  if (bytes >= checked_block) {
    struct sysinfo info {};
    if (sysinfo(&info) == 0 &&
        bytes / info.mem_unit > static_cast<std::uint64_t>(info.totalram) + static_cast<std::uint64_t>(info.totalswap))
      return nullptr;
  }
#endif
  if (is_mapped_heap_block(bytes)) {
    if (void* p = kept().take(mapped_length(bytes), align)) return p;
    if (void* p = map_heap_block(bytes, align)) return p;
    kept().release_all();
    return map_heap_block(bytes, align);
  }
  void* p = nullptr;
  // A zero-byte request still gets a distinct block, so that it can be freed.
  if (posix_memalign(&p, align, std::max<std::size_t>(bytes, 1)) != 0) return nullptr;
  return p;
}

void prepare_heap() noexcept {
#if !defined(HOSTSYCL_ASAN)
  static const bool prepared = [] {
    void* p = map_heap_block(huge_block_threshold, default_alignment);
    if (!p) return false;
    // Kept under the length every request of its size class maps, as a freed block would be.
    const std::size_t length = mapped_length(huge_block_threshold);
    // Only a help: where the kernel cannot populate, the block is kept as it is.
    madvise(p, length, MADV_POPULATE_WRITE);
    kept().keep(p, length);
    return true;
  }();
  (void)prepared;
#endif
}

void heap_release(void* p, std::size_t bytes) noexcept {
  if (p && is_mapped_heap_block(bytes))
    kept().keep(p, mapped_length(bytes));
  else
    std::free(p);
}

// ---- The allocators behind sycl::malloc_* -------------------------------------

void* usm_allocate(std::size_t align, std::size_t bytes, const sycl::queue& q, sycl::usm::alloc kind) {
  const auto& queue = impl_of(q);
  return allocate({align, bytes, kind, queue->device(), queue->context(), queue.get()});
}

void* usm_allocate(std::size_t align, std::size_t bytes, const sycl::device* dev, const sycl::context& ctx,
                   sycl::usm::alloc kind) {
  const auto& context = impl_of(ctx);
  std::shared_ptr<device_impl> device;
  if (dev)
    device = impl_of(*dev);
  else if (!context->devices.empty())
    device = context->devices.front();
  return allocate({align, bytes, kind, std::move(device), context, nullptr});
}

}  // namespace hostsycl::detail

namespace sycl {

void free(void* ptr, const context&) { hostsycl::detail::release(ptr); }
void free(void* ptr, const queue&) { hostsycl::detail::release(ptr); }

usm::alloc get_pointer_type(const void* ptr, const context& ctx) {
  using hostsycl::detail::registry;
  const auto& context = hostsycl::detail::impl_of(ctx);
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.blocks.upper_bound(address);
  if (!ptr || it == reg.blocks.begin()) return usm::alloc::unknown;
  --it;
  const std::size_t extent = std::max<std::size_t>(it->second.bytes, 1);
  if (address - it->first >= extent || it->second.context != context) return usm::alloc::unknown;
  return it->second.kind;
}

}  // namespace sycl
