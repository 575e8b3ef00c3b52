// Shared pieces of the runtime benchmarks: interleaved timing with medians,
// thread-count scopes, a row-parallel loop for the hand-written references
// (a range kernel with one work-item per block of rows, so that it runs on the
// threads a kernel launch uses), and the table of figures printed at the end.
//
// Every figure is a comparison made inside one process: the candidate and its
// reference are timed alternately, repetition after repetition, and the
// medians are compared. A machine that slows down for a while slows both.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "kernel/spread_launch.hpp"
#include "timing.hpp"

namespace vorn_bench {

// ---- Timing and threads (timing.hpp) ----------------------------------------

// Sets the worker count for a scope and puts the hardware's count back.
class scoped_threads {
 public:
  explicit scoped_threads(unsigned threads) { hostsycl::set_thread_count(threads); }
  ~scoped_threads() { hostsycl::set_thread_count(0); }
  scoped_threads(const scoped_threads&) = delete;
  scoped_threads& operator=(const scoped_threads&) = delete;
};

// Runs body(first_row, end_row) over [0, rows) cut into `chunks` blocks of
// rows, on the layer's worker pool (the threads a kernel launch uses), so
// that a hand-written loop and a kernel compete on equal terms. One
// work-item a block would make a launch too small to leave one thread, so
// the blocks are spread over a launch of many items.
template <class F>
void parallel_rows(std::size_t rows, std::size_t chunks, F& body) {
  static sycl::queue pool(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  F* const work = &body;
  const spread_layout blocks = spread_layout_of(chunks, 1);
  pool.parallel_for(sycl::range<1>(blocks.items()), [=](sycl::id<1> item) {
        std::size_t block = 0;
        if (blocks.unit_of(item[0], block)) (*work)(rows * block / chunks, rows * (block + 1) / chunks);
      }).wait();
}

// ---- Results ----------------------------------------------------------------

// One line of the closing table: a figure, its value and the target it is
// held to (empty when the figure is informative only).
struct figure {
  std::string family;
  std::string name;
  double value;
  std::string unit;
  std::string target;
  int met;  // 1 met, 0 missed, -1 no target
};

void record(figure f);
inline void record(std::string family, std::string name, double value, std::string unit) {
  record({std::move(family), std::move(name), value, std::move(unit), "", -1});
}
inline void record_target(std::string family, std::string name, double value, std::string unit, std::string target,
                          bool met) {
  record({std::move(family), std::move(name), value, std::move(unit), std::move(target), met ? 1 : 0});
}

// A shared USM array, freed with its owner.
template <class T>
class usm_array {
 public:
  usm_array(std::size_t count, sycl::queue& q) : q_(q), data_(sycl::malloc_shared<T>(count, q)) {
    if (!data_) throw std::runtime_error("benchmark: USM allocation of " + std::to_string(count) + " elements failed");
  }
  ~usm_array() { sycl::free(data_, q_); }
  usm_array(const usm_array&) = delete;
  usm_array& operator=(const usm_array&) = delete;
  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  sycl::queue& q_;
  T* data_;
};

// "1.3": a figure or target printed with `digits` decimals.
std::string fixed(double value, int digits);

// The queue every benchmark launches on: the default host device.
sycl::queue& bench_queue();

// Registration, one function per file.
void register_launch_benchmarks();
void register_stencil_benchmarks();
void register_sync_benchmarks();

}  // namespace vorn_bench
