// The execution engine on its own: the worker pool (run_chunks) and the group
// executor (run_groups), driven through the engine's internal interface
// rather than through queues.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include "../../src/engine.hpp"

#include <gtest/gtest.h>

#include <hostsycl/exception.hpp>
#include <hostsycl/sim.hpp>
#include <hostsycl/types.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using hostsycl::detail::chunk_job;
using hostsycl::detail::group_job;
using hostsycl::detail::group_result;
using hostsycl::detail::item_order;
using hostsycl::detail::pool_slots;
using hostsycl::detail::run_chunks;
using hostsycl::detail::run_groups;

// Upper bound on any wait for other threads in these tests: a missing worker
// fails the test instead of hanging it.
constexpr auto rendezvous_limit = std::chrono::seconds(20);

// Restores the thread count a test changed.
class ThreadCountGuard {
 public:
  ThreadCountGuard() : saved_(hostsycl::get_thread_count()) {}
  ~ThreadCountGuard() { hostsycl::set_thread_count(saved_); }
  ThreadCountGuard(const ThreadCountGuard&) = delete;
  ThreadCountGuard& operator=(const ThreadCountGuard&) = delete;

 private:
  unsigned saved_;
};

// Runs `f(chunk, slot)` for every chunk of a job.
template <class F>
void for_chunks(std::size_t chunks, bool parallel, F& f) {
  chunk_job job{[](void* c, std::size_t chunk, unsigned slot) noexcept { (*static_cast<F*>(c))(chunk, slot); }, &f,
                chunks};
  run_chunks(job, parallel);
}

// Runs `f(group, local)` for the items of `groups`.
template <class F>
group_result for_items(std::size_t local, const std::vector<std::size_t>& groups, F& f,
                       item_order order = item_order::forward, std::uint64_t seed = 0, bool strict = false) {
  group_job job{local, [](void* c, std::size_t g, std::size_t l) { (*static_cast<F*>(c))(g, l); }, &f, order, seed,
                strict};
  return run_groups(job, groups.data(), groups.size());
}

std::vector<std::size_t> ascending(std::size_t n, std::size_t first = 0) {
  std::vector<std::size_t> g(n);
  for (std::size_t i = 0; i < n; ++i) g[i] = first + i;
  return g;
}

template <class E>
std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const E& ex) {
    return ex.what();
  } catch (...) {
  }
  return "<other exception type>";
}

// ---- Worker pool -----------------------------------------------------------------

struct ChunkCase {
  unsigned threads;
  std::size_t chunks;
  bool parallel;
};

void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << c.threads << " threads, " << c.chunks << " chunks, " << (c.parallel ? "parallel" : "inline");
}

class RunChunks : public testing::TestWithParam<ChunkCase> {
 protected:
  ThreadCountGuard guard_;
};

// Every chunk runs exactly once, its plain writes are visible when
// run_chunks returns, slots stay below pool_slots() and no slot is used by
// two bodies at once. Without the pool, chunks run in ascending order on
// the caller in slot 0.
TEST_P(RunChunks, EveryChunkOnceInDistinctSlots) {
  const ChunkCase c = GetParam();
  hostsycl::set_thread_count(c.threads);
  ASSERT_EQ(pool_slots(), c.threads);

  std::vector<std::atomic<int>> runs(c.chunks);
  std::vector<std::size_t> written(c.chunks, 0);  // plain stores, read after the join
  std::vector<std::atomic<int>> in_use(pool_slots());
  std::atomic<int> slot_clashes{0}, bad_slots{0}, off_caller{0};
  std::vector<std::size_t> order;  // only appended to when the run is inline
  const bool inline_run = !c.parallel || c.chunks <= 1 || c.threads == 1;
  const std::thread::id caller = std::this_thread::get_id();
  order.reserve(inline_run ? c.chunks : 0);

  auto body = [&](std::size_t chunk, unsigned slot) {
    if (slot >= in_use.size()) {
      ++bad_slots;
      return;
    }
    if (in_use[slot].exchange(1) != 0) ++slot_clashes;
    if (c.chunks <= 1000) {  // give the bodies time to overlap
      for (int i = 0; i < 2000; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    runs[chunk].fetch_add(1, std::memory_order_relaxed);
    written[chunk] = chunk + 1;
    if (inline_run) {
      order.push_back(chunk);
      if (slot != 0) ++bad_slots;
      if (std::this_thread::get_id() != caller) ++off_caller;
    }
    in_use[slot].store(0);
  };
  for_chunks(c.chunks, c.parallel, body);

  EXPECT_EQ(bad_slots.load(), 0);
  EXPECT_EQ(slot_clashes.load(), 0);
  EXPECT_EQ(off_caller.load(), 0);
  for (std::size_t i = 0; i < c.chunks; ++i) {
    ASSERT_EQ(runs[i].load(), 1) << "chunk " << i;
    ASSERT_EQ(written[i], i + 1) << "chunk " << i;
  }
  if (inline_run) {
    ASSERT_EQ(order.size(), c.chunks);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
}

std::vector<ChunkCase> chunk_cases() {
  std::vector<ChunkCase> cases;
  for (unsigned t : {1u, 2u, 8u})
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64},
                          std::size_t{1000}, std::size_t{100003}})
      for (bool p : {true, false}) cases.push_back({t, n, p});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, RunChunks, testing::ValuesIn(chunk_cases()),
                         [](const testing::TestParamInfo<ChunkCase>& info) {
                           return "T" + std::to_string(info.param.threads) + "_C" +
                                  std::to_string(info.param.chunks) +
                                  (info.param.parallel ? "_parallel" : "_inline");
                         });

