// The particle record, spawning against an independent transcription of the
// draws, a table of tracing cases, deposition by hand-computed fixed-point
// values (saturation included), the kernels against the per-particle
// rules, and alive lists that name no particle.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include "kernel/fixed_point.hpp"
#include "parallel_erosion/particle.hpp"
#include "parallel_erosion/particle_kernels.hpp"
#include "parallel_erosion/particle_rules.hpp"
#include "resampling/resampling_support.hpp"

namespace {

using namespace parallel_erosion;
using resampling_test::HostGrid;

// ---- Independent transcription of the spawn draws -------------------------------------------

std::uint32_t step(std::uint32_t x) {
  // One xorshift step on a 32-bit word, with shifts of 13, 17 and 5 in that order. Each shift-xor
  // can be undone, so the step is a bijection: zero maps to zero, and a nonzero state never
  // becomes zero. That is why start() replaces a zero input before the first step.
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Turns a stepped state into a float in [0, 1]. The multiply and the subtraction wrap modulo 2^32,
// and the product with 2^-32 only rescales. The float conversion keeps 24 bits, so an m within 128
// of 2^32 rounds up to exactly 1.0. The weighted test clamps its cell for that case.
float unit_of(std::uint32_t state) {
  const std::uint32_t m = state * 625341313u - 1u;
  return static_cast<float>(m) * 0x1p-32f;
}

// A zero word would stay zero under step(), so it is replaced by a fixed nonzero word. Every other
// value passes through unchanged.
std::uint32_t start(std::uint32_t value) { return value == 0 ? 0xA2351342u : value; }

// One spawn candidate as the host transcription computes it. It holds the position and the draw
// that weighted spawning compares with the density under that position.
struct Spawned {
  float x;
  float y;
  float acceptance;
};

// Each candidate draws from two streams, both seeded from the seed cast to unsigned plus base + k,
// with different multipliers. A negative seed wraps, so −7 becomes 2^32 − 7. The first stream
// gives x after one step and y after a second step, scaled by cols and rows. The other stream
// gives the acceptance draw. Note the argument order rows, cols, which is the reverse of
// spawn_particles(…, cols, rows, …).
Spawned transcribed_spawn(std::int32_t seed, std::uint32_t base, std::uint32_t k, int rows, int cols) {
  const std::uint32_t s1 = step(start(static_cast<std::uint32_t>(seed) * 111143u + base + k));
  const std::uint32_t s2 = step(s1);
  const std::uint32_t t = step(start(static_cast<std::uint32_t>(seed) * 111187u + base + k));
  return Spawned{static_cast<float>(cols) * unit_of(s1), static_cast<float>(rows) * unit_of(s2), unit_of(t)};
}

// Compares floats by bit pattern, so −0 and +0 differ and a NaN can equal itself. This is the
// exactness the transcription tests ask for.
std::uint32_t bits(float v) {
  std::uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// A grid view over a host grid, for the per-particle rules.
device_grid<const float> view(const HostGrid& g) { return device_grid<const float>{g.cells.data(), g.cols, g.rows}; }

// The queue is in order, so each kernel a test submits runs after the ones before it. The host
// accessors that read results wait for those kernels.
sycl::queue cpu_queue() { return sycl::queue(sycl::cpu_selector_v, sycl::property::queue::in_order{}); }

// Copies every element of a 1-D buffer into a host vector. Building the host accessor waits until
// the queued kernels that write the buffer are done.
template <typename T>
std::vector<T> read_all(sycl::buffer<T, 1>& buffer) {
  sycl::host_accessor access(buffer, sycl::read_only);
  return std::vector<T>(access.get_pointer(), access.get_pointer() + buffer.size());
}

// The records of a particle buffer with their padding bytes cleared: a copy
// need not keep padding, and a buffer that the SYCL implementation does not
// clear holds anything there, so records are compared by their fields only.
std::vector<Particle> read_records(sycl::buffer<Particle, 1>& buffer) {
  // Each record is first copied whole. Its fields are then moved into a zeroed record, which is
  // copied back byte for byte. Afterwards memcmp sees equal bytes exactly when every listed field
  // is equal.
  std::vector<Particle> records = read_all(buffer);
  for (Particle& record : records) {
    Particle fields;
    // The zero fill sets every padding byte of the rebuilt record. Assigning the fields alone
    // would leave those bytes undefined.
    std::memset(static_cast<void*>(&fields), 0, sizeof fields);
    std::copy(std::begin(record.path_height), std::end(record.path_height), fields.path_height);
    std::copy(std::begin(record.path_rise), std::end(record.path_rise), fields.path_rise);
    std::copy(std::begin(record.path_position), std::end(record.path_position), fields.path_position);
    fields.position = record.position;
    fields.path_length = record.path_length;
    fields.total_steps = record.total_steps;
    fields.uphill_steps = record.uphill_steps;
    fields.dead = record.dead;
    fields.stopped = record.stopped;
    fields.surface_height = record.surface_height;
    fields.previous_surface_height = record.previous_surface_height;
    fields.sediment = record.sediment;
    fields.direction_index = record.direction_index;
    // The copy-back uses memcpy rather than assignment, because assignment need not carry the
    // zeroed padding across.
    std::memcpy(static_cast<void*>(&record), &fields, sizeof fields);
  }
  return records;
}

// ---- The record ----------------------------------------------------------------------------------

TEST(ErosionParticle, FillsOneAlignedSlotOf256Bytes) {
  // A Particle takes exactly one 256-byte, 256-aligned slot, so element k of a particle buffer
  // starts at byte 256 × k.
  EXPECT_EQ(sizeof(Particle), 256u);
  EXPECT_EQ(alignof(Particle), 256u);
  // The marker for a surface not yet set is pinned by its exact bit pattern. Spawning writes it,
  // and the tracing test below shows that a surface already set is left alone.
  EXPECT_EQ(bits(unset_surface_height), 0xC97423FEu);
}

// ---- Spawning ----------------------------------------------------------------------------------------

TEST(ErosionSpawn, PositionsAndRecordsFollowTheDraws) {
  sycl::queue q = cpu_queue();
  for (const std::int32_t seed : {0, 1, -7, 1234567}) {
    SCOPED_TRACE(seed);
    const std::uint32_t n = 37;
    // The candidates are numbered from base, not from 0, so the offset base + k shows up in both
    // the draws and the direction index.
    const std::uint32_t base = 3u * n;
    sycl::buffer<Particle, 1> particles{sycl::range<1>(n)};
    sycl::buffer<std::uint32_t, 1> alive{sycl::range<1>(n)};
    Parameters p{};
    p.seed = seed;
    // Here cols = 50 and rows = 30, matching transcribed_spawn(…, 30, 50) below.
    spawn_particles(q, base, 50, 30, p, particles, alive);
    const std::vector<Particle> records = read_all(particles);
    const std::vector<std::uint32_t> list = read_all(alive);
    for (std::uint32_t k = 0; k < n; ++k) {
      const Spawned s = transcribed_spawn(seed, base, k, 30, 50);
      ASSERT_EQ(bits(records[k].position.x()), bits(s.x)) << k;
      ASSERT_EQ(bits(records[k].position.y()), bits(s.y)) << k;
      // The direction index is the candidate number modulo 32. For example, base 111 and k 3 give
      // 114 & 31 = 18.
      EXPECT_EQ(records[k].direction_index, static_cast<std::int32_t>((base + k) & 31u));
      EXPECT_EQ(bits(records[k].surface_height), 0xC97423FEu);
      EXPECT_EQ(records[k].path_length, 0);
      EXPECT_EQ(records[k].total_steps, 0);
      EXPECT_EQ(records[k].uphill_steps, 0);
      EXPECT_EQ(records[k].dead, 0);
      EXPECT_EQ(records[k].stopped, 0);
      EXPECT_EQ(records[k].sediment, 0.0f);
      // Uniform spawning keeps every candidate, so the alive list is the identity 0 … n − 1.
      EXPECT_EQ(list[k], k);
    }
  }
}

// Weighted spawning keeps candidate k only when its acceptance draw is strictly below the density
// of the cell under its position. Accepted candidates take slots through an atomic counter, so the
// slot order is not fixed.
TEST(ErosionSpawn, WeightedSpawningAcceptsExactlyTheDrawsBelowTheDensity) {
  sycl::queue q = cpu_queue();
  const int rows = 20;
  const int cols = 28;
  HostGrid density = resampling_test::random_grid(rows, cols, 4u);
  for (float& v : density.cells) v = (v + 100.0f) / 200.0f;  // [0, 1)
  // Acceptance draws are never negative, so a zero-density cell rejects every candidate that lands
  // on it.
  density.at(3, 3) = 0.0f;
  const std::uint32_t n = 64;
  const std::uint32_t base = 5u * n;
  Parameters p{};
  p.seed = 99;
  sycl::buffer<float, 2> density_buffer = resampling_test::make_buffer(density);
  sycl::buffer<Particle, 1> particles{sycl::range<1>(n)};
  sycl::buffer<std::uint32_t, 1> alive{sycl::range<1>(n)};
  // The counter must start at zero because the kernel hands out slots by incrementing it.
  sycl::buffer<std::uint32_t, 1> counter{sycl::range<1>(1)};
  { sycl::host_accessor(counter, sycl::write_only)[0] = 0; }
  spawn_particles_weighted(q, base, cols, rows, p, density_buffer, counter, particles, alive);

  std::vector<std::uint32_t> expected;  // accepted candidate indices
  for (std::uint32_t k = 0; k < n; ++k) {
    const Spawned s = transcribed_spawn(99, base, k, rows, cols);
    // The row comes from y and the column from x. Both are clamped, because a draw of exactly 1.0
    // places a position on the far edge.
    const int r = std::min(static_cast<int>(s.y), rows - 1);
    const int c = std::min(static_cast<int>(s.x), cols - 1);
    // The comparison is strict: a draw equal to the density is rejected, matching the rule the
    // kernel is held to.
    if (s.acceptance < density.at(r, c)) expected.push_back(k);
  }
  // These two bounds make sure the seed yields both accepted and rejected candidates, so the test
  // exercises the filter at all.
  ASSERT_GT(expected.size(), 5u);
  ASSERT_LT(expected.size(), n);
  const std::uint32_t count = sycl::host_accessor(counter, sycl::read_only)[0];
  ASSERT_EQ(count, expected.size());
  // Slots follow the order of the increments; a candidate's record names it
  // through its position and direction index.
  const std::vector<Particle> records = read_all(particles);
  const std::vector<std::uint32_t> list = read_all(alive);
  std::vector<bool> seen(n, false);
  // Each slot must hold one accepted candidate, identified by its exact position bits and
  // direction index. The seen flags stop two slots from claiming the same candidate, so together
  // the slots are a permutation of the expected set.
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    EXPECT_EQ(list[slot], slot);
    bool matched = false;
    for (const std::uint32_t k : expected) {
      const Spawned s = transcribed_spawn(99, base, k, rows, cols);
      if (bits(records[slot].position.x()) == bits(s.x) && bits(records[slot].position.y()) == bits(s.y) &&
          records[slot].direction_index == static_cast<std::int32_t>((base + k) & 31u) && !seen[k]) {
        seen[k] = matched = true;
        break;
      }
    }
    EXPECT_TRUE(matched) << "slot " << slot;
  }
}

// The row-ordered spawning holds the records of the defined spawning (every
// candidate, or the accepted ones) once each, in non-decreasing row bands.
std::vector<Particle> sorted_records(std::vector<Particle> records) {
  // Sorting by the raw bytes gives a total order over records. Two sets that hold the same records
  // in any slot order then compare equal with one memcmp. This relies on read_records having
  // zeroed the padding.
  std::sort(records.begin(), records.end(),
            [](const Particle& a, const Particle& b) { return std::memcmp(&a, &b, sizeof(Particle)) < 0; });
  return records;
}

// Row-ordered spawning must produce the same multiset of records as the defined spawning, with
// slots grouped so that their row bands never decrease.
TEST(ErosionSpawn, RowOrderHoldsTheDefinedParticlesBandByBand) {
  sycl::queue q = cpu_queue();
  const int rows = 23;
  const int cols = 31;
  HostGrid density = resampling_test::random_grid(rows, cols, 8u);
  for (float& v : density.cells) v = (v + 100.0f) / 200.0f;  // [0, 1)
  sycl::buffer<float, 2> density_buffer = resampling_test::make_buffer(density);
  const std::uint32_t n = 150;
  const std::uint32_t base = 2u * n;
  Parameters p{};
  p.seed = 41;
  // Both spawn kinds are tried. Band counts of 1, 4 and 23 cover one band for the whole grid, a
  // few bands, and one band per row (rows = 23).
  for (const bool weighted : {false, true})
    for (const std::uint32_t bands : {1u, 4u, 23u}) {
      SCOPED_TRACE(testing::Message() << (weighted ? "weighted, " : "uniform, ") << bands << " bands");
      sycl::buffer<Particle, 1> defined{sycl::range<1>(n)};
      sycl::buffer<std::uint32_t, 1> defined_alive{sycl::range<1>(n)};
      sycl::buffer<std::uint32_t, 1> counter{sycl::range<1>(1)};
      { sycl::host_accessor(counter, sycl::write_only)[0] = 0; }
      // Uniform spawning keeps all n candidates. The weighted count is read from its counter after
      // the defined spawn.
      std::uint32_t expected_count = n;
      if (weighted) {
        spawn_particles_weighted(q, base, cols, rows, p, density_buffer, counter, defined, defined_alive);
        expected_count = sycl::host_accessor(counter, sycl::read_only)[0];
      } else {
        spawn_particles(q, base, cols, rows, p, defined, defined_alive);
      }
      sycl::buffer<Particle, 1> ordered{sycl::range<1>(n)};
      sycl::buffer<std::uint32_t, 1> ordered_alive{sycl::range<1>(n)};
      // One slot per band is given to the row-ordered spawn.
      sycl::buffer<std::uint32_t, 1> band_slots{sycl::range<1>(bands)};
      const std::uint32_t count = spawn_particles_in_row_order(q, base, cols, rows, p, weighted, density_buffer,
                                                               band_slots, ordered, ordered_alive);
      ASSERT_EQ(count, expected_count);
      std::vector<Particle> expected = read_records(defined);
      std::vector<Particle> records = read_records(ordered);
      // Only the first count records are defined, so the remainder of each buffer is dropped
      // before comparing.
      expected.resize(count);
      records.resize(count);
      const std::vector<Particle> expected_sorted = sorted_records(expected);
      const std::vector<Particle> records_sorted = sorted_records(records);
      EXPECT_EQ(std::memcmp(expected_sorted.data(), records_sorted.data(), count * sizeof(Particle)), 0);
      const std::vector<std::uint32_t> list = read_all(ordered_alive);
      int previous_band = 0;
      for (std::uint32_t slot = 0; slot < count; ++slot) {
        EXPECT_EQ(list[slot], slot);
        const int row = cell_under(records[slot].position, rows, cols).row;
        // The band of a row is row × bands / rows, in integer division. With 23 rows and 4 bands,
        // row 5 gives 20 / 23 = 0, row 6 gives 24 / 23 = 1, and row 22 gives 88 / 23 = 3.
        const int band = row * static_cast<int>(bands) / rows;
        EXPECT_GE(band, previous_band) << "slot " << slot;
        previous_band = band;
      }
    }
}

// On a 6 × 10 grid, cell_under truncates coordinates to a cell and clamps them into the grid. The
// cases check each way of doing so. (10, 6) lies on the far edge and clamps to row 5, column 9.
// (9.999, 5.5) truncates to the same cell. (−3, 1e30) clamps to column 0 and row 5. A NaN
// coordinate gives cell (0, 0).
TEST(ErosionSpawn, TheCellUnderAPositionIsClampedAndNanSafe) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    int row, column;
  };
  for (const Case& c : {Case{10.0f, 6.0f, 5, 9}, Case{9.999f, 5.5f, 5, 9}, Case{0.0f, 0.0f, 0, 0},
                        Case{-3.0f, 1e30f, 5, 0}, Case{nan, nan, 0, 0}}) {
    const cell_index cell = cell_under(sycl::float2(c.x, c.y), 6, 10);
    EXPECT_EQ(cell.row, c.row) << c.x << ", " << c.y;
    EXPECT_EQ(cell.column, c.column) << c.x << ", " << c.y;
  }
}

