// StampInstancer_Populate: footprints and base heights on hand-worked
// examples, empty stamp cells, the strict maximum (equal and NaN never
// replace), identifier values, a heavy overlap against a serial transcription
// of the running maximum in every execution mode and thread count, the
// base heights' write-back only on a processor queue, the band form and the
// order-free form against each other and the transcription on mixed scenes
// (NaN, signed zeros, empty cells, every border, stamps taller than a band
// or the grid) in every mode and on a simulated GPU, the refusals, and the
// order-free form's last pass on cell words no offer made.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "generators/stamp_cells.hpp"
#include "generators/stamp_instancer.hpp"
#include "kernel/max_payload.hpp"
#include "runtime/usm_ptr.hpp"
#include "support/runtime_fixture.hpp"

extern "C" std::int32_t StampInstancer_Populate(sycl::queue* queue, float* heights, float* ids, const float* stamps,
                                                stamp_instancer::Instance* instances,
                                                const stamp_instancer::Parameters* parameters,
                                                const HostCallbacks* callbacks);

namespace {

using stamp_instancer::Form;
using stamp_instancer::Instance;
using stamp_instancer::instance_id;
using stamp_instancer::Parameters;

constexpr std::int32_t status_done = 0;
constexpr std::int32_t status_out_of_memory = 2;
constexpr std::int32_t status_error = 3;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct Scene {
  int width = 0;
  int height = 0;
  int stamp_width = 0;
  int stamp_height = 0;
  std::vector<float> heights;
  std::vector<float> ids;
  std::vector<float> stamps;  // stamps one after another (a column of blocks)
  std::vector<Instance> instances;

  Parameters record() const {
    const int count = stamp_width * stamp_height == 0 ? 0 : static_cast<int>(stamps.size()) / (stamp_width * stamp_height);
    return Parameters{width,        height,       stamp_width, stamp_height * count,
                      stamp_width,  stamp_height, static_cast<std::int32_t>(instances.size())};
  }
};

// The running maximum in instance order, transcribed: a value replaces a
// cell only when strictly greater, and brings its instance's id along.
void reference_populate(Scene& s) {
  for (Instance& in : s.instances) {
    const float xf = in.x - 0.5f, yf = in.y - 0.5f;
    const int tx = static_cast<int>(xf), ty = static_cast<int>(yf);
    const int x0 = std::clamp(tx, 0, s.width - 1), x1 = std::clamp(tx + 1, 0, s.width - 1);
    const int y0 = std::clamp(ty, 0, s.height - 1), y1 = std::clamp(ty + 1, 0, s.height - 1);
    const float fx = xf - static_cast<float>(x0), fy = yf - static_cast<float>(y0);
    auto h = [&](int r, int c) { return s.heights[static_cast<std::size_t>(r) * s.width + c]; };
    const float top = std::fma(1.0f - fx, h(y0, x0), fx * h(y0, x1));
    const float bottom = std::fma(1.0f - fx, h(y1, x0), fx * h(y1, x1));
    in.base_height = std::fma(fy, bottom - top, top);
  }
  for (std::size_t n = 0; n < s.instances.size(); ++n) {
    const Instance& in = s.instances[n];
    for (int sr = 0; sr < s.stamp_height; ++sr) {
      for (int sc = 0; sc < s.stamp_width; ++sc) {
        const int tx = sc - s.stamp_width / 2 + static_cast<int>(in.x);
        const int ty = sr - s.stamp_height / 2 + static_cast<int>(in.y);
        if (tx < 0 || tx >= s.width || ty < 0 || ty >= s.height) continue;
        float v = s.stamps[static_cast<std::size_t>(in.stamp_index) * s.stamp_width * s.stamp_height +
                           static_cast<std::size_t>(sr) * s.stamp_width + sc];
        if (v == 0.0f) v = -99999.0f;
        v += in.base_height;
        float& cell = s.heights[static_cast<std::size_t>(ty) * s.width + tx];
        if (v > cell) {
          cell = v;
          s.ids[static_cast<std::size_t>(ty) * s.width + tx] = instance_id(static_cast<std::uint32_t>(n));
        }
      }
    }
  }
}

class StampExport : public vorn_test::RuntimeStateTest {
 protected:
  std::int32_t run(Scene& s, sycl::queue& q) {
    const Parameters p = s.record();
    const HostCallbacks callbacks = recorder.callbacks();
    return StampInstancer_Populate(&q, s.heights.data(), s.ids.data(), s.stamps.data(), s.instances.data(), &p,
                                   &callbacks);
  }
  std::int32_t run(Scene& s) { return run(s, queue); }

  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t c = 0; c < a.size(); ++c)
    ASSERT_EQ(std::memcmp(&a[c], &b[c], sizeof(float)), 0) << what << " cell " << c << ": " << a[c] << " vs " << b[c];
}

