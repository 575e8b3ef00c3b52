// Benchmarks of the host SYCL layer's runtime: the entry point, the shared
// timing helpers, and the launch overhead of an empty kernel.
//
// Launch overhead: `parallel_for(range<1>{n}, [=](id<1>) {})`, back to back
// with the workers warm, against a bare loop over the same n items with only a
// compiler barrier in its body (what the items would cost without any launch
// machinery). 1024 items run inline on the submitting thread; 65536 items are
// cut into chunks that go to the worker pool.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "bench_support.hpp"

namespace vorn_bench {

// ---- Constants ----------------------------------------------------------------

namespace {

constexpr std::size_t inline_items = 1024;    // one chunk: the launch runs inline
constexpr std::size_t pool_items = 1 << 16;   // 64 chunks of 1024 items: the pool runs them
constexpr int launch_batches = 15;            // interleaved batches; the median is reported
constexpr int inline_launches_per_batch = 2000;
constexpr int pool_launches_per_batch = 500;
constexpr int warm_up_launches = 200;
constexpr double inline_target_us = 1.0;      // an inline launch must stay below this
constexpr double pool_target_us = 5.0;        // a launch through the warm pool, at most

sycl::queue* the_queue = nullptr;
std::vector<figure>* figures = nullptr;

}  // namespace

// ---- Shared helpers -------------------------------------------------------------

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

void record(figure f) { figures->push_back(std::move(f)); }

sycl::queue& bench_queue() { return *the_queue; }

// ---- Launch overhead -------------------------------------------------------------

namespace {

// The reference: n iterations that the compiler cannot remove.
[[gnu::noinline]] void bare_loop(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) asm volatile("" ::: "memory");
}

void launch_overhead(benchmark::State& state, std::size_t items, unsigned threads, int launches, bool through_pool) {
  scoped_threads scope(threads);
  sycl::queue& q = bench_queue();
  auto launch_batch = [&q, items, launches] {
    for (int k = 0; k < launches; ++k) q.parallel_for(sycl::range<1>{items}, [=](sycl::id<1>) {});
    q.wait_and_throw();
  };
  auto loop_batch = [items, launches] {
    for (int k = 0; k < launches; ++k) bare_loop(items);
  };
  for (int k = 0; k < warm_up_launches; ++k) q.parallel_for(sycl::range<1>{items}, [=](sycl::id<1>) {});
  q.wait_and_throw();

  double launch_s = 0, loop_s = 0;
  for (auto _ : state) {
    const auto m = interleaved_medians(launch_batches, {launch_batch, loop_batch});
    launch_s = m[0] / launches;
    loop_s = m[1] / launches;
    state.SetIterationTime(launch_s);
  }
  const double launch_us = launch_s * 1e6;
  state.counters["us_per_launch"] = launch_us;
  state.counters["bare_loop_us"] = loop_s * 1e6;
  state.counters["ratio_to_loop"] = launch_s / loop_s;

  const std::string where = (through_pool ? "pool " : "inline ") + std::to_string(items) + " items, " +
                            std::to_string(threads) + "T";
  const double target = through_pool ? pool_target_us : inline_target_us;
  const bool met = through_pool ? launch_us <= target : launch_us < target;
  const std::string target_text = (through_pool ? "<= " : "< ") + fixed(target, 0) + " us";
  record_target("1 launch", where + ": us per launch", launch_us, "us", target_text, met);
  record("1 launch", where + ": launch / bare loop", launch_s / loop_s, "x");
}

}  // namespace

void register_launch_benchmarks() {
  const unsigned all = all_threads();
  benchmark::RegisterBenchmark(("launch/inline_1024/threads:" + std::to_string(all)).c_str(),
                               [all](benchmark::State& s) {
                                 launch_overhead(s, inline_items, all, inline_launches_per_batch, false);
                               })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMicrosecond);
  for (unsigned t : scaling_thread_counts()) {
    if (t < 2) continue;  // one thread runs every launch inline
    benchmark::RegisterBenchmark(("launch/pool_65536/threads:" + std::to_string(t)).c_str(),
                                 [t](benchmark::State& s) {
                                   launch_overhead(s, pool_items, t, pool_launches_per_batch, true);
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMicrosecond);
  }
}

// ---- Closing table ----------------------------------------------------------------

namespace {

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  return "unknown";
}

void print_figures(const std::vector<figure>& all) {
  if (all.empty()) return;
  std::printf("\nFigures (each a comparison within this run; medians of interleaved repetitions)\n");
  std::printf("machine: %u hardware threads, %s\n\n", all_threads(), cpu_model().c_str());
  std::printf("%-10s %-62s %12s %-5s %-12s %s\n", "family", "figure", "value", "unit", "target", "");
  for (const figure& f : all) {
    const char* verdict = f.met < 0 ? "" : f.met ? "met" : "MISSED";
    std::printf("%-10s %-62s %12.3f %-5s %-12s %s\n", f.family.c_str(), f.name.c_str(), f.value, f.unit.c_str(),
                f.target.c_str(), verdict);
  }
}

}  // namespace
}  // namespace vorn_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  hostsycl::set_exec_mode(hostsycl::exec_mode::parallel);
  std::vector<vorn_bench::figure> figures;
  auto queue = std::make_unique<sycl::queue>();
  vorn_bench::the_queue = queue.get();
  vorn_bench::figures = &figures;

  vorn_bench::register_launch_benchmarks();
  vorn_bench::register_stencil_benchmarks();
  vorn_bench::register_sync_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  vorn_bench::print_figures(figures);
  return 0;
}
