// Particle erosion (ParallelErosionSimulation) on 2048 x 2048 and 4096 x 4096
// height fields, with the worked parameters (terrain_size 1000, feature_size
// 500, iterations 100).
//
//   erosion/level     iterations of the finest level alone, driven pass by
//                     pass as the run drives them: passes per iteration,
//                     time per iteration, and the share of it spent tracing
//                     and depositing (one launch) and applying the
//                     deposits; once with the defined apply pass (a sweep
//                     of the whole level after every pass) and once with
//                     the touched-cell list (only the cells the pass
//                     reached). Both must give the same bits. All threads.
//   erosion/droplets  droplet throughput of the level iterations (recorded
//                     path points per second, each one a particle step, with
//                     its deposit) against a single-threaded droplet erosion
//                     of the same grid in NumPy (bench/parallel_erosion_floor.py,
//                     run by this binary): target at least 100x. Both sides
//                     are also given per processor second (process CPU time),
//                     which stays meaningful on a machine that other work
//                     keeps busy: there the all-thread figure measures the
//                     share of the processors the run got, not the code.
//   erosion/guard     the copy of the caller's four grids that the export
//                     takes before a run (handed back when the run fails)
//                     against whole 2048 x 2048 runs of 100 and of 20
//                     iterations, interleaved run by run, all threads:
//                     target at most 5 % of a run; and the copy of one and
//                     of five grids alone (the other exports that take it).
//   erosion/run       whole runs (construction, pyramid, every level, folds,
//                     write-back) on 1, 2, 4 and all threads: seconds per run
//                     and speedup; the results must be the same bits on every
//                     thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <sycl/sycl.hpp>

#include "parallel_erosion/laplacian_level.hpp"
#include "parallel_erosion/parallel_erosion.hpp"
#include "parallel_erosion/particle_kernels.hpp"
#include "parallel_erosion/schedule.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/caller_grids.hpp"
#include "timing.hpp"

#ifndef VORN_BENCH_SOURCE_DIR
#define VORN_BENCH_SOURCE_DIR "bench"
#endif