// Spins until `count` reaches `target` or the limit passes.
bool await(const std::atomic<unsigned>& count, unsigned target) {
  const auto deadline = std::chrono::steady_clock::now() + rendezvous_limit;
  while (count.load() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Pool, SecondLauncherRunsInlineWhilePoolIsBusy) {
  ThreadCountGuard guard;
  hostsycl::set_thread_count(4);

  std::atomic<unsigned> started{0}, release{0};
  std::vector<std::atomic<int>> first_runs(8);
  auto blocking = [&](std::size_t chunk, unsigned) {
    ++started;
    await(release, 1);
    first_runs[chunk].fetch_add(1);
  };
  std::thread first([&] { for_chunks(first_runs.size(), true, blocking); });
  const bool pool_held = await(started, 1);  // the first launch holds the pool now

  std::vector<std::size_t> order;
  std::set<std::thread::id> threads;
  std::set<unsigned> slots;
  auto second = [&](std::size_t chunk, unsigned slot) {
    order.push_back(chunk);
    threads.insert(std::this_thread::get_id());
    slots.insert(slot);
  };
  if (pool_held) for_chunks(16, true, second);  // must not wait for the pool
  release.store(1);
  first.join();

  ASSERT_TRUE(pool_held);
  EXPECT_EQ(order, ascending(16));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(slots, std::set<unsigned>{0});
  for (auto& r : first_runs) EXPECT_EQ(r.load(), 1);
}

// After set_thread_count the pool runs exactly that many threads: a job of
// T chunks that all wait for each other completes only if T threads take
// part, each in its own slot.
TEST(Pool, SetThreadCountRebuildsThePool) {
  ThreadCountGuard guard;
  for (unsigned t : {3u, 5u, 2u}) {
    SCOPED_TRACE("threads " + std::to_string(t));
    hostsycl::set_thread_count(t);
    ASSERT_EQ(hostsycl::get_thread_count(), t);
    ASSERT_EQ(pool_slots(), t);
    std::atomic<unsigned> arrived{0};
    std::atomic<bool> all_met{true};
    std::vector<std::thread::id> ids(t);
    std::vector<unsigned> slot_of(t, ~0u);
    auto rendezvous = [&](std::size_t chunk, unsigned slot) {
      ids[chunk] = std::this_thread::get_id();
      slot_of[chunk] = slot;
      ++arrived;
      if (!await(arrived, t)) all_met = false;
    };
    for_chunks(t, true, rendezvous);
    EXPECT_TRUE(all_met.load());
    EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), t);
    std::sort(slot_of.begin(), slot_of.end());
    for (unsigned i = 0; i < t; ++i) EXPECT_EQ(slot_of[i], i);
  }
  hostsycl::set_thread_count(0);
  cpu_set_t allowed;  // the processors this process may run on
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(hostsycl::get_thread_count(), static_cast<unsigned>(CPU_COUNT(&allowed)));
}

// Thread ids of this process.
std::set<std::string> process_threads() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// Threads of this process that are not among `before`. A joined thread can
// stay listed for a moment after the join returns, while the kernel finishes
// its exit, so counting all threads would count it before and not after;
// counting the new ones is unaffected by threads that leave.
std::size_t threads_started_since(const std::set<std::string>& before) {
  std::size_t count = 0;
  for (const std::string& id : process_threads()) count += before.count(id) == 0 ? 1 : 0;
  return count;
}

