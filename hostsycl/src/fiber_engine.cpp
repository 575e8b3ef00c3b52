// The group executor: runs the work-items of nd-range groups on the calling
// thread, suspending an item at a barrier on a Boost.Context fiber.
//
// Sequential first, fibers on demand. A master fiber runs the items of the
// groups one after another; a kernel that never reaches a barrier costs one
// fiber per call plus an indirect call per item. When item k of group g
// reaches its first barrier, the master fiber stays with item k, fibers are
// made for the items after k, and the executor sweeps over the live fibers:
//
//     phase A (master)         g0: 0 1 2 ... L-1   g1: 0 1 ... k |barrier
//     fiber mode, group g1     sweep: k+1 ... L-1         (completes phase 0)
//                              sweep: k k+1 ... L-1        (phase 1) ...
//     later groups             the same L fibers, each looping over groups
//
// Every sweep resumes each item still inside the group once, so one sweep is
// one barrier phase. Items that have returned count as arrived: a barrier
// that some items skip cannot deadlock. The item fibers persist over the
// remaining groups of the call: after finishing a group an item suspends
// (the implicit barrier at the end of a group) and is resumed for the next
// group only when every item of the group has finished, so groups never
// overlap.
//
// Order: forward visits items in ascending local id, reverse in descending
// id, shuffled in one permutation per group drawn from the job's seed and
// the group id; every phase of a group (and the sequential run) follows that
// group's order.
//
// Stacks come from a per-thread free list: mmap'd blocks with a PROT_NONE
// guard page below the stack, reused for the life of the thread. All fibers
// have finished when run_groups returns, so every stack is free between
// calls.
//
// Failures: each fiber entry catches what run_item throws (except Boost's
// forced_unwind, which must pass) and records the first error. The executor
// then unwinds the items suspended at a barrier by destroying their fibers,
// lets the others exit, and skips the remaining groups.
//
// Sanitizers: every switch is announced to AddressSanitizer
// (start/finish_switch_fiber with the target stack's bounds) or
// ThreadSanitizer (a TSan fiber context per stack, switch_to_fiber before each
// switch, which also orders the items' accesses to shared local memory).
// Valgrind learns the stacks through VALGRIND_STACK_REGISTER.
//
// Cost: each barrier, and each group end in fiber mode, is a switch to the
// executor and back plus one mispredicted return: the kernel is reached
// through a function pointer and barrier() is out of line, so the return
// into the kernel after a switch finds the executor's calls in the return
// predictor. The switch code is kept inline so that it is only one.
//
// State is per thread; a work-item that calls run_groups itself is refused.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <boost/context/fiber.hpp>

#include <hostsycl/config.hpp>
#include <hostsycl/exception.hpp>
#include <hostsycl/types.hpp>

#include "engine.hpp"

#if defined(HOSTSYCL_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(HOSTSYCL_TSAN)
#include <sanitizer/tsan_interface.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define HOSTSYCL_VALGRIND 1
#endif

