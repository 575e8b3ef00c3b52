// Throughput, scaling and memory-bandwidth share of the dune simulation
// (DuneSimulation) at 1024 x 1024 and 4096 x 4096.
//
//   dunes/passes     one warm call of each pass of an iteration on all threads,
//                    to show where an iteration's time goes
//   dunes/iteration  whole iterations (the four blur half-passes, wind,
//                    shelter, saltation, fold, ten avalanche passes), median
//                    of several, on 1, 2, 4 and all threads: iterations per
//                    second and the speedup over one thread
//
// Memory-bandwidth limit: the bytes an iteration must move, each grid read or
// written once per pass that touches it (the two blur kernels 2 × 8, wind 12,
// shelter 16, saltation 20 plus its ordered sums of 4, fold 20, each avalanche
// pass 20 for reading heights, sand and bedrock and writing the new heights
// and sand: 16 + 12 + 16 + 24 + 20 + 10 × 20 = 288 bytes per cell), over the
// copy bandwidth (a row-wise memcpy of 256 MiB on the same worker pool and
// threads, bytes read plus bytes written), measured in the same run. The
// figure is the achieved share of that limit; the target is at least 0.5 on
// all threads. In brackets the share by the count of the passes as they were
// before the avalanche pass and the blur pairs became one kernel each (four
// blur half-passes of 8, each avalanche pass 8 for an outflow kernel and 28
// for a gather kernel: 464 bytes per cell), for comparison with earlier runs.
//
// Options: --threads N times everything on N threads only (passes and
// iterations; a fixed thread count for before/after comparisons on a busy
// machine); --size S runs the passes and the iterations at S x S only;
// --passes-only skips the iterations.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "../hostsycl/src/engine.hpp"
#include "dunes/cell_math.hpp"
#include "dunes/passes.hpp"
#include "timing.hpp"

namespace {

using namespace vorn_bench;

constexpr double bytes_per_cell_iteration = 288.0;
constexpr double unfused_bytes_per_cell_iteration = 464.0;
constexpr std::size_t copy_floats = std::size_t{64} << 20;  // 256 MiB per copy array
constexpr std::size_t copy_chunks = 64;
constexpr int copy_reps = 5;
constexpr double bandwidth_target = 0.5;

double copy_bandwidth() {
  static std::vector<float> from(copy_floats, 1.0f), to(copy_floats, 0.0f);
  struct context {
    const float* from;
    float* to;
  } ctx{from.data(), to.data()};
  const hostsycl::detail::chunk_job job{[](void* p, std::size_t chunk, unsigned) noexcept {
                                          auto& c = *static_cast<context*>(p);
                                          const std::size_t block = copy_floats / copy_chunks;
                                          std::memcpy(c.to + chunk * block, c.from + chunk * block,
                                                      block * sizeof(float));
                                        },
                                        &ctx, copy_chunks};
  hostsycl::detail::run_chunks(job, true);
  std::vector<double> seconds;
  for (int r = 0; r < copy_reps; ++r) {
    const auto t0 = clock_type::now();
    hostsycl::detail::run_chunks(job, true);
    seconds.push_back(seconds_since(t0));
  }
  return 2.0 * copy_floats * sizeof(float) / median(seconds);
}

sycl::queue& cpu_queue() {
  static sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  return q;
}

// A dune field: rolling ground, sand of 0 to 2 cell extents, in device-sized
// host arrays (the processor queue works in them directly).
struct Field {
  std::int32_t side;
  std::vector<std::vector<float>> arrays;
  arrakis::SplatBuffers splats;
  arrakis::DuneGrids grids{};

