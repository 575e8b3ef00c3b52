// Throughput, scaling and memory-bandwidth share of thermal weathering
// (ThermalSimulation) on a 4096 x 4096 height field.
//
//   thermal/passes    one iteration of each variant (slope stencil, neighbour
//                     pass, transport) over the whole 4096 x 4096 grid, warm
//   thermal/shallow   a whole run with depth b = 3: 3 levels, 26, 26 and 21
//                     iterations (amount 0.01), most of the work on the finest level
//   thermal/deep      a whole run with depth b = 8: 8 levels down to 32 x 32,
//                     128 iterations on the coarsest (amount 0.05) and 4 on
//                     the finest, the work spread over the levels
//
// Each on 1, 2, 4 and all threads. The unit is the cell-iteration: one cell
// through the three passes of one iteration; a run's count comes from the
// schedule (cells x iterations, summed over the levels). A run's time covers
// the whole operation: wrapping the host arrays, the pyramid, every
// iteration, the folds and the write-back; it is the faster of two runs on
// several threads and a single run on one. Pass figures are medians of five. The amounts are kept small so
// that the binary finishes in well under a minute; the counts scale linearly
// with the amount.
//
// Memory-bandwidth limit: the three passes must move 72 bytes per cell and
// talus iteration (rest-plane iterations: 84), reading and writing each grid
// they touch once. The limit is the copy bandwidth (a row-wise memcpy of
// 256 MiB on the same worker pool and threads, bytes read plus bytes
// written) divided by those bytes; the figure is the achieved share of it.
//
// Targets: speedup of at least 0.7 T on T threads up to 4; at least half the
// bandwidth limit on all threads. The all-thread results must equal the
// one-thread results bit for bit, or the benchmark reports an error.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sycl/sycl.hpp>

#include "runtime/callbacks.hpp"
#include "thermal/passes.hpp"
#include "thermal/schedule.hpp"
#include "thermal/thermal.hpp"

#include "timing.hpp"

