// Costs of synchronisation inside kernels: work-group barriers on the fiber
// engine, and float atomics under contention.
//
// Barriers: an nd_range<1> kernel over 1,000,000 items (padded to a whole
// number of groups; items past the end only take part in the barriers)
//
//   tile[l] = in[g]; barrier; s = tile[l] + tile[(l+1) % L]; barrier; tile[l] = s; out[g] = s / 2
//
// against a range kernel that computes the same out[] from global memory with
// no local memory and no barrier. The difference, divided by items x 2,
// is the cost of one barrier per work-item.
//
// Atomics: one atomic per work-item over 2^20 items, into 1 cell, into 64
// cells picked by a hash of the item id, or into cells of a 4096 x 4096 grid
// picked the same way; float fetch_add and fetch_max against an integer
// fetch_add on the same cells.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.hpp"

namespace vorn_bench {
namespace {

// ---- Constants ------------------------------------------------------------------

constexpr std::size_t barrier_items = 1'000'000;
constexpr int barrier_reps = 7;
constexpr double barriers_per_item = 2.0;
constexpr double design_barrier_ns = 17.0;  // measured for this engine's design on one thread

constexpr std::size_t atomic_items = std::size_t{1} << 20;
constexpr std::size_t atomic_grid_cells = std::size_t{4096} * 4096;
constexpr std::uint32_t atomic_seed = 0x5eed1234u;  // fixed: every run hits the same cells
constexpr int atomic_reps = 9;
constexpr float value_scale = 1.0f / 65536.0f;  // 16 hash bits to a value in [0, 1)

// ---- Barrier kernels ----------------------------------------------------------------

struct barrier_kernel {
  const float* in;
  float* out;
  std::size_t n;
  sycl::local_accessor<float, 1> tile;
  void operator()(sycl::nd_item<1> it) const {
    const std::size_t g = it.get_global_id(0);
    const std::size_t l = it.get_local_id(0);
    const std::size_t size = it.get_local_range(0);
    tile[l] = g < n ? in[g] : 0.0f;
    sycl::group_barrier(it.get_group());
    const float s = tile[l] + tile[(l + 1) % size];
    sycl::group_barrier(it.get_group());
    tile[l] = s;
    if (g < n) out[g] = s * 0.5f;
  }
};

// The same out[] without local memory: the neighbour within the group is
// read from global memory.
struct neighbour_kernel {
  const float* in;
  float* out;
  std::size_t n;
  std::size_t group;
  void operator()(sycl::id<1> id) const {
    const std::size_t g = id[0];
    const std::size_t base = g - g % group;
    const std::size_t next = base + (g - base + 1) % group;
    const float a = g < n ? in[g] : 0.0f;
    const float b = next < n ? in[next] : 0.0f;
    if (g < n) out[g] = (a + b) * 0.5f;
  }
};

void barrier_cost(benchmark::State& state, std::size_t group, unsigned threads) {
  scoped_threads scope(threads);
  sycl::queue& q = bench_queue();
  const std::size_t padded = (barrier_items + group - 1) / group * group;
  usm_array<float> in(barrier_items, q), out(barrier_items, q);
  for (std::size_t i = 0; i < barrier_items; ++i) in[i] = static_cast<float>(i % 1000u) * 0.001f;

  auto run_barrier = [&] {
    q.submit([&](sycl::handler& h) {
      sycl::local_accessor<float, 1> tile(sycl::range<1>{group}, h);
      h.parallel_for(sycl::nd_range<1>{sycl::range<1>{padded}, sycl::range<1>{group}},
                     barrier_kernel{in.get(), out.get(), barrier_items, tile});
    });
    q.wait_and_throw();
  };
  auto run_plain = [&] {
    q.parallel_for(sycl::range<1>{padded}, neighbour_kernel{in.get(), out.get(), barrier_items, group});
    q.wait_and_throw();
  };

  run_plain();
  const std::vector<float> expected(out.get(), out.get() + barrier_items);
  std::memset(out.get(), 0, barrier_items * sizeof(float));
  run_barrier();
  if (std::memcmp(out.get(), expected.data(), barrier_items * sizeof(float)) != 0) {
    state.SkipWithError("the barrier kernel's output differs from the plain kernel's");
    return;
  }

  std::vector<double> m;
  for (auto _ : state) {
    m = interleaved_medians(barrier_reps, {run_barrier, run_plain});
    state.SetIterationTime(m[0]);
  }

  const double ns = (m[0] - m[1]) * 1e9 / (static_cast<double>(padded) * barriers_per_item);
  state.counters["barrier_ms"] = m[0] * 1e3;
  state.counters["plain_ms"] = m[1] * 1e3;
  state.counters["ns_per_barrier_item"] = ns;
  state.counters["ratio_to_plain"] = m[0] / m[1];
  const std::string where = "L=" + std::to_string(group) + ", " + std::to_string(threads) + "T";
  record({"4 barrier", where + ": ns per barrier per work-item", ns, "ns",
          threads == 1 ? "~" + fixed(design_barrier_ns, 0) + " (design)" : "", -1});
  record("4 barrier", where + ": barrier kernel / plain kernel", m[0] / m[1], "x");
}

// ---- Atomic kernels -----------------------------------------------------------------

enum class atomic_op { float_add, float_max, int_add };

constexpr const char* op_name(atomic_op op) {
  switch (op) {
    case atomic_op::float_add: return "float fetch_add";
    case atomic_op::float_max: return "float fetch_max";
    default: return "int fetch_add";
  }
}

// A 32-bit integer hash with full avalanche (Wellons' "lowbias32").
inline std::uint32_t hash32(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

template <atomic_op Op>
struct atomic_kernel {
  float* floats;
  std::int32_t* ints;
  std::uint32_t cell_mask;  // cells - 1, cells a power of two
  std::uint32_t seed;
  void operator()(sycl::id<1> id) const {
    const std::uint32_t h = hash32(static_cast<std::uint32_t>(id[0]) ^ seed);
    const std::size_t cell = h & cell_mask;
    const float value = static_cast<float>(h >> 16) * value_scale;
    using float_ref = sycl::atomic_ref<float, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                       sycl::access::address_space::global_space>;
    using int_ref = sycl::atomic_ref<std::int32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                     sycl::access::address_space::global_space>;
    if constexpr (Op == atomic_op::float_add) {
      float_ref(floats[cell]).fetch_add(value);
    } else if constexpr (Op == atomic_op::float_max) {
      float_ref(floats[cell]).fetch_max(value);
    } else {
      int_ref(ints[cell]).fetch_add(1);
    }
  }
};

struct atomic_pattern {
  const char* name;
  std::size_t cells;
};

constexpr atomic_pattern atomic_patterns[] = {
    {"1 cell", 1},
    {"64 cells", 64},
    {"4096^2 grid", atomic_grid_cells},
};

void atomic_cost(benchmark::State& state, const atomic_pattern& pattern, unsigned threads) {
  scoped_threads scope(threads);
  sycl::queue& q = bench_queue();
  usm_array<float> float_cells(pattern.cells, q);
  usm_array<std::int32_t> int_cells(pattern.cells, q);
  float* floats = float_cells.get();
  std::int32_t* ints = int_cells.get();
  const auto mask = static_cast<std::uint32_t>(pattern.cells - 1);

  constexpr atomic_op ops[] = {atomic_op::float_add, atomic_op::float_max, atomic_op::int_add};
  constexpr std::size_t op_count = std::size(ops);
  auto run = [&](atomic_op op) {
    switch (op) {
      case atomic_op::float_add:
        q.parallel_for(sycl::range<1>{atomic_items}, atomic_kernel<atomic_op::float_add>{floats, ints, mask, atomic_seed});
        break;
      case atomic_op::float_max:
        q.parallel_for(sycl::range<1>{atomic_items}, atomic_kernel<atomic_op::float_max>{floats, ints, mask, atomic_seed});
        break;
      case atomic_op::int_add:
        q.parallel_for(sycl::range<1>{atomic_items}, atomic_kernel<atomic_op::int_add>{floats, ints, mask, atomic_seed});
        break;
    }
    q.wait_and_throw();
  };

  // Every pass starts from zeroed cells (untimed), so fetch_max does the
  // same mix of winning and losing candidates each time.
  std::vector<std::vector<double>> samples(op_count);
  bool counts_exact = true;
  for (auto _ : state) {
    for (int r = 0; r < atomic_reps; ++r)
      for (std::size_t k = 0; k < op_count; ++k) {
        const std::size_t i = r % 2 == 0 ? k : op_count - 1 - k;
        std::memset(floats, 0, pattern.cells * sizeof(float));
        std::memset(ints, 0, pattern.cells * sizeof(std::int32_t));
        const auto t0 = clock_type::now();
        run(ops[i]);
        samples[i].push_back(seconds_since(t0));
        if (ops[i] == atomic_op::int_add && r == 0) {
          std::int64_t total = 0;
          for (std::size_t c = 0; c < pattern.cells; ++c) total += ints[c];
          counts_exact = counts_exact && total == static_cast<std::int64_t>(atomic_items);
        }
      }
    state.SetIterationTime(median(samples[0]));
  }
  if (!counts_exact) {
    state.SkipWithError("integer fetch_add lost updates");
    return;
  }

  const double int_ns = median(samples[2]) * 1e9 / atomic_items;
  const std::string where = std::string(pattern.name) + ", " + std::to_string(threads) + "T";
  for (std::size_t k = 0; k < op_count; ++k) {
    const double ns = median(samples[k]) * 1e9 / atomic_items;
    std::string key = op_name(ops[k]);
    for (char& c : key)
      if (c == ' ') c = '_';
    state.counters[key + "_ns"] = ns;
    record("5 atomic", where + ": " + op_name(ops[k]) + " ns per op", ns, "ns");
    if (ops[k] != atomic_op::int_add) {
      state.counters[key + "_vs_int"] = ns / int_ns;
      record("5 atomic", where + ": " + op_name(ops[k]) + " / int fetch_add", ns / int_ns, "x");
    }
  }
}

}  // namespace

void register_sync_benchmarks() {
  std::vector<unsigned> thread_counts = {1};
  if (all_threads() > 1) thread_counts.push_back(all_threads());
  for (unsigned t : thread_counts)
    for (std::size_t group : {64, 256, 1024})
      benchmark::RegisterBenchmark(
          ("barrier/L:" + std::to_string(group) + "/threads:" + std::to_string(t)).c_str(),
          [group, t](benchmark::State& s) { barrier_cost(s, group, t); })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  for (unsigned t : thread_counts)
    for (const atomic_pattern& p : atomic_patterns)
      benchmark::RegisterBenchmark(
          ("atomic/cells:" + std::to_string(p.cells) + "/threads:" + std::to_string(t)).c_str(),
          [&p, t](benchmark::State& s) { atomic_cost(s, p, t); })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
}

}  // namespace vorn_bench