// A flat 16 × 8 field at height 0 with one all-ones stamp of SW × 1.
Scene strip_scene(int stamp_width, float x) {
  Scene s;
  s.width = 16;
  s.height = 8;
  s.stamp_width = stamp_width;
  s.stamp_height = 1;
  s.heights.assign(128, 0.0f);
  s.ids.assign(128, -1.0f);
  s.stamps.assign(static_cast<std::size_t>(stamp_width), 1.0f);
  s.instances = {Instance{x, 3.5f, 0, 0.0f}};
  return s;
}

// ---- Footprints and base heights -------------------------------------------------------------

struct FootprintCase {
  const char* name;
  int stamp_width;
  float x;
  int first;
  int last;
};

class StampFootprint : public StampExport, public testing::WithParamInterface<FootprintCase> {};

TEST_P(StampFootprint, CoversTheColumnsAroundTheInstancesCell) {
  const FootprintCase& c = GetParam();
  Scene s = strip_scene(c.stamp_width, c.x);
  ASSERT_EQ(run(s), status_done);
  for (int x = 0; x < 16; ++x) {
    const bool covered = x >= c.first && x <= c.last;
    EXPECT_EQ(s.heights[3 * 16 + x], covered ? 1.0f : 0.0f) << "column " << x;
    EXPECT_EQ(s.ids[3 * 16 + x], covered ? instance_id(0) : -1.0f) << "column " << x;
  }
  for (int x = 0; x < 16; ++x) EXPECT_EQ(s.heights[2 * 16 + x], 0.0f);  // one row only
}

INSTANTIATE_TEST_SUITE_P(Examples, StampFootprint,
                         testing::Values(FootprintCase{"odd_width", 3, 10.7f, 9, 11},
                                         FootprintCase{"even_width", 4, 10.7f, 8, 11},
                                         FootprintCase{"truncates_toward_zero", 3, -0.5f, 0, 1},
                                         FootprintCase{"clipped_at_the_right", 5, 15.2f, 13, 15},
                                         FootprintCase{"outside", 3, 40.0f, 1, 0}),
                         [](const testing::TestParamInfo<FootprintCase>& info) { return info.param.name; });

TEST_F(StampExport, BaseHeightsSampleBilinearlyAboutTheCentres) {
  Scene s;
  s.width = 4;
  s.height = 3;
  s.stamp_width = 1;
  s.stamp_height = 1;
  s.heights = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
  s.ids.assign(12, 0.0f);
  s.stamps = {-1e9f};  // never raises
  s.instances = {Instance{0.5f, 0.5f, 0, 7.0f}, Instance{0.25f, 0.5f, 0, 7.0f}, Instance{9.0f, 0.5f, 0, 7.0f},
                 Instance{1.5f, 1.0f, 0, 7.0f}, Instance{3.5f, 2.5f, 0, 7.0f}};
  ASSERT_EQ(run(s), status_done);
  EXPECT_EQ(s.instances[0].base_height, 1.0f);                    // exactly cell (0, 0)
  EXPECT_EQ(s.instances[1].base_height, 1.0f - 0.25f * (2 - 1));  // extrapolates along the first row
  EXPECT_EQ(s.instances[2].base_height, 8.0f);                    // beyond the border: the border cell
  EXPECT_EQ(s.instances[3].base_height, 2.0f + 0.5f * (32 - 2));  // half way down between rows 0 and 1
  EXPECT_EQ(s.instances[4].base_height, 2048.0f);
}

TEST_F(StampExport, BaseHeightsReachTheCallerOnlyOnAProcessorQueue) {
  hostsycl::sim::scoped_registry registry{
      {hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 8ull << 30)}};
  sycl::queue gpu = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
  Scene on_gpu = strip_scene(3, 10.7f);
  on_gpu.heights.assign(128, 2.5f);
  on_gpu.instances[0].base_height = -42.0f;
  Scene on_cpu = on_gpu;
  ASSERT_EQ(run(on_gpu, gpu), status_done);
  sycl::queue cpu = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
  ASSERT_EQ(run(on_cpu, cpu), status_done);
  EXPECT_EQ(on_gpu.instances[0].base_height, -42.0f);
  EXPECT_EQ(on_cpu.instances[0].base_height, 2.5f);
  expect_same_bits(on_gpu.heights, on_cpu.heights, "heights");
  expect_same_bits(on_gpu.ids, on_cpu.ids, "ids");
  EXPECT_EQ(on_cpu.heights[3 * 16 + 10], 3.5f);
}