  explicit Field(std::int32_t n)
      : side(n),
        arrays(12, std::vector<float>(static_cast<std::size_t>(n) * n, 0.0f)),
        splats(cpu_queue(), n, n, arrakis::saltation_splats(n, n)) {
    arrays.emplace_back(arrakis::avalanche_ring_floats(n, n), 0.0f);
    std::vector<float>& heights = arrays[0];
    std::vector<float>& sand = arrays[1];
    std::vector<float>& bedrock = arrays[2];
    for (std::int32_t y = 0; y < n; ++y)
      for (std::int32_t x = 0; x < n; ++x) {
        const std::size_t c = static_cast<std::size_t>(y) * n + x;
        const std::uint32_t hash = static_cast<std::uint32_t>(c) * 2654435761u;
        bedrock[c] = 6.0f * std::sin(0.013f * x) * std::cos(0.009f * y);
        sand[c] = static_cast<float>(hash >> 8) * (2.0f / 16777216.0f);
        heights[c] = bedrock[c] + sand[c];
      }
    grids = arrakis::DuneGrids{arrays[0].data(), arrays[1].data(),  arrays[2].data(),  arrays[3].data(),
                               arrays[4].data(), arrays[5].data(),  arrays[6].data(),  arrays[7].data(),
                               arrays[8].data(), arrays[9].data(),  arrays[10].data(), arrays[11].data(),
                               arrays[12].data(), n,                n,                 splats.scratch()};
  }
};

constexpr float cell_extent = 1.0f;
constexpr float talus_drop = 0.5f;

void iteration(sycl::queue& q, arrakis::DuneGrids& g, std::int32_t i) {
  arrakis::submit_smoothing(q, g);
  arrakis::submit_wind_field(q, g, 1.0f / cell_extent);
  arrakis::submit_shelter(q, g, cell_extent);
  arrakis::submit_saltation(q, g, cell_extent, i);
  arrakis::submit_apply_sand_delta(q, g);
  for (int pass = 0; pass < arrakis::avalanche_passes; ++pass) {
    arrakis::submit_avalanche_pass(q, g, pass < arrakis::talus_passes ? talus_drop : 0.0f,
                                   pass >= arrakis::talus_passes);
    std::swap(g.heights, g.heights_back);
    std::swap(g.sand, g.sand_back);
  }
  q.wait();
}

void passes(Field& f) {
  sycl::queue& q = cpu_queue();
  arrakis::DuneGrids& g = f.grids;
  iteration(q, g, 0);
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"blur (4 half-passes, 2 kernels)", [&] { arrakis::submit_smoothing(q, g); }},
      {"wind", [&] { arrakis::submit_wind_field(q, g, 1.0f); }},
      {"shelter", [&] { arrakis::submit_shelter(q, g, cell_extent); }},
      {"saltation", [&] { arrakis::submit_saltation(q, g, cell_extent, 1); }},
      {"fold", [&] { arrakis::submit_apply_sand_delta(q, g); }},
      {"avalanche pass", [&] {
         arrakis::submit_avalanche_pass(q, g, talus_drop, false);
         std::swap(g.heights, g.heights_back);
         std::swap(g.sand, g.sand_back);
       }},
  };
  for (const auto& [name, step] : steps) {
    std::vector<double> seconds;
    for (int r = 0; r < 6; ++r) {
      const auto t0 = clock_type::now();
      step();
      q.wait();
      seconds.push_back(seconds_since(t0));
    }
    std::printf("  %-32s %8.3f ms\n", name, 1e3 * median(seconds));
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned fixed_threads = 0;
  std::int32_t only_size = 0;
  bool passes_only = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--threads" && a + 1 < argc) {
      fixed_threads = static_cast<unsigned>(std::stoul(argv[++a]));
    } else if (arg == "--size" && a + 1 < argc) {
      only_size = static_cast<std::int32_t>(std::stol(argv[++a]));
    } else if (arg == "--passes-only") {
      passes_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--threads N] [--size S] [--passes-only]\n", argv[0]);
      return 2;
    }
  }
  const std::vector<unsigned> pass_threads =
      fixed_threads != 0 ? std::vector<unsigned>{fixed_threads} : std::vector<unsigned>{1u, all_threads()};
  const std::int32_t pass_side = only_size != 0 ? only_size : 1024;
  for (const unsigned threads : pass_threads) {
    hostsycl::set_thread_count(threads);
    std::printf("dunes/passes at %d x %d, %u threads\n", pass_side, pass_side, threads);
    Field f(pass_side);
    passes(f);
  }
  if (passes_only) return 0;
  const std::vector<std::int32_t> sides =
      only_size != 0 ? std::vector<std::int32_t>{only_size} : std::vector<std::int32_t>{1024, 4096};
  const std::vector<unsigned> iteration_threads =
      fixed_threads != 0 ? std::vector<unsigned>{fixed_threads} : scaling_thread_counts();
  for (const std::int32_t side : sides) {
    Field f(side);
    const int reps = side == 1024 ? 5 : 2;
    double one_thread = 0.0;
    std::printf("dunes/iteration at %d x %d\n", side, side);
    for (const unsigned threads : iteration_threads) {
      hostsycl::set_thread_count(threads);
      const double copy = copy_bandwidth();
      std::vector<double> seconds;
      std::int32_t i = 0;
      iteration(cpu_queue(), f.grids, i++);  // warm
      for (int r = 0; r < reps; ++r) {
        const auto t0 = clock_type::now();
        iteration(cpu_queue(), f.grids, i++);
        seconds.push_back(seconds_since(t0));
      }
      const double t = median(seconds);
      if (threads == iteration_threads.front()) one_thread = t;
      const double cells = static_cast<double>(side) * side;
      const double share = bytes_per_cell_iteration * cells / t / copy;
      const bool all = threads == all_threads();
      const double unfused_share = unfused_bytes_per_cell_iteration * cells / t / copy;
      std::printf("  %2u threads: %8.2f iterations/s  speedup %5.2f  bandwidth share %.2f (%.2f)%s\n", threads,
                  1.0 / t, one_thread / t, share, unfused_share,
                  all ? (share >= bandwidth_target ? "  (target >= 0.5: met)" : "  (target >= 0.5: missed)") : "");
    }
    hostsycl::set_thread_count(0);
  }
  return 0;
}