namespace {

using namespace vorn_bench;
namespace pe = parallel_erosion;

// ---- Constants ------------------------------------------------------------------

constexpr float hill_amplitude = 60.0f;  // height units; slopes of about 0.1 per cell
constexpr int level_iterations_measured = 3;
constexpr double droplet_target = 100.0;  // times the NumPy floor, at least
constexpr int floor_droplets = 3000;      // droplets of the NumPy floor (about 20 s)

// ---- Figures printed at the end -------------------------------------------------------

struct figure {
  std::string name;
  double value;
  std::string target;
  bool met;
};

std::vector<figure>& figures() {
  static std::vector<figure> all;
  return all;
}

void record(std::string name, double value, std::string target = "", bool met = true) {
  figures().push_back({std::move(name), value, std::move(target), met});
}

// ---- Inputs -------------------------------------------------------------------------------

// Rolling hills with hash noise, the same pattern at every size.
std::vector<float> input(std::int32_t side) {
  std::vector<float> out(static_cast<std::size_t>(side) * side);
  const float scale = 4096.0f / static_cast<float>(side);
  for (std::int32_t i = 0; i < side; ++i)
    for (std::int32_t j = 0; j < side; ++j) {
      const std::uint32_t hash = (static_cast<std::uint32_t>(i) * 4096u + static_cast<std::uint32_t>(j)) * 2654435761u;
      const float noise = static_cast<float>(hash >> 8) * (1.0f / 16777216.0f) - 0.5f;
      const float y = scale * static_cast<float>(i);
      const float x = scale * static_cast<float>(j);
      out[static_cast<std::size_t>(i) * side + j] =
          hill_amplitude * (std::sin(0.011f * y) * std::cos(0.007f * x) + 0.3f * std::sin(0.05f * x + 0.03f * y)) +
          noise;
    }
  return out;
}

pe::Parameters worked_parameters(std::int32_t side) {
  pe::Parameters p{};
  p.width = side;
  p.height = side;
  p.terrain_size = 1000.0f;
  p.height_scale = 1.0f;
  p.feature_size = 500.0f;
  p.iterations = 100.0f;
  p.seed = 1234;
  p.erosion_strength = 1.0f;
  p.shape_strength = 0.5f;
  p.shape_mix = 0.6f;
  p.shape_detail = 0.25f;
  p.steep_sensitivity = 1.0f;
  p.steep_angle = 40.0f;
  p.flat_deposition = 0.3f;
  p.flat_angle = 5.0f;
  p.talus_deposition = 0.5f;
  p.talus_angle = 30.0f;
  p.capacity_scale = 1.5f;
  return p;
}

sycl::queue& cpu_queue() {
  static sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  return q;
}

HostCallbacks quiet_callbacks() {
  HostCallbacks c{};
  c.progress = [](double) {};
  c.cancel_requested = []() -> std::uint8_t { return 0; };
  c.info = c.spare_message = c.error = [](const char*) {};
  c.reserve_memory = c.release_memory = [](std::uint64_t) {};
  c.reserved = [] {};
  return c;
}

std::uint32_t take(sycl::buffer<std::uint32_t, 1>& counter) {
  sycl::host_accessor access(counter, sycl::read_write);
  const std::uint32_t value = access[0];
  access[0] = 0;
  return value;
}

// ---- The finest level alone -------------------------------------------------------------------

// Processor seconds this process has used (all its threads).
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct level_stats {
  double seconds = 0, cpu = 0, spawn = 0, trace = 0, apply = 0;  // trace: tracing and depositing
  std::uint64_t passes = 0;
  double visits = 0;  // recorded path points: particle steps
  std::vector<float> heights;
};

// `iterations` iterations of the finest level of a run with the worked
// parameters, as erode_level runs them (without the shaping pass), the apply
// pass by the touched list or by the sweep.
level_stats run_level(std::int32_t side, int iterations, bool touched_list) {
  sycl::queue& q = cpu_queue();
  const pe::Parameters p = worked_parameters(side);
  const sycl::range<2> range(side, side);
  std::vector<float> heights = input(side);
  const auto zeros = [&] { return sycl::buffer<float, 2>(range); };
  pe::LaplacianLevel level(sycl::buffer<float, 2>(heights.data(), range), zeros(), zeros(), zeros(),
                           sycl::buffer<float, 2>(sycl::range<2>(1, 1)), sycl::buffer<float, 2>(sycl::range<2>(1, 1)),
                           sycl::buffer<float, 2>(sycl::range<2>(1, 1)), &q);
  sycl::buffer<sycl::float2, 1> directions = pe::ParallelErosion::create_random_directions(32, p.seed, q);
  const float depth = pe::pyramid_depth(pe::soft_clamped_feature_size(p.feature_size, p.terrain_size), side,
                                        p.terrain_size);
  const pe::level_factors factors = pe::level_factors_of(depth, pe::level_count_of(depth) - 1, p.erosion_strength,
                                                         p.shape_strength, pe::shaping_level_offset_of(p.shape_detail));
  const float cell_to_height = p.terrain_size / (p.height_scale * static_cast<float>(side));
  const pe::deposit_constants constants{1.0f / cell_to_height,
                                        cell_to_height,
                                        factors.erosion_strength,
                                        p.erosion_strength,
                                        p.capacity_scale,
                                        p.steep_sensitivity,
                                        std::tan(0.017453294f * p.steep_angle),
                                        std::tan(0.017453294f * p.flat_angle),
                                        std::tan(0.017453294f * p.talus_angle),
                                        p.flat_deposition,
                                        p.talus_deposition};
  const std::uint32_t n = pe::particle_count(range[0], range[1]);
  sycl::buffer<pe::Particle, 1> particles{sycl::range<1>(n)};
  sycl::buffer<std::uint32_t, 1> alive{sycl::range<1>(n)}, survivors{sycl::range<1>(n)}, counter{sycl::range<1>(1)};
  sycl::buffer<std::uint32_t, 1> touched{sycl::range<1>(std::size_t{n} * pe::max_path_points)};
  sycl::buffer<std::uint32_t, 1> touched_count{sycl::range<1>(1)};
  sycl::buffer<std::uint32_t, 1> bands{sycl::range<1>(std::min<std::size_t>(range[0], n))};
  take(counter);
  take(touched_count);
  pe::clear_accumulators(q, level.deposit_sum, level.deposit_count);
  q.wait();

  level_stats s;
  const auto timed = [&](double& into, auto&& work) {
    const auto t0 = clock_type::now();
    work();
    q.wait();
    into += seconds_since(t0);
  };
  const auto t0 = clock_type::now();
  const double cpu0 = cpu_seconds();
  std::uint32_t base = 0;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    std::uint32_t count = 0;
    timed(s.spawn, [&] {
      count = pe::spawn_particles_in_row_order(q, base, side, side, p, false, level.spawn_density, bands, particles,
                                               alive);
    });
    while (count != 0) {
      timed(s.trace, [&] {
        pe::trace_and_deposit(q, count, alive, particles, level.heights, level.flow_map, directions, counter,
                              survivors, constants, level.deposit_sum, level.deposit_count, touched, touched_count);
      });
      timed(s.apply, [&] {
        if (touched_list)
          pe::apply_touched_deposits(q, touched, touched_count, count * pe::max_path_points, level.deposit_count,
                                     level.deposit_sum, level.heights, level.deposition_map, level.erosion_map);
        else
          pe::apply_deposits(q, level.deposit_count, level.deposit_sum, level.heights, level.deposition_map,
                             level.erosion_map);
      });
      std::swap(alive, survivors);
      count = take(counter);
      take(touched_count);
      ++s.passes;
    }
    base += n;
  }
  s.seconds = seconds_since(t0);
  s.cpu = cpu_seconds() - cpu0;
  sycl::host_accessor flow(level.flow_map, sycl::read_only);
  for (std::size_t k = 0; k < range.size(); ++k) s.visits += flow.get_pointer()[k];
  sycl::host_accessor h(level.heights, sycl::read_only);
  s.heights.assign(h.get_pointer(), h.get_pointer() + range.size());
  return s;
}