// ---- The maximum rule --------------------------------------------------------------------------

TEST_F(StampExport, EmptyCellsEqualValuesAndNaNNeverReplace) {
  // One 6 × 1 stamp over a 6 × 1 row (x = 3: columns 0 … 5), base height 0
  // (sampled between columns 2 and 3).
  Scene s;
  s.width = 6;
  s.height = 1;
  s.stamp_width = 6;
  s.stamp_height = 1;
  s.heights = {-100000.0f, 3.0f, 0.0f, 0.0f, 1.0f, nan};
  s.ids.assign(6, 0.5f);
  //          empty  equal  NaN   higher  lower  onto NaN
  s.stamps = {0.0f,  3.0f,  nan,  9.0f,   0.5f,  4.0f};
  s.instances = {Instance{3.0f, 0.5f, 0, 0.0f}};
  ASSERT_EQ(run(s), status_done);
  const float id = instance_id(0);
  expect_same_bits(s.heights, {-99999.0f, 3.0f, 0.0f, 9.0f, 1.0f, nan}, "heights");
  expect_same_bits(s.ids, {id, 0.5f, 0.5f, id, 0.5f, 0.5f}, "ids");
}

TEST_F(StampExport, OfEqualValuesTheFirstInstanceWins) {
  // Five 1 × 1 stamps on one cell of a flat row, in instance order.
  struct Case {
    const char* name;
    std::vector<float> values;
    float height;
    int winner;  // −1: the cell keeps its own height and id
  };
  const std::vector<Case> cases = {
      {"higher_replaces", {2.0f}, 2.0f, 0},
      {"first_of_equal_values", {2.0f, 3.0f, 3.0f}, 3.0f, 1},
      {"later_higher_value", {3.0f, 3.0f, 4.0f, 4.0f}, 4.0f, 2},
      {"nan_between", {nan, 1.0f, nan, 1.0f}, 1.0f, 1},
      {"lower_values", {-3.0f, -1.0f}, 0.0f, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.width = 5;
    s.height = 1;
    s.stamp_width = 1;
    s.stamp_height = 1;
    s.heights.assign(5, 0.0f);
    s.ids.assign(5, 0.25f);
    s.stamps = c.values;
    for (std::size_t n = 0; n < c.values.size(); ++n)
      s.instances.push_back(Instance{2.5f, 0.5f, static_cast<std::int32_t>(n), 0.0f});
    Scene expected = s;
    ASSERT_EQ(run(s), status_done);
    reference_populate(expected);
    expect_same_bits(s.heights, expected.heights, "heights");
    expect_same_bits(s.ids, expected.ids, "ids");
    EXPECT_EQ(s.heights[2], c.height);
    EXPECT_EQ(s.ids[2], c.winner < 0 ? 0.25f : instance_id(static_cast<std::uint32_t>(c.winner)));
  }
}

TEST_F(StampExport, ZeroEqualsNegativeZero) {
  // A 3 × 1 stamp at x = 0.5 (base height h[0] = 1): column 0 gets 7 + 1,
  // column 1 gets −1 + 1 = +0, equal to the cell's −0, which stays.
  Scene s;
  s.width = 4;
  s.height = 1;
  s.stamp_width = 3;
  s.stamp_height = 1;
  s.heights = {1.0f, -0.0f, 5.0f, 5.0f};
  s.ids.assign(4, 0.25f);
  s.stamps = {7.0f, 7.0f, -1.0f};
  s.instances = {Instance{0.5f, 0.5f, 0, 0.0f}};
  ASSERT_EQ(run(s), status_done);
  expect_same_bits(s.heights, {8.0f, -0.0f, 5.0f, 5.0f}, "heights");
  expect_same_bits(s.ids, {instance_id(0), 0.25f, 0.25f, 0.25f}, "ids");
}

TEST(StampIds, DependOnlyOnTheIndexAndAreNeverZero) {
  std::uint32_t x = 0xA2351342u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  EXPECT_EQ(instance_id(0), static_cast<float>(static_cast<std::uint32_t>(x * 625341313u - 1u)) * 0x1p-32f);
  for (std::uint32_t n = 0; n < 100000; ++n) {
    const float id = instance_id(n);
    ASSERT_GT(id, 0.0f);
    ASSERT_LE(id, 1.0f);
  }
  EXPECT_NE(instance_id(1), instance_id(2));
}

// ---- Heavy overlap in every mode ------------------------------------------------------------------

Scene overlap_scene(std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Scene s;
  s.width = 96;
  s.height = 80;
  s.stamp_width = 9;
  s.stamp_height = 7;
  s.heights.resize(static_cast<std::size_t>(s.width) * s.height);
  for (float& h : s.heights) h = std::floor(unit(engine) * 4.0f) * 0.25f;  // many equal values
  s.ids.assign(s.heights.size(), 0.0f);
  const int stamp_count = 5;
  s.stamps.resize(static_cast<std::size_t>(stamp_count) * 9 * 7);
  for (float& v : s.stamps) v = unit(engine) < 0.2f ? 0.0f : std::floor(unit(engine) * 8.0f) * 0.5f;
  for (int n = 0; n < 3000; ++n)
    s.instances.push_back(Instance{std::floor(unit(engine) * 110.0f) - 7.0f, std::floor(unit(engine) * 94.0f) - 7.0f,
                                   static_cast<std::int32_t>(unit(engine) * stamp_count) % stamp_count, 0.0f});
  return s;
}

TEST_F(StampExport, HeavyOverlapMatchesTheRunningMaximumInEveryMode) {
  const Scene original = overlap_scene(11u);
  Scene expected = original;
  reference_populate(expected);
  struct Setting {
    hostsycl::exec_mode mode;
    unsigned threads;
  };
  const unsigned previous = hostsycl::get_thread_count();
  for (const Setting setting :
       {Setting{hostsycl::exec_mode::serial, 1}, Setting{hostsycl::exec_mode::parallel, 1},
        Setting{hostsycl::exec_mode::parallel, 2}, Setting{hostsycl::exec_mode::parallel, 4},
        Setting{hostsycl::exec_mode::parallel, 0}, Setting{hostsycl::exec_mode::reverse, 0},
        Setting{hostsycl::exec_mode::shuffled, 0}}) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(setting.mode) << " threads " << setting.threads);
    hostsycl::set_thread_count(setting.threads);
    const hostsycl::scoped_exec_mode mode(setting.mode);
    Scene s = original;
    ASSERT_EQ(run(s), status_done);
    expect_same_bits(s.heights, expected.heights, "heights");
    expect_same_bits(s.ids, expected.ids, "ids");
  }
  hostsycl::set_thread_count(previous);
}