// The pool's workers start when a queue that launches in parallel is
// created, before its first launch: T − 1 threads more for T configured; a
// serial queue starts none.
TEST(Pool, StartsItsWorkersWhenAParallelQueueIsCreated) {
  ThreadCountGuard guard;
  hostsycl::set_thread_count(1);  // joins any running workers
  hostsycl::set_thread_count(4);
  std::thread([] {}).join();  // ThreadSanitizer starts a thread of its own with a process's first thread
  const std::set<std::string> before = process_threads();
  const hostsycl::exec_mode saved_mode = hostsycl::get_exec_mode();
  hostsycl::set_exec_mode(hostsycl::exec_mode::serial);
  { sycl::queue serial_queue{sycl::cpu_selector_v}; }
  EXPECT_EQ(threads_started_since(before), 0u);
  hostsycl::set_exec_mode(hostsycl::exec_mode::parallel);
  sycl::queue queue{sycl::cpu_selector_v};
  EXPECT_EQ(threads_started_since(before), 3u);
  sycl::queue second{sycl::cpu_selector_v};
  EXPECT_EQ(threads_started_since(before), 3u);
  hostsycl::set_exec_mode(saved_mode);
}

// Page faults of the calling thread while it writes a 64 KiB array on its
// stack, a page at a time.
[[gnu::noinline]] long stack_write_faults() {
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  unsigned char rows[64 * 1024];
  volatile unsigned char* written = rows;
  for (std::size_t i = 0; i < sizeof rows; i += 4096) written[i] = 1;
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  return after.ru_minflt - before.ru_minflt;
}

// A new worker has written the first 96 KiB of its stack before its first
// job, so a kernel that keeps 64 KiB of rows on the stack takes no page fault
// there (15 or 16 of its 16 pages fault without it).
TEST(Pool, NewWorkersRunTheirFirstJobOnAWrittenStack) {
#if defined(HOSTSYCL_ASAN) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep stack arrays elsewhere or add to them";
#endif
  ThreadCountGuard guard;
  constexpr unsigned t = 4;
  hostsycl::set_thread_count(1);  // joins any running workers
  hostsycl::set_thread_count(t);
  const std::thread::id launcher = std::this_thread::get_id();
  std::atomic<unsigned> arrived{0};
  std::atomic<bool> all_met{true};
  std::vector<long> faults(t, -1);
  std::vector<int> on_worker(t, 0);  // one int per chunk: its thread alone writes it
  auto first_job = [&](std::size_t chunk, unsigned) {
    ++arrived;
    if (!await(arrived, t)) all_met = false;  // one chunk on each thread
    on_worker[chunk] = std::this_thread::get_id() != launcher ? 1 : 0;
    faults[chunk] = stack_write_faults();
  };
  for_chunks(t, true, first_job);
  ASSERT_TRUE(all_met.load());
  for (unsigned c = 0; c < t; ++c) {
    if (on_worker[c] != 0) {
      EXPECT_EQ(faults[c], 0) << "chunk " << c;
    }
  }
  EXPECT_EQ(std::count(on_worker.begin(), on_worker.end(), 1), t - 1);
}

// The thread that creates a parallel queue, usually the one that launches
// on it and runs chunks itself, has written the first 96 KiB of its stack too,
// but never beyond its end: a thread with a stack of 72 KiB or 128 KiB
// creates a queue safely (writing 96 KiB below the caller's frame would run
// off the smaller one).
TEST(Pool, ThreadThatCreatesAParallelQueueRunsOnAWrittenStack) {
#if defined(HOSTSYCL_ASAN) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep stack arrays elsewhere or add to them";
#endif
  ThreadCountGuard guard;
  hostsycl::set_thread_count(4);
  const hostsycl::exec_mode saved_mode = hostsycl::get_exec_mode();
  hostsycl::set_exec_mode(hostsycl::exec_mode::parallel);
  long faults = -1;
  std::thread([&faults] {
    sycl::queue queue{sycl::cpu_selector_v};
    faults = stack_write_faults();
  }).join();
  EXPECT_EQ(faults, 0);

  for (const std::size_t stack_bytes : {std::size_t{72} << 10, std::size_t{128} << 10}) {
    SCOPED_TRACE(stack_bytes);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t small;
    auto create_queue = [](void*) -> void* {
      sycl::queue queue{sycl::cpu_selector_v};
      return nullptr;
    };
    ASSERT_EQ(pthread_create(&small, &attr, create_queue, nullptr), 0);
    EXPECT_EQ(pthread_join(small, nullptr), 0);
    pthread_attr_destroy(&attr);
  }
  hostsycl::set_exec_mode(saved_mode);
}

