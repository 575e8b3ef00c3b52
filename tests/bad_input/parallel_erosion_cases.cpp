// ParallelErosionSimulation in the bad-input table: heights in and out, an
// optional spawn density, three output maps, a pointer that is not read,
// callbacks. Beyond the table: a run that fails (status 2 or 3) leaves the
// heights and the three maps exactly as they were passed in.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef VORN_HOST_SYCL
#include <hostsycl/sim.hpp>
#endif
#include <sycl/sycl.hpp>

#include "bad_input.hpp"
#include "public_api.hpp"
#include "support/runtime_fixture.hpp"

namespace {

constexpr std::int32_t side = 32;
constexpr std::size_t cells = side * side;

using Record = c_api::ParallelErosionParameters;

Record valid_record() {
  Record p{};
  p.width = side;
  p.height = side;
  p.terrain_size = 32.0f;
  p.height_scale = 1.0f;
  p.feature_size = 16.0f;
  p.iterations = 4.0f;
  p.seed = 5;
  p.erosion_strength = 1.0f;
  p.shape_strength = 0.5f;
  p.shape_mix = 0.6f;
  p.shape_detail = 0.25f;
  p.steep_sensitivity = 1.0f;
  p.steep_angle = 40.0f;
  p.flat_deposition = 0.3f;
  p.flat_angle = 5.0f;
  p.talus_deposition = 0.5f;
  p.talus_angle = 30.0f;
  p.capacity_scale = 1.5f;
  return p;
}

const bool registered = bad_input::register_export({
    .name = "ParallelErosionSimulation",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"spawn_density", bad_input::Need::optional, cells, bad_input::Fill::unit},
               {"flow_map", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"deposition_map", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"erosion_map", bad_input::Need::required, cells, bad_input::Fill::zeros}},
    .record = bad_input::record_bytes(valid_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Record, terrain_size), VORN_BAD_INPUT_FIELD(Record, height_scale),
               VORN_BAD_INPUT_FIELD(Record, feature_size),
               // +inf and 1e30 ask for 2^31 iterations per level: a correct run, but of hours.
               VORN_BAD_INPUT_FIELD(Record, iterations, {bad_input::Probe::plus_inf, bad_input::Probe::huge}),
               VORN_BAD_INPUT_FIELD(Record, seed), VORN_BAD_INPUT_FIELD(Record, erosion_strength),
               VORN_BAD_INPUT_FIELD(Record, shape_strength), VORN_BAD_INPUT_FIELD(Record, shape_mix),
               VORN_BAD_INPUT_FIELD(Record, shape_detail), VORN_BAD_INPUT_FIELD(Record, steep_sensitivity),
               VORN_BAD_INPUT_FIELD(Record, steep_angle), VORN_BAD_INPUT_FIELD(Record, flat_deposition),
               VORN_BAD_INPUT_FIELD(Record, flat_angle), VORN_BAD_INPUT_FIELD(Record, talus_deposition),
               VORN_BAD_INPUT_FIELD(Record, talus_angle), VORN_BAD_INPUT_FIELD(Record, capacity_scale)},
    .refused_edits = bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      return c_api::ParallelErosionSimulation(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2],
                                              a.arrays[3], nullptr, a.arrays[4], a.record_as<Record>(),
                                              a.callbacks_as<c_api::HostCallbacks>());
    },
});

// ---- A failed run hands the grids back untouched -------------------------------------------

class ErosionFailure : public vorn_test::RuntimeStateTest {
 protected:
  struct Grids {
    std::vector<float> heights, flow, deposition, erosion;
  };

  // Heights with relief, and output maps holding what a host may leave in them.
  static Grids passed_in() {
    Grids g{std::vector<float>(cells), std::vector<float>(cells, 7.5f), std::vector<float>(cells, -2.0f),
            std::vector<float>(cells, 123.0f)};
    for (std::size_t k = 0; k < cells; ++k) {
      const float x = static_cast<float>(k % side);
      const float y = static_cast<float>(k / side);
      g.heights[k] = 6.0f * std::sin(0.3f * x) * std::cos(0.2f * y) + 0.05f * (x + y) + 0.01f * static_cast<float>(k % 7);
      g.flow[k] += static_cast<float>(k % 5);
    }
    return g;
  }

  std::int32_t call(sycl::queue& queue, Grids& g, const Record& record) {
    const HostCallbacks callbacks = recorder.callbacks();
    return c_api::ParallelErosionSimulation(reinterpret_cast<c_api::VornQueue*>(&queue), g.heights.data(), nullptr,
                                            g.flow.data(), g.deposition.data(), nullptr, g.erosion.data(), &record,
                                            reinterpret_cast<const c_api::HostCallbacks*>(&callbacks));
  }

  static void expect_unchanged(const Grids& before, const Grids& after) {
    EXPECT_EQ(before.heights, after.heights);
    EXPECT_EQ(before.flow, after.flow);
    EXPECT_EQ(before.deposition, after.deposition);
    EXPECT_EQ(before.erosion, after.erosion);
  }
};

// The shaping pass diverges on accepted values: by the last level the heights
// overflow, which the run reports as an error after it has written them.
TEST_F(ErosionFailure, ADivergedRunLeavesTheGridsAsPassedIn) {
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
  Record record = valid_record();
  record.shape_strength = 2e5f;
  record.shape_mix = -3e5f;
  const Grids before = passed_in();
  Grids grids = before;
  EXPECT_EQ(call(queue, grids, record), 3);
  EXPECT_EQ(recorder.errors(),
            std::vector<std::string>{"Error: The erosion produced heights or maps that are not finite"});
  expect_unchanged(before, grids);
  // The same record without the divergence runs and changes them.
  record.shape_strength = 0.5f;
  record.shape_mix = 0.6f;
  EXPECT_EQ(call(queue, grids, record), 0);
  EXPECT_NE(before.heights, grids.heights);
}

#ifdef VORN_HOST_SYCL
// A device whose kernels fail: status 2 or 3, and the grids as they were.
TEST_F(ErosionFailure, ADeviceFailureLeavesTheGridsAsPassedIn) {
  hostsycl::sim::scoped_registry registry{std::vector<hostsycl::sim::device_desc>{
      hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16ull << 30)}};
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(queue.get_device());
  faults.kernel_failures = 1u << 30;
  const Grids before = passed_in();
  Grids grids = before;
  const std::int32_t status = call(queue, grids, valid_record());
  faults = hostsycl::sim::faults{};
  EXPECT_TRUE(status == 2 || status == 3) << status;
  expect_unchanged(before, grids);
}
#endif

}  // namespace
