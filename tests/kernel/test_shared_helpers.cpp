// The shared kernel helpers: the shuffle's draw rule, the order-free maximum
// with payload, the host prefix sum and the spread launch's layout. Expected values are worked out
// independently (an arbitrary-precision transcription of MT19937 and of the
// draw rule), not by calling the functions under test.
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include "hostsycl/sim.hpp"
#include "kernel/max_payload.hpp"
#include "kernel/prefix_sum.hpp"
#include "kernel/shuffle.hpp"
#include "kernel/spread_launch.hpp"

namespace {

// ---- Shuffle ------------------------------------------------------------------

// MT19937 seeded with 5489 begins 3499211612, 581869302, 3890346734, 3586334585.
TEST(UniformBelow, RedrawsExactlyTheOutputsAboveTheLargestMultiple) {
  // k = 2^31 + 1: 2^32 mod k = 2^31 − 1, so outputs ≥ 2^31 + 1 are redrawn.
  // The first output (3499211612) is, the second (581869302) is taken.
  std::mt19937 generator(5489);
  EXPECT_EQ(uniform_below(generator, 0x80000001u), 581869302u);
  EXPECT_EQ(generator(), 3890346734u);  // exactly two outputs were consumed
}

TEST(UniformBelow, PowersOfTwoAndOneNeverRedraw) {
  std::mt19937 generator(5489);
  EXPECT_EQ(uniform_below(generator, 1), 0u);             // no output consumed
  EXPECT_EQ(uniform_below(generator, 1u << 31), 3499211612u % (1u << 31));
  EXPECT_EQ(uniform_below(generator, 16), 581869302u % 16);
}

struct ShuffleCase {
  const char* name;
  std::uint32_t seed;
  std::vector<int> input;
  std::vector<int> expected;
};

class Shuffle : public testing::TestWithParam<ShuffleCase> {};

TEST_P(Shuffle, GivesTheOrderOfTheDrawRule) {
  std::vector<int> list = GetParam().input;
  shuffle_in_place(std::span<int>(list), GetParam().seed);
  EXPECT_EQ(list, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Shuffle,
                         testing::Values(ShuffleCase{"Empty", 7, {}, {}}, ShuffleCase{"One", 7, {42}, {42}},
                                         ShuffleCase{"FourSeed5489", 5489, {0, 1, 2, 3}, {2, 0, 3, 1}},
                                         ShuffleCase{"TenSeed2024", 2024, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                                     {4, 0, 2, 9, 3, 6, 7, 1, 8, 5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Maximum with payload -------------------------------------------------------

TEST(MaxPayload, WordOrderIsKeyOrderThenLowestPayload) {
  const float inf = std::numeric_limits<float>::infinity();
  // Increasing keys, each with two payloads: the lower payload must be the larger word.
  const std::vector<float> keys = {-inf, -3.5f, -1e-30f, -0.0f, 0.0f, 1e-30f, 2.0f, 3e30f, inf};
  std::uint64_t previous = max_payload_empty;
  for (float key : keys) {
    const std::uint64_t high_payload = pack_max_payload(key, 9);
    const std::uint64_t low_payload = pack_max_payload(key, 2);
    EXPECT_GT(high_payload, previous) << key;
    EXPECT_GT(low_payload, high_payload) << key;
    EXPECT_EQ(std::signbit(unpack_key(low_payload)), std::signbit(key));
    EXPECT_EQ(unpack_key(low_payload), key);
    EXPECT_EQ(unpack_payload(low_payload), 2u);
    previous = low_payload;
  }
}

// Every work-item offers a key to one of a few cells; several items offer the
// largest key of a cell. The winner must be the lowest index among them, in
// every execution order.
TEST(MaxPayload, AtomicResultDoesNotDependOnOrder) {
  constexpr std::size_t items = 20000;
  constexpr std::size_t cells = 7;
  auto key_of = [](std::size_t i) { return static_cast<float>((i * 7919) % 1000); };
  std::vector<std::uint64_t> expected(cells, max_payload_empty);
  for (std::size_t i = items; i-- > 0;) {  // by hand: largest key, lowest index
    const std::size_t cell = i % cells;
    const float key = key_of(i);
    if (expected[cell] == max_payload_empty || key >= unpack_key(expected[cell]))
      expected[cell] = pack_max_payload(key, static_cast<std::uint32_t>(i));
  }
  for (auto mode : {hostsycl::exec_mode::serial, hostsycl::exec_mode::reverse, hostsycl::exec_mode::shuffled,
                    hostsycl::exec_mode::parallel}) {
    hostsycl::scoped_exec_mode scoped(mode);
    sycl::queue queue{sycl::property::queue::in_order{}};
    std::uint64_t* words = sycl::malloc_shared<std::uint64_t>(cells, queue);
    queue.fill(words, max_payload_empty, cells).wait();
    queue.parallel_for(sycl::range<1>(items), [=](sycl::id<1> id) {
      const std::size_t i = id[0];
      atomic_max_payload(words[i % cells], static_cast<float>((i * 7919) % 1000), static_cast<std::uint32_t>(i));
    }).wait();
    EXPECT_EQ(std::vector<std::uint64_t>(words, words + cells), expected) << static_cast<int>(mode);
    sycl::free(words, queue);
  }
}

// ---- Prefix sum ---------------------------------------------------------------------

TEST(ExclusivePrefixSum, OffsetsAndTotal) {
  const std::vector<std::uint32_t> counts = {3, 0, 5, 1};
  std::vector<std::int64_t> offsets(counts.size());
  EXPECT_EQ(exclusive_prefix_sum(std::span<const std::uint32_t>(counts), std::span<std::int64_t>(offsets)), 9);
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 3, 3, 8}));

  std::vector<std::uint32_t> in_place = counts;  // offsets over the counts themselves
  EXPECT_EQ(exclusive_prefix_sum(std::span<const std::uint32_t>(in_place), std::span<std::uint32_t>(in_place)), 9u);
  EXPECT_EQ(in_place, (std::vector<std::uint32_t>{0, 3, 3, 8}));
}

TEST(ExclusivePrefixSum, TotalBeyondTheOffsetTypeRaisesAllocationError) {
  const std::vector<std::uint32_t> counts = {0x7FFFFFFFu, 1u};
  std::vector<std::int32_t> offsets(counts.size());
  try {
    exclusive_prefix_sum(std::span<const std::uint32_t>(counts), std::span<std::int32_t>(offsets));
    FAIL() << "no exception";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::make_error_code(sycl::errc::memory_allocation));
  }
}

// ---- Spread launch --------------------------------------------------------------

// Every unit on exactly one item, in increasing item order, in runs of `run`
// consecutive items; the launch reaches the target size unless capped, and
// stays within one run's padding of it otherwise.
TEST(SpreadLayout, EveryUnitOnceInOrderInRunsOverEnoughItems) {
  struct Case {
    std::size_t count, run, max_factor;
    std::size_t stride;  // expected
  };
  const Case cases[] = {
      {1024, 1, 0, 256},              // rows of a 1024² grid: 2^18 items
      {1000, 1, 0, 263},              // rounded up: 1000 × 263 ≥ 2^18
      {3, 1, 0, 87382},               // three heavy units
      {300000, 1, 0, 1},              // already enough items: no padding
      {1000, 32, 64, 32 * 64},        // 32 runs would take 256 × 32 each: capped at 64
      {100000, 32, 64, 32 * 3},       // 3125 runs of 3 × 32 items
      {0, 32, 64, 32},                // nothing to run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " units, run " << c.run << ", cap " << c.max_factor);
    const spread_layout layout = spread_layout_of(c.count, c.run, c.max_factor);
    EXPECT_EQ(layout.stride, c.stride);
    if (c.max_factor == 0 && c.count != 0) {
      EXPECT_GE(layout.items(), spread_target_items);
    }
    std::size_t next = 0;
    std::size_t previous_item = 0;
    for (std::size_t g = 0; g < layout.items(); ++g) {
      std::size_t unit = 0;
      if (!layout.unit_of(g, unit)) continue;
      ASSERT_EQ(unit, next) << "item " << g;
      ASSERT_TRUE(next % c.run == 0 || g == previous_item + 1) << "a run is split at item " << g;
      previous_item = g;
      ++next;
    }
    EXPECT_EQ(next, c.count);
  }
}

// Blocks of consecutive units: as many blocks of at least the minimum length
// as the units fill, at most the cap, all of the length ceil(units / count);
// together they hold every unit exactly once. Expected values by hand.
TEST(UnitBlocks, AtLeastTheMinimumLengthAtMostTheCapCoveringEveryUnit) {
  struct Case {
    std::size_t units, min_length, max_count;
    std::size_t count, length;  // expected
  };
  const Case cases[] = {
      {0, 16, 256, 0, 0},           // nothing to run
      {1, 16, 256, 1, 1},           // one short block
      {16, 16, 256, 1, 16},         // exactly the minimum
      {17, 16, 256, 2, 9},          // two blocks: 9 and 8
      {4096, 16, 256, 256, 16},     // the cap reached exactly
      {5000, 16, 256, 256, 20},     // capped: 250 full blocks, 6 empty ones
      {1000, 1024, 256, 1, 1000},   // fewer units than the minimum
      {300000, 1024, 256, 256, 1172},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.units << " units, at least " << c.min_length << ", at most "
                                    << c.max_count << " blocks");
    const unit_blocks<std::size_t> blocks = unit_blocks_of(c.units, c.min_length, c.max_count);
    EXPECT_EQ(blocks.count, c.count);
    EXPECT_EQ(blocks.length, c.length);
    EXPECT_GE(blocks.count * blocks.length, c.units);
    // The 32-bit form gives the same blocks.
    const unit_blocks<std::uint32_t> narrow = unit_blocks_of(static_cast<std::uint32_t>(c.units),
                                                             static_cast<std::uint32_t>(c.min_length),
                                                             static_cast<std::uint32_t>(c.max_count));
    EXPECT_EQ(narrow.count, c.count);
    EXPECT_EQ(narrow.length, c.length);
  }
}

}  // namespace