// ---- Refusals ----------------------------------------------------------------------------------------

TEST_F(StampExport, ZeroInstancesLeaveTheGridsAlone) {
  Scene s = strip_scene(3, 4.0f);
  s.instances.clear();
  const Scene before = s;
  ASSERT_EQ(run(s), status_done);
  EXPECT_EQ(s.heights, before.heights);
  EXPECT_EQ(s.ids, before.ids);
}

// A failed allocation returns 2 before the run has written into any of the
// caller's arrays: the instances keep their base heights, the grids their
// values, whichever of the run's allocations fails.
TEST_F(StampExport, AFailedAllocationLeavesTheCallersArraysAsPassedIn) {
  Scene s = strip_scene(3, 10.7f);
  s.heights.assign(128, 2.5f);
  s.instances[0].base_height = -42.0f;
  const Scene before = s;
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(queue.get_device());
  unsigned failed_runs = 0;
  for (unsigned k = 1; k < 20; ++k) {
    SCOPED_TRACE(k);
    s = before;
    faults.fail_allocation_after = k;
    const std::int32_t status = run(s);
    faults = hostsycl::sim::faults{};
    if (status == status_done) break;  // the run needs fewer allocations
    ++failed_runs;
    EXPECT_EQ(status, status_out_of_memory);
    EXPECT_EQ(s.instances[0].base_height, -42.0f);
    EXPECT_EQ(s.heights, before.heights);
    EXPECT_EQ(s.ids, before.ids);
  }
  EXPECT_GT(failed_runs, 0u);
  EXPECT_EQ(s.instances[0].base_height, 2.5f);  // the healthy run samples it
}

struct StampRefusal {
  const char* name;
  void (*change)(Parameters&, std::vector<Instance>&);
};

class StampRefusals : public StampExport, public testing::WithParamInterface<StampRefusal> {};

TEST_P(StampRefusals, GiveErrorBeforeAnyCallback) {
  Scene s = strip_scene(3, 4.0f);
  s.stamps.assign(6, 1.0f);  // two stamps of 3 × 1
  Parameters p = s.record();
  GetParam().change(p, s.instances);
  const Scene before = s;
  const HostCallbacks callbacks = recorder.callbacks();
  EXPECT_EQ(StampInstancer_Populate(&queue, s.heights.data(), s.ids.data(), s.stamps.data(), s.instances.data(), &p,
                                    &callbacks),
            status_error);
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(s.heights, before.heights);
}

