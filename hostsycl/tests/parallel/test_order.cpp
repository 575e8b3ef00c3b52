// Order independence: kernels whose result does not depend on the order of
// their work-items give the same bits in every execution mode and on any
// number of threads, and a kernel that does depend on it is caught.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

namespace {

using hostsycl::exec_mode;

// The field has 181 × 233 = 42173 cells, and make_field fills exactly that many values.
constexpr std::size_t rows = 181, cols = 233;  // odd sizes: ragged chunks and groups

// A xorshift32 sequence started from `seed`, so each seed gives the same field on every run and in
// every mode, and each case gets its own field.
std::vector<float> make_field(std::uint32_t seed) {
  std::vector<float> f(rows * cols);
  std::uint32_t x = seed;
  for (auto& v : f) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Taking x % 100000 and scaling by 1e-3 keeps every value in [0, 99.999].
    v = static_cast<float>(x % 100000) * 1e-3f;
  }
  return f;
}

// Each case runs one kind of order-free kernel on `q` and returns its output
// as raw bytes.
struct order_case {
  const char* name;
  // Builds its own input, runs the kernel on the queue it is given, and returns the output as
  // bits, so repeated calls can be compared exactly.
  std::function<std::vector<std::uint32_t>(sycl::queue&)> run;
  // A float sum combines its items in chunk order, and items within a chunk
  // in the order they run: its last bits may change in the reverse and
  // shuffled modes, never with the thread count.
  bool float_sum = false;
};

// Copying the float bytes into uint32 words makes the comparison bitwise: 0.0 and -0.0 count as
// different, and a NaN equals a NaN with the same bits.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}

std::vector<std::uint32_t> five_point_stencil(sycl::queue& q) {
  std::vector<float> in = make_field(1), out(rows * cols);
  {
    sycl::buffer<float, 2> src{in.data(), sycl::range<2>{rows, cols}};
    sycl::buffer<float, 2> dst{out.data(), sycl::range<2>{rows, cols}};
    q.submit([&](sycl::handler& h) {
      sycl::accessor a{src, h, sycl::read_only};
      sycl::accessor b{dst, h, sycl::write_only, sycl::no_init};
      h.parallel_for(sycl::range<2>{rows, cols}, [=](sycl::id<2> i) {
        const std::size_t y = i[0], x = i[1];
        // Edge indices are clamped to the cell itself, so corner (0,0) becomes 0.2 × (3·a[0][0] +
        // a[1][0] + a[0][1]); each item reads only `src` and writes only its own cell.
        const std::size_t ym = y ? y - 1 : y, yp = y + 1 < rows ? y + 1 : y;
        const std::size_t xm = x ? x - 1 : x, xp = x + 1 < cols ? x + 1 : x;
        b[i] = 0.2f * (a[y][x] + a[ym][x] + a[yp][x] + a[y][xm] + a[y][xp]);
      });
    });
  }
  return bits_of(out);
}

std::vector<std::uint32_t> tiled_transpose_with_barrier(sycl::queue& q) {
  constexpr std::size_t n = 128, t = 16;
  std::vector<float> in = make_field(2), out(n * n);
  // Shrinking to 128 × 128 = 16384 values keeps only the start of the 42173-value field.
  in.resize(n * n);
  {
    sycl::buffer<float, 2> src{in.data(), sycl::range<2>{n, n}};
    sycl::buffer<float, 2> dst{out.data(), sycl::range<2>{n, n}};
    q.submit([&](sycl::handler& h) {
      sycl::accessor a{src, h, sycl::read_only};
      sycl::accessor b{dst, h, sycl::write_only, sycl::no_init};
      sycl::local_accessor<float, 2> tile{sycl::range<2>{t, t}, h};
      // 128 / 16 gives 8 × 8 groups of 16 × 16 items, with one tile per group.
      h.parallel_for(sycl::nd_range<2>{{n, n}, {t, t}}, [=](sycl::nd_item<2> it) {
        const std::size_t ly = it.get_local_id(0), lx = it.get_local_id(1);
        tile[ly][lx] = a[it.get_global_id()];
        // Each item then reads tile[lx][ly], a cell that another item of its group wrote, so the
        // barrier must separate all writes from all reads whatever order the items run in.
        sycl::group_barrier(it.get_group());
        // Swapping the group indices moves the whole block, and tile[lx][ly] transposes inside it,
        // so b[r][c] = a[c][r]; item (17,2), in group (1,0) with local id (1,2), writes b[1][18] =
        // a[18][1].
        const std::size_t gy = it.get_group(1) * t + ly, gx = it.get_group(0) * t + lx;
        b[gy][gx] = tile[lx][ly];
      });
    });
  }
  return bits_of(out);
}