// ---- Tracing -------------------------------------------------------------------------------------------

// Heights that depend only on the column: h(c) for every row.
HostGrid columns_profile(int rows, int cols, float (*h)(int)) {
  // Every row gets the same profile, so a trace along a row sees only h of the column.
  HostGrid g(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) g.at(i, j) = h(j);
  return g;
}

// A table of directions all pointing along +x, so traces stay on a row.
std::vector<sycl::float2> eastward_table() { return std::vector<sycl::float2>(32, sycl::float2(1.0f, 0.0f)); }

// The preset total and uphill step counts are written into the particle before tracing, so one
// profile can meet the different limits of a life. position_unchanged asks that the particle still
// sit where it started.
struct TraceCase {
  const char* name;
  HostGrid heights;
  float x, y;
  std::int32_t total_steps, uphill_steps;
  // Expected:
  int path_length;
  bool survives, dead, stopped;
  bool position_unchanged;
};

// visits counts the calls to the tracing callback, which is made once per recorded point.
struct TraceResult {
  Particle p;
  int visits;
  bool survives;
};

// A fresh particle at (x, y) has the case's step counts put in place and is traced once over the
// eastward table. The result pairs the traced record with the callback count and with
// trace_particle's verdict on whether the particle survives.
TraceResult trace(const TraceCase& c) {
  Particle p = fresh_particle(sycl::float2(c.x, c.y), 0, 0);
  p.total_steps = c.total_steps;
  p.uphill_steps = c.uphill_steps;
  const std::vector<sycl::float2> table = eastward_table();
  int visits = 0;
  const bool survives = trace_particle(p, view(c.heights), table.data(), [&](sycl::float2) { ++visits; });
  return TraceResult{p, visits, survives};
}