// The awake window after an idle gap that ended a sleep, worked by hand
// from the rule: the gap and a quarter more, at least the spin and at most
// the cap; a gap beyond the cap, or no spin, gives the spin.
TEST(Pool, AwakeWindowCoversTheLastShortGapAndFallsBackAfterALongOne) {
  using hostsycl::detail::awake_window_cap_ns;
  using hostsycl::detail::next_awake_window;
  constexpr std::uint64_t us = 1000;
  constexpr std::uint64_t ms = 1000 * us;
  struct Case {
    std::uint64_t gap, spin, window;
  };
  const Case cases[] = {
      {100 * us, 250 * us, 250 * us},      // a short gap: the spin covers it
      {400 * us, 250 * us, 500 * us},      // 400 µs + 100 µs
      {4 * ms, 250 * us, 5 * ms},          // calls a few ms apart
      {16 * ms, 250 * us, 20 * ms},        // exactly the cap
      {17 * ms, 250 * us, 20 * ms},        // 21.25 ms, held at the cap
      {20 * ms, 250 * us, 20 * ms},        // the longest gap still covered
      {20 * ms + 1, 250 * us, 250 * us},   // an idle host: back to the spin
      {3 * ms, 0, 0},                      // spinning switched off
      {3 * ms, 30 * ms, 30 * ms},          // a spin beyond the cap stays
  };
  EXPECT_EQ(awake_window_cap_ns, 20 * ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gap " << c.gap << " ns, spin " << c.spin << " ns");
    EXPECT_EQ(next_awake_window(c.gap, c.spin), c.window);
  }
}

// Each thread starts on its own home range, slot s at chunk ⌊C s / T⌋, in
// every launch: the chunk each slot runs first waits until every slot has
// run one, so none can have taken another's range by then.
TEST(Pool, EachSlotStartsOnItsOwnHomeRange) {
  ThreadCountGuard guard;
  for (unsigned t : {2u, 3u, 8u}) {
    hostsycl::set_thread_count(t);
    for (std::size_t chunks : {std::size_t{8}, std::size_t{64}, std::size_t{1001}}) {
      for (int launch = 0; launch < 3; ++launch) {
        SCOPED_TRACE(std::to_string(t) + " threads, " + std::to_string(chunks) + " chunks, launch " +
                     std::to_string(launch));
        std::vector<std::size_t> first(t, ~std::size_t{0});
        std::atomic<unsigned> arrived{0};
        std::atomic<bool> all_met{true};
        auto body = [&](std::size_t chunk, unsigned slot) {
          if (first[slot] != ~std::size_t{0}) return;
          first[slot] = chunk;
          ++arrived;
          if (!await(arrived, t)) all_met = false;
        };
        for_chunks(chunks, true, body);
        ASSERT_TRUE(all_met.load());
        for (unsigned s = 0; s < t; ++s) EXPECT_EQ(first[s], chunks * s / t) << "slot " << s;
      }
    }
  }
}

// ---- Group executor: order and phases ------------------------------------------

struct OrderCase {
  item_order order;
  std::size_t local;
  int barriers;  // per item and group
};

const char* order_name(item_order o) {
  switch (o) {
    case item_order::forward: return "forward";
    case item_order::reverse: return "reverse";
    case item_order::shuffled: return "shuffled";
  }
  return "?";
}

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << order_name(c.order) << ", " << c.local << " items, " << c.barriers << " barriers";
}

class PhaseOrder : public testing::TestWithParam<OrderCase> {};

struct Visit {
  std::size_t group;
  int phase;
  std::size_t item;
};

// Records (group, phase, item) in execution order.
std::vector<Visit> record_visits(const OrderCase& c, const std::vector<std::size_t>& groups, std::uint64_t seed,
                                 group_result& result) {
  std::vector<Visit> log;
  auto kernel = [&](std::size_t g, std::size_t l) {
    for (int phase = 0; phase < c.barriers; ++phase) {
      log.push_back({g, phase, l});
      hostsycl::detail::barrier();
    }
    log.push_back({g, c.barriers, l});
  };
  result = for_items(c.local, groups, kernel, c.order, seed);
  return log;
}

