// Throughput and scaling of range kernels: a five-point mean over a
// 4096 x 4096 float grid, front grid to back grid, both in USM.
//
//            [r-1][c]
//   [r][c-1]  [r][c]  [r][c+1]      back[r][c] = (front[r][c] + front[r][c-1] + front[r][c+1]
//            [r+1][c]                              + front[r-1][c] + front[r+1][c]) / 5
//
// Only interior cells are written. The kernel comes in the two forms that
// SYCL code takes: over the interior range (the item shifted by one), and over
// the whole grid with a border test. Each is compared with
//   - the same stencil as a hand-written, vectorisable row loop, and
//   - a row-wise memcpy of the grid (8 bytes moved per cell, as the stencil
//     ideally moves),
// both run on the same worker pool, cut into the same 64 blocks of rows as the
// kernel launch, so that every side uses the same threads.
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_support.hpp"

namespace vorn_bench {
namespace {

// ---- Constants ------------------------------------------------------------------

constexpr std::size_t grid_side = 4096;                  // cells per row and per column
constexpr std::size_t grid_cells = grid_side * grid_side;
constexpr double bytes_per_cell = 8.0;                   // one float read, one float written
constexpr std::size_t row_chunks = 256;                  // the layer cuts this launch into 256 chunks
constexpr float mean_weight = 0.2f;                      // 1 / 5 cells
constexpr int throughput_reps = 21;                      // interleaved passes per side
constexpr int scaling_reps = 11;
constexpr double kernel_target_ratio = 1.3;              // kernel time / hand loop time, at most
constexpr double scaling_target_efficiency = 0.7;        // speedup / threads, at least (up to 4 threads)
constexpr std::size_t scaling_target_max_threads = 4;

// ---- Per-cell function and kernels -----------------------------------------------

inline float five_point_mean(float centre, float west, float east, float north, float south) {
  return mean_weight * (centre + west + east + north + south);
}

// One work-item per interior cell: item (r, c) writes cell (r + 1, c + 1).
struct stencil_interior_kernel {
  const float* front;
  float* back;
  std::size_t side;
  void operator()(sycl::id<2> id) const {
    const std::size_t i = (id[0] + 1) * side + id[1] + 1;
    back[i] = five_point_mean(front[i], front[i - 1], front[i + 1], front[i - side], front[i + side]);
  }
};

// One work-item per cell; border cells return at once.
struct stencil_guarded_kernel {
  const float* front;
  float* back;
  std::size_t side;
  void operator()(sycl::id<2> id) const {
    const std::size_t r = id[0], c = id[1];
    if (r == 0 || c == 0 || r == side - 1 || c == side - 1) return;
    const std::size_t i = r * side + c;
    back[i] = five_point_mean(front[i], front[i - 1], front[i + 1], front[i - side], front[i + side]);
  }
};

// The hand-written reference: interior rows [first, end) of the grid.
void stencil_rows(const float* __restrict front, float* __restrict back, std::size_t side, std::size_t first,
                  std::size_t end) {
  for (std::size_t r = std::max<std::size_t>(first, 1); r < std::min(end, side - 1); ++r) {
    const float* a = front + r * side;
    float* o = back + r * side;
    for (std::size_t c = 1; c < side - 1; ++c) o[c] = five_point_mean(a[c], a[c - 1], a[c + 1], a[c - side], a[c + side]);
  }
}

// ---- Grids ------------------------------------------------------------------------

struct usm_grids {
  sycl::queue& q;
  usm_array<float> front_cells, back_cells;
  float* front;
  float* back;

  explicit usm_grids(sycl::queue& queue)
      : q(queue), front_cells(grid_cells, queue), back_cells(grid_cells, queue), front(front_cells.get()),
        back(back_cells.get()) {
    // A fixed pattern in [0, 1): Knuth's multiplicative hash of the cell index.
    for (std::size_t i = 0; i < grid_cells; ++i)
      front[i] = static_cast<float>((static_cast<std::uint32_t>(i) * 2654435761u) % 1000u) * 0.001f;
    std::memset(back, 0, grid_cells * sizeof(float));
  }

  void run_interior() {
    q.parallel_for(sycl::range<2>{grid_side - 2, grid_side - 2}, stencil_interior_kernel{front, back, grid_side});
    q.wait_and_throw();
  }
  void run_guarded() {
    q.parallel_for(sycl::range<2>{grid_side, grid_side}, stencil_guarded_kernel{front, back, grid_side});
    q.wait_and_throw();
  }
  void run_hand() {
    auto rows = [this](std::size_t first, std::size_t end) { stencil_rows(front, back, grid_side, first, end); };
    parallel_rows(grid_side, row_chunks, rows);
  }
  void run_copy() {
    auto rows = [this](std::size_t first, std::size_t end) {
      std::memcpy(back + first * grid_side, front + first * grid_side, (end - first) * grid_side * sizeof(float));
    };
    parallel_rows(grid_side, row_chunks, rows);
  }