void report_level(const std::string& prefix, const level_stats& s, int iterations) {
  const double per_iteration = s.seconds / iterations;
  record(prefix + ": passes per iteration", static_cast<double>(s.passes) / iterations);
  record(prefix + ": ms per iteration", 1e3 * per_iteration);
  record(prefix + ": share tracing and depositing", s.trace / s.seconds);
  record(prefix + ": share applying (sweeps or touched cells)", s.apply / s.seconds);
  record(prefix + ": share spawning and host", (s.seconds - s.trace - s.apply) / s.seconds);
}

level_stats last_touched_4096;

void erosion_level(benchmark::State& state, std::int32_t side) {
  for (auto _ : state) {
    vorn_bench::set_thread_count(0);
    const level_stats sweep = run_level(side, level_iterations_measured, false);
    const level_stats touched = run_level(side, level_iterations_measured, true);
    if (sweep.heights != touched.heights) {
      state.SkipWithError("the touched-cell list and the sweep give different heights");
      return;
    }
    const std::string prefix = "level " + std::to_string(side) + "^2";
    report_level(prefix + " sweep", sweep, level_iterations_measured);
    report_level(prefix + " touched", touched, level_iterations_measured);
    record(prefix + ": iteration speedup of the touched list", sweep.seconds / touched.seconds);
    state.counters["passes/iteration"] = static_cast<double>(touched.passes) / level_iterations_measured;
    state.SetIterationTime(touched.seconds / level_iterations_measured);
    if (side == 4096) last_touched_4096 = touched;
  }
}