// Each column lies 10 below the one before it, so every eastward step falls. flat gives the same
// height of 2 everywhere.
float descending(int c) { return -10.0f * static_cast<float>(c); }
float flat(int) { return 2.0f; }
// Falls towards column 9, then climbs a wall that keeps rising.
float wall(int c) { return c < 10 ? -static_cast<float>(c) : 50.0f * static_cast<float>(c - 9); }

TEST(ErosionTrace, CasesOfOnePass) {
  // Every case runs on a 12 × 40 grid at row 5.5. The columns after the start are the preset total
  // and uphill steps, then the expected path length, survival, dead and stopped flags, and whether
  // the position stays put. The two wall cases with presets differ from the early-life case only
  // in those counts.
  const std::vector<TraceCase> cases = {
      {"outside_the_valid_area", columns_profile(12, 40, descending), 0.3f, 5.5f, 0, 0, 0, false, false, true, true},
      {"flat_spot", columns_profile(12, 40, flat), 10.5f, 5.5f, 0, 0, 1, false, false, true, true},
      {"eleven_step_descent", columns_profile(12, 40, descending), 5.5f, 5.5f, 0, 0, 12, true, false, false, false},
      {"rise_early_in_life", columns_profile(12, 40, wall), 8.6f, 5.5f, 0, 0, 1, false, true, true, true},
      {"fifth_rise_of_a_life", columns_profile(12, 40, wall), 8.6f, 5.5f, 10, 4, 1, false, true, true, true},
      // The fourth rise turns it back west (the inertia weight is chosen before the
      // step's rise is known), one descent, then the climb back up is the fifth.
      {"fourth_rise_then_fifth", columns_profile(12, 40, wall), 8.6f, 5.5f, 10, 3, 3, false, true, true, false},
      {"leaves_on_the_first_step", columns_profile(12, 40, descending), 38.2f, 5.5f, 0, 0, 1, false, false, true,
       true},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TraceResult r = trace(c);
    EXPECT_EQ(r.p.path_length, c.path_length);
    // The callback fires exactly once per recorded point. That is the coupling the kernel's flow
    // grid relies on.
    EXPECT_EQ(r.visits, c.path_length);  // one visit per recorded point
    // The total step count grows by the points recorded in this pass, on top of the preset.
    EXPECT_EQ(r.p.total_steps, c.total_steps + c.path_length);
    EXPECT_EQ(r.survives, c.survives);
    EXPECT_EQ(r.p.dead != 0, c.dead);
    EXPECT_EQ(r.p.stopped != 0, c.stopped);
    if (c.position_unchanged) {
      EXPECT_EQ(r.p.position.x(), c.x);
      EXPECT_EQ(r.p.position.y(), c.y);
    }
    // A survivor ends on its last recorded point. On these profiles its recorded heights fall
    // strictly from each point to the next.
    if (c.survives) {
      EXPECT_EQ(r.p.position.x(), r.p.path_position[c.path_length - 1].x());
      for (int i = 0; i + 1 < c.path_length; ++i) EXPECT_GT(r.p.path_height[i], r.p.path_height[i + 1]);
    }
  }
}

