// The per-cell maths of the median filter (median_filter.cpp): the lanes of
// eight cells a strip, the disc window, the mean of the three middle values
// with its two settling rules, the selection networks of the strip kernel and
// the networks over sorted groups of the band kernel. Plain inline functions
// and compile-time tables, called by the kernels and directly by the tests.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <sycl/sycl.hpp>

#include "kernel/strip.hpp"
#include "kernel/wide_vectors.hpp"
#include "median_filter/median_filter.hpp"

namespace median_filter::detail {

// ---- Constants ----------------------------------------------------------------

// Slots beyond the window's samples hold this value: above every height, so
// that after sorting the samples occupy the first slots.
constexpr float filler = 1e8f;

// The result's weight of each of the three middle samples: the float of
// 0.333333 (bit pattern 0x3eaaaa9f), slightly below 1/3.
constexpr float third = std::bit_cast<float>(0x3eaaaa9fu);
static_assert(third == 0.333333f);

// The result averages this many middle slots.
constexpr int middle_count = 3;

// Cells per strip: one vector of 8 floats (a 256-bit register), the strip
// width of every strip kernel.
constexpr int lane_count = stencil::strip_width;

// Cells per work-item of the median kernel beyond radius 1: four strips of a
// row, which share the work-item's row addressing.
constexpr int run_length = 4 * lane_count;
static_assert(size_granule % run_length == 0, "a row holds whole runs");

// Rows per work-item of the radius-1 kernel: a strip of 8 cells over four
// rows. Four rows load six window rows instead of twelve; taller blocks would
// leave the runtime too few work-items to spread over its threads.
constexpr int block_rows = 4;
static_assert(size_granule % block_rows == 0, "a grid holds whole blocks");

// Selection networks of at most this many exchanges run fully unrolled, with
// the window in registers as far as they go; longer ones run from a table in
// a loop. Measured on 2048 × 2048: unrolled is 3× faster for 21 samples (95
// exchanges) and 2× for 89 and 121 (799, 1143); for 161 and 213 it gains a
// tenth and costs a minute of compilation more.
constexpr int unrolled_exchange_limit = 1200;

// ---- Lanes ----------------------------------------------------------------------

// The same value for each of a strip's 8 cells (`lanes`), and a per-cell flag
// (`lane_mask`, 0 or −1), with the few operations the kernel needs. The
// kernel uses only these functions, the element-wise +, *, &, | and ~ and a
// lane's flag by index, so that each build picks the form that is fast for it:
// - with the host layer, compiler vectors (GCC and Clang): element-wise
//   operators map onto single SIMD instructions, `b < a ? b : a` onto one min
//   instruction. The host layer's sycl::vec still takes min and max element by
//   element even with its operators inlined: measured with this build's
//   flags, a 95-exchange network (radius 2) over 2^19 strips runs 25 to 37
//   times as long with sycl::vec<float, 8> and sycl::min / sycl::max. The
//   functions take vectors of any width (the band kernel's wide strips are
//   16 cells); a width is given where no argument tells it (load_lanes<V>);
// - elsewhere, sycl::vec with the selections and comparisons written lane by
//   lane: a vector sycl::select and sycl::any are missing from some SYCL
//   implementations, and the true value of a vector comparison is −1 in some
//   and 1 in others, so the flags are made here, always 0 or −1.
// Both give the same bits: every operation is the same float operation on
// each lane.
//
// Keys (`lane_keys`): a float's bit pattern as a signed 32-bit integer, with
// min and max taken as integers. For floats whose sign bit is clear, and −0
// (bit pattern 0x80000000, the smallest integer), the integer order agrees
// with the float order and splits its only ties, −0 < +0: the k-th smallest
// key is a float of the k-th smallest value, its zero's sign aside (which
// rule b makes harmless). Negative floats order backwards, so only samples
// that are not below zero may be compared as keys. The AMD EPYC (family 26)
// this was measured on takes integer min/max of 8 lanes on other units than
// float min/max (each alone two a cycle, mixed four), so a network that runs
// part of its exchanges on keys finishes sooner.
#ifdef VORN_HOST_SYCL
// Compiler vectors of `Width` floats (`values`) and of as many 32-bit flags
// or keys (`flags`). The kernels' strips are 8 wide; the band kernel also
// comes in 16 (wide_lanes) for processors with 512-bit vectors.
template <int Width>
struct host_vectors {
  typedef float values __attribute__((vector_size(Width * sizeof(float))));
  typedef std::int32_t flags __attribute__((vector_size(Width * sizeof(std::int32_t))));
};
using lanes = host_vectors<lane_count>::values;
using lane_mask = host_vectors<lane_count>::flags;
using lane_keys = lane_mask;
using wide_lanes = host_vectors<2 * lane_count>::values;

// Cells of a strip of lanes V (floats or keys), and the flags (and keys) of
// as many.
template <typename V>
inline constexpr int width_of = static_cast<int>(sizeof(V) / sizeof(float));
template <typename V>
using flags_of = typename host_vectors<width_of<V>>::flags;

template <typename V = lanes>
[[gnu::always_inline]] inline V load_lanes(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
[[gnu::always_inline]] inline void store_lanes(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Float lanes V holding `value` (−0 gives +0 lanes), or keys V holding an
// integer `value`.
template <typename V = lanes, typename T = float>
[[gnu::always_inline]] inline V broadcast(T value) {
  return V{} + value;
}

// Element-wise `b < a ? b : a` and `a < b ? b : a`, on float lanes or keys.
template <typename V>
[[gnu::always_inline]] inline V lane_min(V a, V b) {
  return b < a ? b : a;
}
template <typename V>
[[gnu::always_inline]] inline V lane_max(V a, V b) {
  return a < b ? b : a;
}

template <typename V>
[[gnu::always_inline]] inline flags_of<V> lanes_below(V a, V b) {
  return a < b;
}
template <typename V>
[[gnu::always_inline]] inline flags_of<V> lanes_equal(V a, V b) {
  return a == b;
}

template <typename M = lane_mask>
[[gnu::always_inline]] inline M all_lanes() {
  return ~M{};
}

// Whether any cell's flag is set.
template <typename M>
[[gnu::always_inline]] inline bool any(M mask) {
  std::uint64_t words[sizeof(M) / sizeof(std::uint64_t)];
  std::memcpy(words, &mask, sizeof words);
  std::uint64_t merged = 0;
  for (std::uint64_t word : words) merged |= word;
  return merged != 0;
}

// v, held in a register: without, the compiler may fold the load of a strip
// into every operation on it, loading it once per operation, and a strip that
// straddles two cache lines costs about a cycle per load.
template <typename V>
[[gnu::always_inline]] inline V held(V v) {
  asm("" : "+v"(v));
  return v;
}

// The lowest of a strip's keys, or with Highest the highest (copied out of
// the vector, so that the vector itself stays in a register).
template <bool Highest, typename K>
[[gnu::always_inline]] inline std::int32_t extreme_lane(K k) {
  std::int32_t keys[width_of<K>];
  std::memcpy(keys, &k, sizeof keys);
  std::int32_t extreme = keys[0];
  for (std::int32_t key : keys) extreme = (Highest ? extreme < key : key < extreme) ? key : extreme;
  return extreme;
}

#ifdef VORN_WIDE_VECTORS
// The comparisons of the wide strips, written where 512-bit vectors are
// enabled: compiled without them, as the generic ones above are, a 16-cell
// comparison is split into one comparison per cell before it reaches the
// 512-bit code that calls it.
VORN_WIDE_VECTORS_BEGIN
[[gnu::always_inline]] inline flags_of<wide_lanes> lanes_below(wide_lanes a, wide_lanes b) { return a < b; }
[[gnu::always_inline]] inline flags_of<wide_lanes> lanes_equal(wide_lanes a, wide_lanes b) { return a == b; }
VORN_WIDE_VECTORS_END
#endif

template <typename V>
[[gnu::always_inline]] inline flags_of<V> keys_of(V v) {
  flags_of<V> k;
  std::memcpy(&k, &v, sizeof k);
  return k;
}

template <typename K>
[[gnu::always_inline]] inline typename host_vectors<width_of<K>>::values values_of(K k) {
  typename host_vectors<width_of<K>>::values v;
  std::memcpy(&v, &k, sizeof v);
  return v;
}
#else
using lanes = sycl::vec<float, lane_count>;
using lane_mask = sycl::vec<std::int32_t, lane_count>;
using lane_keys = lane_mask;

template <typename V>
inline constexpr int width_of = lane_count;
template <typename V>
using flags_of = lane_mask;

template <typename V = lanes>
inline lanes load_lanes(const float* p) {
  static_assert(std::is_same_v<V, lanes>, "one width of lanes");
  lanes v;
  for (int l = 0; l < lane_count; ++l) v[l] = p[l];
  return v;
}

inline void store_lanes(float* p, lanes v) {
  for (int l = 0; l < lane_count; ++l) p[l] = v[l];
}

template <typename V = lanes, typename T = float>
inline V broadcast(T value) {
  static_assert(std::is_same_v<V, lanes> || std::is_same_v<V, lane_keys>, "lanes or keys of one width");
  return V(value);
}

// Element-wise `b < a ? b : a` and `a < b ? b : a`, on float lanes or keys.
template <typename V>
inline V lane_min(V a, V b) {
  static_assert(std::is_same_v<V, lanes> || std::is_same_v<V, lane_keys>, "lanes or keys");
  V r;
  for (int l = 0; l < lane_count; ++l) r[l] = b[l] < a[l] ? b[l] : a[l];
  return r;
}

template <typename V>
inline V lane_max(V a, V b) {
  static_assert(std::is_same_v<V, lanes> || std::is_same_v<V, lane_keys>, "lanes or keys");
  V r;
  for (int l = 0; l < lane_count; ++l) r[l] = a[l] < b[l] ? b[l] : a[l];
  return r;
}

inline lane_mask lanes_below(lanes a, lanes b) {
  lane_mask r;
  for (int l = 0; l < lane_count; ++l) r[l] = a[l] < b[l] ? -1 : 0;
  return r;
}

inline lane_mask lanes_equal(lanes a, lanes b) {
  lane_mask r;
  for (int l = 0; l < lane_count; ++l) r[l] = a[l] == b[l] ? -1 : 0;
  return r;
}

template <typename M = lane_mask>
inline lane_mask all_lanes() {
  static_assert(std::is_same_v<M, lane_mask>, "one width of lanes");
  return lane_mask(-1);
}

inline bool any(lane_mask mask) {
  std::int32_t merged = 0;
  for (int l = 0; l < lane_count; ++l) merged |= mask[l];
  return merged != 0;
}

inline lanes held(lanes v) { return v; }

template <bool Highest>
inline std::int32_t extreme_lane(lane_keys k) {
  std::int32_t extreme = k[0];
  for (int l = 1; l < lane_count; ++l) extreme = (Highest ? extreme < k[l] : k[l] < extreme) ? k[l] : extreme;
  return extreme;
}

// Lane by lane: vec::as does not compile with every SYCL implementation.
inline lane_keys keys_of(lanes v) {
  lane_keys k;
  for (int l = 0; l < lane_count; ++l) k[l] = sycl::bit_cast<std::int32_t>(static_cast<float>(v[l]));
  return k;
}

inline lanes values_of(lane_keys k) {
  lanes v;
  for (int l = 0; l < lane_count; ++l) v[l] = sycl::bit_cast<float>(static_cast<std::int32_t>(k[l]));
  return v;
}

#endif

// Lanes of type V from float lanes F and back: V is F or its keys.
template <typename V, typename F>
[[gnu::always_inline]] inline V as_lanes_of(F v) {
  if constexpr (std::is_same_v<V, F>)
    return v;
  else
    return keys_of(v);
}

template <typename V>
[[gnu::always_inline]] inline auto as_values(V v) {
  if constexpr (std::is_floating_point_v<std::remove_cvref_t<decltype(v[0])>>)
    return v;
  else
    return values_of(v);
}

// ---- The window -------------------------------------------------------------

struct offset {
  int dy;
  int dx;
};

constexpr bool in_disc(int dy, int dx, int radius) { return dx * dx + dy * dy <= radius * radius + 2; }

constexpr int window_count(int radius) {
  int count = 0;
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) count += in_disc(dy, dx, radius) ? 1 : 0;
  return count;
}

// The window's offsets in sample order: rows top to bottom, each left to right.
template <int Radius>
constexpr std::array<offset, window_count(Radius)> window_offsets = [] {
  std::array<offset, window_count(Radius)> offsets{};
  int k = 0;
  for (int dy = -Radius; dy <= Radius; ++dy)
    for (int dx = -Radius; dx <= Radius; ++dx)
      if (in_disc(dy, dx, Radius)) offsets[k++] = offset{dy, dx};
  return offsets;
}();

static_assert(window_count(1) == 9 && window_count(2) == 21 && window_count(8) == 213);

// The samples whose 8-cell strips together cover every column a strip's
// windows read: in each window row of half-width w, the samples at dx = −w,
// −w + 8, −w + 16, … and +w. Testing these alone tests every sample.
template <int Radius>
constexpr std::array<bool, window_count(Radius)> window_cover = [] {
  std::array<bool, window_count(Radius)> cover{};
  constexpr auto& window = window_offsets<Radius>;
  for (std::size_t k = 0; k < window.size(); ++k) {
    int w = 0;
    for (const offset& o : window)
      if (o.dy == window[k].dy && o.dx > w) w = o.dx;
    cover[k] = window[k].dx == w || (window[k].dx + w) % lane_count == 0;
  }
  return cover;
}();

// ---- The result ---------------------------------------------------------------

// The mean of the three middle samples as the filter defines it; the same
// expression for one cell and for eight.
template <typename T>
inline T middle_mean(T below, T median, T above) {
  return ((above + median) + below) * third;
}

// Sorts the slots with the bitonic network of the result's definition (step 3
// of the file comment), compare-exchange for compare-exchange.
template <unsigned Slots>
void bitonic_sort(float (&slots)[Slots]) {
  static_assert(Slots >= 2 && (Slots & (Slots - 1)) == 0, "the bitonic network needs a power of two");
  for (unsigned k = 2; k <= Slots; k <<= 1)
    for (unsigned j = k >> 1; j > 0; j >>= 1)
      for (unsigned i = 0; i < Slots; ++i) {
        const unsigned l = i ^ j;
        if (l <= i) continue;
        const float a = slots[i];
        const float b = slots[l];
        const bool exchange = (i & k) == 0 ? b < a : a < b;
        if (exchange) {
          slots[i] = b;
          slots[l] = a;
        }
      }
}

// One cell by the definition itself: gather, fill, sort, mean. Used for the
// cells whose result the fast path cannot vouch for. `sample(o)` is the
// window's sample at offset o, edges already repeated.
template <int Radius, unsigned Slots, typename Sample>
float network_result(const Sample& sample) {
  constexpr auto& window = window_offsets<Radius>;
  static_assert(window.size() <= Slots, "the window fits the slots");
  float slots[Slots];
  for (std::size_t k = 0; k < window.size(); ++k) slots[k] = sample(window[k]);
  for (std::size_t k = window.size(); k < Slots; ++k) slots[k] = filler;
  bitonic_sort(slots);
  constexpr std::size_t m = window.size() / 2;
  return middle_mean(slots[m - 1], slots[m], slots[m + 1]);
}

// A cell the fast path may have got wrong: writes the definition's result to
// `result` and returns true, or returns false when the fast path's value
// stands. Rule a: a window with a sample not below the filler goes to the
// network. Rule b, for `zero_middle` (the three middle values are zeros): the
// sign of the result follows from the window's zeros unless it holds at least
// three −0 and a +0; then the network decides.
template <int Radius, unsigned Slots, typename Sample>
bool settle_cell(const Sample& sample, bool zero_middle, float& result) {
  bool ordered = true;
  int negative = 0;
  int positive = 0;
  for (const offset& o : window_offsets<Radius>) {
    const float v = sample(o);
    ordered = ordered && v < filler;
    if (v == 0.0f) (sycl::signbit(v) ? negative : positive) += 1;
  }
  if (ordered && !zero_middle) return false;
  if (ordered && negative < middle_count)
    result = 0.0f;
  else if (ordered && positive == 0)
    result = -0.0f;
  else
    result = network_result<Radius, Slots>(sample);
  return true;
}

// ---- Selection networks -------------------------------------------------------

// One step of a selection network: the minimum of slots `low` and `high` goes
// to `low`, the maximum to `high`; `keep` says which of the two is used later.
struct exchange {
  std::uint8_t low;
  std::uint8_t high;
  std::uint8_t keep;
};
constexpr std::uint8_t keep_min = 1;
constexpr std::uint8_t keep_max = 2;

// The largest network built: 256 inputs (the next power of two above 213),
// for which Batcher's network has 3839 exchanges.
constexpr int max_network_inputs = 256;
constexpr int max_exchanges = 4096;

struct selection_network {
  std::array<exchange, max_exchanges> steps{};
  int size = 0;
  std::array<int, middle_count> middle{};  // the slots holding ranks m − 1, m, m + 1 at the end
};

// The pruned network that puts ranks m − 1, m and m + 1 (m = count / 2) of
// `count` values into known slots (see the file comment).
constexpr selection_network make_selection_network(int count) {
  int padded = 1;
  while (padded < count) padded *= 2;
  // slot_of[p]: where the value at position p of Batcher's network lives.
  std::array<int, max_network_inputs> slot_of{};
  std::array<bool, max_network_inputs> infinite{};
  for (int p = 0; p < padded; ++p) {
    slot_of[p] = p;
    infinite[p] = p >= count;
  }
  std::array<exchange, max_exchanges> full{};
  int full_size = 0;
  for (int p = 1; p < padded; p <<= 1)
    for (int k = p; k >= 1; k >>= 1)
      for (int j = k % p; j + k < padded; j += 2 * k)
        for (int i = 0; i < k && i + j + k < padded; ++i) {
          const int a = i + j;
          const int b = i + j + k;
          if (a / (2 * p) != b / (2 * p)) continue;
          if (infinite[b]) continue;  // a ≤ +∞ already
          if (infinite[a]) {          // the real value moves to a, +∞ to b
            std::swap(slot_of[a], slot_of[b]);
            infinite[a] = false;
            infinite[b] = true;
            continue;
          }
          full[full_size++] = exchange{static_cast<std::uint8_t>(slot_of[a]), static_cast<std::uint8_t>(slot_of[b]),
                                       keep_min | keep_max};
        }
  selection_network network;
  const int m = count / 2;
  network.middle = {slot_of[m - 1], slot_of[m], slot_of[m + 1]};
  // Backwards from the outputs: keep what a used slot depends on.
  std::array<bool, max_network_inputs> used{};
  for (int slot : network.middle) used[slot] = true;
  std::array<exchange, max_exchanges> kept{};
  int kept_size = 0;
  for (int s = full_size - 1; s >= 0; --s) {
    exchange step = full[s];
    step.keep = static_cast<std::uint8_t>((used[step.low] ? keep_min : 0) | (used[step.high] ? keep_max : 0));
    if (step.keep == 0) continue;
    used[step.low] = true;
    used[step.high] = true;
    kept[kept_size++] = step;
  }
  for (int s = 0; s < kept_size; ++s) network.steps[s] = kept[kept_size - 1 - s];
  network.size = kept_size;
  return network;
}

template <int Radius>
constexpr selection_network network_of = make_selection_network(window_count(Radius));

// The network's steps as a table of exactly its length, for the loop form.
template <int Radius>
constexpr auto network_table = [] {
  std::array<exchange, network_of<Radius>.size> table{};
  for (std::size_t s = 0; s < table.size(); ++s) table[s] = network_of<Radius>.steps[s];
  return table;
}();

static_assert(network_of<1>.size == 26 && network_of<2>.size == 95 && network_of<8>.size == 2592);

// One exchange over eight cells. The minimum is `b < a ? b : a` and the maximum
// `a < b ? b : a`: two comparisons instead of one shared, so that each side is
// a single min or max instruction. For equal operands both give a, which may
// drop a zero's sign; that is harmless here (rule b).
template <exchange Step, typename V>
[[gnu::always_inline]] inline void exchange_lanes(V* v) {
  const V a = v[Step.low];
  const V b = v[Step.high];
  if constexpr ((Step.keep & keep_min) != 0) v[Step.low] = lane_min(a, b);
  if constexpr ((Step.keep & keep_max) != 0) v[Step.high] = lane_max(a, b);
}

// The unrolled network in pieces of at most this many exchanges: a fold over
// the whole network (up to 1143 terms) nests deeper than clang allows by
// default (256).
constexpr std::size_t unrolled_piece = 128;

template <const auto& Network, std::size_t First, typename V, std::size_t... S>
inline void run_unrolled_piece(V* v, std::index_sequence<S...>) {
  (exchange_lanes<Network.steps[First + S]>(v), ...);
}

template <const auto& Network, typename V, std::size_t... P>
inline void run_unrolled(V* v, std::index_sequence<P...>) {
  constexpr std::size_t size = Network.size;
  (run_unrolled_piece<Network, P * unrolled_piece>(
       v, std::make_index_sequence<std::min(unrolled_piece, size - P * unrolled_piece)>{}),
   ...);
}

// A network of one piece, inlined into its caller whatever the compiler's
// own limits: left to itself, g++ calls the band kernels' networks as
// functions, with the window in memory.
template <const auto& Network, typename V, std::size_t... S>
[[gnu::always_inline]] inline void run_short(V* v, std::index_sequence<S...>) {
  (exchange_lanes<Network.steps[S]>(v), ...);
}

// A network (any type with `steps` and `size`) fully unrolled over v (float
// lanes or keys).
template <const auto& Network, typename V>
[[gnu::always_inline]] inline void run_unrolled(V* v) {
  constexpr auto size = static_cast<std::size_t>(Network.size);
  if constexpr (size <= unrolled_piece) {
    run_short<Network>(v, std::make_index_sequence<size>{});
  } else {
    run_unrolled<Network>(v, std::make_index_sequence<(size + unrolled_piece - 1) / unrolled_piece>{});
  }
}

// Steps First … First + sizeof...(S) − 1 of a network of one piece (none:
// v unused).
template <const auto& Network, std::size_t First, typename V, std::size_t... S>
[[gnu::always_inline]] inline void run_steps([[maybe_unused]] V* v, std::index_sequence<S...>) {
  (exchange_lanes<Network.steps[First + S]>(v), ...);
}

// The number of the network's first steps whose min/max operations stay
// within `operations` (all steps if they all do).
template <const auto& Network>
constexpr int steps_within(int operations) {
  int done = 0;
  for (int s = 0; s < Network.size; ++s) {
    const exchange step = Network.steps[s];
    done += (step.keep & keep_min ? 1 : 0) + (step.keep & keep_max ? 1 : 0);
    if (done > operations) return s;
  }
  return Network.size;
}

// A network of one piece over v[0 … Count − 1] whose first `FloatSteps`
// steps run on float lanes and the rest on keys, which v's values must all
// be fit for (see lane_keys).
template <const auto& Network, int FloatSteps, int Count, typename V>
[[gnu::always_inline]] inline void run_split(V* v) {
  run_steps<Network, 0>(v, std::make_index_sequence<FloatSteps>{});
  if constexpr (FloatSteps < Network.size) {
    flags_of<V> k[Count];
#pragma GCC unroll 32
    for (int w = 0; w < Count; ++w) k[w] = keys_of(v[w]);
    run_steps<Network, FloatSteps>(k, std::make_index_sequence<Network.size - FloatSteps>{});
#pragma GCC unroll 32
    for (int w = 0; w < Count; ++w) v[w] = values_of(k[w]);
  }
}

// Whether the window's network and loads run unrolled, with the window in
// registers (every index into it then has to be a constant).
template <int Radius>
constexpr bool unrolled = network_of<Radius>.size <= unrolled_exchange_limit;

// Cells first … first + 7 of a row, each column clamped onto the grid.
inline lanes load_clamped(const float* row, int first, int n) {
  float strip[lane_count];
  for (int l = 0; l < lane_count; ++l) strip[l] = row[clamp_index(first + l, n)];
  return load_lanes(strip);
}

// The windows of the strip at x: sample k of its eight cells into v[k].
// `inside`: no window leaves the grid, so no column needs clamping.
template <int Radius, std::size_t... K>
inline void load_window(lanes* v, const float* const* rows, int x, int n, bool inside, std::index_sequence<K...>) {
  constexpr auto& window = window_offsets<Radius>;
  if (inside)
    ((v[K] = load_lanes(rows[window[K].dy + Radius] + x + window[K].dx)), ...);
  else
    ((v[K] = load_clamped(rows[window[K].dy + Radius], x + window[K].dx, n)), ...);
}

template <int Radius>
inline void load_window(lanes* v, const float* const* rows, int x, int n, bool inside) {
  constexpr auto& window = window_offsets<Radius>;
  if constexpr (unrolled<Radius>) {
    load_window<Radius>(v, rows, x, n, inside, std::make_index_sequence<window.size()>{});
  } else {
    for (std::size_t k = 0; k < window.size(); ++k) {
      const float* row = rows[window[k].dy + Radius];
      v[k] = inside ? load_lanes(row + x + window[k].dx) : load_clamped(row, x + window[k].dx, n);
    }
  }
}

// −1 in every lane where every covering sample is below the filler.
template <int Radius, std::size_t... K>
inline lane_mask covering_below(const lanes* v, lanes limit, std::index_sequence<K...>) {
  lane_mask below = all_lanes();
  ((window_cover<Radius>[K] ? void(below &= lanes_below(v[K], limit)) : void()), ...);
  return below;
}

template <int Radius>
inline lane_mask covering_below(const lanes* v, lanes limit) {
  constexpr std::size_t count = window_count(Radius);
  if constexpr (unrolled<Radius>) {
    return covering_below<Radius>(v, limit, std::make_index_sequence<count>{});
  } else {
    lane_mask below = all_lanes();
    for (std::size_t k = 0; k < count; ++k)
      if (window_cover<Radius>[k]) below &= lanes_below(v[k], limit);
    return below;
  }
}

template <int Radius>
inline void run_network(lanes* v) {
  if constexpr (unrolled<Radius>) {
    run_unrolled<network_of<Radius>>(v);
  } else {
    // Four exchanges per iteration, as clang does on its own: g++ otherwise
    // spends a fifth of the loop's instructions on its control.
#pragma GCC unroll 4
    for (const exchange& step : network_table<Radius>) {
      const lanes a = v[step.low];
      const lanes b = v[step.high];
      v[step.low] = lane_min(a, b);
      v[step.high] = lane_max(a, b);
    }
  }
}

// ---- Networks over sorted groups -----------------------------------------------
//
// The radius-1 and radius-2 windows are a few rows of samples. Sorting each
// row's samples around every cell once serves every window that holds them,
// the samples two windows share are merged once for both, and what is left
// per window is merging sorted lists, for the middle ranks only. These
// networks are built at compile time from
//   - groups: the inputs as sorted lists of known lengths (wires numbered
//     group after group, ascending within a group);
//   - a plan: which lists to merge, in order, each merge appending a list;
//     a merge is Batcher's odd–even merge of the two lists, each padded to
//     the same power of two with +∞ (handled as in the selection networks);
// and then pruned twice:
//   - forwards, an exchange is dropped when it never exchanges for inputs
//     whose groups are sorted. By the 0–1 principle it suffices to test the
//     inputs of 0s and 1s with every group sorted (a threshold per group);
//     they are simulated all at once, one bit per input, 64 in a word;
//   - backwards, as for the selection networks, an exchange is kept only as
//     far as the wanted ranks (all, the middle three, or a given range)
//     depend on it.
// Dropping an exchange that never exchanges leaves every wire's value as it
// was, so the pruned network gives the full network's values.

constexpr int max_group_wires = 32;
constexpr int max_group_steps = 512;
constexpr int max_group_patterns = 4096;

struct group_network {
  std::array<exchange, max_group_steps> steps{};
  int size = 0;
  int operations = 0;                           // min and max operations kept
  std::array<int, max_group_wires> rank_slot{};  // the wire holding each rank of the merged list
  int count = 0;                                 // wires
  std::array<int, middle_count> middle{};        // the wires of ranks m − 1, m, m + 1 (m = count / 2)
};

struct wire_list {
  std::array<int, max_group_wires> wires{};
  int size = 0;
};

// Appends Batcher's odd–even merge of the sorted lists a and b to `network`
// and returns the merged list.
constexpr wire_list merge_sorted(group_network& network, const wire_list& a, const wire_list& b) {
  int p = 1;
  while (p < a.size || p < b.size) p *= 2;
  std::array<int, 2 * max_group_wires> slot_of{};  // −1: a +∞ slot
  for (int i = 0; i < p; ++i) {
    slot_of[i] = i < a.size ? a.wires[i] : -1;
    slot_of[p + i] = i < b.size ? b.wires[i] : -1;
  }
  const int span = 2 * p;
  for (int k = p; k >= 1; k >>= 1)
    for (int j = k % p; j + k < span; j += 2 * k)
      for (int i = 0; i < k && i + j + k < span; ++i) {
        const int low = i + j;
        const int high = low + k;
        if (slot_of[high] < 0) continue;
        if (slot_of[low] < 0) {
          std::swap(slot_of[low], slot_of[high]);
          continue;
        }
        network.steps[network.size++] = exchange{static_cast<std::uint8_t>(slot_of[low]),
                                                 static_cast<std::uint8_t>(slot_of[high]), keep_min | keep_max};
      }
  wire_list merged;
  merged.size = a.size + b.size;
  for (int i = 0; i < merged.size; ++i) merged.wires[i] = slot_of[i];
  return merged;
}

struct merge_step {
  int first;
  int second;
};

// Which ranks of the merged list a network over sorted groups delivers.
struct rank_range {
  int first;  // −1: ranks m − 1, m and m + 1 (m = count / 2)
  int last;   // −1 (with first 0): every rank
};
constexpr rank_range middle_ranks{-1, -1};
constexpr rank_range every_rank{0, -1};

// The network over sorted groups of the given lengths that merges them by
// `plan`, pruned to the ranks `wanted` of the merged list.
template <std::size_t Groups, std::size_t Merges>
constexpr group_network make_group_network(const std::array<int, Groups>& lengths,
                                           const std::array<merge_step, Merges>& plan, rank_range wanted) {
  static_assert(Merges + 1 == Groups, "the plan merges every group into one list");
  group_network full;
  std::array<wire_list, Groups + Merges> lists{};
  int wires = 0;
  for (std::size_t g = 0; g < Groups; ++g) {
    lists[g].size = lengths[g];
    for (int k = 0; k < lengths[g]; ++k) lists[g].wires[k] = wires++;
  }
  for (std::size_t s = 0; s < Merges; ++s)
    lists[Groups + s] = merge_sorted(full, lists[plan[s].first], lists[plan[s].second]);
  const wire_list& merged = lists[Groups + Merges - 1];

  // Forwards: every 0–1 input with sorted groups, one bit per input.
  int patterns = 1;
  for (int length : lengths) patterns *= length + 1;
  constexpr int words = max_group_patterns / 64;
  std::array<std::array<std::uint64_t, words>, max_group_wires> ones{};
  for (int pattern = 0; pattern < patterns; ++pattern) {
    int rest = pattern;
    int first_wire = 0;
    for (int length : lengths) {
      const int zeros = rest % (length + 1);  // the group's lowest `zeros` wires hold 0
      rest /= length + 1;
      for (int k = zeros; k < length; ++k) ones[first_wire + k][pattern / 64] |= std::uint64_t{1} << (pattern % 64);
      first_wire += length;
    }
  }
  group_network live;
  for (int s = 0; s < full.size; ++s) {
    const exchange step = full.steps[s];
    std::uint64_t exchanges = 0;
    for (int w = 0; w < words; ++w) {
      const std::uint64_t low = ones[step.low][w];
      const std::uint64_t high = ones[step.high][w];
      exchanges |= low & ~high;
      ones[step.low][w] = low & high;
      ones[step.high][w] = low | high;
    }
    if (exchanges != 0) live.steps[live.size++] = step;
  }

  // Backwards: keep what a wanted wire depends on.
  group_network network;
  network.count = wires;
  for (int k = 0; k < merged.size; ++k) network.rank_slot[k] = merged.wires[k];
  const int m = wires / 2;
  network.middle = {merged.wires[m - 1], merged.wires[m], merged.wires[m + 1]};
  std::array<bool, max_group_wires> used{};
  if (wanted.first < 0)
    for (int slot : network.middle) used[slot] = true;
  else
    for (int k = wanted.first; k <= (wanted.last < 0 ? merged.size - 1 : wanted.last); ++k) used[merged.wires[k]] = true;
  std::array<exchange, max_group_steps> kept{};
  int kept_size = 0;
  for (int s = live.size - 1; s >= 0; --s) {
    exchange step = live.steps[s];
    step.keep = static_cast<std::uint8_t>((used[step.low] ? keep_min : 0) | (used[step.high] ? keep_max : 0));
    if (step.keep == 0) continue;
    used[step.low] = true;
    used[step.high] = true;
    network.operations += (step.keep & keep_min ? 1 : 0) + (step.keep & keep_max ? 1 : 0);
    kept[kept_size++] = step;
  }
  for (int s = 0; s < kept_size; ++s) network.steps[s] = kept[kept_size - 1 - s];
  network.size = kept_size;
  return network;
}

// Three samples of a row sorted.
constexpr group_network sort_three = make_group_network<3, 2>({1, 1, 1}, {{{0, 1}, {3, 2}}}, every_rank);

// Five samples of a row sorted from its middle three, already sorted (wires
// 0 … 2), and the two outer ones (wires 3 and 4).
constexpr group_network sort_five_from_three =
    make_group_network<3, 2>({3, 1, 1}, {{{1, 2}, {0, 3}}}, every_rank);

// Radius 1. The windows of output rows y and y + 1 share rows y and y + 1,
// three samples each:
//
//   row y − 1   · · ·        window of y: rows y − 1 … y + 1
//   row y       # # #        window of y + 1: rows y … y + 2
//   row y + 1   # # #        #: shared, ·: the upper window's own,
//   row y + 2   : : :        ::  the lower window's own
//
// The shared six merged, every rank (wires 0 … 5), then for each window
// ranks 3, 4 and 5 of the shared six and its own row of three (6 … 8).
constexpr group_network merge_two_threes = make_group_network<2, 1>({3, 3}, {{{0, 1}}}, every_rank);
constexpr group_network select_nine_of_pair = make_group_network<2, 1>({6, 3}, {{{0, 1}}}, middle_ranks);

// Radius 2. The windows of output rows y and y + 1 share 16 of their 21
// samples: rows y and y + 1 whole, and the middle three of rows y − 1 and
// y + 2 (half-width 1 in one window, 2 in the other):
//
//   row y − 2     · · ·          window of y: rows y − 2 … y + 2
//   row y − 1   · # # # ·        window of y + 1: rows y − 1 … y + 3
//   row y       # # # # #        #: shared, ·: the upper window's own,
//   row y + 1   # # # # #        ::  the lower window's own
//   row y + 2   : # # # :
//   row y + 3     : : :
//
// A window's own five samples move ranks 9 … 11 of the 21 at most five ranks
// from the shared list's, so only ranks 4 … 11 of the shared sixteen are
// needed, and ranks 9 … 11 of the window are ranks 5 … 7 (the middle) of
// those eight and its own five. (By the 0–1 principle: with a of the shared
// values and b of the own ones below a threshold, b ≤ 5, rank 9 + k of the
// window is below it when a + b ≥ 10 + k; dropping shared ranks 0 … 3 and
// 12 … 15 leaves min(max(a − 4, 0), 8) + b, which is ≥ 6 + k exactly then.)
//   - the shared sixteen: rows y and y + 1 sorted by fives (wires 0 … 4,
//     5 … 9), the middle threes of rows y − 1 and y + 2 (10 … 12, 13 … 15),
//     each five merged with a three, then the two eights, for ranks 4 … 11;
//   - each window: those eight (wires 0 … 7), its outer row's middle three
//     (8 … 10) and the two outer samples of its row y − 1 or y + 2 (11, 12).
// The plans are the cheapest of the orders tried.
constexpr int shared_first_rank = 4;
constexpr int shared_kept = 8;
constexpr group_network merge_sixteen_of_pair =
    make_group_network<4, 3>({5, 5, 3, 3}, {{{0, 2}, {1, 3}, {4, 5}}}, {shared_first_rank, shared_first_rank + shared_kept - 1});
constexpr group_network select_thirteen_of_pair =
    make_group_network<4, 3>({shared_kept, 3, 1, 1}, {{{2, 3}, {1, 4}, {0, 5}}}, middle_ranks);

static_assert(sort_three.operations == 6 && sort_five_from_three.operations == 12);
static_assert(merge_two_threes.operations == 12 && select_nine_of_pair.operations == 14);
static_assert(merge_sixteen_of_pair.operations == 78 && select_thirteen_of_pair.operations == 30);

}  // namespace median_filter::detail
