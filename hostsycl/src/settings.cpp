// Engine settings of the test interface: thread count, the pool's spin
// window, the shuffle seed, fiber stack size and the strict barrier check.
// Each is one atomic, so tests may change them from any thread; a launch
// reads them when it starts.
#include <hostsycl/sim.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine.hpp"

namespace hostsycl {
namespace {

// Workers' busy wait after a job before they sleep on a futex. Waking a
// sleeping vCPU costs tens of µs to ms on the build machines, while a warm
// launch costs under 1 µs. The gaps between the kernels of one operation
// (host code, waits, copies) reach past 50 µs: with 250 µs the thermal,
// shaper, flow, debris and sun operations ran 7 to 22 % faster than with
// 50 µs; 1 ms gained nothing more.
constexpr std::uint64_t default_spin_ns = 250'000;

// Work-items run on fibers with stacks of this size. Sanitizers enlarge
// frames (redzones, fake stacks), hence the larger default under them.
#if defined(HOSTSYCL_ASAN) || defined(HOSTSYCL_TSAN)
constexpr std::size_t default_stack_bytes = 256 * 1024;
#else
constexpr std::size_t default_stack_bytes = 128 * 1024;
#endif

// Seed of the shuffled mode until a test sets one (the first 64 bits of the
// fractional part of pi: an arbitrary, non-zero constant).
constexpr std::uint64_t default_shuffle_seed = 0x243F6A8885A308D3ull;

constinit std::atomic<unsigned> thread_setting{0};  // 0: one per hardware thread
constinit std::atomic<std::uint64_t> spin_ns{default_spin_ns};
constinit std::atomic<std::uint64_t> shuffle_seed{default_shuffle_seed};
constinit std::atomic<std::size_t> stack_bytes{0};  // 0: default_stack_bytes
constinit std::atomic<bool> strict_barriers{false};

}  // namespace

void set_thread_count(unsigned threads) {
  thread_setting.store(threads, std::memory_order_relaxed);
  detail::pool_rebuild();
}

unsigned get_thread_count() {
  unsigned t = thread_setting.load(std::memory_order_relaxed);
  return t != 0 ? t : detail::hardware_threads();
}

void set_pool_spin(std::chrono::microseconds spin) {
  auto us = std::max<std::chrono::microseconds::rep>(0, spin.count());
  spin_ns.store(static_cast<std::uint64_t>(us) * 1000, std::memory_order_relaxed);
}

void set_shuffle_seed(std::uint64_t seed) { shuffle_seed.store(seed, std::memory_order_relaxed); }
std::uint64_t get_shuffle_seed() { return shuffle_seed.load(std::memory_order_relaxed); }

// 0 restores the default. The engine rounds the size up to whole pages.
void set_fiber_stack_size(std::size_t bytes) { stack_bytes.store(bytes, std::memory_order_relaxed); }
std::size_t get_fiber_stack_size() {
  std::size_t b = stack_bytes.load(std::memory_order_relaxed);
  return b != 0 ? b : default_stack_bytes;
}

void set_strict_barriers(bool on) { strict_barriers.store(on, std::memory_order_relaxed); }
bool get_strict_barriers() { return strict_barriers.load(std::memory_order_relaxed); }

namespace detail {

unsigned configured_threads() { return get_thread_count(); }

// The processors this process may run on (its affinity mask, which taskset
// and container CPU sets narrow), not every processor of the machine.
unsigned hardware_threads() {
  static const unsigned n = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return n;
}
std::uint64_t pool_spin_ns() { return spin_ns.load(std::memory_order_relaxed); }
std::size_t configured_stack_bytes() { return get_fiber_stack_size(); }

}  // namespace detail
}  // namespace hostsycl