INSTANTIATE_TEST_SUITE_P(
    Records, StampRefusals,
    testing::Values(
        StampRefusal{"stamp_index_past_the_end", [](Parameters&, std::vector<Instance>& i) { i[0].stamp_index = 2; }},
        StampRefusal{"stamp_index_negative", [](Parameters&, std::vector<Instance>& i) { i[0].stamp_index = -1; }},
        // A stamp of no cells reads nothing, yet its index is refused all the same.
        StampRefusal{"stamp_index_negative_of_an_empty_stamp",
                     [](Parameters& p, std::vector<Instance>& i) {
                       p.stamp_width = 0;
                       i[0].stamp_index = -5;
                     }},
        StampRefusal{"stamp_index_int32_min_of_an_empty_stamp",
                     [](Parameters& p, std::vector<Instance>& i) {
                       p.stamp_width = 0;
                       i[0].stamp_index = std::numeric_limits<std::int32_t>::min();
                     }},
        // Stamps of 2^40 cells (2^40 x 1 instance of work fits in 63 bits):
        // (index + 1) x 2^40 = 2^71 for the largest index, past any 64-bit
        // product.
        StampRefusal{"stamp_index_largest_of_a_stamp_of_2_to_the_40_cells",
                     [](Parameters& p, std::vector<Instance>& i) {
                       p.stamp_width = p.stamp_height = 1 << 20;
                       i[0].stamp_index = std::numeric_limits<std::int32_t>::max();
                     }},
        StampRefusal{"stamp_width_negative", [](Parameters& p, std::vector<Instance>&) { p.stamp_width = -3; }},
        StampRefusal{"stamp_height_negative", [](Parameters& p, std::vector<Instance>&) { p.stamp_height = -1; }},
        StampRefusal{"stamps_height_negative", [](Parameters& p, std::vector<Instance>&) { p.stamps_height = -2; }},
        StampRefusal{"instance_count_negative", [](Parameters& p, std::vector<Instance>&) { p.instance_count = -1; }},
        StampRefusal{"width_zero", [](Parameters& p, std::vector<Instance>&) { p.width = 0; }},
        StampRefusal{"height_negative", [](Parameters& p, std::vector<Instance>&) { p.height = -8; }},
        StampRefusal{"cells_beyond_int32", [](Parameters& p, std::vector<Instance>&) { p.width = p.height = 1 << 16; }},
        StampRefusal{"stamp_larger_than_the_array",
                     [](Parameters& p, std::vector<Instance>&) { p.stamp_height = 3; }}),
    [](const testing::TestParamInfo<StampRefusal>& info) { return info.param.name; });

