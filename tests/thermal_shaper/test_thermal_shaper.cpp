// ThermalShaper_Process end to end, through the export's entry point: whole
// outputs against a direct host implementation on a table of sizes (odd and
// tiny ones included); the blend, orientation and mask identities bit for
// bit; a flat grid; a single pit and a single peak in a one-pass run; the
// statuses and callbacks of refusals, success, memory shortage, allocation
// failures anywhere in the run and device errors; and the same bits in every
// execution mode and on a simulated GPU.
#include "thermal_shaper/thermal_shaper.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef VORN_HOST_SYCL
#include <hostsycl/sim.hpp>
#endif

#include "support/host_grid.hpp"
#include "shaper_reference.hpp"
#include "support/case_name.hpp"
#include "support/runtime_fixture.hpp"
#include "thermal_shaper/shaping_pass.hpp"

// The public header's record against the library's, in one translation unit.
#include <stddef.h>
#include <stdint.h>
namespace public_api {
#include "vorn/vorn.h"
}

namespace {

// The export through the public header, as a host calls it.
std::int32_t ThermalShaper_Process(sycl::queue* queue, float* heights, float* mask, const thermal_shaper::Parameters* p,
                                   const HostCallbacks* callbacks) {
  return public_api::ThermalShaper_Process(reinterpret_cast<public_api::VornQueue*>(queue), heights, mask,
                                           reinterpret_cast<const public_api::ThermalShaperParameters*>(p),
                                           reinterpret_cast<const public_api::HostCallbacks*>(callbacks));
}

using vorn_test::expect_same_bits;
using vorn_test::HostGrid;
using thermal_shaper::Parameters;
using vorn_test::CallbackEvent;

#define SAME_FIELD(field)                                                                                \
  static_assert(offsetof(public_api::ThermalShaperParameters, field) == offsetof(Parameters, field) && \
                sizeof(public_api::ThermalShaperParameters::field) == sizeof(Parameters::field))
static_assert(sizeof(public_api::ThermalShaperParameters) == sizeof(Parameters));
SAME_FIELD(width);
SAME_FIELD(height);
SAME_FIELD(terrain_size);
SAME_FIELD(height_scale);
SAME_FIELD(feature_size);
SAME_FIELD(blend);
SAME_FIELD(strength);
SAME_FIELD(detail_gain);
#undef SAME_FIELD

constexpr std::int32_t status_done = 0;
constexpr std::int32_t status_out_of_memory = 2;
constexpr std::int32_t status_error = 3;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// ---- Grids and parameters -------------------------------------------------------

// Hills and valleys of amplitude about 10 on a tilt, with noise: slopes of
// the order of one height unit per cell, and many small pits and peaks.
HostGrid terrain(int rows, int cols, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  const float phase = noise(engine);
  HostGrid grid(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      grid.at(i, j) = 8.0f * std::sin(0.3f * i + phase) * std::cos(0.21f * j) + 0.15f * (i - j) + noise(engine);
  return grid;
}

HostGrid random_mask(int rows, int cols, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(0.0f, 1.5f);
  HostGrid grid(rows, cols);
  for (float& cell : grid.cells) cell = value(engine);
  return grid;
}

// A run of about 10 cells' feature size (x = log2 10: four levels, φ = 0.32)
// with a cell ratio of 1 on the finest level.
Parameters base_parameters(int rows, int cols) {
  return Parameters{cols, rows, 1.0f, static_cast<float>(cols), 10.0f / static_cast<float>(cols), 1.0f, 1.0f, 1.0f};
}

HostGrid negated(HostGrid grid) {
  for (float& cell : grid.cells) cell = -cell;
  return grid;
}

struct Shaped {
  std::int32_t status;
  HostGrid heights;
};

// The export on `q` over a copy of `heights`, with the sizes of `heights`.
Shaped shape(sycl::queue& q, HostGrid heights, const HostGrid* mask, Parameters p, const HostCallbacks& callbacks) {
  p.width = heights.cols;
  p.height = heights.rows;
  float* mask_cells = mask != nullptr ? const_cast<float*>(mask->cells.data()) : nullptr;
  const std::int32_t status = ThermalShaper_Process(&q, heights.cells.data(), mask_cells, &p, &callbacks);
  return {status, std::move(heights)};
}

class ThermalShaperRun : public vorn_test::RuntimeStateTest {
 protected:
  Shaped run(const HostGrid& heights, const HostGrid* mask, const Parameters& p) {
    Shaped result = shape(queue, heights, mask, p, callbacks);
    EXPECT_EQ(result.status, status_done);
    return result;
  }

  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
  HostCallbacks callbacks = recorder.callbacks();
};

// ---- Against the direct implementation ---------------------------------------------------

struct ReferenceCase {
  const char* name;
  int rows;
  int cols;
  bool masked;
  float strength;
  float blend;
  float detail_gain;
  float feature_cells;  // feature size in cells: the depth is log2 of it

  friend void PrintTo(const ReferenceCase& c, std::ostream* out) { *out << c.name; }
};

class ThermalShaperReference : public ThermalShaperRun, public testing::WithParamInterface<ReferenceCase> {};

TEST_P(ThermalShaperReference, MatchesTheDirectImplementation) {
  const ReferenceCase& c = GetParam();
  const HostGrid input = terrain(c.rows, c.cols, 5u + c.rows * 31u + c.cols);
  const HostGrid mask = random_mask(c.rows, c.cols, 17u);
  Parameters p = base_parameters(c.rows, c.cols);
  p.strength = c.strength;
  p.blend = c.blend;
  p.detail_gain = c.detail_gain;
  p.feature_size = c.feature_cells / static_cast<float>(c.cols);
  const Shaped result = run(input, c.masked ? &mask : nullptr, p);
  const std::vector<double> expected = shaper_reference::shape(input.cells, c.masked ? &mask.cells : nullptr, p);
  double largest = 0;
  for (const float v : input.cells) largest = std::max(largest, std::fabs(static_cast<double>(v)));
  bool changed = false;
  for (int i = 0; i < c.rows; ++i)
    for (int j = 0; j < c.cols; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * c.cols + j;
      ASSERT_NEAR(result.heights.cells[k], expected[k], 2e-6 * (1.0 + largest)) << "cell (" << i << ", " << j << ")";
      changed = changed || std::fabs(expected[k] - input.cells[k]) > 1e-3;
    }
  // Every case but the one-cell grid must actually shape something.
  if (c.rows * c.cols > 1) {
    EXPECT_TRUE(changed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ThermalShaperReference,
    testing::Values(ReferenceCase{"even_64x48", 64, 48, false, 1.0f, 1.0f, 1.0f, 10.0f},
                    ReferenceCase{"even_upright_masked", 64, 48, true, -2.0f, 0.6f, 0.8f, 10.0f},
                    ReferenceCase{"odd_37x53_masked", 37, 53, true, 0.5f, 1.0f, 1.0f, 12.0f},
                    ReferenceCase{"odd_37x53_upright", 37, 53, false, -1.0f, 1.0f, 0.5f, 6.0f},
                    ReferenceCase{"deep_capped_40x96", 40, 96, false, 1.0f, 1.0f, 1.0f, 500.0f},
                    ReferenceCase{"whole_depth_32x32", 32, 32, false, 3.0f, 1.0f, 1.0f, 8.0f},
                    ReferenceCase{"shallow_one_level", 24, 24, true, 1.0f, 0.9f, 1.0f, 1.5f},
                    ReferenceCase{"zero_strength", 30, 30, false, 0.0f, 1.0f, 1.0f, 6.0f},
                    ReferenceCase{"tiny_5x3", 5, 3, true, 1.0f, 1.0f, 1.0f, 4.0f},
                    ReferenceCase{"tiny_2x2", 2, 2, false, -1.0f, 1.0f, 1.0f, 4.0f},
                    ReferenceCase{"one_cell", 1, 1, true, 1.0f, 1.0f, 1.0f, 4.0f},
                    ReferenceCase{"one_row", 1, 40, false, 1.0f, 1.0f, 1.0f, 1.5f},
                    ReferenceCase{"one_column", 40, 1, true, -1.0f, 1.0f, 1.0f, 0.5f},
                    ReferenceCase{"thin_3x200", 3, 200, false, 1.0f, 1.0f, 1.0f, 20.0f}),
    vorn_test::case_name);

// ---- Identities ----------------------------------------------------------------------------

TEST_F(ThermalShaperRun, BlendZeroReturnsTheInputBitForBit) {
  const HostGrid input = terrain(37, 45, 3u);
  const HostGrid mask = random_mask(37, 45, 4u);
  for (const float strength : {2.0f, 0.0f, -2.0f})
    for (const HostGrid* m : {static_cast<const HostGrid*>(nullptr), &mask}) {
      SCOPED_TRACE(testing::Message() << "strength " << strength << (m ? ", masked" : ""));
      Parameters p = base_parameters(37, 45);
      p.strength = strength;
      p.blend = 0.0f;
      expect_same_bits(input, run(input, m, p).heights);
    }
}

// Shaping h with strength s shapes −h; so does shaping −h with −s, upright.
// The blends then give exact negations of each other. (s = 0 has no
// counterpart: −0 is not below 0 and negates too.)
TEST_F(ThermalShaperRun, OppositeStrengthOnNegatedHeightsGivesTheNegation) {
  const HostGrid input = terrain(48, 40, 8u);
  const HostGrid mask = random_mask(48, 40, 9u);
  struct Case {
    float strength;
    float blend;
    float detail_gain;
    bool masked;
  };
  for (const Case& c : {Case{1.0f, 1.0f, 1.0f, false}, Case{0.5f, 0.6f, 0.8f, true}, Case{3.0f, 0.3f, 1.2f, false}}) {
    SCOPED_TRACE(testing::Message() << "strength " << c.strength << ", blend " << c.blend);
    Parameters p = base_parameters(48, 40);
    p.blend = c.blend;
    p.detail_gain = c.detail_gain;
    p.strength = c.strength;
    const HostGrid forward = run(input, c.masked ? &mask : nullptr, p).heights;
    p.strength = -c.strength;
    const HostGrid backward = run(negated(input), c.masked ? &mask : nullptr, p).heights;
    expect_same_bits(forward, negated(backward));
  }
}

TEST_F(ThermalShaperRun, MaskOfOnesIsNoMask) {
  const HostGrid input = terrain(50, 70, 12u);
  const HostGrid ones(50, 70, 1.0f);
  for (const float strength : {1.5f, -0.5f}) {
    Parameters p = base_parameters(50, 70);
    p.strength = strength;
    expect_same_bits(run(input, nullptr, p).heights, run(input, &ones, p).heights);
  }
}

TEST_F(ThermalShaperRun, FlatGridStaysFlat) {
  struct Case {
    float value;
    float strength;
    float feature_cells;
    float blend;
    float detail_gain;
    bool masked;
  };
  const Case cases[] = {{7.25f, 1.0f, 10.0f, 1.0f, 1.0f, false}, {-300.0f, -3.0f, 40.0f, 0.5f, 0.5f, true},
                        {0.0f, 0.0f, 1.0f, 1.0f, 2.0f, false},   {1e4f, 8.0f, 1000.0f, 1.0f, 1.0f, true}};
  const HostGrid mask = random_mask(33, 64, 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value << ", strength " << c.strength);
    const HostGrid flat(33, 64, c.value);
    Parameters p = base_parameters(33, 64);
    p.strength = c.strength;
    p.feature_size = c.feature_cells / 64.0f;
    p.blend = c.blend;
    p.detail_gain = c.detail_gain;
    vorn_test::expect_near(flat, run(flat, c.masked ? &mask : nullptr, p).heights,
                                 1e-5f * (1.0f + std::fabs(c.value)));
  }
}

// ---- One pass ---------------------------------------------------------------------------------

// A run of exactly one pass: one level (x = −2) with φ B = 0.32 passes.
Parameters one_pass_parameters(int size, float strength) {
  Parameters p{size, size, 64.0f, 1024.0f, 1.0f, 1.0f, strength, 1.0f};  // ρ = 1024 / (16 × 64) = 1
  const thermal_shaper::depth_schedule depth = thermal_shaper::pyramid_depth(size, size, p.feature_size, p.terrain_size);
  EXPECT_EQ(depth.levels, 1);
  EXPECT_EQ(thermal_shaper::level_passes(0, depth.fraction, thermal_shaper::initial_iteration_budget).passes, 1);
  return p;
}

struct Neighbours {
  float lowest_edge;
  float lowest_diagonal;
  float highest_edge;
  float highest_diagonal;
};

Neighbours neighbours_of(const HostGrid& g, int i, int j) {
  Neighbours n{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
               std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};
  for (int di = -1; di <= 1; ++di)
    for (int dj = -1; dj <= 1; ++dj) {
      if (di == 0 && dj == 0) continue;
      const float v = g.at(std::clamp(i + di, 0, g.rows - 1), std::clamp(j + dj, 0, g.cols - 1));
      const bool diagonal = di != 0 && dj != 0;
      float& low = diagonal ? n.lowest_diagonal : n.lowest_edge;
      float& high = diagonal ? n.highest_diagonal : n.highest_edge;
      low = std::min(low, v);
      high = std::max(high, v);
    }
  return n;
}

// Upright, one pass: the pit rises by the smaller of (lowest edge neighbour
// − c) and 0.7071 (lowest diagonal neighbour − c), with or without a mask;
// no other cell rises, and none sinks past its lowest neighbour.
TEST_F(ThermalShaperRun, SinglePitRisesToItsLowestNeighbourInOnePass) {
  constexpr int size = 16;
  HostGrid input = terrain(size, size, 21u);
  for (const bool diagonal_bound : {false, true}) {
    SCOPED_TRACE(diagonal_bound ? "diagonal neighbour bounds the rise" : "edge neighbour bounds the rise");
    const int pi = 7, pj = 9;
    Neighbours n = neighbours_of(input, pi, pj);
    input.at(pi, pj) = std::min(n.lowest_edge, n.lowest_diagonal) - 3.0f;
    if (diagonal_bound) input.at(pi - 1, pj + 1) = input.at(pi, pj) + 0.5f;  // a diagonal just above the pit
    n = neighbours_of(input, pi, pj);
    const float c = input.at(pi, pj);
    const float risen = std::min(n.lowest_edge - c, 0.7071f * (n.lowest_diagonal - c));
    const HostGrid mask = random_mask(size, size, 30u);
    for (const HostGrid* m : {static_cast<const HostGrid*>(nullptr), &mask}) {
      const HostGrid out = run(input, m, one_pass_parameters(size, -1.0f)).heights;
      EXPECT_NEAR(out.at(pi, pj), c + risen, 1e-5f * (1.0f + std::fabs(c)));
      for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) {
          if (i == pi && j == pj) continue;
          const Neighbours here = neighbours_of(input, i, j);
          const float v = input.at(i, j);
          const float floor = std::min(here.lowest_edge, v + 0.7071f * (here.lowest_diagonal - v));
          if (v < here.lowest_edge && v < here.lowest_diagonal) continue;  // another pit
          ASSERT_LE(out.at(i, j), v + 1e-5f) << i << ", " << j;
          ASSERT_GE(out.at(i, j), floor - 1e-4f) << i << ", " << j;
        }
    }
  }
}

// Strength 0 shapes the negated terrain with passes of weight 0, which only
// raise its pits: a single peak falls to its highest neighbour (the diagonal
// ones counted at 0.7071) and every other cell keeps its height exactly.
TEST_F(ThermalShaperRun, ZeroStrengthLowersASinglePeakAndNothingElse) {
  constexpr int size = 16;
  HostGrid input(size, size);
  for (int i = 0; i < size; ++i)
    for (int j = 0; j < size; ++j) input.at(i, j) = 0.25f * i + 0.125f * j;  // a plane: no pit, no peak
  const int pi = 4, pj = 11;
  input.at(pi, pj) += 6.0f;
  const Neighbours n = neighbours_of(input, pi, pj);
  const float c = input.at(pi, pj);
  const HostGrid out = run(input, nullptr, one_pass_parameters(size, 0.0f)).heights;
  EXPECT_NEAR(out.at(pi, pj), c - std::min(c - n.highest_edge, 0.7071f * (c - n.highest_diagonal)), 1e-5f);
  for (int i = 0; i < size; ++i)
    for (int j = 0; j < size; ++j)
      if (i != pi || j != pj) {
        ASSERT_EQ(out.at(i, j), input.at(i, j)) << i << ", " << j;
      }
}

// ---- Statuses and callbacks -------------------------------------------------------------------

TEST_F(ThermalShaperRun, SuccessReservesReportsZeroReleasesAndNeverAsksToCancel) {
  recorder.cancel_from_query(1);
  HostGrid heights = terrain(64, 64, 1u);
  const Parameters p = base_parameters(64, 64);
  const Shaped result = shape(queue, heights, nullptr, p, callbacks);
  EXPECT_EQ(result.status, status_done);
  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{vorn_test::reserve_event(64 * MiB),
                                                           vorn_test::progress_event(0),
                                                           vorn_test::release_event(64 * MiB)}));
  EXPECT_EQ(recorder.cancel_queries(), 0u);
  EXPECT_FLOAT_EQ(thermal_shaper::depth_fraction, std::log2(10.0f) - 3.0f);
}

