// Timing and thread-count helpers shared by every benchmark: medians of
// interleaved repetitions, so that a machine that slows down for a while
// slows every side of a comparison alike.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#ifdef VORN_HOST_SYCL
#include <hostsycl/sim.hpp>
#endif

namespace vorn_bench {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

inline double median(std::vector<double> samples) {
  if (samples.empty()) return 0.0;
  const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  return *mid;
}

// Times each of `alternatives` once per repetition, `reps` times, and returns
// the median seconds of each. The order alternates between repetitions so
// that neither side always runs on a cache warmed by the other. Each
// alternative is a whole measured pass (a batch of launches, a grid sweep):
// the indirect call through std::function is not part of what is compared.
inline std::vector<double> interleaved_medians(int reps, const std::vector<std::function<void()>>& alternatives) {
  const std::size_t n = alternatives.size();
  std::vector<std::vector<double>> samples(n);
  for (int r = 0; r < reps; ++r) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = r % 2 == 0 ? k : n - 1 - k;
      const auto t0 = clock_type::now();
      alternatives[i]();
      samples[i].push_back(seconds_since(t0));
    }
  }
  std::vector<double> medians;
  for (auto& s : samples) medians.push_back(median(std::move(s)));
  return medians;
}

// The processors the benchmark may run on (its affinity mask, as the host
// layer counts them): "all threads" in every figure.
inline unsigned all_threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Sets how many threads kernels run on; 0 puts the hardware's count back.
// Only the host layer changes it in a running process: built against another
// SYCL implementation kernels run on the threads that implementation chooses
// (for AdaptiveCpp's processor back end, OMP_NUM_THREADS at start), so the
// benchmarks there measure only "all threads".
inline void set_thread_count(unsigned threads) {
#ifdef VORN_HOST_SYCL
  hostsycl::set_thread_count(threads);
#else
  (void)threads;
#endif
}

// 1, 2, 4 and all threads, without counts above the hardware's; all threads
// only where the count cannot be set (see set_thread_count).
inline std::vector<unsigned> scaling_thread_counts() {
#ifdef VORN_HOST_SYCL
  std::vector<unsigned> counts;
  for (unsigned t : {1u, 2u, 4u, all_threads()})
    if (t <= all_threads() && std::find(counts.begin(), counts.end(), t) == counts.end()) counts.push_back(t);
  return counts;
#else
  return {all_threads()};
#endif
}

}  // namespace vorn_bench