TEST(ErosionTrace, ARisingStepRecordsItsRiseAndTheSurfaceIsSetOnce) {
  const HostGrid heights = columns_profile(12, 40, wall);
  Particle p = fresh_particle(sycl::float2(8.6f, 5.5f), 0, 0);
  const std::vector<sycl::float2> table = eastward_table();
  trace_particle(p, view(heights), table.data(), [](sycl::float2) {});
  // Start at x − ½ = 8.1: h = −8.1; the step to 9.6 samples −9 + 59 × 0.1 = −3.1.
  EXPECT_FLOAT_EQ(p.surface_height, -8.1f);
  EXPECT_FLOAT_EQ(p.previous_surface_height, -8.1f);
  EXPECT_NEAR(p.path_height[0], -3.1f, 1e-4f);
  // The rise is the sampled height minus the surface before the step: −3.1 − (−8.1) = 5.
  EXPECT_NEAR(p.path_rise[0], 5.0f, 1e-4f);
  EXPECT_EQ(p.path_rise[0], p.path_height[0] - p.previous_surface_height);
  EXPECT_EQ(p.uphill_steps, 1);
  // After this rising step the direction index reads 1, where it started at 0.
  EXPECT_EQ(p.direction_index, 1);
  // A surface already set is kept.
  Particle q = fresh_particle(sycl::float2(8.6f, 5.5f), 0, 0);
  q.surface_height = 3.0f;
  trace_particle(q, view(heights), table.data(), [](sycl::float2) {});
  EXPECT_EQ(q.surface_height, 3.0f);
}

// ---- Deposition ------------------------------------------------------------------------------------------

struct Added {
  // One callback of deposit_path: the x of the point, its fixed-point amount and its weight.
  float x;
  std::int32_t units;
  std::int32_t weight;
};

deposit_constants unit_constants() {
  // The zero-initialised constants get unit factors, so the hand-worked amounts below depend only
  // on the three tangents.
  deposit_constants k{};
  k.slope_factor = 1.0f;
  k.cell_to_height = 1.0f;
  k.level_erosion_strength = 1.0f;
  k.erosion_strength = 1.0f;
  k.capacity_scale = 1.0f;  // no height-drop term: G = 0.15
  k.steep_sensitivity = 1.0f;
  k.fill_tangent = 1.0f;
  k.flat_tangent = 0.1f;
  k.band_tangent = 0.5f;
  return k;
}

// A particle whose pass recorded `m` points on flat ground at height 0 (a
// length past max_path_points with every point of the path recorded).
Particle flat_path(int m) {
  Particle p = fresh_particle(sycl::float2(0.5f, 0.5f), 0, 0);
  p.surface_height = 0.0f;
  p.path_length = m;
  // Only the first max_path_points positions can be stored. A length of 13 or INT_MAX therefore
  // fills the same stored points and leaves path_length itself unclamped.
  for (int i = 0; i < m && i < max_path_points; ++i)
    p.path_position[i] = sycl::float2(0.5f + static_cast<float>(i), 0.5f);
  return p;
}

// Collects each deposit_path callback in call order, so the cases can compare units, weights and
// positions point by point.
std::vector<Added> deposit(Particle& p, const deposit_constants& k) {
  std::vector<Added> added;
  deposit_path(p, k, [&](sycl::float2 at, std::int32_t units, std::int32_t weight) {
    added.push_back(Added{at.x(), units, weight});
  });
  return added;
}