TEST_F(StampExport, NullPointersGiveErrorBeforeAnyCallback) {
  Scene s = strip_scene(3, 4.0f);
  const Parameters p = s.record();
  const HostCallbacks callbacks = recorder.callbacks();
  float* h = s.heights.data();
  float* i = s.ids.data();
  const float* st = s.stamps.data();
  Instance* in = s.instances.data();
  EXPECT_EQ(StampInstancer_Populate(nullptr, h, i, st, in, &p, &callbacks), status_error);
  EXPECT_EQ(StampInstancer_Populate(&queue, nullptr, i, st, in, &p, &callbacks), status_error);
  EXPECT_EQ(StampInstancer_Populate(&queue, h, nullptr, st, in, &p, &callbacks), status_error);
  EXPECT_EQ(StampInstancer_Populate(&queue, h, i, nullptr, in, &p, &callbacks), status_error);
  EXPECT_EQ(StampInstancer_Populate(&queue, h, i, st, nullptr, &p, &callbacks), status_error);
  EXPECT_EQ(StampInstancer_Populate(&queue, h, i, st, in, nullptr, &callbacks), status_error);
  EXPECT_EQ(StampInstancer_Populate(&queue, h, i, st, in, &p, nullptr), status_error);
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(StampExport, ReservesAndReleasesWithoutProgress) {
  Scene s = strip_scene(3, 4.0f);
  ASSERT_EQ(run(s), status_done);
  const std::vector<vorn_test::CallbackKind> kinds = recorder.kinds();
  EXPECT_EQ(kinds, (std::vector<vorn_test::CallbackKind>{vorn_test::CallbackKind::reserve_memory,
                                                         vorn_test::CallbackKind::release_memory}));
}

// Many instances of a tall stamp on a small grid: the band lists outweigh
// the cell words, and the memory estimate (the device memory test, and the
// reservation beyond its 64 MiB floor) must hold them. Worked by hand for a
// grid of 32 columns and 33 rows (five bands of eight rows, the last of one
// row), one 64 × 64 stamp and 1000 instances, each at the grid's centre so
// that its 64 rows reach every row:
//   heights and ids      2 × 4 × 32 × 33                       =  8448
//   the stamp            4 × 64 × 64                           = 16384
//   the instances        16 × 1000                             = 16000
//   working arrays, the larger of
//     the cell words     8 × 32 × 33                           =  8448
//     the band lists     4 × (6 offsets, bands + 1, and 1000
//                        instances × 5 bands: 64 rows could meet
//                        64 / 8 + 2 = 10, but the grid has 5)  = 20024
//   total                                                        60856
// One band fewer per instance would leave 4000 bytes of the lists unreserved.
TEST_F(StampExport, EstimatesTheBandListsOfManyInstancesOnASmallGrid) {
  Scene s;
  s.width = 32;
  s.height = 33;
  s.stamp_width = 64;
  s.stamp_height = 64;
  s.heights.assign(32 * 33, 0.0f);
  s.ids.assign(32 * 33, 0.0f);
  s.stamps.assign(64 * 64, 1.0f);
  s.instances.assign(1000, Instance{16.0f, 16.5f, 0, 0.0f});
  const Parameters p = s.record();
  ASSERT_TRUE(stamp_instancer::parameters_valid(p, s.instances.data()));
  EXPECT_EQ(stamp_instancer::memory_estimate(p), 60856);
  ASSERT_EQ(run(s), status_done);
  EXPECT_EQ(s.heights, std::vector<float>(32 * 33, 1.0f));  // every stamp reaches every cell
}

// On a grid much taller than the stamp the bands an instance can reach, not
// all the bands, bound its entries in the lists. Worked by hand for a grid
// of 4 columns and 256 rows (32 bands of eight rows), one 4 × 16 stamp and
// 1000 instances:
//   heights and ids      2 × 4 × 4 × 256                       =  8192
//   the stamp            4 × 4 × 16                            =   256
//   the instances        16 × 1000                             = 16000
//   working arrays, the larger of
//     the cell words     8 × 4 × 256                           =  8192
//     the band lists     4 × (256 / 8 + 2 = 34 offsets, and
//                        1000 instances × (16 / 8 + 2 = 4
//                        bands, fewer than 256 / 8 + 1 = 33))  = 16136
//   total                                                        40584
// Three bands per instance (16 / 8 + 1, or 16 / 16 + 2) would give 36584.
TEST(StampEstimate, CountsTheBandsAStampsRowsCanMeetOnATallGrid) {
  const Parameters p{4, 256, 4, 16, 4, 16, 1000};
  EXPECT_EQ(stamp_instancer::memory_estimate(p), 40584);
}

// ---- The two splat forms ---------------------------------------------------------------------------

struct Setting {
  hostsycl::exec_mode mode;
  unsigned threads;
};

constexpr Setting every_setting[] = {
    {hostsycl::exec_mode::serial, 1},   {hostsycl::exec_mode::parallel, 1}, {hostsycl::exec_mode::parallel, 2},
    {hostsycl::exec_mode::parallel, 4}, {hostsycl::exec_mode::parallel, 0}, {hostsycl::exec_mode::reverse, 0},
    {hostsycl::exec_mode::shuffled, 0}};

struct MixedShape {
  const char* name;
  int width;
  int height;
  int stamp_width;
  int stamp_height;
  int instances;
};

// Instances at fractional positions reaching past every border (some wholly
// outside); heights in quarter steps (many equal values) with NaN cells,
// signed zeros and cells below the empty value; stamps in half steps with
// empty cells (+0 and −0), NaN cells and values that bring +0 and −0.
Scene mixed_scene(const MixedShape& shape, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Scene s;
  s.width = shape.width;
  s.height = shape.height;
  s.stamp_width = shape.stamp_width;
  s.stamp_height = shape.stamp_height;
  s.heights.resize(static_cast<std::size_t>(s.width) * s.height);
  for (float& h : s.heights) {
    const float u = unit(engine);
    h = u < 0.05f ? nan : u < 0.1f ? -0.0f : u < 0.15f ? 0.0f : u < 0.2f ? -200000.0f : std::floor(u * 8.0f) * 0.25f;
  }
  s.ids.assign(s.heights.size(), 0.125f);
  const int stamp_count = 4;
  s.stamps.resize(static_cast<std::size_t>(stamp_count) * s.stamp_width * s.stamp_height);
  for (float& v : s.stamps) {
    const float u = unit(engine);
    v = u < 0.1f ? 0.0f : u < 0.15f ? -0.0f : u < 0.18f ? nan : std::floor(u * 8.0f) * 0.5f - 1.0f;
  }
  const float reach_x = static_cast<float>(s.stamp_width), reach_y = static_cast<float>(s.stamp_height);
  for (int n = 0; n < shape.instances; ++n) {
    const float x = -reach_x + unit(engine) * (static_cast<float>(s.width) + 2.0f * reach_x);
    const float y = -reach_y + unit(engine) * (static_cast<float>(s.height) + 2.0f * reach_y);
    // Half the instances on cell centres, so that many base heights are
    // cell heights exactly (equal values, NaN from NaN cells).
    const bool centred = unit(engine) < 0.5f;
    s.instances.push_back(Instance{centred ? std::floor(x) + 0.5f : x, centred ? std::floor(y) + 0.5f : y,
                                   static_cast<std::int32_t>(unit(engine) * stamp_count) % stamp_count, 0.0f});
  }
  return s;
}

const MixedShape mixed_shapes[] = {
    {"stamps_taller_than_a_band", 40, 37, 5, 21, 400},
    {"stamps_taller_than_the_grid", 12, 6, 3, 17, 60},
    {"one_row_stamps", 33, 30, 7, 1, 500},
    {"one_column_grid", 1, 50, 4, 9, 120},
    {"even_stamps_on_band_edges", 64, 64, 8, 8, 1000},
    {"wide_stamps", 29, 19, 40, 3, 80},
};

// Runs stamp_instancer::populate on a processor queue in one form, working
// in the scene's own arrays.
void populate_in_form(Scene& s, sycl::queue& q, Form form) {
  const Parameters p = s.record();
  const sycl::range<2> grid(static_cast<std::size_t>(s.height), static_cast<std::size_t>(s.width));
  const usm_ptr<float, 2> heights(grid, q, s.heights.data(), true, true);
  const usm_ptr<float, 2> ids(grid, q, s.ids.data(), true, true);
  const usm_ptr<Instance, 1> instances(sycl::range<1>(s.instances.size()), q, s.instances.data(), false, true);
  const usm_ptr<float, 1> stamps(sycl::range<1>(s.stamps.size()), q, s.stamps.data(), false, true);
  stamp_instancer::populate(q, heights.data(), ids.data(), stamps.data(), instances.data(), p, form);
  q.wait_and_throw();
}

class StampForms : public StampExport {
 protected:
  void TearDown() override {
    hostsycl::set_thread_count(previous_threads);
    StampExport::TearDown();
  }
  const unsigned previous_threads = hostsycl::get_thread_count();
};

TEST_F(StampForms, AProcessorRunsTheBandsAndOtherDevicesTheOrderFreeForm) {
  hostsycl::sim::scoped_registry registry{
      {hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 8ull << 30)}};
  EXPECT_EQ(stamp_instancer::preferred_form(sycl::queue(sycl::device(sycl::cpu_selector_v))), Form::bands);
  EXPECT_EQ(stamp_instancer::preferred_form(sycl::queue(sycl::device(sycl::gpu_selector_v))), Form::order_free);
}

