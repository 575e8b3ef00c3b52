// The worker pool: T-1 worker threads plus the launching thread share the
// chunks of one launch.
//
// A launch is published by writing the job and bumping a generation counter.
// Chunks are claimed with a compare-and-swap on a 64-bit ticket
//
//     ticket = generation << 32 | chunks still unclaimed
//
// so a worker that wakes up late, holding the generation of a finished job,
// fails its claim and never touches a newer job. The job record is read only
// after a successful claim, and a job is complete only when every claimed
// chunk has finished, so the record cannot change under a claimer.
// Completion is counted in finished chunks, not in workers: a launch never
// waits for a worker that did not take part.
//
// Idle workers spin (pause) for the configured window, then sleep on the
// generation with std::atomic::wait; the launcher calls notify_all only when
// a sleeper count is positive. Waking a sleeping vCPU costs tens of µs here,
// a warm launch well under that.
//
// One launch at a time: a thread that finds the pool busy runs its whole job
// on its own thread. Workers are created at the first parallel launch, never
// at load, and joined by the pool's static destructor at exit.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "engine.hpp"

namespace hostsycl::detail {
namespace {

constexpr unsigned count_bits = 32;
constexpr std::uint64_t count_mask = (std::uint64_t{1} << count_bits) - 1;
constexpr std::size_t max_pool_chunks = count_mask;  // larger jobs run inline

// pause instructions between two looks at the clock while spinning.
constexpr unsigned pauses_per_clock_check = 256;

// Separate cache lines for the words that different threads write.
constexpr std::size_t line = 64;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// One step of a busy wait: tells the core that this is a spin loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Set when the pool is destroyed at exit. Launching from a static destructor
// is not supported, but a late launch then runs inline instead of touching
// the destroyed pool (this flag, trivially destructible, outlives it).
constinit std::atomic<bool> pool_closed{false};

void run_inline(const chunk_job& job) {
  for (std::size_t c = 0; c < job.chunks; ++c) job.body(job.ctx, c, 0);
}

class pool {
 public:
  constexpr pool() = default;
  pool(const pool&) = delete;
  pool& operator=(const pool&) = delete;
  ~pool() {
    pool_closed.store(true, std::memory_order_release);
    stop_workers();
  }

  void run(const chunk_job& job, bool parallel) {
    const unsigned threads = configured_threads();
    if (!parallel || job.chunks <= 1 || threads <= 1 || job.chunks > max_pool_chunks || !try_acquire()) {
      run_inline(job);
      return;
    }
    if (workers_.size() + 1 != threads) {
      stop_workers();
      start_workers(threads - 1);
    }
    if (workers_.empty()) {  // no thread could be started
      release();
      run_inline(job);
      return;
    }

    // Publish. The record is plain data: claimers read it only after the
    // release store of the ticket below, and the previous job's claimers
    // have all finished (their done_ increments were acquired).
    job_ = job;
    const std::uint32_t g = generation_.load(std::memory_order_relaxed) + 1;
    done_.store(0, std::memory_order_relaxed);
    waiting_.store(false, std::memory_order_relaxed);
    ticket_.store(std::uint64_t{g} << count_bits | job.chunks, std::memory_order_release);
    generation_.store(g, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) generation_.notify_all();

    work(g, 0);
    wait_done(static_cast<std::uint32_t>(job.chunks));
    release();
  }

  // Joins the workers if the pool is idle and their number no longer matches
  // the setting.
  void rebuild() {
    if (!try_acquire()) return;
    if (workers_.size() + 1 != configured_threads()) stop_workers();
    release();
  }

 private:
  bool try_acquire() { return !busy_.exchange(true, std::memory_order_acquire); }
  void release() { busy_.store(false, std::memory_order_release); }