// Every phase of every group visits each item once, phases and groups do not
// interleave, and the items of a phase follow the stated order: ascending,
// descending, or one seeded permutation per group, the same in every phase.
TEST_P(PhaseOrder, EveryItemOncePerPhaseInOrder) {
  const OrderCase c = GetParam();
  const std::vector<std::size_t> groups{4, 9, 2, 7, 11};
  group_result result;
  const std::vector<Visit> log = record_visits(c, groups, 1234, result);

  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.fiber_groups, c.barriers > 0 ? groups.size() : 0u);
  EXPECT_EQ(result.barriers, static_cast<std::uint64_t>(c.barriers) * groups.size());
  const std::size_t phases = static_cast<std::size_t>(c.barriers) + 1;
  ASSERT_EQ(log.size(), groups.size() * phases * c.local);

  std::vector<std::vector<std::size_t>> perms;  // per group, the order of phase 0
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    std::vector<std::size_t> first_phase;
    for (std::size_t phase = 0; phase < phases; ++phase) {
      SCOPED_TRACE("group " + std::to_string(groups[gi]) + " phase " + std::to_string(phase));
      std::vector<std::size_t> items;
      for (std::size_t i = 0; i < c.local; ++i) {
        const Visit& v = log[(gi * phases + phase) * c.local + i];
        ASSERT_EQ(v.group, groups[gi]);
        ASSERT_EQ(v.phase, static_cast<int>(phase));
        items.push_back(v.item);
      }
      std::vector<std::size_t> sorted = items;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(sorted, ascending(c.local));
      if (c.order == item_order::forward) {
        EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
      }
      if (c.order == item_order::reverse) {
        EXPECT_TRUE(std::is_sorted(items.rbegin(), items.rend()));
      }
      if (phase == 0) {
        first_phase = items;
      } else {
        EXPECT_EQ(items, first_phase);
      }
    }
    perms.push_back(first_phase);
  }
  if (c.order == item_order::shuffled && c.local >= 16) {
    EXPECT_NE(perms[0], ascending(c.local));
    EXPECT_NE(perms[0], perms[1]);  // the group id takes part in the seed
    group_result again;
    const std::vector<Visit> same = record_visits(c, groups, 1234, again);
    const std::vector<Visit> other = record_visits(c, groups, 4321, again);
    auto items_of = [](const std::vector<Visit>& v) {
      std::vector<std::size_t> r;
      for (const Visit& x : v) r.push_back(x.item);
      return r;
    };
    EXPECT_EQ(items_of(same), items_of(log));
    EXPECT_NE(items_of(other), items_of(log));
  }
}

const OrderCase order_cases[] = {
    {item_order::forward, 1, 0},  {item_order::forward, 64, 0},  {item_order::forward, 16, 2},
    {item_order::forward, 1, 1},  {item_order::reverse, 64, 0},  {item_order::reverse, 16, 2},
    {item_order::shuffled, 64, 0}, {item_order::shuffled, 16, 3}, {item_order::shuffled, 5, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, PhaseOrder, testing::ValuesIn(order_cases),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                           return std::string(order_name(info.param.order)) + "_L" +
                                  std::to_string(info.param.local) + "_B" + std::to_string(info.param.barriers);
                         });

TEST(GroupExecutor, NoGroupsOrNoItemsRunNothing) {
  int calls = 0;
  auto kernel = [&](std::size_t, std::size_t) { ++calls; };
  group_result a = for_items(16, {}, kernel);
  group_result b = for_items(0, {1, 2}, kernel);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(a.error || b.error);
  EXPECT_EQ(a.fiber_groups + b.fiber_groups + a.barriers + b.barriers, 0u);
}

// ---- Group executor: kernels with local memory ----------------------------------

// A 3x3 box filter over a W x H image, one TW x TH tile per group with a
// one-cell halo that the border items load (clamped at the image edge):
//
//     load tile + halo | barrier | s = sum of 3x3 | barrier | tile = s, out = s
//
// The last step overwrites the tile the neighbours read in step two, so an
// item that crossed the second barrier early would corrupt their sums.
struct HaloFilter {
  int w, h, tw, th;
  std::vector<float> in, out;
  std::vector<float> tiles;  // one (tw+2) x (th+2) tile per group