TEST_F(StampForms, BothFormsGiveTheRunningMaximumInEveryMode) {
  for (const MixedShape& shape : mixed_shapes) {
    SCOPED_TRACE(shape.name);
    const Scene original = mixed_scene(shape, 5u);
    Scene expected = original;
    reference_populate(expected);
    for (const Setting setting : every_setting) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(setting.mode) << " threads " << setting.threads);
      hostsycl::set_thread_count(setting.threads);
      const hostsycl::scoped_exec_mode mode(setting.mode);
      for (const Form form : {Form::bands, Form::order_free}) {
        SCOPED_TRACE(form == Form::bands ? "bands" : "order-free");
        Scene s = original;
        populate_in_form(s, queue, form);
        expect_same_bits(s.heights, expected.heights, "heights");
        expect_same_bits(s.ids, expected.ids, "ids");
        for (std::size_t n = 0; n < s.instances.size(); ++n)
          ASSERT_EQ(std::memcmp(&s.instances[n].base_height, &expected.instances[n].base_height, sizeof(float)), 0)
              << "base height of instance " << n;
      }
    }
  }
}

TEST_F(StampForms, TheExportOnASimulatedGpuGivesTheSameBits) {
  hostsycl::sim::scoped_registry registry{
      {hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 8ull << 30)}};
  sycl::queue gpu = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
  for (const MixedShape& shape : mixed_shapes) {
    SCOPED_TRACE(shape.name);
    Scene s = mixed_scene(shape, 9u);
    Scene expected = s;
    reference_populate(expected);
    ASSERT_EQ(run(s, gpu), status_done);
    expect_same_bits(s.heights, expected.heights, "heights");
    expect_same_bits(s.ids, expected.ids, "ids");
  }
}

