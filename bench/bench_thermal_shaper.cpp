// Throughput and scaling of the thermal shaper on a 4096 x 4096 height field.
//
//   thermal_shaper/pass        one shaping pass over the whole grid (the
//                              kernel that carries the shaper's work: a 3 x 3
//                              stencil with one powf per cell), on 1, 2, 4
//                              and all threads
//   thermal_shaper/shallow     ThermalShaper_Process with a feature size of 16
//                              cells: 4 levels, most passes on the three finest
//   thermal_shaper/deep        a feature size of 1024 cells: 10 levels, most
//                              passes on the small coarse levels
//
// The unit is the cell-pass: one cell through one shaping pass. A whole run's
// count comes from the pass schedule (passes × cells, summed over the
// levels); its time includes everything else the run does (the copy, the
// pyramid, the folds, the blend), which the passes dominate. Figures are
// medians of a few repetitions (one for the long one-thread runs); the input
// is reset outside the timed region before every run. The whole binary runs
// in about half a minute on 8 threads. The all-thread output must equal the one-thread output
// bit for bit, or the benchmark reports an error.
//
// Target: the pass kernel's speedup on T threads is at least 0.7 T, up to 4.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sycl/sycl.hpp>

#include "runtime/callbacks.hpp"
#include "runtime/usm_ptr.hpp"
#include "thermal_shaper/shaping_pass.hpp"
#include "thermal_shaper/thermal_shaper.hpp"

#include "timing.hpp"

namespace {

// ---- Constants ------------------------------------------------------------------

constexpr std::int32_t grid_side = 4096;  // cells per row and per column
constexpr std::size_t grid_cells = std::size_t{grid_side} * grid_side;
constexpr int pass_reps = 5;              // timed passes per thread count, interleaved
constexpr int run_reps_one_thread = 1;    // timed whole runs on one thread (seconds each)
constexpr int run_reps = 3;               // timed whole runs on all threads
constexpr double scaling_target_efficiency = 0.7;  // speedup / threads, at least
constexpr unsigned scaling_target_max_threads = 4;
constexpr float shallow_feature_cells = 16.0f;    // depth log2(16) = 4 levels
constexpr float deep_feature_cells = 1024.0f;     // depth 10 levels
constexpr float hill_amplitude = 200.0f;          // height units; slopes of about 1 per cell

using namespace vorn_bench;

// ---- Inputs -----------------------------------------------------------------------

// Rolling hills with a fixed hash noise: every cell has a slope, and there are
// pits and peaks, so every branch of the pass is taken.
std::vector<float> hills() {
  std::vector<float> cells(grid_cells);
  for (std::int32_t i = 0; i < grid_side; ++i)
    for (std::int32_t j = 0; j < grid_side; ++j) {
      const std::uint32_t hash = (static_cast<std::uint32_t>(i) * 4096u + static_cast<std::uint32_t>(j)) * 2654435761u;
      const float noise = static_cast<float>(hash >> 8) * (1.0f / 16777216.0f) - 0.5f;
      cells[static_cast<std::size_t>(i) * grid_side + j] =
          hill_amplitude * std::sin(0.011f * i) * std::cos(0.007f * j) + 0.05f * (i - j) + noise;
    }
  return cells;
}

const std::vector<float>& input() {
  static const std::vector<float> cells = hills();
  return cells;
}

thermal_shaper::Parameters parameters_for(float feature_cells) {
  return thermal_shaper::Parameters{grid_side, grid_side, 1.0f, static_cast<float>(grid_side),
                                    feature_cells / grid_side, 1.0f, 1.0f, 1.0f};
}

// Cell-passes of a whole run, from the pass schedule.
double cell_passes(const thermal_shaper::Parameters& p) {
  const thermal_shaper::depth_schedule depth =
      thermal_shaper::pyramid_depth(p.width, p.height, p.feature_size, p.terrain_size);
  const float budget = thermal_shaper::rescaled_budget(thermal_shaper::initial_iteration_budget,
                                                       std::fabs(p.strength), depth.levels);
  double total = 0;
  for (int k = 0; k < depth.levels; ++k) {
    const int halvings = depth.levels - 1 - k;
    const double cells = static_cast<double>(p.height >> halvings) * static_cast<double>(p.width >> halvings);
    total += cells * thermal_shaper::level_passes(k, depth.fraction, budget).passes;
  }
  return total;
}

sycl::queue& cpu_queue() {
  static sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  return q;
}

// ---- Results ------------------------------------------------------------------------

struct figure {
  std::string name;
  double value;
  std::string unit;
  std::string target;  // empty: informative
  bool met;
};

std::vector<figure>& figures() {
  static std::vector<figure> all;
  return all;
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// ---- The pass kernel ------------------------------------------------------------------

void pass_scaling(benchmark::State& state) {
  sycl::queue& q = cpu_queue();
  const usm_ptr<float, 2> source(sycl::range<2>(grid_side, grid_side), q);
  const usm_ptr<float, 2> destination(sycl::range<2>(grid_side, grid_side), q);
  q.memcpy(source.data(), input().data(), grid_cells * sizeof(float)).wait();
  const thermal_shaper::pass_constants constants{1.0f, 1.5f, 1.0f, 1.0f};
  const auto one_pass = [&] {
    thermal_shaper::submit_shaping_pass(q, source.data(), destination.data(), nullptr, grid_side, grid_side,
                                        constants);
    q.wait_and_throw();
  };

  // Each repetition visits every thread count once, so that a machine that
  // slows down for a while slows every count alike.
  const std::vector<unsigned> counts = scaling_thread_counts();
  std::vector<std::vector<double>> samples(counts.size());
  std::vector<double> seconds(counts.size());
  for (auto _ : state) {
    for (int r = 0; r < pass_reps; ++r)
      for (std::size_t k = 0; k < counts.size(); ++k) {
        vorn_bench::set_thread_count(counts[k]);
        one_pass();  // untimed: the pool restarts its workers
        const auto t0 = clock_type::now();
        one_pass();
        samples[k].push_back(seconds_since(t0));
      }
    vorn_bench::set_thread_count(0);
    for (std::size_t k = 0; k < counts.size(); ++k) seconds[k] = median(samples[k]);
    state.SetIterationTime(seconds.back());
  }
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const unsigned t = counts[k];
    const double rate = static_cast<double>(grid_cells) / seconds[k];
    const double speedup = seconds.front() / seconds[k];
    state.counters["ms_" + std::to_string(t) + "T"] = seconds[k] * 1e3;
    state.counters["speedup_" + std::to_string(t) + "T"] = speedup;
    figures().push_back({"pass, " + std::to_string(t) + "T: cell-passes per second", rate / 1e6, "M/s", "", true});
    if (t == 1) continue;
    const std::string name = "pass speedup on " + std::to_string(t) + "T";
    if (t <= scaling_target_max_threads)
      figures().push_back({name, speedup, "x", ">= " + fixed(t * scaling_target_efficiency, 1) + "x",
                           speedup >= t * scaling_target_efficiency});
    else
      figures().push_back({name, speedup, "x", "", true});
  }
}

// ---- Whole runs ---------------------------------------------------------------------------

}  // namespace