  // Both kernel forms must write exactly what the hand loop writes.
  bool kernels_match_hand_loop() {
    std::memset(back, 0, grid_cells * sizeof(float));
    run_hand();
    const std::vector<float> expected(back, back + grid_cells);
    for (auto run : {&usm_grids::run_interior, &usm_grids::run_guarded}) {
      std::memset(back, 0, grid_cells * sizeof(float));
      (this->*run)();
      if (std::memcmp(back, expected.data(), grid_cells * sizeof(float)) != 0) return false;
    }
    return true;
  }
};

double gigabytes_per_second(double seconds) { return grid_cells * bytes_per_cell / seconds / 1e9; }

// ---- Kernel against hand loop and copy -----------------------------------------------

void stencil_throughput(benchmark::State& state, unsigned threads) {
  scoped_threads scope(threads);
  usm_grids g(bench_queue());
  if (!g.kernels_match_hand_loop()) {
    state.SkipWithError("a kernel's output differs from the hand loop's");
    return;
  }
  std::vector<double> m;
  for (auto _ : state) {
    m = interleaved_medians(throughput_reps, {[&] { g.run_interior(); }, [&] { g.run_guarded(); },
                                              [&] { g.run_hand(); }, [&] { g.run_copy(); }});
    state.SetIterationTime(m[0]);
  }
  const double interior = m[0], guarded = m[1], hand = m[2], copy = m[3];
  state.counters["interior_ms"] = interior * 1e3;
  state.counters["guarded_ms"] = guarded * 1e3;
  state.counters["hand_ms"] = hand * 1e3;
  state.counters["copy_ms"] = copy * 1e3;
  state.counters["interior_vs_hand"] = interior / hand;
  state.counters["guarded_vs_hand"] = guarded / hand;
  state.counters["interior_of_copy_bw"] = copy / interior;
  state.counters["kernel_GBps"] = gigabytes_per_second(interior);
  state.counters["copy_GBps"] = gigabytes_per_second(copy);

  const std::string t = std::to_string(threads) + "T";
  const std::string target = "<= " + fixed(kernel_target_ratio, 1) + "x";
  record_target("2 stencil", t + ": interior kernel / hand loop", interior / hand, "x", target,
                interior / hand <= kernel_target_ratio);
  record_target("2 stencil", t + ": guarded kernel / hand loop", guarded / hand, "x", target,
                guarded / hand <= kernel_target_ratio);
  record("2 stencil", t + ": interior kernel, fraction of copy bandwidth", copy / interior, "");
  record("2 stencil", t + ": guarded kernel, fraction of copy bandwidth", copy / guarded, "");
  record("2 stencil", t + ": hand loop, fraction of copy bandwidth", copy / hand, "");
  record("2 stencil", t + ": interior kernel GB/s (copy " + fixed(gigabytes_per_second(copy), 0) + ")",
         gigabytes_per_second(interior), "GB/s");
}

// ---- Scaling -------------------------------------------------------------------------

// The interior kernel on 1, 2, 4 and all threads, with the row-wise copy on
// the same threads as the ceiling that memory bandwidth sets. Each repetition
// visits every thread count once; a warm-up pass after each change of thread
// count is not timed.
void stencil_scaling(benchmark::State& state) {
  const std::vector<unsigned> counts = scaling_thread_counts();
  usm_grids g(bench_queue());
  std::vector<std::vector<double>> kernel(counts.size()), copy(counts.size());
  for (auto _ : state) {
    for (int r = 0; r < scaling_reps; ++r)
      for (std::size_t k = 0; k < counts.size(); ++k) {
        hostsycl::set_thread_count(counts[k]);
        g.run_interior();
        auto t0 = clock_type::now();
        g.run_interior();
        kernel[k].push_back(seconds_since(t0));
        t0 = clock_type::now();
        g.run_copy();
        copy[k].push_back(seconds_since(t0));
      }
    hostsycl::set_thread_count(0);
    state.SetIterationTime(median(kernel.back()));
  }
  const double kernel_one = median(kernel.front()), copy_one = median(copy.front());
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const unsigned t = counts[k];
    const double speedup = kernel_one / median(kernel[k]);
    const double copy_speedup = copy_one / median(copy[k]);
    state.counters["speedup_" + std::to_string(t) + "T"] = speedup;
    state.counters["copy_speedup_" + std::to_string(t) + "T"] = copy_speedup;
    if (t == 1) continue;
    const std::string name = "interior kernel speedup on " + std::to_string(t) + "T";
    if (t <= scaling_target_max_threads)
      record_target("3 scaling", name, speedup, "x", ">= " + fixed(t * scaling_target_efficiency, 1) + "x",
                    speedup >= t * scaling_target_efficiency);
    else
      record("3 scaling", name, speedup, "x");
    record("3 scaling", "copy speedup on " + std::to_string(t) + "T (bandwidth ceiling)", copy_speedup, "x");
  }
}

}  // namespace

void register_stencil_benchmarks() {
  for (unsigned t : {1u, all_threads()}) {
    benchmark::RegisterBenchmark(("stencil_4096/threads:" + std::to_string(t)).c_str(),
                                 [t](benchmark::State& s) { stencil_throughput(s, t); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    if (all_threads() == 1) break;
  }
  benchmark::RegisterBenchmark("stencil_4096_scaling", stencil_scaling)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace vorn_bench