  HaloFilter(int w_, int h_, int tw_, int th_)
      : w(w_), h(h_), tw(tw_), th(th_), in(static_cast<std::size_t>(w * h)), out(in.size(), -1.f),
        tiles(static_cast<std::size_t>(groups() * (tw + 2) * (th + 2))) {
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 2654435761u) % 1000) * 0.125f;
  }
  int groups() const { return (w / tw) * (h / th); }
  float at(int x, int y) const {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return in[static_cast<std::size_t>(y * w + x)];
  }

  void item(std::size_t g, std::size_t l) {
    const int gx = static_cast<int>(g) % (w / tw), gy = static_cast<int>(g) / (w / tw);
    const int lx = static_cast<int>(l) % tw, ly = static_cast<int>(l) / tw;
    const int x = gx * tw + lx, y = gy * th + ly, stride = tw + 2;
    float* tile = tiles.data() + g * static_cast<std::size_t>(stride * (th + 2));
    auto cell = [&](int dx, int dy) -> float& { return tile[(ly + 1 + dy) * stride + lx + 1 + dx]; };
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const bool own = dx == 0 && dy == 0;
        const bool halo = (dx == -1 ? lx == 0 : dx == 1 ? lx == tw - 1 : true) &&
                          (dy == -1 ? ly == 0 : dy == 1 ? ly == th - 1 : true);
        if (own || (halo && (dx != 0 || dy != 0))) cell(dx, dy) = at(x + dx, y + dy);
      }
    hostsycl::detail::barrier();
    float s = 0.f;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) s += cell(dx, dy);
    hostsycl::detail::barrier();
    cell(0, 0) = s;
    out[static_cast<std::size_t>(y * w + x)] = s;
  }

  std::vector<float> reference() const {
    std::vector<float> r(in.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float s = 0.f;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) s += at(x + dx, y + dy);
        r[static_cast<std::size_t>(y * w + x)] = s;
      }
    return r;
  }

  group_result run(item_order order, bool strict = false) {
    auto kernel = [this](std::size_t g, std::size_t l) { item(g, l); };
    return for_items(static_cast<std::size_t>(tw * th), ascending(static_cast<std::size_t>(groups())), kernel,
                     order, 99, strict);
  }
};

struct HaloCase {
  int tw, th;
  item_order order;
};

void PrintTo(const HaloCase& c, std::ostream* os) {
  *os << c.tw << "x" << c.th << " tiles, " << order_name(c.order);
}

class HaloTile : public testing::TestWithParam<HaloCase> {};

TEST_P(HaloTile, TwoBarrierFilterMatchesReference) {
  const HaloCase c = GetParam();
  HaloFilter f(32, 24, c.tw, c.th);
  group_result r = f.run(c.order, /*strict=*/true);
  ASSERT_FALSE(r.error) << what_of<std::exception>(r.error);
  EXPECT_EQ(f.out, f.reference());
  EXPECT_EQ(r.fiber_groups, static_cast<std::uint64_t>(f.groups()));
  EXPECT_EQ(r.barriers, 2u * static_cast<std::uint64_t>(f.groups()));
}

const HaloCase halo_cases[] = {
    {8, 8, item_order::forward},  {8, 8, item_order::reverse},  {8, 8, item_order::shuffled},
    {16, 4, item_order::forward}, {4, 6, item_order::shuffled}, {1, 1, item_order::forward},
};

INSTANTIATE_TEST_SUITE_P(Table, HaloTile, testing::ValuesIn(halo_cases),
                         [](const testing::TestParamInfo<HaloCase>& info) {
                           return std::to_string(info.param.tw) + "x" + std::to_string(info.param.th) + "_" +
                                  order_name(info.param.order);
                         });

// The median filter's shape: 32 x 32 items per group, one barrier.
TEST(GroupExecutor, ThousandItemGroupsWithOneBarrier) {
  constexpr std::size_t local = 32 * 32, groups = 3;
  std::vector<int> in(local * groups), out(in.size(), -1), tiles(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i * 7 + 3);
  auto kernel = [&](std::size_t g, std::size_t l) {
    int* tile = tiles.data() + g * local;
    tile[l] = in[g * local + l];
    hostsycl::detail::barrier();
    out[g * local + l] = tile[local - 1 - l];
  };
  group_result r = for_items(local, ascending(groups), kernel);
  ASSERT_FALSE(r.error);
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t l = 0; l < local; ++l) ASSERT_EQ(out[g * local + l], in[g * local + local - 1 - l]);
  EXPECT_EQ(r.fiber_groups, groups);
  EXPECT_EQ(r.barriers, groups);
}

