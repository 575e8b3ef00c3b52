// Time and scaling of the debris scatter (DebrisSimulation) on a 2048 x 2048
// height field with 10^4 and 10^5 rocks, and the split of a run between the
// motion (drop and 1000 steps per particle, with the trace) and the drawing
// (work counts, ground fit, rock shapes, one work-item per window cell, the
// resolve of the claims).
//
//   debris/run/<rocks>     a whole run through the Debris object (wrapping the
//                          grids, warp tables, every batch, the mask), on 1, 2,
//                          4 and all threads; seconds and speedup
//   debris/split/<rocks>   the same batches driven stage by stage with a wait
//                          after each, on all threads: seconds in the motion
//                          and in the drawing
//
// Rocks of 2 to 16 cells (about 700 window cells each on average) on hills
// whose slopes run up to about 1 in 2, friction 0.3: most particles run for a
// while and stop in the valleys. The all-thread heights and ids must equal the
// one-thread ones bit for bit, or the benchmark reports an error. Informative
// figures only: no targets.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sycl/sycl.hpp>

#include "debris/debris.hpp"
#include "kernel/random.hpp"
#include "runtime/callbacks.hpp"

#include "timing.hpp"

namespace {

using namespace vorn_bench;

constexpr std::uint32_t grid_side = 2048;
constexpr std::size_t grid_cells = std::size_t{grid_side} * grid_side;
constexpr float hill_amplitude = 300.0f;  // terrain units over hills of about 900 cells: slopes up to ~1 in 2

struct figure {
  std::string name;
  double value;
  std::string unit;
};

std::vector<figure>& figures() {
  static std::vector<figure> all;
  return all;
}

const std::vector<float>& input() {
  static const std::vector<float> cells = [] {
    std::vector<float> out(grid_cells);
    for (std::uint32_t i = 0; i < grid_side; ++i)
      for (std::uint32_t j = 0; j < grid_side; ++j) {
        const std::uint32_t hash = (i * grid_side + j) * 2654435761u;
        const float noise = static_cast<float>(hash >> 8) * (1.0f / 16777216.0f) - 0.5f;
        out[std::size_t{i} * grid_side + j] = hill_amplitude * std::sin(0.007f * static_cast<float>(i)) *
                                                  std::cos(0.005f * static_cast<float>(j)) +
                                              noise;
      }
    return out;
  }();
  return cells;
}

debris::Parameters parameters_for(std::uint32_t rocks) {
  debris::Parameters p{};
  p.resolution = grid_side;
  p.terrain_size = static_cast<float>(grid_side);
  p.height_scale = 1.0f;
  p.particle_count = rocks;
  p.max_radius = 16.0f;
  p.min_radius = 2.0f;
  p.friction = 0.3f;
  p.restitution = 0.3f;
  p.seed = 7;
  return p;
}

void ignore_progress(double) {}
std::uint8_t never_cancel() { return 0; }
void ignore_message(const char*) {}
void ignore_memory(std::uint64_t) {}
void ignore_reserved() {}
constexpr HostCallbacks quiet = {ignore_progress, never_cancel,  ignore_message, ignore_message,
                                 ignore_message,  ignore_memory, ignore_memory,  ignore_reserved};

sycl::queue& cpu_queue() {
  static sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  return q;
}

struct Grids {
  std::vector<float> heights = input();
  std::vector<float> ids = std::vector<float>(grid_cells);
  std::vector<float> mask = std::vector<float>(grid_cells);
  std::vector<float> trace = std::vector<float>(grid_cells);
};

void debris_run(benchmark::State& state) {
  const std::uint32_t rocks = static_cast<std::uint32_t>(state.range(0));
  const debris::Parameters p = parameters_for(rocks);
  for (auto _ : state) {
    double one_thread = 0;
    Grids reference;
    for (unsigned threads : scaling_thread_counts()) {
      vorn_bench::set_thread_count(threads);
      Grids g;
      const auto t0 = clock_type::now();
      {
        debris::Debris d(&cpu_queue(), g.heights.data(), g.ids.data(), g.mask.data(), g.trace.data(), &p, &quiet);
        d.run();
      }
      cpu_queue().wait_and_throw();
      const double seconds = seconds_since(t0);
      if (threads == 1) {
        one_thread = seconds;
        reference = g;
      } else if (std::memcmp(g.heights.data(), reference.heights.data(), grid_cells * sizeof(float)) != 0 ||
                 std::memcmp(g.ids.data(), reference.ids.data(), grid_cells * sizeof(float)) != 0 ||
                 std::memcmp(g.trace.data(), reference.trace.data(), grid_cells * sizeof(float)) != 0) {
        state.SkipWithError("results differ from the one-thread run");
        return;
      }
      const std::string name = "debris/run/" + std::to_string(rocks) + "/" + std::to_string(threads) + "T";
      figures().push_back({name, seconds, "s"});
      if (threads > 1) figures().push_back({name + " speedup", one_thread / seconds, "x"});
    }
    vorn_bench::set_thread_count(0);
  }
}

void debris_split(benchmark::State& state) {
  const std::uint32_t rocks = static_cast<std::uint32_t>(state.range(0));
  const debris::Parameters p = parameters_for(rocks);
  for (auto _ : state) {
    Grids g;
    double motion = 0;
    double drawing = 0;
    {
      debris::Debris d(&cpu_queue(), g.heights.data(), g.ids.data(), g.mask.data(), g.trace.data(), &p, &quiet);
      cpu_queue().wait_and_throw();
      std::uint32_t w = xorshift32_seed(p.seed);
      for (std::uint64_t start = 0; start < rocks; start += debris::batch_capacity) {
        const std::uint32_t count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(rocks - start, debris::batch_capacity));
        const std::uint32_t seed = xorshift32_draw(xorshift32(w)) & 0x7FFFFFFFu;
        auto t0 = clock_type::now();
        d.place_particles(count, seed);
        d.simulation_async(count);
        cpu_queue().wait_and_throw();
        motion += seconds_since(t0);
        t0 = clock_type::now();
        d.render(count);
        cpu_queue().wait_and_throw();
        drawing += seconds_since(t0);
      }
    }
    const std::string name = "debris/split/" + std::to_string(rocks) + "/" + std::to_string(all_threads()) + "T";
    figures().push_back({name + " motion", motion, "s"});
    figures().push_back({name + " drawing", drawing, "s"});
  }
}

BENCHMARK(debris_run)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(debris_split)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-44s %12s\n", "figure", "value");
  for (const figure& f : figures()) std::printf("%-44s %12.3f %s\n", f.name.c_str(), f.value, f.unit.c_str());
  return 0;
}
