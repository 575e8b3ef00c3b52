// What a failed StampInstancer_Populate or Cellular3D_Render leaves in the
// caller's arrays. Each call runs on the host processor and on a simulated
// GPU with one fault injected at each kernel or allocation a healthy call
// makes: the kernel does not run and records an error, or records one after
// it has written, or the allocation fails; and on the GPU at each copy, fill
// or memset (the processor works in the caller's arrays and copies nothing):
// the copy does not run and records an error. The call must end in 2 or 3
// and:
// - stamps: on a GPU heights and ids come back as passed in, both of them
//   even when only the last copy back fails; on a processor
//   (where the splat works in them) each cell holds its passed-in value or
//   the healthy call's, never a value of neither;
// - cellular: heights (read, then replaced) and ids come back as passed in
//   on both.
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "generators/cellular3d.hpp"
#include "generators/stamp_instancer.hpp"
#include "support/after_failure.hpp"
#include "support/runtime_fixture.hpp"

extern "C" std::int32_t StampInstancer_Populate(sycl::queue* queue, float* heights, float* ids, const float* stamps,
                                                stamp_instancer::Instance* instances,
                                                const stamp_instancer::Parameters* parameters,
                                                const HostCallbacks* callbacks);
extern "C" std::int32_t Cellular3D_Render(sycl::queue* queue, float* heights, const float* reduction_map, float* ids,
                                          Cellular3D::Parameters* parameters, const HostCallbacks* callbacks);

