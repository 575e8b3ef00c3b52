// Flow accumulation and colour transport on one generated terrain of
// 2048² and 4096² cells: wall time of whole runs, the share of pit filling,
// seeding, shuffling and tracing in the flow run, the colour run against the
// flow run, and scaling on 1, 2, 4 and all threads.
//
//   vorn_bench_flow [--sizes 2048,4096] [--threads N] [--repeats N] [--threads-scaling] [--write-terrain DIR]
//
// --threads runs on N threads instead of all (for comparisons on a shared
// machine); --repeats times the flow and colour runs N times each and reports
// the fastest.
// --write-terrain writes each terrain as DIR/terrain_<N>.f32 (raw float32,
// row-major) for bench/flow_grass.sh, which times GRASS GIS on the same
// heights. Times are single runs (the runs are long); the phases are timed
// apart on the same input, and tracing is the rest of the whole run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

#include "color_transport/color_transport.hpp"
#include "flow/flow.hpp"
#include "flow/particles.hpp"
#include "flow/pit_filling.hpp"
#include "kernel/shuffle.hpp"
#include "timing.hpp"

namespace {

using vorn_bench::clock_type;
using vorn_bench::seconds_since;

// Each call of make_terrain seeds a fresh engine with this value, and the lattice sizes do not
// depend on the grid size, so every size gets the same surface sampled at a different resolution.
constexpr std::uint32_t terrain_seed = 20240611;
// Eight octaves take the lattice from 4 to 512 cells across; at 2048 the finest lattice cell spans
// 4 grid cells, at 4096 it spans 8.
constexpr int octaves = 8;

// Fractal value noise in [0, 1]: octaves of bilinearly interpolated lattice
// values, each of twice the frequency and half the amplitude.
std::vector<float> make_terrain(int size) {
  std::vector<float> heights(static_cast<std::size_t>(size) * size, 0.0f);
  std::mt19937 engine(terrain_seed);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  float amplitude = 1.0f;
  int cells = 4;
  // Each octave doubles the lattice cells and halves the amplitude: octave 0 has 4 cells at
  // amplitude 1, octave 7 has 512 cells at 1/128.
  for (int o = 0; o < octaves; ++o, amplitude *= 0.5f, cells *= 2) {
    // The lattice has cells + 1 points per side because y and x stay below cells, so i + 1 and j +
    // 1 never pass cells.
    std::vector<float> lattice(static_cast<std::size_t>(cells + 1) * (cells + 1));
    for (float& v : lattice) v = value(engine);
    // scale maps a grid index to lattice coordinates; at size 2048 with 4 cells it is 1/512, so
    // row 1000 gives y ≈ 1.953, i = 1 and fy ≈ 0.953.
    const float scale = static_cast<float>(cells) / static_cast<float>(size);
    for (int r = 0; r < size; ++r)
      for (int c = 0; c < size; ++c) {
        const float y = r * scale;
        const float x = c * scale;
        const int i = static_cast<int>(y);
        const int j = static_cast<int>(x);
        const float fy = y - i;
        const float fx = x - j;
        const auto at = [&](int a, int b) { return lattice[static_cast<std::size_t>(a) * (cells + 1) + b]; };
        // Bilinear step: interpolate along x on lattice rows i and i + 1, then blend the two
        // results along y with fy.
        const float top = at(i, j) + fx * (at(i, j + 1) - at(i, j));
        const float bottom = at(i + 1, j) + fx * (at(i + 1, j + 1) - at(i + 1, j));
        heights[static_cast<std::size_t>(r) * size + c] += amplitude * (top + fy * (bottom - top));
      }
  }
  return heights;
}

HostCallbacks silent_callbacks() {
  // Progress, messages and memory reports are dropped, and the cancel query always answers 0, so
  // no run stops early or prints.
  return HostCallbacks{[](double) {}, []() -> std::uint8_t { return 0; }, [](const char*) {}, [](const char*) {},
                       [](const char*) {}, [](std::uint64_t) {}, [](std::uint64_t) {}, []() {}};
}

flow::Parameters flow_parameters(int size) { return flow::Parameters{size, size, 1.0f, 20.0f, 1}; }

double time_flow(sycl::queue& queue, const std::vector<float>& terrain, int size) {
  // Each timed run works on its own copy of the terrain; the clock starts only after the copies
  // and allocations.
  std::vector<float> heights = terrain;
  std::vector<float> map(heights.size());
  const flow::Parameters p = flow_parameters(size);
  const HostCallbacks callbacks = silent_callbacks();
  const auto t0 = clock_type::now();
  {
    flow::Flow run(&queue, &p, heights.data(), map.data(), nullptr, &callbacks);
    run.process();
  }
  // On the in-order queue this waits for all submitted work before the clock stops, and rethrows
  // any asynchronous error.
  queue.wait_and_throw();
  return seconds_since(t0);
}

double time_colour(sycl::queue& queue, const std::vector<float>& terrain, int size) {
  std::vector<float> heights = terrain;
  // Red starts as the terrain heights, while green and blue are constant, so one channel varies
  // across the grid.
  std::vector<float> red = terrain;
  std::vector<float> green(terrain.size(), 0.25f);
  std::vector<float> blue(terrain.size(), 0.75f);
  color_transport::Parameters p{size, size, 1.0f, 0.5f, 0.8f, 20.0f, 0.3f, 0, {0, 0, 0}, 1};
  const HostCallbacks callbacks = silent_callbacks();
  const auto t0 = clock_type::now();
  {
    color_transport::ColorTransport run(&queue, &p, heights.data(), red.data(), green.data(), blue.data(), nullptr,
                                        nullptr, &callbacks);
    run.process();
  }
  queue.wait_and_throw();
  return seconds_since(t0);
}

struct Phases {
  double pit_filling;
  double seeding;
  double shuffling;
};

Phases time_phases(sycl::queue& queue, const std::vector<float>& terrain, int size) {
  Phases phases{};
  std::vector<float> heights = terrain;
  const sycl::range<2> range(static_cast<std::size_t>(size), static_cast<std::size_t>(size));
  {
    sycl::buffer<float, 2> input(heights.data(), range);
    sycl::buffer<float, 2> work(range);
    auto t0 = clock_type::now();
    flow::copy_heights(queue, input, work);
    flow::fill_pits_pyramid(queue, work, size);
    queue.wait_and_throw();
    phases.pit_filling = seconds_since(t0);
  }
  auto t0 = clock_type::now();
  // Seeding and shuffling run on the host and are timed without a queue wait.
  std::vector<flow::Position> particles = flow::seed_particles(nullptr, size, size, 1);
  phases.seeding = seconds_since(t0);
  t0 = clock_type::now();
  shuffle_in_place(std::span<flow::Position>(particles), 1);
  (void)flow::direction_table(1);
  phases.shuffling = seconds_since(t0);
  return phases;
}

void write_terrain(const std::string& dir, int size, const std::vector<float>& terrain) {
  const std::string path = dir + "/terrain_" + std::to_string(size) + ".f32";
  std::ofstream out(path, std::ios::binary);
  // Writes size² floats with no header, so 4096 gives 64 MiB.
  out.write(reinterpret_cast<const char*>(terrain.data()), static_cast<std::streamsize>(terrain.size() * sizeof(float)));
  std::printf("wrote %s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {2048, 4096};
  std::string terrain_dir;
  bool scaling = false;
  unsigned threads = 0;
  int repeats = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      // Splits the list at commas: for "2048,4096", the first pass reads "2048" and sets at to 5,
      // and the second finds no comma, reads the rest and ends the loop.
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = list.find(',', at);
        sizes.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (arg == "--write-terrain" && i + 1 < argc) {
      terrain_dir = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (arg == "--repeats" && i + 1 < argc) {
      // Values below 1 are raised to 1, so each run happens at least once.
      repeats = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--threads-scaling") {
      scaling = true;
    } else {
      std::fprintf(stderr, "usage: vorn_bench_flow [--sizes 2048,4096] [--threads N] [--repeats N] [--threads-scaling] "
                           "[--write-terrain DIR]\n");
      return 2;
    }
  }
  // A count of 0 leaves all threads in use, as the report line shows by printing all_threads()
  // then.
  vorn_bench::set_thread_count(threads);
  sycl::queue queue(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  for (int size : sizes) {
    const std::vector<float> terrain = make_terrain(size);
    if (!terrain_dir.empty()) write_terrain(terrain_dir, size, terrain);
    // The phases are timed once per size, not repeated like the whole runs.
    const Phases phases = time_phases(queue, terrain, size);
    double flow_seconds = time_flow(queue, terrain, size);
    double colour_seconds = time_colour(queue, terrain, size);
    // Later repeats only lower the figures, so each result is the fastest run.
    for (int r = 1; r < repeats; ++r) {
      flow_seconds = std::min(flow_seconds, time_flow(queue, terrain, size));
      colour_seconds = std::min(colour_seconds, time_colour(queue, terrain, size));
    }
    // Tracing is whatever the whole flow run spent beyond the three phases, which were timed in a
    // separate pass over the same input.
    const double tracing = flow_seconds - phases.pit_filling - phases.seeding - phases.shuffling;
    std::printf("%d x %d, %u threads, fastest of %d\n", size, size,
                threads != 0 ? threads : vorn_bench::all_threads(), repeats);
    std::printf("  flow run            %8.3f s\n", flow_seconds);
    std::printf("    pit filling       %8.3f s  %5.1f %%\n", phases.pit_filling, 100.0 * phases.pit_filling / flow_seconds);
    std::printf("    seeding           %8.3f s  %5.1f %%\n", phases.seeding, 100.0 * phases.seeding / flow_seconds);
    std::printf("    shuffling         %8.3f s  %5.1f %%\n", phases.shuffling, 100.0 * phases.shuffling / flow_seconds);
    std::printf("    tracing (rest)    %8.3f s  %5.1f %%\n", tracing, 100.0 * tracing / flow_seconds);
    std::printf("  colour run          %8.3f s  (%.2f x the flow run; target <= 1.5)\n", colour_seconds,
                colour_seconds / flow_seconds);
    // After the scaling sweep the thread count goes back to the --threads value, so the next size
    // runs like this one.
    if (scaling) {
      for (unsigned threads : vorn_bench::scaling_thread_counts()) {
        vorn_bench::set_thread_count(threads);
        const double f = time_flow(queue, terrain, size);
        const double c = time_colour(queue, terrain, size);
        std::printf("  %2u threads: flow %8.3f s, colour %8.3f s\n", threads, f, c);
      }
      vorn_bench::set_thread_count(threads);
    }
    // Flushing shows each size's report before the next long run starts.
    std::fflush(stdout);
  }
  return 0;
}