namespace hostsycl::detail {
namespace {

namespace bctx = boost::context;

// Smallest fiber stack handed out, whatever the setting: room for Boost's
// fiber record at the top and a few frames.
constexpr std::size_t min_stack_bytes = 16 * 1024;

// Offset between the tops of successive stacks within a page: nine cache
// lines, coprime with the 64 lines of a page, so 64 successive stacks start
// on 64 different lines. Without it every fiber's hot frames would sit at
// the same page offset and compete for the same few cache sets.
constexpr std::size_t colour_step = 9 * 64;

// ---- Stacks ------------------------------------------------------------------
//
// One mapping per stack:
//
//     base                 bottom                                   top
//     | guard (PROT_NONE) | stack, growing down <-------- | colour | tag |
//
// The tag (the top 64 bytes) records the stack's number, its valgrind
// registration and, under ThreadSanitizer, the TSan fiber context that the
// fibers on this stack use. Making a TSan context costs system calls, so
// contexts are kept with their stacks; each Boost fiber leaves one entry on
// its context's shadow call stack (its entry frame never returns), so a
// context is renewed after tsan_reuse_limit fibers.

struct stack_tag {
  std::size_t index;
  unsigned valgrind_id;
#if defined(HOSTSYCL_TSAN)
  void* tsan_fiber;     // ThreadSanitizer context of the fibers on this stack
  unsigned tsan_uses;   // fibers run on it so far
#endif
};
constexpr std::size_t tag_bytes = 64;
static_assert(sizeof(stack_tag) <= tag_bytes);
#if defined(HOSTSYCL_TSAN)
constexpr unsigned tsan_reuse_limit = 1024;
#endif

stack_tag* tag_of(std::byte* top) { return reinterpret_cast<stack_tag*>(top - tag_bytes); }

std::size_t page_bytes() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// The stacks of one thread. Stacks are unmapped only when the configured
// size changes between calls and at thread exit, never while a fiber may
// use them.
class stack_pool {
 public:
  stack_pool() = default;
  stack_pool(const stack_pool&) = delete;
  stack_pool& operator=(const stack_pool&) = delete;
  ~stack_pool() { release_all(); }

  std::size_t usable() const { return usable_; }

  // Drops the free stacks if the size changed; call only between runs.
  void configure(std::size_t bytes) {
    const std::size_t page = page_bytes();
    bytes = (std::max(bytes, min_stack_bytes) + page - 1) / page * page;
    if (bytes == usable_) return;
    release_all();
    usable_ = bytes;
  }

  // Returns the top of a free stack of usable() bytes.
  std::byte* take() {
    if (!free_.empty()) {
      std::byte* top = free_.back();
      free_.pop_back();
#if defined(HOSTSYCL_TSAN)
      stack_tag* tag = tag_of(top);
      if (++tag->tsan_uses > tsan_reuse_limit) {
        __tsan_destroy_fiber(tag->tsan_fiber);
        tag->tsan_fiber = __tsan_create_fiber(0);
        tag->tsan_uses = 1;
      }
#endif
      return top;
    }
    const std::size_t total = usable_ + page_bytes();
    void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (mprotect(p, page_bytes(), PROT_NONE) != 0) {
      munmap(p, total);
      throw std::bad_alloc();
    }
    free_.reserve(++mapped_);  // so that give() never allocates
    std::byte* top = static_cast<std::byte*>(p) + total;
#if defined(HOSTSYCL_ASAN)
    // The address range may have been another stack, unmapped with the
    // poison of frames that never returned still in the shadow.
    __asan_unpoison_memory_region(top - usable_, usable_);
#endif
    stack_tag* tag = new (top - tag_bytes) stack_tag{};
    tag->index = mapped_ - 1;
#if defined(HOSTSYCL_VALGRIND)
    tag->valgrind_id = VALGRIND_STACK_REGISTER(top - usable_, top);
#endif
#if defined(HOSTSYCL_TSAN)
    tag->tsan_fiber = __tsan_create_fiber(0);
    tag->tsan_uses = 1;
#endif
    return top;
  }

  void give(std::byte* top) noexcept { free_.push_back(top); }

  // Where a fiber's frames start on the stack with this top.
  std::byte* fiber_top(std::byte* top) const {
    return top - tag_bytes - tag_of(top)->index * colour_step % page_bytes();
  }

 private:
  void release_all() {
    for (std::byte* top : free_) {
#if defined(HOSTSYCL_VALGRIND)
      VALGRIND_STACK_DEREGISTER(tag_of(top)->valgrind_id);
#endif
#if defined(HOSTSYCL_TSAN)
      __tsan_destroy_fiber(tag_of(top)->tsan_fiber);
#endif
#if defined(HOSTSYCL_ASAN)
      __asan_unpoison_memory_region(top - usable_, usable_);
#endif
      munmap(top - usable_ - page_bytes(), usable_ + page_bytes());
    }
    free_.clear();
    mapped_ = 0;
  }