namespace {

using vorn_test::AfterFailure;
using vorn_test::Device;

constexpr int side = 32;
constexpr std::size_t cells = side * side;

enum class Fault { kernel_before, kernel_after, transfer_before, allocation };
enum class Family { stamps, cellular };

// What a failed call may leave in an array.

struct FailureCase {
  Family family;
  Device device;
  Fault fault;
};

std::string case_name(const FailureCase& c) {
  const char* family = c.family == Family::stamps ? "Stamps" : "Cellular";
  const char* fault = c.fault == Fault::kernel_before     ? "KernelBefore"
                      : c.fault == Fault::kernel_after    ? "KernelAfter"
                      : c.fault == Fault::transfer_before ? "TransferBefore"
                                                          : "Allocation";
  return std::string(family) + fault + (c.device == Device::cpu ? "Cpu" : "Gpu");
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << case_name(c); }

// Terrain of tens of units with a gentle relief, and a second pattern for ids.
std::vector<float> terrain(float base) {
  std::vector<float> v(cells);
  for (std::size_t k = 0; k < cells; ++k) {
    const auto x = static_cast<float>(k % side), y = static_cast<float>(k / side);
    v[k] = base + 6.0f * std::sin(0.3f * x) * std::cos(0.2f * y) + 0.05f * (x + y);
  }
  return v;
}

std::vector<float> pattern() {
  std::vector<float> v(cells);
  for (std::size_t k = 0; k < cells; ++k) v[k] = 0.25f + 0.125f * static_cast<float>(k % 5);
  return v;
}

// The caller's arrays of one call: the grids checked after it, and the rest.
struct Call {
  std::vector<float> heights;
  std::vector<float> ids;
  std::vector<float> stamps;
  std::vector<stamp_instancer::Instance> instances;
};

// Two 5 × 5 stamps of values 20 to 30 (a few empty cells) at twelve
// instances spread over the grid, on terrain around 10: most stamp cells
// raise the heights.
Call stamp_call() {
  Call c{terrain(10.0f), pattern(), std::vector<float>(50), {}};
  for (std::size_t k = 0; k < c.stamps.size(); ++k)
    c.stamps[k] = k % 7 == 3 ? 0.0f : 20.0f + static_cast<float>(k % 11);
  for (int n = 0; n < 12; ++n)
    c.instances.push_back({2.5f + static_cast<float>((n * 11) % side), 1.5f + static_cast<float>((n * 7) % side), n % 2,
                           -1.0f});
  return c;
}

Call cellular_call() { return Call{terrain(50.0f), pattern(), {}, {}}; }

Cellular3D::Parameters cellular_record() {
  Cellular3D::Parameters p{};
  p.width = side;
  p.height = side;
  p.scale = 64.0f;
  p.occupancy_reduction = 0.1f;
  p.extent[0] = p.extent[1] = 0.5f;
  p.extent[2] = 0.25f;
  p.jitter[0] = p.jitter[1] = p.jitter[2] = 1.0f;
  p.seed = 3;
  p.terrain_size = 1.0f;
  p.height_scale = 0.01f;
  p.use_xorshift = 1;
  return p;
}

class FailedGeneratorCalls : public vorn_test::CpuAndGpuTest, public testing::WithParamInterface<FailureCase> {
 protected:
  std::int32_t run(sycl::queue& queue, Call& c) {
    const HostCallbacks callbacks = recorder.callbacks();
    if (GetParam().family == Family::stamps) {
      const stamp_instancer::Parameters p{side, side, 5, 10, 5, 5, static_cast<std::int32_t>(c.instances.size())};
      return StampInstancer_Populate(&queue, c.heights.data(), c.ids.data(), c.stamps.data(), c.instances.data(), &p,
                                     &callbacks);
    }
    Cellular3D::Parameters p = cellular_record();
    return Cellular3D_Render(&queue, c.heights.data(), nullptr, c.ids.data(), &p, &callbacks);
  }
};

TEST_P(FailedGeneratorCalls, LeaveTheCallersGridsAsTheHeaderSays) {
  const FailureCase& c = GetParam();
  sycl::queue queue = make_queue(c.device);
  const sycl::device device = queue.get_device();
  const Call passed = c.family == Family::stamps ? stamp_call() : cellular_call();

  const hostsycl::sim::stats start = hostsycl::sim::get_stats(device);
  Call healthy = passed;
  ASSERT_EQ(run(queue, healthy), 0);
  ASSERT_NE(healthy.heights, passed.heights);
  const hostsycl::sim::stats end = hostsycl::sim::get_stats(device);
  const auto count = static_cast<unsigned>(c.fault == Fault::allocation        ? end.allocations - start.allocations
                                           : c.fault == Fault::transfer_before ? end.transfers - start.transfers
                                                                               : end.kernels - start.kernels);
  ASSERT_GT(count, 0u);

  const bool in_place = c.device == Device::cpu;
  const AfterFailure rule =
      c.family == Family::stamps && in_place ? AfterFailure::passed_or_result : AfterFailure::as_passed;

  for (unsigned k = 1; k <= count; ++k) {
    SCOPED_TRACE("fault at " + std::to_string(k) + " of " + std::to_string(count));
    hostsycl::sim::faults& faults = hostsycl::sim::faults_of(device);
    if (c.fault == Fault::kernel_before) faults.fail_kernel_before = k;
    if (c.fault == Fault::kernel_after) faults.fail_kernel_after = k;
    if (c.fault == Fault::transfer_before) faults.fail_transfer_before = k;
    if (c.fault == Fault::allocation) faults.fail_allocation_after = k;
    Call after = passed;
    const std::int32_t status = run(queue, after);
    faults = hostsycl::sim::faults{};
    if (status == 0) {
      // Only a refused allocation may be absorbed, and then the call is whole.
      EXPECT_EQ(c.fault, Fault::allocation);
      EXPECT_EQ(after.heights, healthy.heights);
      continue;
    }
    EXPECT_TRUE(status == 2 || status == 3) << "status " << status;
    vorn_test::expect_after_failure(rule, after.heights, passed.heights, healthy.heights, "heights");
    vorn_test::expect_after_failure(rule, after.ids, passed.ids, healthy.ids, "ids");
  }
}

std::vector<FailureCase> all_cases() {
  std::vector<FailureCase> cases;
  for (const Family family : {Family::stamps, Family::cellular})
    for (const Device device : {Device::cpu, Device::gpu})
      for (const Fault fault : {Fault::kernel_before, Fault::kernel_after, Fault::transfer_before, Fault::allocation})
        if (fault != Fault::transfer_before || device == Device::gpu) cases.push_back({family, device, fault});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedGeneratorCalls, testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