  // Claims and runs chunks of generation g until none is left, then reports
  // how many it ran (one shared write per thread and job). A claim takes a
  // share of what is left (guided self-scheduling: 1/T of the remaining
  // chunks, at least one), so a launch of many short chunks does not pay a
  // contended compare-and-swap per chunk, while the last claims are single
  // chunks that even out the threads' finishing times.
  void work(std::uint32_t g, unsigned slot) {
    std::uint32_t finished = 0;
    std::size_t chunks = 0;
    std::uint64_t t = ticket_.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<std::uint32_t>(t >> count_bits) != g) break;
      const std::uint64_t left = t & count_mask;
      if (left == 0) break;
      const std::uint64_t take = std::max<std::uint64_t>(1, left / share_divisor_);
      if (!ticket_.compare_exchange_weak(t, t - take, std::memory_order_acquire, std::memory_order_acquire)) continue;
      chunks = job_.chunks;
      for (std::size_t c = chunks - left, end = c + take; c < end; ++c) job_.body(job_.ctx, c, slot);
      finished += static_cast<std::uint32_t>(take);
      t = ticket_.load(std::memory_order_acquire);
    }
    if (finished == 0) return;
    const std::uint32_t done = done_.fetch_add(finished, std::memory_order_seq_cst) + finished;
    if (done == chunks && waiting_.load(std::memory_order_seq_cst)) done_.notify_one();
  }

  // The launcher, once out of chunks to claim, waits for the chunks that
  // other threads still run: spinning first, then on a futex.
  void wait_done(std::uint32_t chunks) {
    if (done_.load(std::memory_order_acquire) == chunks) return;
    const std::uint64_t spin = pool_spin_ns();
    const std::uint64_t t0 = now_ns();
    unsigned k = 0;
    while (done_.load(std::memory_order_acquire) != chunks) {
      cpu_relax();
      if (++k % pauses_per_clock_check == 0 && now_ns() - t0 > spin) {
        waiting_.store(true, std::memory_order_seq_cst);
        for (std::uint32_t d; (d = done_.load(std::memory_order_seq_cst)) != chunks;) done_.wait(d);
        return;
      }
    }
  }

  void worker_loop(unsigned slot, std::uint32_t seen) {
    for (;;) {
      std::uint32_t g;
      std::uint64_t t0 = now_ns();
      unsigned k = 0;
      while ((g = generation_.load(std::memory_order_acquire)) == seen) {
        cpu_relax();
        if (++k % pauses_per_clock_check == 0 && now_ns() - t0 > pool_spin_ns()) {
          sleepers_.fetch_add(1, std::memory_order_seq_cst);
          if (generation_.load(std::memory_order_seq_cst) == seen) generation_.wait(seen);
          sleepers_.fetch_sub(1, std::memory_order_seq_cst);
          t0 = now_ns();
        }
      }
      if (stop_.load(std::memory_order_acquire)) return;
      seen = g;
      work(g, slot);
    }
  }

  void start_workers(unsigned count) {
    stop_.store(false, std::memory_order_relaxed);
    share_divisor_ = count + 1;
    const std::uint32_t seen = generation_.load(std::memory_order_relaxed);
    workers_.reserve(count);
    for (unsigned i = 1; i <= count; ++i) {
      try {
        workers_.emplace_back([this, i, seen] { worker_loop(i, seen); });
      } catch (const std::system_error&) {
        break;  // run with the threads we have
      }
    }
  }

  void stop_workers() {
    if (workers_.empty()) return;
    stop_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    generation_.notify_all();
    for (std::thread& w : workers_) w.join();
    workers_.clear();
  }

  // Written by the launcher only, while it holds busy_.
  std::vector<std::thread> workers_;
  chunk_job job_{};
  std::uint64_t share_divisor_ = 1;  // threads taking part

  alignas(line) std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  alignas(line) std::atomic<std::uint32_t> generation_{0};
  std::atomic<int> sleepers_{0};
  alignas(line) std::atomic<std::uint64_t> ticket_{0};
  alignas(line) std::atomic<std::uint32_t> done_{0};
  std::atomic<bool> waiting_{false};
};

// Constant-initialised, so it exists before any static constructor of other
// libraries can launch; its destructor joins the workers at exit.
constinit pool the_pool;

}  // namespace

void run_chunks(const chunk_job& job, bool parallel) {
  if (pool_closed.load(std::memory_order_acquire))
    run_inline(job);
  else
    the_pool.run(job, parallel);
}

unsigned pool_slots() { return configured_threads(); }

void pool_rebuild() {
  if (!pool_closed.load(std::memory_order_acquire)) the_pool.rebuild();
}

}  // namespace hostsycl::detail