// ---- Cell words no offer made --------------------------------------------------------------------

// The order-free form's last pass reads, in each cell's word, the instance
// whose stamp cell landed there; a seeding or splat kernel that failed
// leaves words no offer made. On an 8 × 8 grid at height 0 with ids −1,
// three 3 × 3 stamps (cell c of stamp k holds 10k + c + 1) and instance 0 at
// (3.5, 3.5) with stamp 1 and base height 100, whose stamp covers rows and
// columns 2 … 4: its words on two corners and the centre of that square
// write 11 + 100, 19 + 100 and 15 + 100 and instance 0's id there. Its words
// on the cells just outside each side of the square (stamp column −1 and 3,
// stamp row −1 and 3), a word naming no instance, and one naming instance 1,
// beyond the count of 1 (its record, stamp 2 at (2.5, 4.5), covers that
// cell all the same), leave their cells as they were.
TEST_F(StampExport, TheLastOrderFreePassWritesOnlyStampCellsThatLandOnTheirCell) {
  constexpr int side = 8;
  std::vector<float> stamps(27);
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 9; ++c) stamps[static_cast<std::size_t>(9 * k + c)] = static_cast<float>(10 * k + c + 1);
  std::vector<Instance> instances = {Instance{3.5f, 3.5f, 1, 100.0f}, Instance{2.5f, 4.5f, 2, 200.0f}};
  struct Word {
    int row, column;
    std::uint32_t payload;  // instance + 1; 0 for none
    float written;          // the height the pass writes, or 0 for none
  };
  const Word named[] = {
      {2, 2, 1, 111.0f}, {4, 4, 1, 119.0f}, {3, 3, 1, 115.0f},              // stamp cells (0, 0), (2, 2), (1, 1)
      {3, 1, 1, 0.0f},   {3, 5, 1, 0.0f},   {1, 3, 1, 0.0f}, {5, 3, 1, 0.0f},  // one cell outside each side
      {2, 4, 0, 0.0f},   {4, 2, 2, 0.0f},                                   // no instance, beyond the count
  };
  std::vector<std::uint64_t> words(side * side, pack_max_payload(0.0f, 0u));
  std::vector<float> expected_heights(side * side, 0.0f), expected_ids(side * side, -1.0f);
  for (const Word& w : named) {
    const std::size_t cell = static_cast<std::size_t>(w.row * side + w.column);
    words[cell] = pack_max_payload(1000.0f, w.payload);  // the pass reads no key: it recomputes the value
    if (w.written != 0.0f) {
      expected_heights[cell] = w.written;
      expected_ids[cell] = instance_id(0);
    }
  }
  for (const hostsycl::exec_mode mode : {hostsycl::exec_mode::serial, hostsycl::exec_mode::parallel,
                                         hostsycl::exec_mode::reverse, hostsycl::exec_mode::shuffled}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const hostsycl::scoped_exec_mode scoped(mode);
    std::vector<float> heights(side * side, 0.0f), ids(side * side, -1.0f);
    {
      const sycl::range<2> grid(side, side);
      const usm_ptr<float, 2> device_heights(grid, queue, heights.data(), true, false);
      const usm_ptr<float, 2> device_ids(grid, queue, ids.data(), true, false);
      const usm_ptr<std::uint64_t, 2> device_words(grid, queue, words.data(), false, false);
      const usm_ptr<Instance, 1> device_instances(sycl::range<1>(instances.size()), queue, instances.data(), false,
                                                  false);
      const usm_ptr<float, 1> device_stamps(sycl::range<1>(stamps.size()), queue, stamps.data(), false, false);
      queue.parallel_for(grid, stamp_instancer::write_raised_cells_kernel{
                                   device_words.data(), 1u, device_instances.data(), device_stamps.data(), 9u, 3, 3,
                                   side, device_heights.data(), device_ids.data()});
      queue.wait_and_throw();
    }
    expect_same_bits(heights, expected_heights, "heights");
    expect_same_bits(ids, expected_ids, "ids");
  }
}

}  // namespace
