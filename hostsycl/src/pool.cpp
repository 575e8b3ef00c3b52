// The worker pool: T-1 worker threads plus the launching thread share the
// chunks of one launch.
//
// A launch is published by writing the job and bumping a generation counter.
// Its chunks are cut into one contiguous home range per thread, thread s
// taking the s-th range, so that in launches of the same shape a thread
// works on the same part of the data each time and finds it in its own
// cache: kernels that sweep a grid many times over (a simulation's steps, a
// light direction after another) read what the same core wrote or read
// before. A thread runs its own range first, one chunk a claim, then takes
// what is left in the following threads' ranges in turn, so a thread
// that starts late or runs slow chunks delays nobody. Each range has its
// own ticket, on its own cache line,
//
//     ticket = generation << 32 | chunks of the range still unclaimed
//
// claimed with a compare-and-swap, so a worker that wakes up late, holding
// the generation of a finished job, fails its claim and never touches a
// newer job. The job record is read only after a successful claim, and a
// job is complete only when every claimed chunk has finished, so the record
// cannot change under a claimer. Completion is counted in finished chunks,
// not in workers: a launch never waits for a worker that did not take part.
//
// Idle workers spin (pause) for the configured window, then yield their
// processor until the awake window ends (engine.hpp, next_awake_window), then
// sleep on the generation with std::atomic::wait; the launcher calls
// notify_all only when a sleeper count is positive. Waking a sleeping vCPU
// costs tens of µs here, a warm launch well under that.
//
// One launch at a time: a thread that finds the pool busy runs its whole job
// on its own thread. Workers are created when the first queue that launches
// in parallel is created, or at the first parallel launch, never at load,
// and joined by the pool's static destructor at exit.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <alloca.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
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
// Stack a new worker writes once before its first job (see touch_stack), and
// what the thread that starts the pool leaves unwritten below it at least.
constexpr std::size_t stack_touched_bytes = std::size_t{96} << 10;
constexpr std::size_t stack_margin = std::size_t{64} << 10;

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
    match_workers(threads);
    if (workers_.empty()) {  // no thread could be started
      release();
      run_inline(job);
      return;
    }

    // Publish. The record is plain data: claimers read it only after the
    // release stores of the tickets below, and the previous job's claimers
    // have all finished (their done_ increments were acquired).
    job_ = job;
    const std::uint32_t g = generation_.load(std::memory_order_relaxed) + 1;
    done_.store(0, std::memory_order_relaxed);
    waiting_.store(false, std::memory_order_relaxed);
    for (unsigned s = 0; s < slots_; ++s) {
      const std::size_t begin = home_begin(job.chunks, s), end = home_begin(job.chunks, s + 1);
      ranges_[s].end = end;
      ranges_[s].ticket.store(std::uint64_t{g} << count_bits | (end - begin), std::memory_order_release);
    }
    generation_.store(g, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) generation_.notify_all();

    work(g, 0);
    wait_done(static_cast<std::uint32_t>(job.chunks));
    release();
  }

  // Starts the workers if the pool is idle and their number does not match
  // the setting.
  void start() {
    const unsigned threads = configured_threads();
    if (threads <= 1 || !try_acquire()) return;
    match_workers(threads);
    release();
    // The thread that creates a queue is usually the one that launches on
    // it, and the launcher runs chunks too.
    touch_stack(std::min(stack_touched_bytes, stack_room()));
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

  // Restarts the workers unless `threads` − 1 of them run (with busy_ held).
  void match_workers(unsigned threads) {
    if (workers_.size() + 1 == threads) return;
    stop_workers();
    start_workers(threads - 1);
  }
  void release() { busy_.store(false, std::memory_order_release); }

  // The first chunk of slot s's home range in a job of `chunks` chunks (at
  // most max_pool_chunks, so the product fits).
  std::size_t home_begin(std::size_t chunks, unsigned s) const { return chunks * s / slots_; }

  // Runs the chunks of generation g that are left in slot s's range; counts
  // them in `finished` and notes the job's chunk count in `chunks`.
  void drain(std::uint32_t g, unsigned s, unsigned slot, std::uint32_t& finished, std::size_t& chunks) {
    range& r = ranges_[s];
    std::uint64_t t = r.ticket.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<std::uint32_t>(t >> count_bits) != g) return;
      const std::uint64_t left = t & count_mask;
      if (left == 0) return;
      if (!r.ticket.compare_exchange_weak(t, t - 1, std::memory_order_acquire, std::memory_order_acquire)) continue;
      chunks = job_.chunks;
      job_.body(job_.ctx, r.end - left, slot);
      ++finished;
      t = r.ticket.load(std::memory_order_acquire);
    }
  }

  // Runs the chunks of generation g that this thread can claim, its own
  // range first, then reports how many it ran (one shared write per thread
  // and job).
  void work(std::uint32_t g, unsigned slot) {
    std::uint32_t finished = 0;
    std::size_t chunks = 0;
    for (unsigned k = 0; k < slots_; ++k) drain(g, (slot + k) % slots_, slot, finished, chunks);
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
    touch_stack(stack_touched_bytes);
    for (;;) {
      const std::uint32_t g = wait_for_job(seen);
      if (stop_.load(std::memory_order_acquire)) return;
      seen = g;
      work(g, slot);
    }
  }

  // Kernels keep rows of work on the stack (MedianFilter's band ring: 23 to
  // 35 KiB): a new worker writes the first stack_touched_bytes of its stack
  // once, and so does the thread that starts the pool, so that their first
  // job does not take those page faults (10 to 15 µs each on the virtual
  // machine measured: MedianFilter's first call on 8 threads took 48 to 58
  // faults and 2.6 ms, 13 to 14 and 1.8 ms with the workers' stacks written;
  // 5 or 6 of the faults left were the launcher's). Written from the top
  // down, as a stack grows.
  [[gnu::noinline]] static void touch_stack(std::size_t bytes) {
    if (bytes == 0) return;
    volatile unsigned char* rows = static_cast<unsigned char*>(alloca(bytes));  // stores the compiler keeps
    for (std::size_t i = bytes; i >= 4096; i -= 4096) rows[i - 1] = 0;
  }

  // Bytes of the calling thread's stack below this frame that can be written
  // safely, keeping stack_margin for the frames and signal handlers below.
  static std::size_t stack_room() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<std::uintptr_t>(low);
    if (!known || here < bottom + stack_margin) return 0;
    return here - bottom - stack_margin;
  }

  // Waits for a generation other than `seen` and returns it: spinning for
  // the configured spin, then yielding until the awake window ends, then on
  // a futex; a sleep sets the next window from the idle gap it ended.
  std::uint32_t wait_for_job(std::uint32_t seen) {
    const std::uint64_t spin = pool_spin_ns();
    const std::uint64_t window = std::max(spin, awake_window_.load(std::memory_order_relaxed));
    std::uint64_t idle_since = now_ns();
    unsigned k = 0;
    bool yielding = false;  // past the spin: a look at the clock after every yield
    std::uint32_t g;
    while ((g = generation_.load(std::memory_order_acquire)) == seen) {
      if (!yielding && ++k % pauses_per_clock_check != 0) {
        cpu_relax();
        continue;
      }
      const std::uint64_t idle = now_ns() - idle_since;
      if (idle <= spin) continue;
      if (idle <= window) {
        yielding = true;
        std::this_thread::yield();
        continue;
      }
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (generation_.load(std::memory_order_seq_cst) == seen) generation_.wait(seen);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
      const std::uint64_t woken = now_ns();
      awake_window_.store(next_awake_window(woken - idle_since, spin), std::memory_order_relaxed);
      idle_since = woken;
      yielding = false;
    }
    return g;
  }

  void start_workers(unsigned count) {
    stop_.store(false, std::memory_order_relaxed);
    slots_ = 1;
    ranges_.reset(new (std::nothrow) range[count + 1]);
    if (!ranges_) return;  // no room for the ranges: the launches run inline
    const std::uint32_t seen = generation_.load(std::memory_order_relaxed);
    workers_.reserve(count);
    for (unsigned i = 1; i <= count; ++i) {
      try {
        workers_.emplace_back([this, i, seen] { worker_loop(i, seen); });
      } catch (const std::system_error&) {
        break;  // run with the threads we have
      }
    }
    slots_ = static_cast<unsigned>(workers_.size()) + 1;
  }

  void stop_workers() {
    if (workers_.empty()) return;
    stop_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    generation_.notify_all();
    for (std::thread& w : workers_) w.join();
    workers_.clear();
  }

  // A home range: its ticket and its end (one past its last chunk).
  struct alignas(line) range {
    std::atomic<std::uint64_t> ticket{0};
    std::size_t end = 0;
  };

  // Written by the launcher only, while it holds busy_.
  std::vector<std::thread> workers_;
  chunk_job job_{};
  unsigned slots_ = 1;               // threads taking part, one home range each
  std::unique_ptr<range[]> ranges_;  // slots_ of them

  alignas(line) std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  alignas(line) std::atomic<std::uint32_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<std::uint64_t> awake_window_{0};  // ns; below the spin: the spin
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

void pool_start() {
  if (!pool_closed.load(std::memory_order_acquire)) the_pool.start();
}

void pool_rebuild() {
  if (!pool_closed.load(std::memory_order_acquire)) the_pool.rebuild();
}

}  // namespace hostsycl::detail