// The export, as the library defines it.
extern "C" std::int32_t ThermalShaper_Process(sycl::queue* queue, float* heights, float* mask,
                                              const thermal_shaper::Parameters* parameters,
                                              const HostCallbacks* callbacks);

namespace {

// Runs the export on a fresh copy of the input; returns the seconds of the call.
double timed_run(const thermal_shaper::Parameters& p, std::vector<float>& heights) {
  std::memcpy(heights.data(), input().data(), grid_cells * sizeof(float));
  const HostCallbacks callbacks = default_callbacks();
  const auto t0 = clock_type::now();
  const std::int32_t status = ThermalShaper_Process(&cpu_queue(), heights.data(), nullptr, &p, &callbacks);
  const double seconds = seconds_since(t0);
  if (status != 0) throw std::runtime_error("ThermalShaper_Process returned " + std::to_string(status));
  return seconds;
}

void whole_run(benchmark::State& state, const char* name, float feature_cells) {
  const thermal_shaper::Parameters p = parameters_for(feature_cells);
  const double work = cell_passes(p);
  const thermal_shaper::depth_schedule depth =
      thermal_shaper::pyramid_depth(p.width, p.height, p.feature_size, p.terrain_size);
  std::vector<float> one(grid_cells), all(grid_cells);
  double one_thread = 0, all_thread = 0;
  for (auto _ : state) {
    try {
      std::vector<double> samples;
      vorn_bench::set_thread_count(1);
      for (int r = 0; r < run_reps_one_thread; ++r) samples.push_back(timed_run(p, one));
      one_thread = median(samples);
      samples.clear();
      vorn_bench::set_thread_count(all_threads());
      timed_run(p, all);  // untimed: the pool restarts its workers
      for (int r = 0; r < run_reps; ++r) samples.push_back(timed_run(p, all));
      all_thread = median(samples);
      vorn_bench::set_thread_count(0);
    } catch (const std::exception& e) {
      vorn_bench::set_thread_count(0);
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(all_thread);
  }
  if (std::memcmp(one.data(), all.data(), grid_cells * sizeof(float)) != 0) {
    state.SkipWithError("the all-thread result differs from the one-thread result");
    return;
  }
  const std::string t = std::to_string(all_threads()) + "T";
  state.counters["levels"] = depth.levels;
  state.counters["Mcell_passes"] = work / 1e6;
  state.counters["ms_1T"] = one_thread * 1e3;
  state.counters["ms_" + t] = all_thread * 1e3;
  state.counters["speedup"] = one_thread / all_thread;
  const std::string prefix = std::string(name) + " (" + std::to_string(depth.levels) + " levels, " +
                             fixed(work / 1e6, 0) + " M cell-passes)";
  figures().push_back({prefix + ", 1T: cell-passes per second", work / one_thread / 1e6, "M/s", "", true});
  figures().push_back({prefix + ", " + t + ": cell-passes per second", work / all_thread / 1e6, "M/s", "", true});
  figures().push_back({prefix + ": speedup on " + t, one_thread / all_thread, "x", "", true});
}

void print_figures() {
  std::printf("\n%-78s %10s %-5s %s\n", "thermal shaper, 4096 x 4096", "value", "unit", "target");
  for (const figure& f : figures()) {
    const std::string verdict = f.target.empty() ? "" : f.target + (f.met ? "  met" : "  MISSED");
    std::printf("%-78s %10s %-5s %s\n", f.name.c_str(), fixed(f.value, 2).c_str(), f.unit.c_str(), verdict.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("thermal_shaper/pass_scaling", pass_scaling)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("thermal_shaper/shallow",
                               [](benchmark::State& s) { whole_run(s, "shallow", shallow_feature_cells); })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("thermal_shaper/deep",
                               [](benchmark::State& s) { whole_run(s, "deep", deep_feature_cells); })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_figures();
  return 0;
}
