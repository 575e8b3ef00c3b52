// atomic_ref on plain memory (single-threaded semantics, no-write guarantees
// of fetch_min / fetch_max, exact results under thread contention) and the
// reduction building blocks: combination operators, known identities,
// reducers and reduction descriptors.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <latch>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include <hostsycl/atomic.hpp>
#include <hostsycl/reduction.hpp>

namespace {

// Every operation below that takes no explicit order runs relaxed, because device_ref fixes the
// relaxed order, device scope and global address space; only the value type T varies across the
// tests.
template <class T>
using device_ref = sycl::atomic_ref<T, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                    sycl::access::address_space::global_space>;

// ---- atomic_ref: types and defaults -----------------------------------------

static_assert(std::atomic_ref<float>::is_always_lock_free, "float atomics must not take a lock");
// The required alignment equals the size of each checked type: 4 bytes for float and uint32_t, 8
// for double and int64_t.
static_assert(device_ref<float>::required_alignment == 4 && device_ref<std::uint32_t>::required_alignment == 4);
static_assert(device_ref<double>::required_alignment == 8 && device_ref<std::int64_t>::required_alignment == 8);
static_assert(device_ref<float>::is_always_lock_free && device_ref<std::uint64_t>::is_always_lock_free);

using acq_rel_ref = sycl::atomic_ref<int, sycl::memory_order::acq_rel, sycl::memory_scope::work_group,
                                     sycl::access::address_space::local_space>;
// When a ref's order is acq_rel, loads fall back to acquire, stores to release, and
// read-modify-writes keep acq_rel; a relaxed ref makes every default relaxed.
static_assert(acq_rel_ref::default_read_order == sycl::memory_order::acquire);
static_assert(acq_rel_ref::default_write_order == sycl::memory_order::release);
static_assert(acq_rel_ref::default_read_modify_write_order == sycl::memory_order::acq_rel);
static_assert(device_ref<int>::default_read_order == sycl::memory_order::relaxed);

// Bit operations and increments exist only for integers.
template <class R>
concept has_bit_ops = requires(const R& r) {
  // The concept holds only if all four expressions compile, so a ref type lacking any one of
  // fetch_and, |=, pre-increment or post-decrement fails it.
  r.fetch_and(1);
  r |= 1;
  ++r;
  r--;
};
static_assert(has_bit_ops<device_ref<std::int32_t>> && has_bit_ops<device_ref<std::uint64_t>>);
// Floating-point refs fail the concept, so bit operations and ++/-- on them must not compile.
static_assert(!has_bit_ops<device_ref<float>> && !has_bit_ops<device_ref<double>>);

// The fixture is empty; it only carries the type parameter, so each typed test runs once per type
// in AtomicTypes.
template <class T>
class AtomicRef : public testing::Test {};
using AtomicTypes = testing::Types<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double>;
TYPED_TEST_SUITE(AtomicRef, AtomicTypes);

// One cell is walked through a chain of operations: fetch_ operations and exchange return the old
// value, while compound assignments return the new one.
TYPED_TEST(AtomicRef, LoadStoreExchangeAndArithmetic) {
  using T = TypeParam;
  T cell = T(10);
  const device_ref<T> ref(cell);
  EXPECT_TRUE(ref.is_lock_free());
  EXPECT_EQ(ref.load(), T(10));
  ref.store(T(20));
  EXPECT_EQ(cell, T(20));
  // exchange hands back the 20 written by store and leaves 5.
  EXPECT_EQ(ref.exchange(T(5)), T(20));
  EXPECT_EQ(cell, T(5));
  // fetch_add returns the old 5 and leaves 8; the seq_cst fetch_sub then reports 8 and leaves 6.
  EXPECT_EQ(ref.fetch_add(T(3)), T(5));
  EXPECT_EQ(ref.fetch_sub(T(2), sycl::memory_order::seq_cst), T(8));
  EXPECT_EQ(cell, T(6));
  // Compound assignments yield the updated value: 6 + 4 = 10, then 10 - 1 = 9.
  EXPECT_EQ(ref += T(4), T(10));
  EXPECT_EQ(ref -= T(1), T(9));
  // Plain assignment returns the stored 21, and the conversion operator reads it back just as
  // load() would.
  EXPECT_EQ(ref = T(21), T(21));
  EXPECT_EQ(static_cast<T>(ref), T(21));
}

// All five orders run on one cell, and each round restarts with store(5), so every round sees the
// same sequence: 5, 6 after fetch_add, 7 after the exchange, 9 after fetch_max.
TEST(AtomicRefOrders, EveryOrderIsAcceptedByEveryOperation) {
  // A load takes the acquire half of an order and a store the release half,
  // so release loads and acquire stores are valid too.
  int cell = 3;
  const acq_rel_ref ref(cell);
  for (auto order : {sycl::memory_order::relaxed, sycl::memory_order::acquire, sycl::memory_order::release,
                     sycl::memory_order::acq_rel, sycl::memory_order::seq_cst}) {
    // The order's integer value labels any failure with the round that produced it.
    SCOPED_TRACE(static_cast<int>(order));
    ref.store(5, order);
    EXPECT_EQ(ref.load(order), 5);
    EXPECT_EQ(ref.fetch_add(1, order), 5);
    int expected = 6;
    // The same order is passed for success and failure, so release and acq_rel are exercised as
    // failure orders too.
    EXPECT_TRUE(ref.compare_exchange_strong(expected, 7, order, order));
    EXPECT_EQ(ref.fetch_max(9, order), 7);
    sycl::atomic_fence(order, sycl::memory_scope::device);
    // The test is single-threaded, so a plain read of cell sees 9; the fence call only has to
    // accept each order.
    EXPECT_EQ(cell, 9);
  }
}

TYPED_TEST(AtomicRef, CompareExchangeReportsTheStoredValueOnFailure) {
  using T = TypeParam;
  T cell = T(7);
  const device_ref<T> ref(cell);

  T expected = T(3);
  // On failure the stored 7 is written back into expected, and the cell keeps its value.
  EXPECT_FALSE(ref.compare_exchange_strong(expected, T(9)));
  EXPECT_EQ(expected, T(7));
  EXPECT_EQ(cell, T(7));
  // expected now holds 7, so this attempt matches and stores 9.
  EXPECT_TRUE(ref.compare_exchange_strong(expected, T(9), sycl::memory_order::acq_rel, sycl::memory_order::acquire));
  EXPECT_EQ(cell, T(9));

  expected = ref.load();
  // The weak form may fail spuriously, and each failure reloads expected, so the loop ends only
  // once 9 has become 10.
  while (!ref.compare_exchange_weak(expected, expected + T(1))) {
  }
  EXPECT_EQ(cell, T(10));
  expected = T(0);
  // The single-order weak overload fails against 10 and reports 10 through expected.
  EXPECT_FALSE(ref.compare_exchange_weak(expected, T(1), sycl::memory_order::seq_cst));
  EXPECT_EQ(expected, T(10));
}

// Each case resets the cell and checks that fetch_min and fetch_max return the old value and keep
// the smaller or larger of the two. Equal operands and the extremes of the type are included.
TYPED_TEST(AtomicRef, FetchMinMaxReturnTheOldValueAndKeepTheWinner) {
  using T = TypeParam;
  struct Case {
    T stored, operand;
  };
  // lowest() is the most negative finite value even for float and double, so fetch_max(1) stores 1
  // and fetch_min keeps lowest(); with a stored 0, fetch_max stores max().
  const Case cases[] = {{T(5), T(3)}, {T(5), T(5)}, {T(5), T(8)}, {T(0), std::numeric_limits<T>::max()},
                        {std::numeric_limits<T>::lowest(), T(1)}};
  for (const Case& c : cases) {
    // Both values go into the trace, so a failing case can be identified.
    SCOPED_TRACE(testing::Message() << "stored " << c.stored << ", operand " << c.operand);
    T cell = c.stored;
    EXPECT_EQ(device_ref<T>(cell).fetch_min(c.operand), c.stored);
    EXPECT_EQ(cell, c.operand < c.stored ? c.operand : c.stored);
    cell = c.stored;
    EXPECT_EQ(device_ref<T>(cell).fetch_max(c.operand), c.stored);
    EXPECT_EQ(cell, c.stored < c.operand ? c.operand : c.stored);
  }
}

// A value on a read-only page: any write to it, even of an equal value by a
// compare-and-swap, kills the process.
template <class T>
struct ReadOnlyCell {
  // One anonymous page is mapped writable, the value is stored into it, and then write permission
  // is removed, so the cell can be read but any store faults.
  explicit ReadOnlyCell(T value) {
    // mprotect works in whole pages, so the cell gets a page of its own.
    page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    page = mmap(nullptr, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<T*>(page) = value;
    // From this point any write raises a fault instead of changing the value.
    mprotect(page, page_size, PROT_READ);
  }
  // The page is unmapped when the cell is destroyed.
  ~ReadOnlyCell() { munmap(page, page_size); }
  // The reference is mutable only so that an atomic_ref can bind to it; only reads through it
  // succeed.
  T& value() const { return *static_cast<T*>(page); }
  // page is the start of the mapping, and page_size is its length, which munmap needs again.
  void* page;
  std::size_t page_size;
};

// The checks run in a child process. If fetch_max or fetch_min stored anything, even the unchanged
// 5, the child would die from the fault instead of exiting with 0, so a pass proves that a losing
// operand causes no write.
TYPED_TEST(AtomicRef, FetchMinMaxDoNotWriteWhenTheStoredValueWins) {
  using T = TypeParam;
  // The threadsafe death-test style re-executes the test binary for the child instead of forking
  // the current process as it is.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ReadOnlyCell<T> cell(T(5));
        const device_ref<T> ref(cell.value());
        bool ok = ref.fetch_max(T(4)) == T(5) && ref.fetch_max(T(5)) == T(5);
        ok = ok && ref.fetch_min(T(6)) == T(5) && ref.fetch_min(T(5)) == T(5);
        if constexpr (std::is_floating_point_v<T>) {
          // Comparisons with NaN are false, so a NaN operand loses in both directions; the stored
          // 5 stays and nothing is written.
          const T nan = std::numeric_limits<T>::quiet_NaN();
          ok = ok && ref.fetch_max(nan) == T(5) && ref.fetch_min(nan) == T(5);
        }
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// fetch_max and fetch_min compare with <, under which -0.0 and +0.0 are equal, so the operand
// never wins and the stored zero keeps its sign.
TEST(AtomicRefFloat, SignedZerosAreEqualSoTheStoredZeroStays) {
  float cell = -0.0f;
  device_ref<float>(cell).fetch_max(0.0f);
  EXPECT_TRUE(std::signbit(cell));
  cell = 0.0f;
  device_ref<float>(cell).fetch_min(-0.0f);
  EXPECT_FALSE(std::signbit(cell));
}

// This fixture is limited to integer types, where bit operations and increments exist.
template <class T>
class AtomicRefInteger : public testing::Test {};
using AtomicIntegerTypes = testing::Types<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t>;
TYPED_TEST_SUITE(AtomicRefInteger, AtomicIntegerTypes);

TYPED_TEST(AtomicRefInteger, BitOperationsAndIncrements) {
  using T = TypeParam;
  // Trace of the fetch operations: 1100 & 1010 = 1000, then 1000 | 0011 = 1011, then 1011 ^ 1001 =
  // 0010.
  T cell = T(0b1100);
  const device_ref<T> ref(cell);
  EXPECT_EQ(ref.fetch_and(T(0b1010)), T(0b1100));
  EXPECT_EQ(cell, T(0b1000));
  EXPECT_EQ(ref.fetch_or(T(0b0011)), T(0b1000));
  EXPECT_EQ(ref.fetch_xor(T(0b1001)), T(0b1011));
  EXPECT_EQ(cell, T(0b0010));
  // Compound forms return the new value: 0010 | 0101 = 0111, & 0110 = 0110, ^ 0011 = 0101, which
  // is 5.
  EXPECT_EQ(ref |= T(0b0101), T(0b0111));
  EXPECT_EQ(ref &= T(0b0110), T(0b0110));
  EXPECT_EQ(ref ^= T(0b0011), T(0b0101));

  // Postfix returns the old value and prefix the new: 5→6 returns 5, 6→7 returns 7, 7→6 returns 7,
  // 6→5 returns 5.
  EXPECT_EQ(ref++, T(5));
  EXPECT_EQ(++ref, T(7));
  EXPECT_EQ(ref--, T(7));
  EXPECT_EQ(--ref, T(5));
  EXPECT_EQ(cell, T(5));
}

// Atomic integer arithmetic wraps even for signed types, so max + 1 gives min and subtracting 1
// returns to max without undefined behaviour.
TYPED_TEST(AtomicRefInteger, ArithmeticWrapsAround) {
  using T = TypeParam;
  T cell = std::numeric_limits<T>::max();
  const device_ref<T> ref(cell);
  EXPECT_EQ(ref += T(1), std::numeric_limits<T>::min());
  EXPECT_EQ(ref -= T(1), std::numeric_limits<T>::max());
  EXPECT_EQ(cell, std::numeric_limits<T>::max());
}

// ---- atomic_ref under contention ---------------------------------------------

constexpr int contention_threads = 8;
// Eight threads times 100000 operations gives 800000 updates per shared cell.
constexpr int ops_per_thread = 100000;

// Runs body(thread_index) on contention_threads threads released together.
template <class Body>
void run_contended(Body body) {
  // The latch opens only when every thread has arrived, so no body starts early and all threads
  // contend at once.
  std::latch start(contention_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < contention_threads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  // All threads are joined before returning, which keeps the latch and body alive while any thread
  // can still touch them.
  for (auto& th : threads) th.join();
}

// Each thread updates four cells through four paths: float fetch_add, double +=, integer ++, and a
// hand-written compare-exchange loop. A single lost update would leave a total below 800000.
TEST(AtomicRefContention, CountsAreExactOnEightThreads) {
  float float_sum = 0;
  double double_sum = 0;
  std::int32_t count = 0;
  std::uint64_t cas_count = 0;
  run_contended([&](int) {
    const device_ref<float> f(float_sum);
    const device_ref<double> d(double_sum);
    const device_ref<std::int32_t> c(count);
    const device_ref<std::uint64_t> cas(cas_count);
    for (int i = 0; i < ops_per_thread; ++i) {
      f.fetch_add(1.0f);
      d += 0.5;
      ++c;
      std::uint64_t expected = cas.load();
      // On failure expected receives the current value and the loop retries, so each iteration
      // adds exactly one.
      while (!cas.compare_exchange_weak(expected, expected + 1)) {
      }
    }
  });
  constexpr int total = contention_threads * ops_per_thread;
  // Every partial sum is an integer below 2^24 and is exactly representable as a float, so the
  // result does not depend on the order of the additions.
  static_assert(total < (1 << 24), "every partial float sum of ones is exact below 2^24");
  EXPECT_EQ(float_sum, static_cast<float>(total));
  // Halves stay exact in double at this size: 800000 × 0.5 = 400000.
  EXPECT_EQ(double_sum, total * 0.5);
  EXPECT_EQ(count, total);
  EXPECT_EQ(cas_count, static_cast<std::uint64_t>(total));
}

// Each cell starts at the identity of its operation (−inf, +inf, 0, int64 max), so the first value
// of any thread replaces it.
TEST(AtomicRefContention, MinAndMaxFindTheExtremesOnEightThreads) {
  float max_value = -std::numeric_limits<float>::infinity();
  float min_value = std::numeric_limits<float>::infinity();
  std::uint32_t max_index = 0;
  std::int64_t min_index = std::numeric_limits<std::int64_t>::max();
  run_contended([&](int t) {
    const device_ref<float> hi(max_value), lo(min_value);
    const device_ref<std::uint32_t> imax(max_index);
    const device_ref<std::int64_t> imin(min_index);
    for (int i = 0; i < ops_per_thread; ++i) {
      // Interleaved values: thread t sees i * threads + t.
      const int v = i * contention_threads + t;
      // Scaling by 0.25 is exact in float here, so the expected maximum is 799999 × 0.25 =
      // 199999.75.
      hi.fetch_max(static_cast<float>(v) * 0.25f);
      lo.fetch_min(-static_cast<float>(v));
      imax.fetch_max(static_cast<std::uint32_t>(v));
      // Setting bit 40 forces values beyond 32 bits; the smallest, 2^40 | 0, comes from thread 0's
      // first iteration.
      imin.fetch_min((std::int64_t(1) << 40) | v);
    }
  });
  // last = 8 × 100000 − 1 = 799999.
  constexpr int last = contention_threads * ops_per_thread - 1;
  EXPECT_EQ(max_value, last * 0.25f);
  EXPECT_EQ(min_value, -static_cast<float>(last));
  EXPECT_EQ(max_index, static_cast<std::uint32_t>(last));
  EXPECT_EQ(min_index, std::int64_t(1) << 40);
}

// The producer writes payload[r], issues a release fence and sets flags[r]. The consumer spins on
// the flag and then issues an acquire fence, so each payload write must be visible when it reads
// it.
TEST(AtomicRefContention, ReleaseStorePublishesEarlierWrites) {
  constexpr int rounds = 1000;
  int payload[rounds] = {};
  int flags[rounds] = {};
  std::thread producer([&] {
    for (int r = 0; r < rounds; ++r) {
      payload[r] = r + 1;
      sycl::atomic_fence(sycl::memory_order::release, sycl::memory_scope::device);
      // acq_rel_ref's default write order is release, so the flag store itself also releases.
      acq_rel_ref(flags[r]).store(1);
    }
  });
  int seen = 0;
  for (int r = 0; r < rounds; ++r) {
    // The load uses the default acquire order and spins until the producer has set flag r.
    while (acq_rel_ref(flags[r]).load() == 0) {
    }
    sycl::atomic_fence(sycl::memory_order::acquire, sycl::memory_scope::device);
    // Only rounds whose payload was visible are counted; all 1000 must be.
    seen += payload[r] == r + 1;
  }
  producer.join();
  EXPECT_EQ(seen, rounds);
}

// ---- combination operators and identities ----------------------------------------

static_assert(sycl::known_identity_v<sycl::plus<int>, int> == 0);
// The transparent sycl::plus<> still yields a known identity, chosen from the value type.
static_assert(sycl::known_identity_v<sycl::plus<>, double> == 0.0);
static_assert(sycl::known_identity_v<sycl::multiplies<float>, float> == 1.0f);
static_assert(sycl::known_identity_v<sycl::minimum<float>, float> == std::numeric_limits<float>::infinity());
static_assert(sycl::known_identity_v<sycl::maximum<>, double> == -std::numeric_limits<double>::infinity());
// minimum over unsigned starts from all ones, maximum over int from min(), and maximum over
// uint64_t from 0.
static_assert(sycl::known_identity_v<sycl::minimum<std::uint32_t>, std::uint32_t> == 0xffffffffu);
static_assert(sycl::known_identity_v<sycl::maximum<int>, int> == std::numeric_limits<int>::min());
static_assert(sycl::known_identity_v<sycl::maximum<std::uint64_t>, std::uint64_t> == 0);
// The bit_and identity has every bit set: 0xff for uint8_t and -1 for int.
static_assert(sycl::known_identity_v<sycl::bit_and<std::uint8_t>, std::uint8_t> == 0xff);
static_assert(sycl::known_identity_v<sycl::bit_and<>, int> == -1);
static_assert(sycl::known_identity_v<sycl::bit_or<int>, int> == 0);
static_assert(sycl::known_identity_v<sycl::bit_xor<>, long> == 0);
// A const-qualified value type yields the same identity.
static_assert(sycl::known_identity<sycl::plus<int>, const int>::value == 0);

static_assert(sycl::has_known_identity_v<sycl::minimum<>, float>);
static_assert(!sycl::has_known_identity_v<sycl::bit_and<float>, float>, "no bit operations on floats");
static_assert(!sycl::has_known_identity_v<sycl::minimum<int>, float>, "operator and value type differ");
// The trait is false for std::plus, so only the sycl operator types get an identity here.
static_assert(!sycl::has_known_identity_v<std::plus<int>, int>);
constexpr auto custom_op = [](int a, int b) { return a > b ? a - b : b - a; };
// custom_op returns |a − b|, and the trait reports no identity for this lambda type.
static_assert(!sycl::has_known_identity<decltype(custom_op), int>::value);

// op(identity, x) == x for every x, including the extremes of the type.
template <class T, class Op>
void expect_identity_is_neutral(Op op, const std::vector<T>& values) {
  // Both argument orders are tested, so the identity has to be neutral on either side of the
  // operator.
  const T id = sycl::known_identity_v<Op, T>;
  for (T x : values) {
    SCOPED_TRACE(testing::Message() << "x = " << x);
    EXPECT_EQ(op(id, x), x);
    EXPECT_EQ(op(x, id), x);
  }
}

TEST(KnownIdentity, IsNeutralForEveryValue) {
  using fl = std::numeric_limits<float>;
  // The float list spans both infinities, the finite extremes, a denormal and the smallest normal,
  // so minimum's +inf, maximum's −inf, plus's 0 and multiplies' 1 must each leave all of them
  // unchanged.
  const std::vector<float> floats = {-fl::infinity(), fl::lowest(), -1.5f, 0.0f, fl::denorm_min(), fl::min(),
                                     2.0f,           fl::max(),    fl::infinity()};
  expect_identity_is_neutral(sycl::minimum<float>(), floats);
  expect_identity_is_neutral(sycl::maximum<float>(), floats);
  expect_identity_is_neutral(sycl::maximum<>(), floats);
  expect_identity_is_neutral(sycl::plus<float>(), floats);
  expect_identity_is_neutral(sycl::multiplies<float>(), floats);

  using il = std::numeric_limits<int>;
  // Including min and max means bit_and's -1 and bit_xor's 0 must preserve every bit pattern up to
  // the extremes.
  const std::vector<int> ints = {il::min(), -7, -1, 0, 1, 12345, il::max()};
  expect_identity_is_neutral(sycl::minimum<int>(), ints);
  expect_identity_is_neutral(sycl::maximum<int>(), ints);
  expect_identity_is_neutral(sycl::plus<>(), ints);
  expect_identity_is_neutral(sycl::multiplies<int>(), ints);
  expect_identity_is_neutral(sycl::bit_and<int>(), ints);
  expect_identity_is_neutral(sycl::bit_or<int>(), ints);
  expect_identity_is_neutral(sycl::bit_xor<>(), ints);

  const std::vector<std::uint32_t> uints = {0u, 1u, 0x80000000u, 0xffffffffu};
  expect_identity_is_neutral(sycl::minimum<std::uint32_t>(), uints);
  expect_identity_is_neutral(sycl::maximum<std::uint32_t>(), uints);
  expect_identity_is_neutral(sycl::bit_and<std::uint32_t>(), uints);
}

TEST(Combiners, ComputeTheirOperationAlsoOnMixedOperands) {
  EXPECT_EQ(sycl::plus<int>()(2, 3), 5);
  EXPECT_EQ(sycl::multiplies<double>()(2.5, 4), 10.0);
  EXPECT_EQ(sycl::minimum<int>()(2, -3), -3);
  // maximum<float> converts the int arguments to float before comparing.
  EXPECT_EQ(sycl::maximum<float>()(2, -3), 2.0f);
  EXPECT_EQ(sycl::bit_and<unsigned>()(0b1100u, 0b1010u), 0b1000u);
  EXPECT_EQ(sycl::bit_or<unsigned>()(0b1100u, 0b1010u), 0b1110u);
  EXPECT_EQ(sycl::bit_xor<unsigned>()(0b1100u, 0b1010u), 0b0110u);
  // The transparent forms take operands of different types.
  EXPECT_EQ(sycl::minimum<>()(2, 1.5), 1.5);
  EXPECT_EQ(sycl::maximum<>()(2, 1.5), 2.0);
  EXPECT_EQ(sycl::plus<>()(1, 0.5f), 1.5f);
}

// ---- reducer and reduction ---------------------------------------------------

template <class R>
concept has_plus_assign = requires(R& r) { r += 1; };
template <class R>
concept has_times_assign = requires(R& r) { r *= 1; };
template <class R>
concept has_increment = requires(R& r) { ++r; };
template <class R>
concept has_bit_assign = requires(R& r) { r &= 1; };
// A reducer offers a compound operator only if it matches its combiner: += for plus, *= for
// multiplies, &= for bit_and, and ++ only for integer sums.
static_assert(has_plus_assign<sycl::reducer<int, sycl::plus<int>>>);
static_assert(has_plus_assign<sycl::reducer<float, sycl::plus<>>>);
static_assert(!has_plus_assign<sycl::reducer<int, sycl::minimum<int>>>);
static_assert(has_times_assign<sycl::reducer<int, sycl::multiplies<>>>);
static_assert(!has_times_assign<sycl::reducer<int, sycl::plus<>>>);
static_assert(has_increment<sycl::reducer<int, sycl::plus<>>>);
static_assert(!has_increment<sycl::reducer<float, sycl::plus<>>>, "++ only on integer sums");
static_assert(has_bit_assign<sycl::reducer<unsigned, sycl::bit_and<>>>);
static_assert(!has_bit_assign<sycl::reducer<unsigned, sycl::bit_or<>>>);
// Reducers can be moved but not copied.
static_assert(!std::is_copy_constructible_v<sycl::reducer<int, sycl::plus<>>>, "kernels take reducers by reference");
static_assert(std::is_move_constructible_v<sycl::reducer<int, sycl::plus<>>>);

template <class T, class Op>
T value_of(const sycl::reducer<T, Op>& r) {
  // The accumulated value is read through hostsycl's detail accessor.
  return hostsycl::detail::reducer_access::value(r);
}

TEST(Reducer, StartsAtTheIdentityAndCombinesInOrder) {
  // The first argument is the starting accumulator, and the braces value-initialise the operator.
  sycl::reducer<int, sycl::plus<int>> sum(0, {});
  sum += 3;
  ++sum;
  sum.combine(4);
  // Trace: 0 + 3 = 3, ++ gives 4, and combine(4) gives 8.
  EXPECT_EQ(value_of(sum), 8);
  EXPECT_EQ(sum.identity(), 0);

  sycl::reducer<float, sycl::minimum<float>> lo(sycl::known_identity_v<sycl::minimum<float>, float>, {});
  EXPECT_EQ(value_of(lo), std::numeric_limits<float>::infinity());
  // combine returns the reducer, so calls chain: min(inf, 2.5, −1, 7) = −1.
  lo.combine(2.5f).combine(-1.0f).combine(7.0f);
  EXPECT_EQ(value_of(lo), -1.0f);

  sycl::reducer<double, sycl::multiplies<>> product(1.0, {});
  product *= 2.5;
  product *= -4.0;
  // 1 × 2.5 × −4 = −10.
  EXPECT_EQ(value_of(product), -10.0);

  sycl::reducer<std::uint32_t, sycl::bit_and<>> all_bits(0xffffffffu, {});
  all_bits &= 0xf0f0u;
  all_bits &= 0xff00u;
  // 0xffffffff & 0xf0f0 & 0xff00 = 0xf000.
  EXPECT_EQ(value_of(all_bits), 0xf000u);
  sycl::reducer<std::uint32_t, sycl::bit_or<>> any_bits(0u, {});
  any_bits |= 0x1u;
  any_bits |= 0x4u;
  EXPECT_EQ(value_of(any_bits), 0x5u);
  sycl::reducer<std::uint32_t, sycl::bit_xor<>> parity(0u, {});
  parity ^= 0x3u;
  parity ^= 0x1u;
  // 0 ^ 0x3 ^ 0x1 = 0x2.
  EXPECT_EQ(value_of(parity), 0x2u);

  // A custom operator without a known identity, applied as op(accumulator, x).
  sycl::reducer<int, decltype(custom_op)> distance(10, custom_op);
  // Trace with the accumulator as the first argument: |10 − 3| = 7, then |7 − 20| = 13.
  distance.combine(3).combine(20);
  EXPECT_EQ(value_of(distance), 13);
}

TEST(Reduction, DescribesTargetIdentityOperatorAndProperties) {
  float target = 42.0f;
  // With no identity given, reduction takes the known identity of maximum<float>, which is −inf.
  auto with_known = sycl::reduction(&target, sycl::maximum<float>());
  // The descriptor's value type is deduced from the pointer, and the operator type is kept as
  // passed.
  static_assert(std::is_same_v<decltype(with_known), hostsycl::detail::reduction_desc<float, sycl::maximum<float>>>);
  EXPECT_EQ(with_known.target, &target);
  EXPECT_EQ(with_known.identity, -std::numeric_limits<float>::infinity());
  // Without the property in the list the flag stays false.
  EXPECT_FALSE(with_known.initialize_to_identity);
  EXPECT_EQ(with_known.op(1.0f, 3.0f), 3.0f);

  auto initialised = sycl::reduction(
      &target, sycl::plus<>(), sycl::property_list{sycl::property::reduction::initialize_to_identity{}});
  // For plus<> over a float target the identity is 0.0f.
  EXPECT_EQ(initialised.identity, 0.0f);
  EXPECT_TRUE(initialised.initialize_to_identity);

  int count = 0;
  // This overload stores the supplied identity as given; custom_op has no known identity, so this
  // is how it must be used.
  auto explicit_identity = sycl::reduction(&count, 5, custom_op);
  EXPECT_EQ(explicit_identity.target, &count);
  EXPECT_EQ(explicit_identity.identity, 5);
  EXPECT_FALSE(explicit_identity.initialize_to_identity);
  // The braced list converts to the property_list parameter.
  auto explicit_initialised = sycl::reduction(&count, 0, sycl::plus<int>(),
                                              {sycl::property::reduction::initialize_to_identity{}});
  EXPECT_TRUE(explicit_initialised.initialize_to_identity);
}

// Without a known identity the identity must be given.
template <class T, class Op>
concept reducible_without_identity = requires(T* p, Op op) { sycl::reduction(p, op); };
static_assert(reducible_without_identity<int, sycl::plus<>>);
// custom_op has no known identity, and bit_or has none for float, so both calls are rejected at
// compile time.
static_assert(!reducible_without_identity<int, decltype(custom_op)>);
static_assert(!reducible_without_identity<float, sycl::bit_or<>>);

}  // namespace