// A barrier that some items skip: never a deadlock; the strict check names
// the first such group and skips the rest.
TEST(GroupExecutor, DivergentBarrier) {
  for (int skipping_parity : {1, 0}) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(std::string(skipping_parity ? "odd" : "even") + " items skip, strict " +
                   (strict ? "on" : "off"));
      constexpr std::size_t local = 8;
      std::vector<int> finished(3 * local, 0);
      auto kernel = [&](std::size_t g, std::size_t l) {
        if (static_cast<int>(l % 2) != skipping_parity) hostsycl::detail::barrier();
        ++finished[(g - 5) * local + l];
      };
      group_result r = for_items(local, {5, 6, 7}, kernel, item_order::forward, 0, strict);
      const std::size_t groups_run = strict ? 1 : 3;
      for (std::size_t i = 0; i < finished.size(); ++i) EXPECT_EQ(finished[i], i < groups_run * local ? 1 : 0);
      if (!strict) {
        EXPECT_FALSE(r.error);
        continue;
      }
      ASSERT_TRUE(r.error);
      try {
        std::rethrow_exception(r.error);
      } catch (const sycl::exception& e) {
        EXPECT_EQ(e.code(), sycl::errc::kernel);
        EXPECT_STREQ(e.what(), "group_barrier reached by only part of work-group 5");
      }
    }
  }
}

// ---- Group executor: failures -----------------------------------------------------

struct ThrowCase {
  const char* name;
  int barriers;        // per item
  std::size_t group;   // index of the group that throws
  std::size_t item;    // the item that throws
  int phase;           // after this many barriers
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class ItemThrows : public testing::TestWithParam<ThrowCase> {};

// One error comes back; the thrower's group stops where it was (items later
// in the sweep never reach the phase, items suspended at a barrier are
// unwound, so their destructors run) and later groups never start.
TEST_P(ItemThrows, OneErrorGroupAbandonedLaterGroupsSkipped) {
  const ThrowCase c = GetParam();
  constexpr std::size_t local = 8, groups = 4;
  const int phases = c.barriers + 1;
  std::vector<int> reached(groups * local * static_cast<std::size_t>(phases), 0);
  std::vector<int> finished(groups * local, 0);
  int destroyed = 0;
  struct Guard {
    int* count;
    ~Guard() { ++*count; }
  };
  auto kernel = [&](std::size_t g, std::size_t l) {
    Guard guard{&destroyed};
    for (int p = 0; p < phases; ++p) {
      ++reached[(g * local + l) * static_cast<std::size_t>(phases) + static_cast<std::size_t>(p)];
      if (g == c.group && l == c.item && p == c.phase) throw std::runtime_error("item failed");
      if (p < c.barriers) hostsycl::detail::barrier();
    }
    ++finished[g * local + l];
  };
  group_result r = for_items(local, ascending(groups), kernel);

  ASSERT_TRUE(r.error);
  EXPECT_EQ(what_of<std::runtime_error>(r.error), "item failed");
  int started = 0;
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t l = 0; l < local; ++l) {
      SCOPED_TRACE("group " + std::to_string(g) + " item " + std::to_string(l));
      for (int p = 0; p < phases; ++p) {
        const bool expected = g < c.group || (g == c.group && (p < c.phase || (p == c.phase && l <= c.item)));
        EXPECT_EQ(reached[(g * local + l) * static_cast<std::size_t>(phases) + static_cast<std::size_t>(p)],
                  expected ? 1 : 0)
            << "phase " << p;
      }
      const bool done = g < c.group || (g == c.group && c.phase == c.barriers && l < c.item);
      EXPECT_EQ(finished[g * local + l], done ? 1 : 0);
      started += reached[(g * local + l) * static_cast<std::size_t>(phases)];
    }
  EXPECT_EQ(destroyed, started);  // every started item's frame was left

  // The executor is clean afterwards.
  HaloFilter f(16, 16, 8, 8);
  group_result ok = f.run(item_order::forward);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(f.out, f.reference());
}