namespace {

// ---- Constants ------------------------------------------------------------------

constexpr std::int32_t grid_side = 4096;  // cells per row and per column
constexpr std::size_t grid_cells = std::size_t{grid_side} * grid_side;
constexpr float shallow_depth = 3.0f;
constexpr float deep_depth = 8.0f;
constexpr float shallow_amount = 0.01f;  // 26, 26, 21 iterations
constexpr float deep_amount = 0.05f;     // 128 on the coarsest level down to 4 on the finest
constexpr double talus_bytes = 72.0;       // bytes per cell a talus iteration must move
constexpr double rest_plane_bytes = 84.0;  // and a rest-plane iteration
constexpr std::size_t copy_floats = std::size_t{64} << 20;  // 256 MiB per copy array
constexpr std::size_t copy_chunks = 64;
constexpr int copy_reps = 5;
constexpr int pass_reps = 5;
constexpr double scaling_target_efficiency = 0.7;  // speedup / threads, at least
constexpr unsigned scaling_target_max_threads = 4;
constexpr double bandwidth_target = 0.5;           // share of the limit on all threads, at least
constexpr float hill_amplitude = 60.0f;            // height units; slopes of about 0.5 per cell

using namespace vorn_bench;

// ---- Figures printed at the end -------------------------------------------------------

struct figure {
  std::string name;
  double value;
  std::string target;  // empty: informative
  bool met;
};

std::vector<figure>& figures() {
  static std::vector<figure> all;
  return all;
}

void record(std::string name, double value, std::string target = "", bool met = true) {
  figures().push_back({std::move(name), value, std::move(target), met});
}

// ---- Inputs and the copy reference ----------------------------------------------------

// Rolling hills with fixed hash noise: slopes on both sides of the talus, pits
// and peaks everywhere.
const std::vector<float>& input() {
  static const std::vector<float> cells = [] {
    std::vector<float> out(grid_cells);
    for (std::int32_t i = 0; i < grid_side; ++i)
      for (std::int32_t j = 0; j < grid_side; ++j) {
        const std::uint32_t hash = (static_cast<std::uint32_t>(i) * 4096u + static_cast<std::uint32_t>(j)) * 2654435761u;
        const float noise = static_cast<float>(hash >> 8) * (1.0f / 16777216.0f) - 0.5f;
        out[static_cast<std::size_t>(i) * grid_side + j] =
            hill_amplitude * std::sin(0.011f * static_cast<float>(i)) * std::cos(0.007f * static_cast<float>(j)) +
            noise;
      }
    return out;
  }();
  return cells;
}

// Copy bandwidth on the current thread count: bytes read plus bytes written
// per second by a row-wise memcpy of 256 MiB, as a range kernel with one
// work-item per block (the threads the thermal kernels run on).
double copy_bandwidth() {
  static std::vector<float> from(copy_floats, 1.0f), to(copy_floats, 0.0f);
  static sycl::queue pool(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  const float* const source = from.data();
  float* const target = to.data();
  const auto copy = [&] {
    pool.parallel_for(sycl::range<1>(copy_chunks), [=](sycl::id<1> chunk) {
          const std::size_t block = copy_floats / copy_chunks;
          std::memcpy(target + chunk[0] * block, source + chunk[0] * block, block * sizeof(float));
        }).wait();
  };
  copy();  // warm-up (and workers started)
  std::vector<double> seconds;
  for (int r = 0; r < copy_reps; ++r) {
    const auto t0 = clock_type::now();
    copy();
    seconds.push_back(seconds_since(t0));
  }
  return 2.0 * copy_floats * sizeof(float) / median(seconds);
}

thermal::Parameters parameters_for(float depth, float amount) {
  thermal::Parameters p{};
  p.width = grid_side;
  p.height = grid_side;
  p.amount = amount;
  p.weathering_rate = 40.0f;
  p.weathering_focus = 0.4f;
  p.talus_angle = 30.0f;
  p.feature_size = std::exp2(depth);
  p.terrain_size = static_cast<float>(grid_side);
  p.height_scale = 1.0f;
  return p;
}

// Cell-iterations and the bytes they must move, from the schedule.
struct run_work {
  double cell_iterations = 0;
  double bytes = 0;
};

run_work work_of(const thermal::Parameters& p) {
  const thermal::LevelSchedule s = thermal::make_schedule(p);
  run_work w;
  for (int k = 0; k < s.level_count; ++k) {
    const int halvings = s.level_count - 1 - k;
    const double cells = static_cast<double>(p.height >> halvings) * static_cast<double>(p.width >> halvings);
    const std::int32_t n = s.iterations[static_cast<std::size_t>(k)];
    const thermal::IterationPlan plan(n, k, halvings == 0);
    for (std::int32_t i = 0; i < n; ++i) w.bytes += cells * (plan.use_rest_plane(i) ? rest_plane_bytes : talus_bytes);
    w.cell_iterations += cells * n;
  }
  return w;
}

sycl::queue& cpu_queue() {
  static sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  return q;
}

// ---- The passes alone -----------------------------------------------------------------------

void thermal_passes(benchmark::State& state) {
  sycl::queue& q = cpu_queue();
  const sycl::range<2> range(grid_side, grid_side);
  std::vector<float> heights = input();
  sycl::buffer<float, 2> h(heights.data(), range), s(range), w(range), hb(range), sb(range), t(range), m(range),
      rm(range), slope(range), rx(range), ry(range);
  for (sycl::buffer<float, 2>* b : {&s, &w})
    q.submit([&](sycl::handler& cgh) {
      sycl::accessor a(*b, cgh, sycl::write_only);
      cgh.fill(a, 0.0f);
    });
  sycl::buffer<float, 2> placeholder(sycl::range<2>(1, 1));
  thermal::IterationGrids g{h, s, w, hb, sb, t, placeholder, placeholder, slope, rx, ry};
  const thermal::PassValues values = thermal::pass_values(parameters_for(shallow_depth, 1.0f), grid_side, 1, 1);

  for (auto _ : state) {
    for (unsigned threads : scaling_thread_counts()) {
      vorn_bench::set_thread_count(threads);
      const double copy = copy_bandwidth();
      for (const thermal::Variant variant : {thermal::Variant::talus, thermal::Variant::rest_plane}) {
        thermal::submit_iteration(q, variant, g, values);  // warm
        q.wait();
        std::vector<double> seconds;
        for (int r = 0; r < pass_reps; ++r) {
          const auto t0 = clock_type::now();
          thermal::submit_iteration(q, variant, g, values);
          q.wait();
          seconds.push_back(seconds_since(t0));
        }
        const double rate = grid_cells / median(seconds);
        const bool talus = variant == thermal::Variant::talus;
        const double share = rate * (talus ? talus_bytes : rest_plane_bytes) / copy;
        const std::string name = std::string("passes ") + (talus ? "talus" : "rest-plane") + ", " +
                                 std::to_string(threads) + "T";
        state.counters[name + " Mcell-it/s"] = rate / 1e6;
        record(name + ": Mcell-iterations/s", rate / 1e6);
        record(name + ": share of bandwidth limit (copy " + std::to_string(static_cast<int>(copy / 1e9)) + " GB/s)",
               share);
      }
    }
    vorn_bench::set_thread_count(0);
    state.SetIterationTime(1.0);
  }
}

// ---- Whole runs -------------------------------------------------------------------------------

HostCallbacks quiet_callbacks() {
  HostCallbacks c{};
  c.progress = [](double) {};
  c.cancel_requested = []() -> std::uint8_t { return 0; };
  c.info = c.spare_message = c.error = [](const char*) {};
  c.reserve_memory = c.release_memory = [](std::uint64_t) {};
  c.reserved = [] {};
  return c;
}

struct run_output {
  std::vector<float> heights, sediment, weathering;
};

// One whole operation on a CPU queue; returns its seconds and its output.
double timed_run(const thermal::Parameters& p, run_output& out) {
  out.heights = input();
  out.sediment.assign(grid_cells, 0.0f);
  out.weathering.assign(grid_cells, 0.0f);
  const HostCallbacks callbacks = quiet_callbacks();
  sycl::queue& q = cpu_queue();
  const auto t0 = clock_type::now();
  {
    thermal::Thermal simulation(&q, out.heights.data(), out.sediment.data(), out.weathering.data(), nullptr, nullptr,
                                &p, &callbacks);
    simulation.run();
  }
  q.wait_and_throw();
  return seconds_since(t0);
}

void thermal_run(benchmark::State& state, const char* name, float depth, float amount) {
  const thermal::Parameters p = parameters_for(depth, amount);
  const run_work work = work_of(p);
  const std::vector<unsigned> counts = scaling_thread_counts();
  std::vector<double> seconds(counts.size());
  std::vector<double> copy(counts.size());
  run_output first, output;
  for (auto _ : state) {
    for (std::size_t k = 0; k < counts.size(); ++k) {
      vorn_bench::set_thread_count(counts[k]);
      copy[k] = copy_bandwidth();
      // The faster of two runs on several threads (one run of seconds on one).
      seconds[k] = timed_run(p, k == 0 ? first : output);
      if (k > 0) seconds[k] = std::min(seconds[k], timed_run(p, output));
      if (k > 0 && (output.heights != first.heights || output.sediment != first.sediment ||
                    output.weathering != first.weathering)) {
        state.SkipWithError("the result differs between thread counts");
        vorn_bench::set_thread_count(0);
        return;
      }
    }
    vorn_bench::set_thread_count(0);
    state.SetIterationTime(seconds.back());
  }
  const std::string prefix = std::string(name) + " (" + std::to_string(static_cast<int>(work.cell_iterations / 1e6)) +
                             " M cell-iterations)";
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const unsigned t = counts[k];
    const double rate = work.cell_iterations / seconds[k];
    const double speedup = seconds.front() / seconds[k];
    const double share = work.bytes / seconds[k] / copy[k];
    const std::string tag = std::to_string(t) + "T";
    state.counters[tag + " Mcell-it/s"] = rate / 1e6;
    record(prefix + " " + tag + ": Mcell-iterations/s", rate / 1e6);
    if (t > 1) {
      const double wanted = scaling_target_efficiency * t;
      if (t <= scaling_target_max_threads)
        record(prefix + " " + tag + ": speedup over 1T", speedup, ">= " + std::to_string(wanted).substr(0, 3),
               speedup >= wanted);
      else
        record(prefix + " " + tag + ": speedup over 1T (ratio " + std::to_string(speedup / t).substr(0, 4) + ")",
               speedup);
    }
    if (t == counts.back())
      record(prefix + " " + tag + ": share of bandwidth limit (copy " +
                 std::to_string(static_cast<int>(copy[k] / 1e9)) + " GB/s)",
             share, ">= 0.5", share >= bandwidth_target);
    else
      record(prefix + " " + tag + ": share of bandwidth limit", share);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("thermal/passes", thermal_passes)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kMillisecond);
  benchmark::RegisterBenchmark("thermal/shallow", thermal_run, "shallow b=3", shallow_depth, shallow_amount)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("thermal/deep", thermal_run, "deep b=8", deep_depth, deep_amount)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-100s %12s %8s\n", "figure", "value", "target");
  for (const figure& f : figures())
    std::printf("%-100s %12.3f %8s%s\n", f.name.c_str(), f.value, f.target.c_str(),
                f.target.empty() ? "" : (f.met ? "  met" : "  MISSED"));
  return 0;
}