// ---- Droplet throughput against the NumPy floor -----------------------------------------------------

// Runs the NumPy floor and returns its particle steps per second of wall
// time and of processor time (0 when it cannot run).
struct floor_rates {
  double wall = 0;
  double cpu = 0;
};

floor_rates numpy_floor_steps_per_second(std::int32_t side) {
  const std::string command = std::string("/usr/bin/python3 ") + VORN_BENCH_SOURCE_DIR +
                              "/parallel_erosion_floor.py --size " + std::to_string(side) + " --droplets " +
                              std::to_string(floor_droplets);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  floor_rates rates;
  if (!pipe) return rates;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::sscanf(line, "steps_per_second %lf", &rates.wall);
    std::sscanf(line, "steps_per_cpu_second %lf", &rates.cpu);
  }
  return rates;
}

void erosion_droplets(benchmark::State& state) {
  for (auto _ : state) {
    if (last_touched_4096.seconds == 0) last_touched_4096 = run_level(4096, level_iterations_measured, true);
    const double ours = last_touched_4096.visits / last_touched_4096.seconds;
    const double ours_cpu = last_touched_4096.visits / last_touched_4096.cpu;
    const floor_rates floor = numpy_floor_steps_per_second(4096);
    record("droplets 4096^2, all threads: particle steps per second (M)", ours / 1e6);
    record("droplets 4096^2, NumPy floor, one thread: particle steps per second (M)", floor.wall / 1e6);
    if (floor.wall > 0)
      record("droplets 4096^2: throughput over the NumPy floor", ours / floor.wall, ">= 100",
             ours / floor.wall >= droplet_target);
    // Per processor second: what one core does, whatever else runs on the machine.
    record("droplets 4096^2: particle steps per processor second (M)", ours_cpu / 1e6);
    if (floor.cpu > 0) record("droplets 4096^2: per processor second, over the NumPy floor", ours_cpu / floor.cpu);
    state.SetIterationTime(last_touched_4096.seconds);
  }
}

// ---- Whole runs ------------------------------------------------------------------------------------------

struct run_output {
  std::vector<float> heights, flow, deposition, erosion;
  bool operator==(const run_output&) const = default;
};

// Seconds of one whole run; with `guard`, the copy of the four grids that the
// export takes first is part of it, and its own seconds go to *guard_seconds.
double timed_run(std::int32_t side, run_output& out, float iterations = 100.0f, bool guard = false,
                 double* guard_seconds = nullptr) {
  pe::Parameters p = worked_parameters(side);
  p.iterations = iterations;
  const std::size_t cells = static_cast<std::size_t>(side) * side;
  out.heights = input(side);
  out.flow.assign(cells, 0.0f);
  out.deposition.assign(cells, 0.0f);
  out.erosion.assign(cells, 0.0f);
  const HostCallbacks callbacks = quiet_callbacks();
  sycl::queue& q = cpu_queue();
  const auto t0 = clock_type::now();
  {
    std::optional<CallerGrids> before;
    if (guard) {
      const auto g0 = clock_type::now();
      before.emplace(q, sycl::range<2>(static_cast<std::size_t>(side), static_cast<std::size_t>(side)),
                     std::initializer_list<float*>{out.heights.data(), out.flow.data(), out.deposition.data(),
                                                   out.erosion.data()});
      *guard_seconds = seconds_since(g0);
    }
    pe::ParallelErosion erosion(&q, &p, out.heights.data(), nullptr, out.flow.data(), out.deposition.data(),
                                out.erosion.data(), &callbacks);
    erosion.erode();
  }
  q.wait_and_throw();
  return seconds_since(t0);
}

