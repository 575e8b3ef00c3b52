// The particle road shared by the flow and the colour transport: seeding,
// the draw rule and shuffles, the direction table's bits, the batch plans
// and weights, each against the independent transcription or fixed values.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "flow/particles.hpp"
#include "kernel/shuffle.hpp"
#include "reference/flow_reference.hpp"

namespace {

namespace ref = flow_reference;
using flow::Position;

// The float's raw 32-bit pattern via memcpy, so comparisons distinguish -0 from 0 and one NaN from
// another, which == cannot.
std::uint32_t bits(float v) {
  std::uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Stops at the first particle whose x or y bits differ, naming its index.
void expect_same_points(const std::vector<ref::Point>& expected, const std::vector<Position>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    ASSERT_EQ(bits(expected[k].x), bits(actual[k].x())) << "particle " << k;
    ASSERT_EQ(bits(expected[k].y), bits(actual[k].y())) << "particle " << k;
  }
}

// ---- Draw rule -------------------------------------------------------------------------

TEST(DrawRule, RejectsOnlyTheBiasedTopOfTheRange) {
  // For bound 3 only the output 4294967295 is rejected; a seed whose output
  // is exactly that is hard to find, so the library's draws are compared with
  // the transcription's over many bounds and seeds, including bounds above
  // 2^31 that reject almost half of all outputs.
  int rejected = 0;
  // Both generators start from the same seed and must stay in lockstep. If the two sides consume a
  // different number of outputs, every later draw differs too.
  for (std::uint32_t seed : {0u, 1u, 7u, 123456u}) {
    std::mt19937 library(seed);
    std::mt19937 transcription(seed);
    for (std::uint32_t bound = 1; bound < 5000; bound += 7) {
      ASSERT_EQ(uniform_below(library, bound), ref::draw_below(transcription, bound, &rejected)) << bound;
    }
    // Bounds above 2^31, where rejection is frequent, so the retry path runs many times.
    for (std::uint32_t bound : {0x80000001u, 0xC0000000u, 0xFFFFFFFFu}) {
      for (int k = 0; k < 50; ++k) ASSERT_EQ(uniform_below(library, bound), ref::draw_below(transcription, bound, &rejected));
    }
  }
  // The count accumulates over all seeds and bounds; more than 20 shows the rejection branch was
  // really exercised.
  EXPECT_GT(rejected, 20);
}

TEST(DrawRule, PowersOfTwoNeverRejectAndBoundOneTakesNoDraw) {
  std::mt19937 a(99);
  std::mt19937 b(99);
  for (std::uint32_t bound : {1u, 2u, 4u, 32u, 1u << 31}) {
    int rejected = 0;
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(uniform_below(a, bound), ref::draw_below(b, bound, &rejected));
    EXPECT_EQ(rejected, 0) << bound;
  }
  std::mt19937 c(5);
  std::mt19937 d(5);
  EXPECT_EQ(uniform_below(c, 1), 0u);
  // After a bound-1 draw returns 0, c and d still give the same next output, so the draw consumed
  // nothing.
  EXPECT_EQ(c(), d());  // no output was consumed
}

// ---- Direction table --------------------------------------------------------------------

TEST(DirectionTable, UnshuffledEntriesHaveTheirBits) {
  const auto table = flow::unshuffled_directions();
  struct Entry {
    int k;
    float x, y;
  };
  // The expected components include tiny nonzero values such as -4.371139e-08, which only a bit
  // comparison pins down.
  for (const Entry e : {Entry{0, 1.0f, 0.0f}, Entry{8, -4.371139e-08f, 1.0f}, Entry{16, -1.0f, -8.742278e-08f},
                        Entry{24, 1.19248806e-08f, -1.0f}, Entry{20, -0.70710665f, -0.7071069f}}) {
    EXPECT_EQ(bits(table[e.k].x()), bits(e.x)) << e.k;
    EXPECT_EQ(bits(table[e.k].y()), bits(e.y)) << e.k;
  }
}

TEST(DirectionTable, ShuffledLikeTheTranscriptionWithSeedPlus14) {
  // For 0xFFFFFFF2, seed + 14 is 2^32 and wraps to 0 in uint32; 0xFFFFFFFF wraps to 13. Both sides
  // must handle the wrap alike.
  for (std::uint32_t seed : {0u, 1u, 42u, 0xFFFFFFF2u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    const auto table = flow::direction_table(seed);
    expect_same_points(ref::directions(seed), std::vector<Position>(table.begin(), table.end()));
  }
}

// ---- Seeding ---------------------------------------------------------------------------------

TEST(Seeding, WithoutDensityEveryCellSeedsInRowMajorOrder) {
  // 7 columns and 5 rows give 35 particles. Particle k lies in column k % 7 and row k / 7, so k =
  // 9 is in column 2, row 1, with its offset inside the cell between 0.1 and 0.9, within a small
  // tolerance.
  const std::vector<Position> particles = flow::seed_particles(nullptr, 7, 5, 0);
  expect_same_points(ref::seed(nullptr, 7, 5, 0), particles);
  for (int k = 0; k < 35; ++k) {
    EXPECT_EQ(static_cast<int>(particles[k].x()), k % 7);
    EXPECT_EQ(static_cast<int>(particles[k].y()), k / 7);
    EXPECT_GE(particles[k].x() - std::floor(particles[k].x()), 0.1f - 1e-6f);
    EXPECT_LE(particles[k].x() - std::floor(particles[k].x()), 0.9f + 1e-6f);
  }
}

TEST(Seeding, DensityDecidesPerCellAndNaNSeeds) {
  ref::Grid density(6, 9);
  std::mt19937 engine(3);
  // Values from -0.2 to 1.2, so some cells lie below 0 and some above 1, and cell (2, 3) is NaN.
  std::uniform_real_distribution<float> value(-0.2f, 1.2f);
  for (float& v : density.cells) v = value(engine);
  density.at(2, 3) = std::numeric_limits<float>::quiet_NaN();
  for (std::uint32_t seed : {0u, 17u}) {
    const std::vector<Position> particles = flow::seed_particles(density.cells.data(), 9, 6, seed);
    expect_same_points(ref::seed(&density, 9, 6, seed), particles);
    bool nan_cell_seeded = false;
    for (const Position& p : particles) {
      const int r = static_cast<int>(p.y());
      const int c = static_cast<int>(p.x());
      // A particle may only come from a cell whose density is positive or NaN; the NaN cell must
      // actually seed for both seeds.
      EXPECT_TRUE(density.at(r, c) > 0.0f || std::isnan(density.at(r, c))) << r << ", " << c;
      nan_cell_seeded = nan_cell_seeded || (r == 2 && c == 3);
    }
    EXPECT_TRUE(nan_cell_seeded);
  }
  // Zero or less never seeds; above one always does.
  EXPECT_TRUE(flow::seed_particles(std::vector<float>(12, 0.0f).data(), 4, 3, 1).empty());
  EXPECT_EQ(flow::seed_particles(std::vector<float>(12, 1.5f).data(), 4, 3, 1).size(), 12u);
}

// ---- Batches -------------------------------------------------------------------------------------

TEST(Batches, PlansForSeveralParticleCounts) {
  struct Case {
    std::int32_t n, chunk, full_count, batches, first_short, first_full, last_short, last_full;
  };
  // Worked rows: 1000 particles give chunk 32, and the last batch starts at 31 × 32 = 992 and
  // traces 8 full, ending at 1000. 300000 gives chunk 9375 with full count capped at 8192, leaving
  // 9375 − 8192 = 1183 short.
  for (const Case c : {Case{1, 1, 0, 1, 1, 0, 1, 0}, Case{20, 1, 0, 20, 1, 0, 1, 0}, Case{32, 1, 1, 32, 0, 1, 0, 1},
                       Case{33, 2, 1, 17, 1, 1, 0, 1}, Case{961, 31, 30, 31, 1, 30, 1, 30},
                       Case{962, 31, 30, 32, 1, 30, 0, 1}, Case{1000, 32, 31, 32, 1, 31, 0, 8},
                       Case{262144, 8192, 8192, 32, 0, 8192, 0, 8192},
                       Case{300000, 9375, 8192, 32, 1183, 8192, 1183, 8192}}) {
    SCOPED_TRACE(c.n);
    const flow::BatchPlan plan = flow::plan_batches(c.n);
    EXPECT_EQ(plan.chunk, c.chunk);
    EXPECT_EQ(plan.full_count, c.full_count);
    EXPECT_EQ(plan.batch_count(), c.batches);
    const flow::Batch first = flow::batch_at(plan, 0);
    // The last batch starts at (batches − 1) × chunk, for example 16 × 2 = 32 for 33 particles.
    const flow::Batch last = flow::batch_at(plan, (c.batches - 1) * plan.chunk);
    EXPECT_EQ(first.short_count, static_cast<std::uint32_t>(c.first_short));
    EXPECT_EQ(first.full_traced, static_cast<std::uint32_t>(c.first_full));
    EXPECT_EQ(first.full_start, first.start + first.short_count);
    EXPECT_EQ(last.short_count, static_cast<std::uint32_t>(c.last_short));
    EXPECT_EQ(last.full_traced, static_cast<std::uint32_t>(c.last_full));
    EXPECT_EQ(last.full_start + last.full_traced, static_cast<std::uint32_t>(c.n));

    int full = 0;
    // The transcription lists one row per batch and reports its full count through the pointer;
    // that count is used in every weight below.
    const std::vector<ref::BatchRow> rows = ref::batches(c.n, &full);
    ASSERT_EQ(static_cast<int>(rows.size()), plan.batch_count());
    for (const ref::BatchRow& row : rows) {
      const flow::Batch b = flow::batch_at(plan, row.start);
      EXPECT_EQ(b.short_count, static_cast<std::uint32_t>(row.short_count));
      EXPECT_EQ(b.full_traced, static_cast<std::uint32_t>(row.full_count));
      // Weights must agree bit for bit at short and long trace lengths, with the same limit of
      // 2^20 on both sides.
      for (float length : {2.0f, 9.5f, 130.0f, 4098.0f})
        EXPECT_EQ(bits(flow::batch_weight(plan, b, length, 1u << 20)),
                  bits(ref::weight(c.n, row.short_count, full, length, 1u << 20)));
    }
  }
  // A run that seeds nothing has a plan of no batch (and no division by its zero chunk).
  EXPECT_EQ(flow::plan_batches(0).batch_count(), 0);
}

TEST(Batches, TraceLengthIsOneFusedMultiplyAdd) {
  // 512 × 1 + 2 = 514. short_length caps at 16, and a NaN length also reads as 16.
  EXPECT_EQ(flow::trace_length(512, 1.0f), 514.0f);
  EXPECT_EQ(bits(flow::trace_length(3, 0.1f)), bits(std::fma(3.0f, 0.1f, 2.0f)));
  EXPECT_EQ(flow::short_length(9.0f), 9.0f);
  EXPECT_EQ(flow::short_length(100.0f), 16.0f);
  EXPECT_EQ(flow::short_length(std::numeric_limits<float>::quiet_NaN()), 16.0f);
}

}  // namespace