  std::vector<std::byte*> free_;  // tops of the free stacks
  std::size_t usable_ = 0;
  std::size_t mapped_ = 0;
};

// Boost.Context stack allocator over a preallocated stack: the fiber's
// record hands the stack back to the pool when the fiber ends.
struct pooled_stack {
  stack_pool* pool;
  bctx::stack_context allocate() { return {}; }  // never called: stacks are preallocated
  void deallocate(bctx::stack_context& sc) noexcept { pool->give(static_cast<std::byte*>(sc.sp)); }
};

// ---- Group permutations ---------------------------------------------------

// SplitMix64 (Steele, Lea & Flood 2014): a full-period 64-bit mixer.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Fisher-Yates shuffle of 0..n-1, from a stream seeded by (seed, group).
void shuffled_order(std::vector<std::size_t>& order, std::uint64_t seed, std::size_t group) {
  std::uint64_t mix = static_cast<std::uint64_t>(group);
  std::uint64_t state = seed ^ splitmix64(mix);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::size_t i = order.size(); i > 1; --i) {
    std::size_t j = static_cast<std::size_t>(splitmix64(state) % i);
    std::swap(order[i - 1], order[j]);
  }
}

// ---- Executor -----------------------------------------------------------------

class executor;
thread_local executor* running_executor = nullptr;

class executor {
 public:
  executor() = default;
  executor(const executor&) = delete;
  executor& operator=(const executor&) = delete;

  group_result run(const group_job& job, const std::size_t* groups, std::size_t count);
  [[gnu::always_inline]] void barrier();

 private:
  // One work-item of the group (index = local id), or the master (index L).
  struct item_slot {
    bctx::fiber f;     // resumes the item; held by the executor
    bctx::fiber sink;  // resumes the executor; held by the item while it runs
    std::uint64_t barriers = 0;  // barriers reached in the current group
    bool at_end = false;         // finished the current group
    bool started = false;        // has run since it was made
    std::byte* stack_bottom = nullptr;
    std::size_t stack_size = 0;
#if defined(HOSTSYCL_TSAN)
    void* tsan_fiber = nullptr;
#endif
  };

  template <class Entry>
  void make_fiber(std::size_t slot, Entry&& entry);
  void make_item_fiber(std::size_t l, std::size_t first_group);
  // The switches are forced inline: after a switch, every return through a
  // frame that was live at the switch mispredicts (the return stack buffer
  // holds the other fiber's calls), which costs more than the switch.
  [[gnu::always_inline]] void resume(std::size_t slot);
  [[gnu::always_inline]] void suspend();
  void enter_fiber(bctx::fiber&& sink);
  void leave_fiber();
  void record(std::exception_ptr e) noexcept {
    if (!error_) error_ = std::move(e);
  }

  void run_sequential();
  void continue_item(std::size_t l, std::size_t gi);
  void run_fiber_mode();
  bool sweep(std::size_t first_pos);
  void start_group(std::size_t gi);
  bool barrier_counts_differ() const;
  void unwind_all() noexcept;
  void destroy_suspended(item_slot& s) noexcept;
  void set_order(std::size_t gi);

  const group_job* job_ = nullptr;
  const std::size_t* groups_ = nullptr;
  std::size_t count_ = 0;
  std::size_t local_ = 0;  // L
  std::vector<item_slot> slots_;
  std::vector<std::size_t> order_;  // visiting order of the current group
  std::size_t current_ = 0;         // slot of the running fiber

  bool fiber_mode_ = false;
  std::size_t a_group_ = 0;  // sequential run: position of the running item
  std::size_t a_pos_ = 0;
  std::size_t cur_group_ = 0;  // fiber mode: index into groups_

  std::exception_ptr error_;
  std::uint64_t fiber_groups_ = 0;
  std::uint64_t barriers_ = 0;