TEST(ThermalShaperEstimate, SixteenBytesACellOrSixtyFourThirdsWithAMask) {
  const Parameters p{1024, 768, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(thermal_shaper::memory_estimate(p, false), 16 * 1024 * 768);
  EXPECT_EQ(thermal_shaper::memory_estimate(p, true), 64 * 1024 * 768 / 3);
  const Parameters odd{7, 5, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(thermal_shaper::memory_estimate(odd, true), 746);  // 2240 / 3, rounded down
}

struct RefusalCase {
  const char* name;
  bool queue;
  bool heights;
  bool parameters;
  bool callbacks;
  std::int32_t width;
  std::int32_t height;

  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
};

class ThermalShaperRefusal : public ThermalShaperRun, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ThermalShaperRefusal, ReturnsThreeBeforeAnyCallback) {
  const RefusalCase& c = GetParam();
  float cells[16] = {};
  const Parameters p{c.width, c.height, 1, 1, 1, 1, 1, 1};
  const std::int32_t status = ThermalShaper_Process(c.queue ? &queue : nullptr, c.heights ? cells : nullptr,
                                                         nullptr, c.parameters ? &p : nullptr,
                                                         c.callbacks ? &callbacks : nullptr);
  EXPECT_EQ(status, status_error);
  EXPECT_TRUE(recorder.events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThermalShaperRefusal,
    testing::Values(RefusalCase{"null_queue", false, true, true, true, 4, 4},
                    RefusalCase{"null_heights", true, false, true, true, 4, 4},
                    RefusalCase{"null_parameters", true, true, false, true, 4, 4},
                    RefusalCase{"null_callbacks", true, true, true, false, 4, 4},
                    RefusalCase{"zero_width", true, true, true, true, 0, 4},
                    RefusalCase{"zero_height", true, true, true, true, 4, 0},
                    RefusalCase{"negative_width", true, true, true, true, -4, 4},
                    RefusalCase{"two_to_the_31_cells", true, true, true, true, 65536, 32768},
                    RefusalCase{"beyond_32_bit_indices", true, true, true, true, 46341, 46341}),
    vorn_test::case_name);

// A simulated GPU for the failure paths (host layer only).
#ifdef VORN_HOST_SYCL
class ThermalShaperOnGpu : public ThermalShaperRun {
 protected:
  void use_gpu(std::uint64_t memory) {
    registry.emplace(std::vector<hostsycl::sim::device_desc>{hostsycl::sim::hip_gpu(gpu_name, "gfx1030", memory)});
    gpu_queue = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
  }

  static constexpr const char* gpu_name = "Radeon Test";
  std::optional<hostsycl::sim::scoped_registry> registry;
  std::optional<sycl::queue> gpu_queue;
};

TEST_F(ThermalShaperOnGpu, EstimateBeyondTheDeviceGivesTwoBeforeAnyCallback) {
  use_gpu(257 * MiB);  // the test asks for the estimate plus a 256 MiB margin
  HostGrid heights = terrain(240, 256, 2u);  // 0.94 MiB
  const HostGrid mask = random_mask(240, 256, 3u);  // 1.25 MiB with the mask
  EXPECT_EQ(shape(*gpu_queue, heights, nullptr, base_parameters(240, 256), callbacks).status, status_done);
  recorder.clear();
  const Shaped refused = shape(*gpu_queue, heights, &mask, base_parameters(240, 256), callbacks);
  EXPECT_EQ(refused.status, status_out_of_memory);
  EXPECT_TRUE(recorder.events().empty());
  expect_same_bits(heights, refused.heights);
}

// Every device allocation of a run fails in turn (the arrays, the copy, the
// coarser levels, the scratch grids): each gives status 2 with one message,
// and the host's grid is still handed back.
TEST_F(ThermalShaperOnGpu, AllocationFailureAnywhereGivesTwoWithOneMessage) {
  use_gpu(8ull << 30);
  const HostGrid input = terrain(40, 56, 6u);
  const HostGrid mask = random_mask(40, 56, 7u);
  const std::string message =
      std::string("Memory allocation error on device ") + gpu_name + " (HIP): Failed to allocate memory on device";
  int failures = 0;
  // The first allocation is the frame's memory probe: refused before any callback.
  for (unsigned n = 2;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n);
    recorder.clear();
    hostsycl::sim::faults_of(gpu_queue->get_device()).fail_allocation_after = n;
    const Shaped result = shape(*gpu_queue, input, &mask, base_parameters(40, 56), callbacks);
    if (result.status == status_done) break;
    ++failures;
    ASSERT_EQ(result.status, status_out_of_memory);
    ASSERT_EQ(recorder.events(), (std::vector<CallbackEvent>{vorn_test::reserve_event(64 * MiB),
                                                             vorn_test::progress_event(0),
                                                             vorn_test::error_event(message),
                                                             vorn_test::release_event(64 * MiB)}));
    ASSERT_LT(n, 100u);
  }
  hostsycl::sim::faults_of(gpu_queue->get_device()).fail_allocation_after = 0;
  // heights, mask, finest detail, copy, 3 × (halved heights, halved mask,
  // detail), 4 scratch grids.
  EXPECT_EQ(failures, 17);
}

TEST_F(ThermalShaperOnGpu, DeviceErrorDuringTheRunGivesThree) {
  use_gpu(8ull << 30);
  hostsycl::sim::faults_of(gpu_queue->get_device()).kernel_failures = 1;
  EXPECT_EQ(shape(*gpu_queue, terrain(32, 32, 4u), nullptr, base_parameters(32, 32), callbacks).status, status_error);
}
#endif

// ---- Execution modes and devices --------------------------------------------------------------

TEST(ThermalShaperModes, SameBitsInEveryModeAndOnASimulatedGpu) {
  vorn_test::CallbackRecorder recorder;
  const HostCallbacks callbacks = recorder.callbacks();
  vorn_test::expect_same_in_every_config([&](sycl::queue& q) {
    std::vector<HostGrid> results;
    const HostGrid big = terrain(96, 80, 13u);
    const HostGrid big_mask = random_mask(96, 80, 14u);
    results.push_back(shape(q, big, &big_mask, base_parameters(96, 80), callbacks).heights);
    Parameters upright = base_parameters(37, 53);
    upright.strength = -1.5f;
    upright.detail_gain = 0.75f;
    upright.blend = 0.8f;
    results.push_back(shape(q, terrain(37, 53, 15u), nullptr, upright, callbacks).heights);
    return results;
  });
}

}  // namespace