std::vector<std::uint32_t> atomic_histogram_and_extrema(sycl::queue& q) {
  std::vector<float> in = make_field(3);
  float* f = sycl::malloc_device<float>(in.size(), q);
  // Slots 0–63 are the bins, slot 64 the smallest key and slot 65 the largest.
  std::uint32_t* hist = sycl::malloc_device<std::uint32_t>(66, q);
  q.memcpy(f, in.data(), in.size() * sizeof(float));
  q.fill(hist, 0u, 64);
  // The minimum starts at the largest uint32 and the maximum at 0, so the first key replaces both.
  q.fill(hist + 64, 0xffffffffu, 1);
  q.fill(hist + 65, 0u, 1);
  q.parallel_for(sycl::range<1>{in.size()}, [=](sycl::id<1> i) {
    // The key truncates the scaled value; 0.5 gives key 500, which goes to bin 500 % 64 = 52.
    const auto key = static_cast<std::uint32_t>(f[i] * 1000.0f);
    // Integer add, min and max give the same final value in any order, so relaxed atomics are
    // enough for identical bits.
    sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device> bin(hist[key % 64]);
    bin.fetch_add(1u);
    sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device> lo(hist[64]);
    lo.fetch_min(key);
    sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device> hi(hist[65]);
    hi.fetch_max(key);
  });
  std::vector<std::uint32_t> out(66);
  q.memcpy(out.data(), hist, out.size() * sizeof(std::uint32_t)).wait();
  sycl::free(f, q);
  sycl::free(hist, q);
  return out;
}

// A float sum: identical bits because partials are combined in a fixed order.
std::vector<std::uint32_t> float_sum_and_extrema(sycl::queue& q) {
  std::vector<float> in = make_field(4);
  float* f = sycl::malloc_shared<float>(in.size(), q);
  std::copy(in.begin(), in.end(), f);
  float* r = sycl::malloc_shared<float>(3, q);
  r[0] = 0.0f;
  // The start values lie outside the range of any v, which stays below about 137, so the first
  // combine sets the minimum and maximum.
  r[1] = 1e30f;
  r[2] = -1e30f;
  // Minimum and maximum are exact in any order; only the sum's last bits depend on the order of
  // its additions, which is why this case is marked as a float sum.
  q.parallel_for(sycl::range<2>{rows, cols}, sycl::reduction(r, sycl::plus<float>()),
                 sycl::reduction(r + 1, sycl::minimum<float>()), sycl::reduction(r + 2, sycl::maximum<float>()),
                 [=](sycl::item<2> it, auto& sum, auto& mn, auto& mx) {
                   const float v = f[it.get_linear_id()] * 1.37f;
                   sum += v;
                   mn.combine(v);
                   mx.combine(v);
                 })
      .wait();
  std::vector<float> out(r, r + 3);
  sycl::free(f, q);
  sycl::free(r, q);
  return bits_of(out);
}

std::vector<std::uint32_t> nd_reduction_over_groups(sycl::queue& q) {
  std::vector<float> in = make_field(5);
  // Growing the vector to 65536 pads the 42173 values with zeros, so the global size divides by
  // the group size of 256 and gives 256 groups.
  in.resize(64 * 1024);
  float* f = sycl::malloc_shared<float>(in.size(), q);
  std::copy(in.begin(), in.end(), f);
  float* sum = sycl::malloc_shared<float>(1, q);
  *sum = 0.0f;
  q.parallel_for(sycl::nd_range<1>{in.size(), 256}, sycl::reduction(sum, sycl::plus<float>()),
                 [=](sycl::nd_item<1> it, auto& s) { s += f[it.get_global_id(0)]; })
      .wait();
  std::vector<float> out{*sum};
  sycl::free(f, q);
  sycl::free(sum, q);
  return bits_of(out);
}

// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

const order_case cases[] = {
    {"FivePointStencil", five_point_stencil},
    {"TiledTransposeWithBarrier", tiled_transpose_with_barrier},
    {"AtomicHistogramAndExtrema", atomic_histogram_and_extrema},
    {"FloatSumAndExtrema", float_sum_and_extrema, true},
    {"NdReductionOverGroups", nd_reduction_over_groups, true},
};

struct mode_case {
  exec_mode mode;
  unsigned threads;  // 0: all
};

class OrderIndependence : public testing::TestWithParam<order_case> {};

// The serial result is the reference that every other mode and thread count must match bit for
// bit.
TEST_P(OrderIndependence, SameBitsInEveryModeAndThreadCount) {
  const order_case& c = GetParam();
  std::vector<std::uint32_t> reference;
  {
    hostsycl::scoped_exec_mode serial(exec_mode::serial);
    sycl::queue q;
    reference = c.run(q);
  }
  const mode_case modes[] = {{exec_mode::reverse, 0},  {exec_mode::shuffled, 0}, {exec_mode::parallel, 1},
                             {exec_mode::parallel, 2}, {exec_mode::parallel, 0}, {exec_mode::deferred, 0}};
  for (const auto& m : modes) {
    // Float sums skip the modes that reorder items within a chunk, because the order of their
    // additions may change the last bits.
    if (c.float_sum && (m.mode == exec_mode::reverse || m.mode == exec_mode::shuffled)) continue;
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(m.mode) << ", threads " << m.threads);
    // The thread count is set before the mode is entered; with 0, parallel mode uses every thread.
    hostsycl::set_thread_count(m.threads);
    hostsycl::scoped_exec_mode mode(m.mode);
    sycl::queue q;
    EXPECT_EQ(c.run(q), reference);
  }
  // EXPECT failures do not stop the test, so this reset always runs, and later tests start with
  // the default thread count.
  hostsycl::set_thread_count(0);
}

