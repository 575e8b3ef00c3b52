// The execution engine: the worker pool that spreads chunks of a launch over
// the cores, and the group executor that runs the work-items of nd-range
// groups, switching to fibers when an item reaches a barrier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include <hostsycl/config.hpp>

namespace hostsycl::detail {

// ---- Worker pool -----------------------------------------------------------

// A launch cut into `chunks` independent pieces. `body(ctx, chunk, slot)` runs
// one chunk; `slot` names the executing thread within this run: it is below
// pool_slots(), and no two threads use one slot at the same time. body must
// not throw.
struct chunk_job {
  void (*body)(void* ctx, std::size_t chunk, unsigned slot) noexcept;
  void* ctx;
  std::size_t chunks;
};

// Runs every chunk of `job` and returns when all have finished, their
// writes visible to the caller. With `parallel` set and the pool free, the
// chunks are spread over the pool and the calling thread; otherwise (one
// chunk, one thread, or another thread holds the pool, including a nested
// call from a chunk) they run on the calling thread alone, in ascending
// order, in slot 0.
HOSTSYCL_EXPORT void run_chunks(const chunk_job& job, bool parallel);

// The number of slots a run may use: the configured thread count. Change
// the thread count only while no launch is running, or a run started before
// the change may use slots beyond the new count.
HOSTSYCL_EXPORT unsigned pool_slots();

// Starts the pool's workers for the configured thread count unless they run
// already (or a launch holds the pool): called when a queue that launches in
// parallel is created, so that a host's first launch does not wait for the
// threads to start (3 to 4 ms for seven threads on the machines measured).
HOSTSYCL_EXPORT void pool_start();

// ---- Group executor --------------------------------------------------------

enum class item_order { forward, reverse, shuffled };

struct group_job {
  std::size_t local_size;  // work-items per group
  // Runs work-item `local` (linear local id) of group `group` (linear group
  // id); may call hostsycl::detail::barrier() and may throw.
  void (*run_item)(void* ctx, std::size_t group, std::size_t local);
  void* ctx;
  // Order of the items within every phase: ascending or descending local
  // id, or (shuffled) one permutation per group drawn from `seed` and the
  // group id, the same in every phase of that group.
  item_order order = item_order::forward;
  std::uint64_t seed = 0;  // for item_order::shuffled
  // When the items of a group end with different barrier counts, fail with
  // errc::kernel "group_barrier reached by only part of work-group <id>".
  bool strict = false;
};

struct group_result {
  std::exception_ptr error;        // first failure; later groups were skipped
  std::uint64_t fiber_groups = 0;  // groups that ran on fibers (from the first barrier on)
  std::uint64_t barriers = 0;      // barrier phases completed, summed over the groups
};

// Runs the groups groups[0 .. count) in that order on the calling thread.
// Items run one after another until one reaches a barrier; from then on the
// items of the group are fibers and every sweep over them is one barrier
// phase. Items that have returned count as arrived, so a divergent barrier
// cannot deadlock. If an item throws, the rest of its group is abandoned and
// later groups are skipped.
//
// Per-thread: two threads may run groups at the same time, each on its own
// executor and stacks. A work-item that itself calls run_groups is not
// supported; such a call returns an errc::kernel error without running.
HOSTSYCL_EXPORT group_result run_groups(const group_job& job, const std::size_t* groups, std::size_t count);

// ---- Settings read by the engine ---------------------------------------------
// Kept in settings.cpp and changed through hostsycl/sim.hpp; internal to the
// library (not exported).

unsigned configured_threads();         // at least 1
unsigned hardware_threads();           // processors the process may run on, at least 1
std::uint64_t pool_spin_ns();          // workers' busy wait before they sleep

// Idle workers stay awake longer than the spin when jobs come in quick
// succession: after the spin they yield their processor to any thread that
// wants it until the awake window ends, and only then sleep. A sleeping
// worker is slow to come back: on the virtual machines measured, a call
// after a few milliseconds of idle ran 0.4 to 0.6 ms longer (a MedianFilter
// pass on 2048², 0.5 ms back to back) than with the workers awake.
//
// The window follows the idle gaps that ended a worker's sleep: a gap of at
// most the cap is covered next time, with a quarter to spare; a longer gap
// (the host is idle, not between calls) and a spin switched off (0) bring
// the window back to the spin. So a host calling every few milliseconds
// finds its workers awake, and an idle host leaves them asleep after at most
// the cap.
inline constexpr std::uint64_t awake_window_cap_ns = 20'000'000;

constexpr std::uint64_t next_awake_window(std::uint64_t gap_ns, std::uint64_t spin_ns,
                                          std::uint64_t cap_ns = awake_window_cap_ns) {
  if (spin_ns == 0 || gap_ns > cap_ns) return spin_ns;
  const std::uint64_t covered = gap_ns + gap_ns / 4;
  if (covered < spin_ns) return spin_ns;
  return covered < cap_ns ? covered : cap_ns;
}
std::size_t configured_stack_bytes();  // usable bytes of a fiber stack

// Called after the thread count changes: joins the workers now if no run is
// in progress; the next parallel run starts the new number of threads.
void pool_rebuild();

}  // namespace hostsycl::detail