const ThrowCase throw_cases[] = {
    {"sequential_no_barriers", 0, 1, 2, 0},           {"first_phase_of_first_group", 2, 0, 3, 0},
    {"after_a_barrier_in_a_later_group", 2, 1, 5, 1}, {"last_phase_first_item", 2, 2, 0, 2},
    {"last_item_of_last_group", 1, 3, 7, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, ItemThrows, testing::ValuesIn(throw_cases),
                         [](const testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

TEST(GroupExecutor, BarrierOutsideAKernelThrows) {
  try {
    hostsycl::detail::barrier();
    FAIL() << "no exception";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::kernel);
  }
  // Nor inside a range kernel on the pool's threads.
  ThreadCountGuard guard;
  hostsycl::set_thread_count(4);
  std::atomic<int> threw{0};
  auto body = [&](std::size_t, unsigned) {
    try {
      hostsycl::detail::barrier();
    } catch (const sycl::exception& e) {
      if (e.code() == sycl::errc::kernel) ++threw;
    }
  };
  for_chunks(16, true, body);
  EXPECT_EQ(threw.load(), 16);
}

TEST(GroupExecutor, RunGroupsInsideAWorkItemIsRejected) {
  group_result inner;
  int inner_calls = 0;
  auto inner_kernel = [&](std::size_t, std::size_t) { ++inner_calls; };
  auto outer_kernel = [&](std::size_t, std::size_t l) {
    if (l == 0) inner = for_items(4, {0}, inner_kernel);
  };
  group_result outer = for_items(2, {0}, outer_kernel);
  EXPECT_FALSE(outer.error);
  ASSERT_TRUE(inner.error);
  EXPECT_EQ(inner_calls, 0);
  try {
    std::rethrow_exception(inner.error);
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::kernel);
  }
}

// ---- Group executor: threads and stacks -----------------------------------------

// Each thread has its own executor: two threads running barrier kernels at
// once, and the pool's threads each running their chunk of groups.
TEST(GroupExecutor, ConcurrentCallersHaveSeparateExecutors) {
  auto filter_runs = [](int rounds, bool* ok) {
    for (int i = 0; i < rounds; ++i) {
      HaloFilter f(32, 16, 8, 4);
      group_result r = f.run(i % 2 ? item_order::reverse : item_order::forward);
      if (r.error || f.out != f.reference()) {
        *ok = false;
        return;
      }
    }
    *ok = true;
  };
  bool ok_a = false, ok_b = false;
  std::thread a(filter_runs, 20, &ok_a), b(filter_runs, 20, &ok_b);
  a.join();
  b.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);

  ThreadCountGuard guard;
  hostsycl::set_thread_count(4);
  HaloFilter f(64, 64, 8, 8);  // 64 groups, 4 per chunk
  std::atomic<int> failures{0};
  auto chunk = [&](std::size_t c, unsigned) {
    auto kernel = [&f](std::size_t g, std::size_t l) { f.item(g, l); };
    group_result r = for_items(64, ascending(4, c * 4), kernel);
    if (r.error || r.fiber_groups != 4) ++failures;
  };
  for_chunks(16, true, chunk);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(f.out, f.reference());
}

// Items keep large private arrays live across a barrier, each on its own
// stack: 64 KiB fits the default size, 512 KiB needs a larger setting.
TEST(GroupExecutor, FiberStackSizeSetting) {
  EXPECT_GE(hostsycl::get_fiber_stack_size(), std::size_t{128} * 1024);
  auto run_with_array = [](auto bytes_tag) {
    constexpr std::size_t bytes = decltype(bytes_tag)::value;
    constexpr std::size_t local = 4;
    std::vector<unsigned> sums(local, 0);
    auto kernel = [&](std::size_t, std::size_t l) {
      volatile unsigned char buf[bytes];
      for (std::size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(i * 31 + l);
      hostsycl::detail::barrier();
      unsigned s = 0;
      for (std::size_t i = 0; i < bytes; ++i) s += buf[i];
      sums[l] = s;
    };
    group_result r = for_items(local, {0, 1}, kernel);
    bool ok = !r.error;
    for (std::size_t l = 0; l < local; ++l) {
      unsigned expected = 0;
      for (std::size_t i = 0; i < bytes; ++i) expected += static_cast<unsigned char>(i * 31 + l);
      ok = ok && sums[l] == expected;
    }
    return ok;
  };
  EXPECT_TRUE(run_with_array(std::integral_constant<std::size_t, 64 * 1024>{}));

  hostsycl::set_fiber_stack_size(std::size_t{1} << 20);
  EXPECT_EQ(hostsycl::get_fiber_stack_size(), std::size_t{1} << 20);
  EXPECT_TRUE(run_with_array(std::integral_constant<std::size_t, 512 * 1024>{}));
  hostsycl::set_fiber_stack_size(0);  // back to the default
  EXPECT_GE(hostsycl::get_fiber_stack_size(), std::size_t{128} * 1024);
  EXPECT_LT(hostsycl::get_fiber_stack_size(), std::size_t{1} << 20);
}

TEST(EngineSettings, StoredValues) {
  const std::uint64_t seed = hostsycl::get_shuffle_seed();
  hostsycl::set_shuffle_seed(77);
  EXPECT_EQ(hostsycl::get_shuffle_seed(), 77u);
  hostsycl::set_shuffle_seed(seed);

  EXPECT_FALSE(hostsycl::get_strict_barriers());
  hostsycl::set_strict_barriers(true);
  EXPECT_TRUE(hostsycl::get_strict_barriers());
  hostsycl::set_strict_barriers(false);
}

}  // namespace
