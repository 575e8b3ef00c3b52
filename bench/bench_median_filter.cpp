// What MedianFilter's handling of device errors costs on a processor, at
// 2048 x 2048 on all threads.
//
//   median_filter/call/radius:R   one MedianFilter call of one pass (radius 1
//                                 and 2: the band kernel in place and the copy
//                                 of its band edges)
//   median_filter/keep_copy       a copy of the caller's grid as the exports
//                                 that hand their grids back take it
//                                 (CallerGrids: a scratch grid, one copy
//                                 kernel, a wait), against the radius-1 call:
//                                 what handing the grid back after a device
//                                 error would add to every call
//   median_filter/wait            one queue_finished_cleanly on the queue
//                                 just after a call, as the filter waits
//                                 between its kernels on a processor, against
//                                 the radius-1 call
//
// Each figure is the median of `reps` repetitions, the candidates timed
// alternately with the radius-1 call (the order reversed every other
// repetition); the grid is reset outside the timed region before every call.
// The counters give the ratios to the radius-1 call; the limit the library
// keeps to for the copy is 5 % of it.
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <sycl/sycl.hpp>

#include "median_filter/median_filter.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/caller_grids.hpp"

#include "timing.hpp"

extern "C" std::int32_t MedianFilter(sycl::queue* queue, float* grid, const median_filter::Parameters* parameters);

namespace {

using namespace vorn_bench;

constexpr std::uint32_t grid_side = 2048;
constexpr std::size_t grid_cells = std::size_t{grid_side} * grid_side;
constexpr int reps = 201;
constexpr int waits_per_rep = 16;  // waits timed together (one wait is a few hundred nanoseconds)

sycl::queue& cpu_queue() {
  static sycl::queue q(sycl::cpu_selector_v, async_error_handler, sycl::property::queue::in_order{});
  return q;
}

const std::vector<float>& input_grid() {
  static const std::vector<float> grid = [] {
    std::vector<float> g(grid_cells);
    std::mt19937 engine(2048);
    std::uniform_real_distribution<float> height(0.0f, 500.0f);
    for (float& v : g) v = height(engine);
    return g;
  }();
  return grid;
}

// Times `candidate` alternately with the radius-1 call; both medians in seconds.
struct Medians {
  double call;
  double candidate;
};

Medians against_radius_1_call(const std::function<void(std::vector<float>&)>& candidate) {
  std::vector<float> grid(grid_cells);
  const median_filter::Parameters parameters{grid_side, 1, 1};
  std::vector<double> call_seconds;
  std::vector<double> candidate_seconds;
  const auto time_call = [&] {
    std::memcpy(grid.data(), input_grid().data(), grid_cells * sizeof(float));
    const auto t0 = clock_type::now();
    const std::int32_t status = MedianFilter(&cpu_queue(), grid.data(), &parameters);
    call_seconds.push_back(seconds_since(t0));
    if (status != 0) throw std::runtime_error("MedianFilter failed");
  };
  const auto time_candidate = [&] {
    std::memcpy(grid.data(), input_grid().data(), grid_cells * sizeof(float));
    const auto t0 = clock_type::now();
    candidate(grid);
    candidate_seconds.push_back(seconds_since(t0));
  };
  for (int r = -2; r < reps; ++r) {  // two untimed rounds first
    if (r % 2 == 0) {
      time_call();
      time_candidate();
    } else {
      time_candidate();
      time_call();
    }
    if (r < 0) {
      call_seconds.clear();
      candidate_seconds.clear();
    }
  }
  return {median(call_seconds), median(candidate_seconds)};
}

void report(benchmark::State& state, const Medians& m, const char* ratio_name) {
  for (auto _ : state) state.SetIterationTime(m.candidate);
  state.counters["call_ms"] = m.call * 1e3;
  state.counters["candidate_us"] = m.candidate * 1e6;
  state.counters[ratio_name] = m.candidate / m.call;
}

void call(benchmark::State& state) {
  const auto radius = static_cast<std::int32_t>(state.range(0));
  const median_filter::Parameters parameters{grid_side, radius, 1};
  const Medians m = against_radius_1_call([&](std::vector<float>& grid) {
    if (MedianFilter(&cpu_queue(), grid.data(), &parameters) != 0) throw std::runtime_error("MedianFilter failed");
  });
  report(state, m, "over_radius_1");
}

void keep_copy(benchmark::State& state) {
  const Medians m = against_radius_1_call([](std::vector<float>& grid) {
    const CallerGrids copy(cpu_queue(), sycl::range<2>(grid_side, grid_side), {grid.data()});
    if (!copy.taken()) throw std::runtime_error("copy failed");
  });
  report(state, m, "copy_over_call");
}

void wait(benchmark::State& state) {
  const Medians m = against_radius_1_call([](std::vector<float>&) {
    bool clean = true;
    for (int k = 0; k < waits_per_rep; ++k) clean = queue_finished_cleanly(cpu_queue()) && clean;
    if (!clean) throw std::runtime_error("device error");
  });
  report(state, {m.call, m.candidate / waits_per_rep}, "wait_over_call");
}

BENCHMARK(call)
    ->Name("median_filter/call")
    ->ArgName("radius")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(keep_copy)->Name("median_filter/keep_copy")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(wait)->Name("median_filter/wait")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