// The name generator turns each case name into the test name, so names must stay valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Kernels, OrderIndependence, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<order_case>& info) { return info.param.name; });

// A kernel that reads a cell another work-item of the same launch writes
// has an order-dependent result; the reverse mode shows it.
TEST(OrderDependence, ReadAfterWriteInOneLaunchIsCaughtByReverse) {
  auto run = [](exec_mode m) {
    hostsycl::scoped_exec_mode mode(m);
    sycl::queue q;
    int* a = sycl::malloc_shared<int>(64, q);
    for (int i = 0; i < 64; ++i) a[i] = 1;
    // Item i adds a[i] into a[i+1]. In index order this forms a running sum, a[k] = k + 1. In
    // reverse order each item reads a cell that has not yet been written and adds 1, so a[1..63]
    // become 2.
    q.parallel_for(sycl::range<1>{63}, [=](sycl::id<1> i) { a[i + 1] += a[i]; }).wait();
    std::vector<int> out(a, a + 64);
    sycl::free(a, q);
    return out;
  };
  const auto serial = run(exec_mode::serial);
  EXPECT_EQ(serial[63], 64);  // a running sum in index order
  EXPECT_NE(run(exec_mode::reverse), serial);
}

TEST(ParallelQueue, TwoHostThreadsSubmittingToOneQueue) {
  hostsycl::scoped_exec_mode mode(exec_mode::parallel);
  sycl::queue q;
  constexpr std::size_t n = 1 << 16;
  int* a = sycl::malloc_shared<int>(n, q);
  int* b = sycl::malloc_shared<int>(n, q);
  // Both threads share one queue by reference. Each thread writes value + round over 20 rounds, so
  // the last round leaves value + 19, which the checks below expect.
  auto worker = [&](int* p, int value) {
    for (int round = 0; round < 20; ++round)
      q.parallel_for(sycl::range<1>{n}, [=](sycl::id<1> i) { p[i] = value + round; });
    q.wait();
  };
  std::thread t1(worker, a, 1000), t2(worker, b, 2000);
  t1.join();
  t2.join();
  // Only every 997th element is checked.
  for (std::size_t i = 0; i < n; i += 997) {
    ASSERT_EQ(a[i], 1019);
    ASSERT_EQ(b[i], 2019);
  }
  sycl::free(a, q);
  sycl::free(b, q);
}

TEST(ParallelQueue, TwoQueuesOnTwoThreadsRunConcurrently) {
  hostsycl::scoped_exec_mode mode(exec_mode::parallel);
  constexpr std::size_t n = 1 << 18;
  // Each thread makes its own queue. A reduction combines with the value already in *sum, so the
  // 10 rounds accumulate.
  auto worker = [](std::uint64_t* result) {
    sycl::queue q;
    std::uint64_t* sum = sycl::malloc_shared<std::uint64_t>(1, q);
    *sum = 0;
    for (int round = 0; round < 10; ++round)
      q.parallel_for(sycl::range<1>{n}, sycl::reduction(sum, sycl::plus<std::uint64_t>()),
                     [=](sycl::id<1> i, auto& s) { s += i[0]; });
    q.wait();
    *result = *sum;
    sycl::free(sum, q);
  };
  std::uint64_t r1 = 0, r2 = 0;
  std::thread t1(worker, &r1), t2(worker, &r2);
  t1.join();
  t2.join();
  // With n = 262144, n(n−1)/2 = 34359607296, and ten rounds give 343596072960, which needs 64
  // bits.
  const std::uint64_t expected = 10ull * (n * (n - 1) / 2);
  EXPECT_EQ(r1, expected);
  EXPECT_EQ(r2, expected);
}

TEST(ParallelAtomics, ExactCountsUnderContention) {
  hostsycl::scoped_exec_mode mode(exec_mode::parallel);
  sycl::queue q;
  // n = 2^20 stays below 2^24, so adding 1.0f for each item keeps the float count exact.
  constexpr std::size_t n = 1 << 20;
  float* fsum = sycl::malloc_shared<float>(1, q);
  int* isum = sycl::malloc_shared<int>(1, q);
  *fsum = 0.0f;
  *isum = 0;
  q.parallel_for(sycl::range<1>{n}, [=](sycl::id<1>) {
     sycl::atomic_ref<float, sycl::memory_order::relaxed, sycl::memory_scope::device> f(*fsum);
     f.fetch_add(1.0f);  // counts of 1.0 stay exact below 2^24
     sycl::atomic_ref<int, sycl::memory_order::relaxed, sycl::memory_scope::device> i(*isum);
     i.fetch_add(1);
   }).wait();
  EXPECT_EQ(*fsum, static_cast<float>(n));
  EXPECT_EQ(*isum, static_cast<int>(n));
  sycl::free(fsum, q);
  sycl::free(isum, q);
}

}  // namespace
