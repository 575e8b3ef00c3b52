// Kernel launches: cutting a launch into chunks, choosing the order and the
// threads that run them from the device's execution mode, per-thread kernel
// copies with their local memory, and the injected kernel faults.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "engine.hpp"
#include "queue_impl.hpp"

namespace hostsycl::detail {
namespace {

// Chunking depends only on the size of the launch, never on the thread
// count. A launch with reductions keeps one set of partials per chunk and
// combines them in chunk order, so every machine adds the same partials in
// the same order: at most 64 chunks of at least 4096 items. Other launches
// are cut finer, at most 256 chunks of at least 1024 items: the threads end a
// launch taking its last chunks one by one, and finer chunks even out their
// finishing times where items differ in cost (a particle's trace, a
// triangle's pixels), for a claim of a few tens of ns each.
struct chunking {
  std::size_t min_items_per_chunk;
  std::size_t max_chunks;
};
constexpr chunking reduction_chunking{4096, 64};
constexpr chunking balanced_chunking{1024, 256};

struct chunk_layout {
  std::size_t count;
  std::size_t units_per_chunk;
};

chunk_layout layout_of(std::size_t units, std::size_t unit_items, const chunking& c) {
  if (units == 0) return {0, 1};
  const std::size_t items = units * std::max<std::size_t>(unit_items, 1);
  std::size_t count = std::clamp<std::size_t>(items / c.min_items_per_chunk, 1, c.max_chunks);
  count = std::min(count, units);
  const std::size_t per = (units + count - 1) / count;
  return {(units + per - 1) / per, per};
}

// Local memory of the calling thread, reused across launches.
struct thread_arena_storage {
  std::unique_ptr<std::byte[]> bytes;
  std::size_t size = 0;