  stack_pool stacks_;
#if defined(HOSTSYCL_ASAN)
  const void* sched_bottom_ = nullptr;
  std::size_t sched_size_ = 0;
#endif
#if defined(HOSTSYCL_TSAN)
  void* sched_tsan_ = nullptr;
#endif
};

// ---- Switching ------------------------------------------------------------------

template <class Entry>
void executor::make_fiber(std::size_t slot, Entry&& entry) {
  item_slot& s = slots_[slot];
  std::byte* top = stacks_.take();
  s.stack_bottom = top - stacks_.usable();
  s.stack_size = stacks_.usable();
  s.barriers = 0;
  s.started = false;
  bctx::stack_context sc;
  sc.sp = top;
  sc.size = stacks_.usable();
  std::byte* frames = stacks_.fiber_top(top);
  bctx::preallocated area(frames, static_cast<std::size_t>(frames - s.stack_bottom), sc);
#if defined(HOSTSYCL_TSAN)
  // Making a Boost fiber enters its stack once; let that count against the
  // new fiber's TSan context, not the executor's.
  s.tsan_fiber = tag_of(top)->tsan_fiber;
  __tsan_switch_to_fiber(s.tsan_fiber, 0);
#endif
  s.f = bctx::fiber(std::allocator_arg, area, pooled_stack{&stacks_},
                    std::forward<Entry>(entry));
#if defined(HOSTSYCL_TSAN)
  __tsan_switch_to_fiber(sched_tsan_, 0);
#endif
}

// Executor -> item.
inline void executor::resume(std::size_t slot) {
  item_slot& s = slots_[slot];
  current_ = slot;
#if defined(HOSTSYCL_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, s.stack_bottom, s.stack_size);
#endif
#if defined(HOSTSYCL_TSAN)
  __tsan_switch_to_fiber(s.tsan_fiber, 0);
#endif
  s.f = std::move(s.f).resume();
#if defined(HOSTSYCL_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
#if defined(HOSTSYCL_TSAN)
  if (!s.f) __tsan_switch_to_fiber(sched_tsan_, 0);  // it ended without switching back
#endif
}

// Item -> executor; returns when the executor resumes this item. The slot
// is looked up again afterwards: the master fiber changes slots when it
// becomes the fiber of the item that reached the first barrier.
inline void executor::suspend() {
#if defined(HOSTSYCL_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, sched_bottom_, sched_size_);
#endif
#if defined(HOSTSYCL_TSAN)
  __tsan_switch_to_fiber(sched_tsan_, 0);
#endif
  bctx::fiber back;
  try {
    back = std::move(slots_[current_].sink).resume();
  } catch (const bctx::detail::forced_unwind&) {
#if defined(HOSTSYCL_ASAN)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    throw;
  }
#if defined(HOSTSYCL_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  slots_[current_].sink = std::move(back);
}

// First code on a new fiber.
void executor::enter_fiber(bctx::fiber&& sink) {
#if defined(HOSTSYCL_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &sched_bottom_, &sched_size_);
#endif
  slots_[current_].sink = std::move(sink);
  slots_[current_].started = true;
}

// Last code of ours on a fiber that ends (it passes nullptr: ASan drops the
// fiber's fake stack). ThreadSanitizer is told on the executor's side, once
// the fiber is gone, since the frames that still return on the fiber would
// otherwise be counted against the executor's call stack.
void executor::leave_fiber() {
#if defined(HOSTSYCL_ASAN)
  __sanitizer_start_switch_fiber(nullptr, sched_bottom_, sched_size_);
#endif
}

// Destroys the fiber of an item suspended inside a barrier: Boost throws
// forced_unwind from the suspension point, which unwinds the item's frames
// and ends the fiber.
void executor::destroy_suspended(item_slot& s) noexcept {
#if defined(HOSTSYCL_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, s.stack_bottom, s.stack_size);
#endif
#if defined(HOSTSYCL_TSAN)
  __tsan_switch_to_fiber(s.tsan_fiber, 0);
#endif
  s.f = bctx::fiber();
#if defined(HOSTSYCL_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
#if defined(HOSTSYCL_TSAN)
  __tsan_switch_to_fiber(sched_tsan_, 0);
#endif
}

// ---- Running ----------------------------------------------------------------------

void executor::set_order(std::size_t gi) {
  if (job_->order == item_order::shuffled) shuffled_order(order_, job_->seed, groups_[gi]);
}

group_result executor::run(const group_job& job, const std::size_t* groups, std::size_t count) {
  group_result result;
  if (count == 0 || job.local_size == 0) return result;
  if (running_executor) {
    result.error = make_error(sycl::errc::kernel, "run_groups called from inside a work-item");
    return result;
  }

  job_ = &job;
  groups_ = groups;
  count_ = count;
  local_ = job.local_size;
  if (slots_.size() < local_ + 1) slots_.resize(local_ + 1);
  order_.resize(local_);
  for (std::size_t i = 0; i < local_; ++i) order_[i] = job.order == item_order::reverse ? local_ - 1 - i : i;
  fiber_mode_ = false;
  error_ = nullptr;
  fiber_groups_ = 0;
  barriers_ = 0;
  stacks_.configure(configured_stack_bytes());
#if defined(HOSTSYCL_TSAN)
  sched_tsan_ = __tsan_get_current_fiber();
#endif

  running_executor = this;
  try {
    make_fiber(local_, [this](bctx::fiber&& sink) {
      enter_fiber(std::move(sink));
      try {
        run_sequential();
      } catch (const bctx::detail::forced_unwind&) {
        leave_fiber();
        throw;
      } catch (...) {
        record(std::current_exception());
      }
      leave_fiber();
      return std::move(slots_[current_].sink);
    });
    resume(local_);
    if (slots_[local_].f) run_fiber_mode();
  } catch (...) {  // out of stacks: the items already started are unwound
    record(std::current_exception());
    unwind_all();
  }
  running_executor = nullptr;

  result.error = std::move(error_);
  error_ = nullptr;
  result.fiber_groups = fiber_groups_;
  result.barriers = barriers_;
  return result;
}

// On the master fiber: items one after another until one reaches a barrier.
void executor::run_sequential() {
  const auto run_item = job_->run_item;
  void* const ctx = job_->ctx;
  const std::size_t* const order = order_.data();  // rewritten in place only
  for (std::size_t gi = 0; gi < count_; ++gi) {
    set_order(gi);
    const std::size_t group = groups_[gi];
    a_group_ = gi;
    for (std::size_t pos = 0, n = local_; pos < n; ++pos) {
      a_pos_ = pos;
      run_item(ctx, group, order[pos]);
      if (fiber_mode_) {  // this item reached a barrier: it keeps the master fiber
        continue_item(order[pos], gi);
        return;
      }
    }
  }
}

// On item l's fiber, after it finished group gi: waits at the end of each
// group, then runs the item in the next one.
void executor::continue_item(std::size_t l, std::size_t gi) {
  while (++gi < count_) {
    slots_[l].at_end = true;
    suspend();
    if (error_) return;
    job_->run_item(job_->ctx, groups_[gi], l);
  }
}

void executor::make_item_fiber(std::size_t l, std::size_t first_group) {
  make_fiber(l, [this, l, first_group](bctx::fiber&& sink) {
    enter_fiber(std::move(sink));
    try {
      if (!error_) {
        job_->run_item(job_->ctx, groups_[first_group], l);
        continue_item(l, first_group);
      }
    } catch (const bctx::detail::forced_unwind&) {
      leave_fiber();
      throw;
    } catch (...) {
      record(std::current_exception());
    }
    leave_fiber();
    return std::move(slots_[current_].sink);
  });
}

inline void executor::barrier() {
  if (fiber_mode_)
    ++slots_[current_].barriers;
  else
    fiber_mode_ = true;  // the executor counts this first one
  suspend();
}

// Resumes, in the group's order from position first_pos, every item still
// inside the group. Returns whether any of them is waiting at a barrier.
bool executor::sweep(std::size_t first_pos) {
  bool waiting = false;
  for (std::size_t pos = first_pos; pos < local_; ++pos) {
    item_slot& s = slots_[order_[pos]];
    if (s.at_end) continue;
    resume(order_[pos]);
    if (error_) return false;
    if (!s.f)
      s.at_end = true;
    else if (!s.at_end)
      waiting = true;
  }
  return waiting;
}

void executor::start_group(std::size_t gi) {
  cur_group_ = gi;
  ++fiber_groups_;
  set_order(gi);
  for (std::size_t l = 0; l < local_; ++l) {
    item_slot& s = slots_[l];
    s.barriers = 0;
    s.at_end = false;
    if (!s.f) make_item_fiber(l, gi);
  }
}

bool executor::barrier_counts_differ() const {
  for (std::size_t l = 1; l < local_; ++l)
    if (slots_[l].barriers != slots_[0].barriers) return true;
  return false;
}

void executor::run_fiber_mode() {
  // The master is suspended at the first barrier of item k (position p) of
  // group gi; the items before it have finished the group.
  const std::size_t gi = a_group_, p = a_pos_, k = order_[p];
  item_slot& master = slots_[local_];
  item_slot& ks = slots_[k];
  ks.f = std::move(master.f);
  ks.stack_bottom = master.stack_bottom;
  ks.stack_size = master.stack_size;
  ks.started = true;
#if defined(HOSTSYCL_TSAN)
  ks.tsan_fiber = master.tsan_fiber;
#endif
  cur_group_ = gi;
  ++fiber_groups_;
  for (std::size_t pos = 0; pos < local_; ++pos) {
    item_slot& s = slots_[order_[pos]];
    s.barriers = 0;
    s.at_end = pos < p;
  }
  ks.barriers = 1;
  for (std::size_t pos = p + 1; pos < local_; ++pos) make_item_fiber(order_[pos], gi);

  sweep(p + 1);  // completes the phase; item k waits at its barrier
  bool waiting = true;
  for (;;) {
    if (error_) break;
    if (waiting) {
      ++barriers_;
      waiting = sweep(0);
      continue;
    }
    if (job_->strict && barrier_counts_differ()) {
      record(make_error(sycl::errc::kernel,
                        "group_barrier reached by only part of work-group " + std::to_string(groups_[cur_group_])));
      break;
    }
    if (cur_group_ + 1 == count_) return;  // every fiber has ended with its last group
    start_group(cur_group_ + 1);
    waiting = sweep(0);
  }
  unwind_all();
}

// After a failure: unwinds the items suspended inside a barrier and lets
// every other fiber (not started, or waiting at the end of a group) run to
// its exit, which it takes at once since error_ is set.
void executor::unwind_all() noexcept {
  for (std::size_t i = 0; i <= local_; ++i) {
    item_slot& s = slots_[i];
    if (!s.f) continue;
    if (s.started && !s.at_end)
      destroy_suspended(s);
    else
      resume(i);
  }
}

}  // namespace

group_result run_groups(const group_job& job, const std::size_t* groups, std::size_t count) {
  // Reached through a pointer: code specialised for the address of a
  // thread_local object would look that address up on every access.
  thread_local std::unique_ptr<executor> exec;
  if (!exec) exec = std::make_unique<executor>();
  return exec->run(job, groups, count);
}

void barrier() {
  executor* e = running_executor;
  if (!e) throw_error(sycl::errc::kernel, "group_barrier called outside an nd-range kernel");
  e->barrier();
}

}  // namespace hostsycl::detail