// On flat ground with no load, G = 0.15 and the carried surface cuts 0.15
// below the ground at every point: chg = −0.15f. An end point adds
// trunc(0.5 × −0.15f × 2^23) = trunc(−629145.625) = −629145 units with
// weight 1, an inner point trunc(2 × −0.15f × 2^23) = trunc(−2516582.5) =
// −2516582 with weight 2. A record whose length passes the 12 points a path
// holds (left so by a failed kernel) deposits its 12 points.
TEST(ErosionDeposit, FixedPointAmountsOfHandWorkedPaths) {
  const deposit_constants k = unit_constants();
  // In the twelve-point expectation the two end points carry half amounts with weight 1, and the
  // ten inner points carry the full amount with weight 2.
  std::vector<std::int32_t> twelve_units(12, -2516582), twelve_weights(12, 2);
  twelve_units.front() = twelve_units.back() = -629145;
  twelve_weights.front() = twelve_weights.back() = 1;
  struct Case {
    const char* name;
    int points;
    bool dead;
    float rise0;
    std::vector<std::int32_t> units;
    std::vector<std::int32_t> weights;
  };
  // A dead record changes nothing, but each of its points still adds weight 1. A positive rise at
  // the first point takes the place of the −0.15 cut for that point. Rise 0.25 gives 2097152 =
  // 0.25 × 2^23, and rise 0.5 on a dead record gives 4194304 = 0.5 × 2^23, while its second point
  // adds 0.
  const std::vector<Case> cases = {
      {"no_points", 0, false, 0.0f, {}, {}},
      {"single_point", 1, false, 0.0f, {-629145}, {1}},
      {"three_points", 3, false, 0.0f, {-629145, -2516582, -629145}, {1, 2, 1}},
      {"dead_changes_nothing_but_counts", 3, true, 0.0f, {0, 0, 0}, {1, 1, 1}},
      {"dead_keeps_its_rise", 2, true, 0.5f, {4194304, 0}, {1, 1}},
      {"rise_is_a_lower_bound", 1, false, 0.25f, {2097152}, {1}},
      {"twelve_points", 12, false, 0.0f, twelve_units, twelve_weights},
      {"length_13_walks_twelve", 13, false, 0.0f, twelve_units, twelve_weights},
      {"largest_length_walks_twelve", std::numeric_limits<std::int32_t>::max(), false, 0.0f, twelve_units,
       twelve_weights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Particle p = flat_path(c.points);
    p.dead = c.dead ? 1 : 0;
    if (c.points > 0) p.path_rise[0] = c.rise0;
    const std::vector<Added> added = deposit(p, k);
    ASSERT_EQ(added.size(), c.units.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
      EXPECT_EQ(added[i].units, c.units[i]) << i;
      EXPECT_EQ(added[i].weight, c.weights[i]) << i;
      // Deposits are reported at each recorded position in path order, so point i sits at x = 0.5
      // + i.
      EXPECT_EQ(added[i].x, 0.5f + static_cast<float>(i));
    }
  }
  // The carried state after the single point: the surface cut to −0.15, the
  // eroded 0.15 now carried.
  Particle p = flat_path(1);
  deposit(p, k);
  EXPECT_EQ(p.surface_height, -0.15f);
  // The surface before the point is kept as the previous surface, while the current one moves down
  // to the cut.
  EXPECT_EQ(p.previous_surface_height, 0.0f);
  EXPECT_EQ(p.sediment, 0.15f);
}

TEST(ErosionDeposit, ConversionsAndSumsSaturate) {
  // Conversions saturate rather than wrap. 1000 at 2^23 units per height is about 8.39e9, well
  // past 2^31 − 1, so it clamps to the int32 maximum. −1000 clamps to the minimum.
  EXPECT_EQ(fixed_point_units(1000.0f, units_per_height), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(fixed_point_units(-1000.0f, units_per_height), std::numeric_limits<std::int32_t>::min());
  // A NaN amount converts to zero units, so it adds nothing to a cell's sum.
  EXPECT_EQ(fixed_point_units(std::numeric_limits<float>::quiet_NaN(), units_per_height), 0);
  // The conversion truncates toward zero: −0.075 × 2^23 = −629145.6 becomes −629145.
  EXPECT_EQ(fixed_point_units(-0.075f, units_per_height), -629145);
  // A 64-bit sum is clamped into the int32 range: three maxima clamp to the maximum, −5 × 2^31 to
  // the minimum, and a value already in range is unchanged.
  EXPECT_EQ(saturated_sum(std::int64_t{3} * std::numeric_limits<std::int32_t>::max()),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturated_sum(std::int64_t{-5} << 31), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturated_sum(-629145), -629145);
  // The per-cell rules of the apply pass.
  EXPECT_EQ(mean_change(-629145, 1), static_cast<float>(-629145) * 0x1p-23f);
  // A positive change adds to the deposition in full. A negative one removes only 0.95 of its
  // size, and the deposition never goes below 0: 0.1 − 0.475 gives 0.
  EXPECT_EQ(deposition_after(1.0f, 0.5f), 1.5f);
  EXPECT_EQ(deposition_after(1.0f, -0.5f), 1.0f - 0.95f * 0.5f);
  EXPECT_EQ(deposition_after(0.1f, -0.5f), 0.0f);
  EXPECT_EQ(scaled_flow(250.0f), 0.25f);
  EXPECT_EQ(scaled_flow(1000.0f), 1.0f);
  // A NaN flow maps to 1, the same as a flow at or above the top of the scale, never to NaN.
  EXPECT_EQ(scaled_flow(std::numeric_limits<float>::quiet_NaN()), 1.0f);
}

// ---- The kernels against the rules --------------------------------------------------------------------------

TEST(ErosionKernels, TracingFiveParticlesMatchesTheRuleAndListsTheSurvivors) {
  sycl::queue q = cpu_queue();
  const HostGrid heights = columns_profile(12, 40, descending);
  const float xs[5] = {5.5f, 0.2f, 8.5f, 38.2f, 20.5f};  // survives, outside, survives, leaves, survives
  std::vector<Particle> records;
  for (float x : xs) records.push_back(fresh_particle(sycl::float2(x, 4.5f), 0, 0));
  std::vector<sycl::float2> table = eastward_table();
  // From a const pointer the buffer copies the records: from a writable one a
  // SYCL implementation may work in the array itself while the buffer lives
  // (AdaptiveCpp does on a processor), and the rule below needs the records
  // as they were.
  sycl::buffer<Particle, 1> particles(std::as_const(records).data(), sycl::range<1>(5));
  // The alive list is a permutation, not the identity, so the kernel must reach each particle
  // through its list entry rather than its own work-item number.
  std::vector<std::uint32_t> order = {4, 0, 3, 2, 1};
  sycl::buffer<std::uint32_t, 1> alive(order.data(), sycl::range<1>(5));
  sycl::buffer<std::uint32_t, 1> survivors{sycl::range<1>(5)};
  // The counter starts at zero because survivors take their slots by incrementing it.
  sycl::buffer<std::uint32_t, 1> counter{sycl::range<1>(1)};
  { sycl::host_accessor(counter, sycl::write_only)[0] = 0; }
  sycl::buffer<float, 2> height_buffer = resampling_test::make_buffer(heights);
  // The flow grid starts at zero, and each recorded point adds 1 to the cell under it.
  sycl::buffer<float, 2> flow = resampling_test::make_buffer(HostGrid(12, 40));
  sycl::buffer<sycl::float2, 1> directions(table.data(), sycl::range<1>(32));
  trace_particles(q, 5, alive, particles, height_buffer, flow, directions, counter, survivors);

  HostGrid expected_flow(12, 40);
  std::vector<std::uint32_t> expected_survivors;
  const std::vector<Particle> traced = read_all(particles);
  // Each original record is replayed through the host rule. The flow is rebuilt from its visits,
  // and the kernel's record must match the rule's byte for byte.
  for (std::uint32_t k = 0; k < 5; ++k) {
    Particle p = records[k];
    const bool survives = trace_particle(p, view(heights), table.data(), [&](sycl::float2 at) {
      const cell_index c = cell_under(at, 12, 40);
      expected_flow.at(c.row, c.column) += 1.0f;
    });
    if (survives) expected_survivors.push_back(k);
    EXPECT_EQ(std::memcmp(&p, &traced[k], sizeof(Particle)), 0) << k;
  }
  EXPECT_EQ(expected_survivors, (std::vector<std::uint32_t>{0, 2, 4}));
  const std::uint32_t count = sycl::host_accessor(counter, sycl::read_only)[0];
  ASSERT_EQ(count, 3u);
  // Survivors take slots in the order of the atomic increments, so the listed numbers are sorted
  // before they are compared.
  std::vector<std::uint32_t> listed = read_all(survivors);
  listed.resize(count);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected_survivors);
  // Every visit adds exactly 1.0, so the flow counts are exact integers. The kernel and host grids
  // must agree bit for bit.
  resampling_test::expect_same_bits(expected_flow, resampling_test::read_buffer(flow));
}

TEST(ErosionKernels, DepositsSumIn64BitsAndSaturateOnceWhenApplied) {
  sycl::queue q = cpu_queue();
  // Three dead particles with one huge rise each at cell (0, 1), and one live
  // flat single point at cell (0, 3).
  std::vector<Particle> records(4);
  // Each rise of 1000 converts to the saturated int32 maximum. Three of them at one cell sum in 64
  // bits to 3 × (2^31 − 1) without wrapping.
  for (int k = 0; k < 3; ++k) {
    records[k] = flat_path(1);
    records[k].dead = 1;
    records[k].path_position[0] = sycl::float2(1.5f, 0.5f);
    records[k].path_rise[0] = 1000.0f;
  }
  records[3] = flat_path(1);
  records[3].path_position[0] = sycl::float2(3.5f, 0.5f);
  sycl::buffer<Particle, 1> particles(records.data(), sycl::range<1>(4));
  // Without write-back, destroying the buffer does not copy the kernel's changes into the host
  // records.
  particles.set_write_back(false);
  std::vector<std::uint32_t> order = {0, 1, 2, 3};
  sycl::buffer<std::uint32_t, 1> alive(order.data(), sycl::range<1>(4));
  sycl::buffer<std::int64_t, 2> sums{sycl::range<2>(2, 5)};
  sycl::buffer<std::int32_t, 2> weights{sycl::range<2>(2, 5)};
  // Ten entries are enough for a 2 × 5 grid if every cell is listed once.
  sycl::buffer<std::uint32_t, 1> touched{sycl::range<1>(10)};
  sycl::buffer<std::uint32_t, 1> touched_count{sycl::range<1>(1)};
  { sycl::host_accessor(touched_count, sycl::write_only)[0] = 0; }
  // The accumulators are cleared before depositing, since the kernel adds into them.
  clear_accumulators(q, sums, weights);
  deposit_along_paths(q, 4, alive, particles, unit_constants(), sums, weights, touched, touched_count);
  {
    sycl::host_accessor s(sums, sycl::read_only);
    EXPECT_EQ(s[0][1], std::int64_t{3} * std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(s[0][3], -629145);
  }
  // Each reached cell is listed once.
  const std::uint32_t listed = sycl::host_accessor(touched_count, sycl::read_only)[0];
  // Three particles reach cell (0, 1), yet it is listed once. The touched list names cells, not
  // deposits.
  ASSERT_EQ(listed, 2u);
  std::vector<std::uint32_t> cells = read_all(touched);
  cells.resize(listed);
  std::sort(cells.begin(), cells.end());
  // Both cells lie in row 0, so the listed numbers equal their columns.
  EXPECT_EQ(cells, (std::vector<std::uint32_t>{1, 3}));
  sycl::buffer<float, 2> heights = resampling_test::make_buffer(HostGrid(2, 5, 1.0f));
  sycl::buffer<float, 2> deposition = resampling_test::make_buffer(HostGrid(2, 5, 0.01f));
  sycl::buffer<float, 2> erosion = resampling_test::make_buffer(HostGrid(2, 5));
  // The bound 4 × 12 is four particles of at most twelve points each.
  apply_touched_deposits(q, touched, touched_count, 4 * 12, weights, sums, heights, deposition, erosion);
  const HostGrid h = resampling_test::read_buffer(heights);
  const HostGrid dep = resampling_test::read_buffer(deposition);
  const HostGrid ero = resampling_test::read_buffer(erosion);
  const float up = 256.0f / 3.0f;  // float(2^31 − 1) = 2^31: 256 height units, over 3 weights
  const float down = static_cast<float>(-629145) * 0x1p-23f;
  EXPECT_EQ(h.at(0, 1), 1.0f + up);
  EXPECT_EQ(dep.at(0, 1), 0.01f + up);
  EXPECT_EQ(ero.at(0, 1), 0.0f);
  EXPECT_EQ(h.at(0, 3), 1.0f + down);
  EXPECT_EQ(dep.at(0, 3), 0.0f);  // 0.01 − 0.95 × 0.075 stops at 0
  // The height lost at the cell is recorded as erosion, +0.075. The raised cell records no
  // erosion.
  EXPECT_EQ(ero.at(0, 3), -down);
  for (int c : {0, 2, 4}) {  // untouched cells
    EXPECT_EQ(h.at(0, c), 1.0f);
    EXPECT_EQ(dep.at(0, c), 0.01f);
    EXPECT_EQ(ero.at(0, c), 0.0f);
  }
  sycl::host_accessor s(sums, sycl::read_only);
  sycl::host_accessor w(weights, sycl::read_only);
  // Applying the deposits also resets every cell's sum and weight to zero, leaving the
  // accumulators ready for the next pass.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 5; ++c) {
      EXPECT_EQ(s[r][c], 0);
      EXPECT_EQ(w[r][c], 0);
    }
}

// Two passes of real particles on rough terrain, applied by the touched list
// and by the defined sweep over every cell: the same bits in every grid.
template <typename T>
std::vector<T> cells_of(sycl::buffer<T, 2>& buffer) {
  // Copies a whole 2-D buffer, row by row, into a host vector for exact comparison.
  sycl::host_accessor access(buffer, sycl::read_only);
  return std::vector<T>(access.get_pointer(), access.get_pointer() + buffer.size());
}

// Builds a new buffer of the given extent from host values. The vector must hold at least
// extent.size() values, in the same row-major order cells_of produced.
template <typename T>
sycl::buffer<T, 2> buffer_of(const std::vector<T>& cells, sycl::range<2> extent) {
  sycl::buffer<T, 2> buffer(extent);
  sycl::host_accessor access(buffer, sycl::write_only);
  std::copy(cells.begin(), cells.end(), access.get_pointer());
  return buffer;
}

// Over two passes on a rough terrain, applying the deposits through the touched list must leave
// every grid with the same bits as a sweep over all cells. Both paths must also clear the sums and
// weights.
TEST(ErosionKernels, TheTouchedListGivesTheBitsOfTheFullSweep) {
  sycl::queue q = cpu_queue();
  const int rows = 48;
  const int cols = 56;
  const sycl::range<2> extent(rows, cols);
  HostGrid terrain(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      terrain.at(i, j) = 3.0f * std::sin(0.2f * static_cast<float>(j)) + 0.05f * static_cast<float>(i * j % 7) -
                         0.1f * static_cast<float>(i);
  const std::uint32_t n = 40;
  Parameters p{};
  p.seed = 17;
  std::vector<sycl::float2> table = eastward_table();
  for (int k = 0; k < 32; ++k)
    table[k] = sycl::float2(std::cos(0.19634954f * static_cast<float>(k)), std::sin(0.19634954f * static_cast<float>(k)));
  sycl::buffer<sycl::float2, 1> directions(table.data(), sycl::range<1>(32));
  sycl::buffer<Particle, 1> particles{sycl::range<1>(n)};
  sycl::buffer<std::uint32_t, 1> alive{sycl::range<1>(n)}, survivors{sycl::range<1>(n)}, counter{sycl::range<1>(1)};
  // Each particle reaches at most 12 cells in a pass, so 12n entries cover any touched list.
  sycl::buffer<std::uint32_t, 1> touched{sycl::range<1>(12 * n)}, touched_count{sycl::range<1>(1)};
  sycl::buffer<float, 2> heights = resampling_test::make_buffer(terrain);
  sycl::buffer<float, 2> flow = resampling_test::make_buffer(HostGrid(rows, cols));
  sycl::buffer<float, 2> deposition = resampling_test::make_buffer(HostGrid(rows, cols, 0.02f));
  sycl::buffer<float, 2> erosion = resampling_test::make_buffer(HostGrid(rows, cols));
  sycl::buffer<std::int64_t, 2> sums{extent};
  sycl::buffer<std::int32_t, 2> weights{extent};
  // The accumulators are cleared once only, because each pass's apply clears them again.
  clear_accumulators(q, sums, weights);
  spawn_particles(q, 0, cols, rows, p, particles, alive);
  deposit_constants k = unit_constants();
  k.capacity_scale = 1.5f;
  k.cell_to_height = 0.5f;
  k.slope_factor = 2.0f;
  std::uint32_t count = n;
  // There are at most two passes, ending early if none survive. Both counters are reset at the
  // start of each pass, since both kernels append through them.
  for (int pass = 0; pass < 2 && count > 0; ++pass) {
    { sycl::host_accessor(counter, sycl::write_only)[0] = 0; }
    { sycl::host_accessor(touched_count, sycl::write_only)[0] = 0; }
    trace_particles(q, count, alive, particles, heights, flow, directions, counter, survivors);
    deposit_along_paths(q, count, alive, particles, k, sums, weights, touched, touched_count);
    const std::uint32_t listed = sycl::host_accessor(touched_count, sycl::read_only)[0];
    ASSERT_GT(listed, 0u);
    // The defined sweep on copies of every grid.
    sycl::buffer<std::int32_t, 2> weights_copy = buffer_of(cells_of(weights), extent);
    sycl::buffer<std::int64_t, 2> sums_copy = buffer_of(cells_of(sums), extent);
    sycl::buffer<float, 2> heights_copy = buffer_of(cells_of(heights), extent);
    sycl::buffer<float, 2> deposition_copy = buffer_of(cells_of(deposition), extent);
    sycl::buffer<float, 2> erosion_copy = buffer_of(cells_of(erosion), extent);
    apply_deposits(q, weights_copy, sums_copy, heights_copy, deposition_copy, erosion_copy);
    // The touched-list apply works on the live buffers, and its result carries on into the next
    // pass.
    apply_touched_deposits(q, touched, touched_count, count * 12, weights, sums, heights, deposition, erosion);
    EXPECT_EQ(cells_of(heights), cells_of(heights_copy));
    EXPECT_EQ(cells_of(deposition), cells_of(deposition_copy));
    EXPECT_EQ(cells_of(erosion), cells_of(erosion_copy));
    EXPECT_EQ(cells_of(weights), std::vector<std::int32_t>(rows * cols, 0));
    EXPECT_EQ(cells_of(sums), std::vector<std::int64_t>(rows * cols, 0));
    // The survivor list becomes the next pass's alive list by swapping the buffer handles, and the
    // survivor count becomes its length.
    count = sycl::host_accessor(counter, sycl::read_only)[0];
    std::swap(alive, survivors);
  }
}

// Tracing and depositing in one launch against the two launches: the same
// records, visits, sums, weights, survivors and touched cells, pass by pass.
TEST(ErosionKernels, OneLaunchPerPassGivesTheBitsOfTracingThenDepositing) {
  sycl::queue q = cpu_queue();
  const int rows = 64;
  const int cols = 72;
  const sycl::range<2> extent(rows, cols);
  HostGrid terrain(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      terrain.at(i, j) = 4.0f * std::sin(0.17f * static_cast<float>(j)) * std::cos(0.11f * static_cast<float>(i)) +
                         0.05f * static_cast<float>(i * j % 5) - 0.08f * static_cast<float>(i);
  const std::uint32_t n = 700;  // several runs of the spread launch, the last one partial
  Parameters p{};
  p.seed = 5;
  // The directions are 0.6 radians apart, so the 32 entries do not form an even turn and wrap past
  // a full circle.
  std::vector<sycl::float2> table(32);
  for (int k = 0; k < 32; ++k)
    table[k] = sycl::float2(std::cos(0.6f * static_cast<float>(k)), std::sin(0.6f * static_cast<float>(k)));
  sycl::buffer<sycl::float2, 1> directions(table.data(), sycl::range<1>(32));
  deposit_constants k = unit_constants();
  k.capacity_scale = 1.5f;
  k.cell_to_height = 0.5f;
  k.slope_factor = 2.0f;

  // Each side owns its particles, lists, counters, flow and accumulators. Only the height grid is
  // shared, and no pass changes it.
  struct Side {
    sycl::buffer<Particle, 1> particles{sycl::range<1>(700)};
    sycl::buffer<std::uint32_t, 1> alive{sycl::range<1>(700)}, survivors{sycl::range<1>(700)};
    sycl::buffer<std::uint32_t, 1> counter{sycl::range<1>(1)};
    sycl::buffer<std::uint32_t, 1> touched{sycl::range<1>(12 * 700)}, touched_count{sycl::range<1>(1)};
    sycl::buffer<float, 2> flow;
    sycl::buffer<std::int64_t, 2> sums;
    sycl::buffer<std::int32_t, 2> weights;
    Side(sycl::range<2> e) : flow(e), sums(e), weights(e) {}
  };
  Side split(extent), fused(extent);
  sycl::buffer<float, 2> heights = resampling_test::make_buffer(terrain);
  // Both sides begin identical: zero flow, cleared accumulators, and the same spawn.
  for (Side* side : {&split, &fused}) {
    {
      sycl::host_accessor f(side->flow, sycl::write_only);
      std::fill(f.get_pointer(), f.get_pointer() + extent.size(), 0.0f);
    }
    clear_accumulators(q, side->sums, side->weights);
    spawn_particles(q, 0, cols, rows, p, side->particles, side->alive);
  }
  std::uint32_t count = n;
  // No deposits are applied between passes, so sums, weights and flow build up across all three
  // passes on both sides alike.
  for (int pass = 0; pass < 3 && count > 0; ++pass) {
    SCOPED_TRACE(pass);
    // Both counters of each side are reset at the start of each pass, since survivors and touched
    // cells are appended through them.
    for (Side* side : {&split, &fused}) {
      { sycl::host_accessor(side->counter, sycl::write_only)[0] = 0; }
      { sycl::host_accessor(side->touched_count, sycl::write_only)[0] = 0; }
    }
    trace_particles(q, count, split.alive, split.particles, heights, split.flow, directions, split.counter,
                    split.survivors);
    deposit_along_paths(q, count, split.alive, split.particles, k, split.sums, split.weights, split.touched,
                        split.touched_count);
    trace_and_deposit(q, count, fused.alive, fused.particles, heights, fused.flow, directions, fused.counter,
                      fused.survivors, k, fused.sums, fused.weights, fused.touched, fused.touched_count);
    const std::vector<Particle> a = read_records(split.particles);
    const std::vector<Particle> b = read_records(fused.particles);
    // All n records are compared, including those of particles that died in earlier passes.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), n * sizeof(Particle)), 0);
    EXPECT_EQ(cells_of(split.flow), cells_of(fused.flow));
    EXPECT_EQ(cells_of(split.sums), cells_of(fused.sums));
    EXPECT_EQ(cells_of(split.weights), cells_of(fused.weights));
    const auto listed = [](sycl::buffer<std::uint32_t, 1>& list, sycl::buffer<std::uint32_t, 1>& length) {
      std::vector<std::uint32_t> entries = read_all(list);
      entries.resize(sycl::host_accessor(length, sycl::read_only)[0]);
      std::sort(entries.begin(), entries.end());
      return entries;
    };
    const std::vector<std::uint32_t> survivors = listed(split.survivors, split.counter);
    ASSERT_GT(survivors.size(), 0u);
    EXPECT_EQ(survivors, listed(fused.survivors, fused.counter));
    EXPECT_EQ(listed(split.touched, split.touched_count), listed(fused.touched, fused.touched_count));
    // The next pass traces only this pass's survivors.
    count = static_cast<std::uint32_t>(survivors.size());
    // Both continue with the same survivors in the same order.
    for (Side* side : {&split, &fused}) {
      sycl::host_accessor alive(side->alive, sycl::write_only);
      std::copy(survivors.begin(), survivors.end(), alive.get_pointer());
    }
  }
}

// An alive list as a failed spawn or trace can leave it names particles past
// the particle buffer: its size, the poison word 0x7FC0DEAD, 0xFFFFFFFF. A
// pass takes such entries for no particle, so it gives what it gives for the
// list of the valid entries alone: the same records, visits, sums, weights,
// survivors and touched cells. Both forms of the passes: tracing then
// depositing in two launches, and both in one.
TEST(ErosionKernels, ListedNumbersPastTheParticlesAreNoParticle) {
  sycl::queue q = cpu_queue();
  const sycl::range<2> extent(12, 40);
  const HostGrid terrain = columns_profile(12, 40, descending);
  const float xs[3] = {5.5f, 8.5f, 20.5f};  // each descends eastward for several steps
  std::vector<Particle> records;
  for (float x : xs) records.push_back(fresh_particle(sycl::float2(x, 4.5f), 0, 0));
  std::vector<sycl::float2> table = eastward_table();
  sycl::buffer<sycl::float2, 1> directions(table.data(), sycl::range<1>(32));
  sycl::buffer<float, 2> heights = resampling_test::make_buffer(terrain);
  const deposit_constants k = unit_constants();
  // The valid list names all three particles, out of order.
  const std::vector<std::uint32_t> valid = {2, 0, 1};
  // The strays are interleaved with the valid entries: 3, the first number past the three records,
  // the poison word, and the largest unsigned value.
  const std::vector<std::uint32_t> with_strays = {2, 3, 0, 0x7FC0DEADu, 1, 0xFFFFFFFFu};

  struct Side {
    sycl::buffer<Particle, 1> particles;
    sycl::buffer<std::uint32_t, 1> alive;
    // The survivor buffer holds six entries, as many as the longer list.
    sycl::buffer<std::uint32_t, 1> survivors{sycl::range<1>(6)}, counter{sycl::range<1>(1)};
    sycl::buffer<std::uint32_t, 1> touched{sycl::range<1>(12 * 6)}, touched_count{sycl::range<1>(1)};
    sycl::buffer<float, 2> flow;
    sycl::buffer<std::int64_t, 2> sums;
    sycl::buffer<std::int32_t, 2> weights;
    // n is the length of the list, so the stray side launches over all six entries.
    std::uint32_t n;
    // Both sides start from the same records. A buffer built from a const pointer does not write
    // back into them. The counters start at zero.
    Side(const std::vector<Particle>& records, const std::vector<std::uint32_t>& list, sycl::range<2> e)
        : particles(records.data(), sycl::range<1>(records.size())),
          alive(list.data(), sycl::range<1>(list.size())),
          flow(resampling_test::make_buffer(HostGrid(static_cast<int>(e[0]), static_cast<int>(e[1])))),
          sums(e),
          weights(e),
          n(static_cast<std::uint32_t>(list.size())) {
      { sycl::host_accessor(counter, sycl::write_only)[0] = 0; }
      { sycl::host_accessor(touched_count, sycl::write_only)[0] = 0; }
    }
  };
  const auto listed = [](sycl::buffer<std::uint32_t, 1>& list, sycl::buffer<std::uint32_t, 1>& length) {
    std::vector<std::uint32_t> entries = read_all(list);
    // The length is capped at the buffer size, so a counter past the list cannot make the resize
    // read beyond the entries.
    entries.resize(std::min<std::size_t>(entries.size(), sycl::host_accessor(length, sycl::read_only)[0]));
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  for (const bool fused : {false, true}) {
    SCOPED_TRACE(fused ? "one launch" : "two launches");
    // Fresh sides are built for each form, so the two-launch and one-launch runs start from the
    // same records and empty grids.
    Side clean(records, valid, extent), stray(records, with_strays, extent);
    for (Side* side : {&clean, &stray}) {
      clear_accumulators(q, side->sums, side->weights);
      if (fused) {
        trace_and_deposit(q, side->n, side->alive, side->particles, heights, side->flow, directions, side->counter,
                          side->survivors, k, side->sums, side->weights, side->touched, side->touched_count);
      } else {
        trace_particles(q, side->n, side->alive, side->particles, heights, side->flow, directions, side->counter,
                        side->survivors);
        deposit_along_paths(q, side->n, side->alive, side->particles, k, side->sums, side->weights, side->touched,
                            side->touched_count);
      }
    }
    const std::vector<Particle> a = read_records(clean.particles);
    const std::vector<Particle> b = read_records(stray.particles);
    // All three records are compared byte for byte, with padding zeroed by read_records.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(Particle)), 0);
    EXPECT_EQ(cells_of(clean.flow), cells_of(stray.flow));
    EXPECT_EQ(cells_of(clean.sums), cells_of(stray.sums));
    EXPECT_EQ(cells_of(clean.weights), cells_of(stray.weights));
    const std::vector<std::uint32_t> survivors = listed(clean.survivors, clean.counter);
    // On the descending profile all three particles survive their pass, so a stray would have to
    // add a survivor to make a difference.
    EXPECT_EQ(survivors, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(listed(stray.survivors, stray.counter), survivors);
    EXPECT_EQ(listed(stray.touched, stray.touched_count), listed(clean.touched, clean.touched_count));
    // Every particle was traced: the comparison is not of untouched records.
    for (const Particle& record : a) EXPECT_GT(record.path_length, 0);
  }
}

}  // namespace