  local_arena arena_for(std::size_t capacity, std::size_t align) {
    const std::size_t needed = capacity + align;
    if (size < needed) {
      bytes.reset(new std::byte[needed]);
      size = needed;
    }
    auto base = reinterpret_cast<std::uintptr_t>(bytes.get());
    auto aligned = (base + align - 1) / align * align;
    return local_arena{reinterpret_cast<std::byte*>(aligned), capacity, 0};
  }
};

thread_local thread_arena_storage arena_storage;
thread_local local_arena* current_binding = nullptr;

// Makes a thread's state for a launch, binding local accessors to this
// thread's arena while the kernel is copied.
void* make_state(const launch_desc& d) {
  if (d.local_bytes == 0) return d.make_thread_state(d.kernel);
  local_arena arena = arena_storage.arena_for(d.local_bytes, std::max<std::size_t>(d.local_align, 64));
  current_binding = &arena;
  struct unbind {
    ~unbind() { current_binding = nullptr; }
  } guard;
  return d.make_thread_state(d.kernel);
}

launch_order order_of(exec_mode mode) {
  switch (mode) {
    case exec_mode::reverse: return launch_order::reverse;
    case exec_mode::shuffled: return launch_order::shuffled;
    default: return launch_order::forward;
  }
}

std::uint64_t mix(std::uint64_t x) {  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// State of one launch while its chunks run.
struct launch_run {
  const launch_desc* desc;
  chunk_layout layout;
  launch_order order;
  std::uint64_t seed;
  bool strict;
  std::vector<void*> states;  // per slot
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  std::size_t error_chunk = SIZE_MAX;
  std::atomic<std::uint64_t> fiber_groups{0};
  std::atomic<std::uint64_t> barriers{0};

  chunk_info chunk(std::size_t index) const {
    const std::size_t begin = index * layout.units_per_chunk;
    const std::size_t end = std::min(desc->units, begin + layout.units_per_chunk);
    return {index, begin, end, order, mix(seed ^ index), strict};
  }

  // Runs one chunk on slot `slot`; a failure abandons the chunks not yet
  // started and keeps the failure of the lowest chunk.
  void run(std::size_t index, unsigned slot) noexcept {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      if (!states[slot]) states[slot] = make_state(*desc);
      launch_stats stats;
      desc->run_chunk(states[slot], chunk(index), stats);
      if (stats.fiber_groups) fiber_groups += stats.fiber_groups;
      if (stats.barriers) barriers += stats.barriers;
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (index < error_chunk) {
        error_chunk = index;
        error = std::current_exception();
      }
      failed = true;
    }
  }

  ~launch_run() {
    for (void* s : states)
      if (s) desc->destroy_thread_state(s);
  }
};

}  // namespace

local_arena* binding_arena() { return current_binding; }

void launch(queue_impl& q, const launch_desc& d) {
  device_impl& dev = *q.device();
  ++dev.counters.kernels;
  bool fail_after_run = false;
  sycl::errc failure_code{};
  std::string failure_text;
  {
    std::lock_guard lock(dev.mutex);
    if (dev.faults.skip_kernels) return;
    const bool fail_before_run = dev.faults.fail_kernel_before > 0 && --dev.faults.fail_kernel_before == 0;
    if (dev.faults.failed || dev.faults.kernel_failures > 0 || fail_before_run) {
      if (!dev.faults.failed && !fail_before_run) --dev.faults.kernel_failures;
      dev.note_injected_failure();
      throw_error(dev.faults.kernel_failure_code, dev.desc.name + ": " + dev.faults.kernel_failure_text);
    }
    fail_after_run = dev.faults.fail_kernel_after > 0 && --dev.faults.fail_kernel_after == 0;
    if (fail_after_run) {
      dev.note_injected_failure();
      failure_code = dev.faults.kernel_failure_code;
      failure_text = dev.desc.name + ": " + dev.faults.kernel_failure_text;
    }
  }
  const exec_mode mode = dev.current_mode();
  launch_run run;
  run.desc = &d;
  run.layout = layout_of(d.units, d.unit_items, d.prepare ? reduction_chunking : balanced_chunking);
  run.order = order_of(mode);
  run.seed = get_shuffle_seed();
  run.strict = get_strict_barriers();
  if (d.prepare) d.prepare(d.kernel, run.layout.count);

  if (mode == exec_mode::parallel) {
    run.states.assign(pool_slots(), nullptr);
    chunk_job job{[](void* ctx, std::size_t chunk, unsigned slot) noexcept {
                    static_cast<launch_run*>(ctx)->run(chunk, slot);
                  },
                  &run, run.layout.count};
    run_chunks(job, true);
  } else {
    // One thread, chunks in the order of the mode.
    run.states.assign(1, nullptr);
    std::vector<std::size_t> chunks(run.layout.count);
    if (run.order == launch_order::shuffled)
      shuffled_indices(0, chunks.size(), mix(run.seed), chunks.data());
    else
      std::iota(chunks.begin(), chunks.end(), std::size_t{0});
    if (run.order == launch_order::reverse) std::reverse(chunks.begin(), chunks.end());
    for (std::size_t c : chunks) run.run(c, 0);
  }

  if (d.nd_range) dev.counters.nd_groups += d.units;
  dev.counters.fiber_groups += run.fiber_groups;
  dev.counters.barriers += run.barriers;
  if (run.error) std::rethrow_exception(run.error);
  if (d.finish) d.finish(d.kernel);
  if (fail_after_run) throw_error(failure_code, failure_text);
}

void run_group_chunk(const chunk_info& chunk, std::size_t local_size,
                     void (*run_item)(void* ctx, std::size_t group, std::size_t local), void* ctx,
                     launch_stats& stats) {
  std::vector<std::size_t> groups(chunk.end - chunk.begin);
  switch (chunk.order) {
    case launch_order::forward: std::iota(groups.begin(), groups.end(), chunk.begin); break;
    case launch_order::reverse: std::iota(groups.rbegin(), groups.rend(), chunk.begin); break;
    case launch_order::shuffled: shuffled_indices(chunk.begin, chunk.end, chunk.seed, groups.data()); break;
  }
  const item_order order = chunk.order == launch_order::reverse    ? item_order::reverse
                           : chunk.order == launch_order::shuffled ? item_order::shuffled
                                                                   : item_order::forward;
  group_job job{local_size, run_item, ctx, order, mix(chunk.seed), chunk.strict};
  group_result r = run_groups(job, groups.data(), groups.size());
  stats.fiber_groups += r.fiber_groups;
  stats.barriers += r.barriers;
  if (r.error) std::rethrow_exception(r.error);
}

void check_nd_range(const queue_impl& q, const std::size_t* global, const std::size_t* local, int dims) {
  std::size_t items = 1;
  for (int d = 0; d < dims; ++d) {
    if (local[d] == 0) throw_error(sycl::errc::nd_range, "nd_range: a local size is 0");
    if (global[d] % local[d] != 0)
      throw_error(sycl::errc::nd_range, "nd_range: the global size " + std::to_string(global[d]) +
                                            " is not a multiple of the local size " + std::to_string(local[d]));
    items *= local[d];
  }
  const std::size_t limit = q.device()->desc.max_work_group_size;
  if (items > limit)
    throw_error(sycl::errc::nd_range, "nd_range: a work-group of " + std::to_string(items) +
                                          " items exceeds the device's limit of " + std::to_string(limit));
}

void check_local_memory(const queue_impl& q, std::size_t bytes) {
  const auto& desc = q.device()->desc;
  const std::uint64_t limit = desc.local_mem_limit ? desc.local_mem_limit : desc.local_mem_size;
  if (bytes > limit)
    throw_error(sycl::errc::invalid, "local memory: " + std::to_string(bytes) + " bytes exceed the device's " +
                                         std::to_string(limit));
}

void shuffled_indices(std::size_t begin, std::size_t end, std::uint64_t seed, std::size_t* out) {
  std::iota(out, out + (end - begin), begin);
  std::mt19937_64 rng(seed);
  std::shuffle(out, out + (end - begin), rng);
}

}  // namespace hostsycl::detail