void erosion_run(benchmark::State& state, std::int32_t side) {
  const std::vector<unsigned> counts = scaling_thread_counts();
  std::vector<double> seconds(counts.size());
  run_output first, output;
  for (auto _ : state) {
    for (std::size_t k = 0; k < counts.size(); ++k) {
      vorn_bench::set_thread_count(counts[k]);
      seconds[k] = timed_run(side, k == 0 ? first : output);
      if (k > 0 && !(output == first)) {
        state.SkipWithError("the result differs between thread counts");
        vorn_bench::set_thread_count(0);
        return;
      }
    }
    vorn_bench::set_thread_count(0);
    state.SetIterationTime(seconds.back());
  }
  const std::string prefix = "run " + std::to_string(side) + "^2";
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const std::string tag = std::to_string(counts[k]) + "T";
    record(prefix + " " + tag + ": seconds per run", seconds[k]);
    if (k > 0) record(prefix + " " + tag + ": speedup over 1T", seconds.front() / seconds[k]);
  }
}

// The guard's copy against whole runs, interleaved: run, guarded run, run, ...
void erosion_guard(benchmark::State& state) {
  constexpr std::int32_t side = 2048;
  constexpr int repeats = 5;
  vorn_bench::set_thread_count(0);
  for (auto _ : state) {
    for (const float iterations : {100.0f, 20.0f}) {
      std::vector<double> plain, guarded, guard;
      run_output a, b;
      for (int r = 0; r < repeats; ++r) {
        plain.push_back(timed_run(side, a, iterations));
        double g = 0;
        guarded.push_back(timed_run(side, b, iterations, true, &g));
        guard.push_back(g);
        if (!(a == b)) {
          state.SkipWithError("the guarded run differs from the plain one");
          return;
        }
      }
      const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      const std::string prefix = "guard 2048^2, " + std::to_string(static_cast<int>(iterations)) + " iterations";
      const double share = median(guard) / median(plain);
      record(prefix + ": ms of the copy (median)", 1e3 * median(guard));
      record(prefix + ": ms per run (median)", 1e3 * median(plain));
      record(prefix + ": ms per guarded run (median)", 1e3 * median(guarded));
      record(prefix + ": copy / run", share, "<= 0.05", share <= 0.05);
      state.SetIterationTime(median(guard));
    }
    // The copy by grid count, for the other exports that take it (one grid:
    // the shaper's heights, the flow map; four: debris; five: thermal).
    sycl::queue& q = cpu_queue();
    std::vector<std::vector<float>> grids(5, input(side));
    for (const std::size_t count : {std::size_t{1}, std::size_t{5}}) {
      std::vector<double> seconds;
      for (int r = 0; r < repeats; ++r) {
        const auto t0 = clock_type::now();
        const std::initializer_list<float*> five{grids[0].data(), grids[1].data(), grids[2].data(), grids[3].data(),
                                                 grids[4].data()};
        const std::initializer_list<float*> one{grids[0].data()};
        const CallerGrids copy(q, sycl::range<2>(side, side), count == 1 ? one : five);
        seconds.push_back(seconds_since(t0));
      }
      std::sort(seconds.begin(), seconds.end());
      record("guard 2048^2: ms of the copy of " + std::to_string(count) + " grid(s) (median)",
             1e3 * seconds[seconds.size() / 2]);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const std::int32_t side : {2048, 4096})
    benchmark::RegisterBenchmark(("erosion/level/" + std::to_string(side)).c_str(), erosion_level, side)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("erosion/droplets", erosion_droplets)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("erosion/guard", erosion_guard)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (const std::int32_t side : {2048, 4096})
    benchmark::RegisterBenchmark(("erosion/run/" + std::to_string(side)).c_str(), erosion_run, side)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-80s %12s %8s\n", "figure", "value", "target");
  for (const figure& f : figures())
    std::printf("%-80s %12.3f %8s%s\n", f.name.c_str(), f.value, f.target.c_str(),
                f.target.empty() ? "" : (f.met ? "  met" : "  MISSED"));
  return 0;
}
