// A run that fails after it has started to write into the caller's arrays
// (status 2 or 3) hands them back exactly as they were passed in. Each export
// listed here is called as the bad-input table describes it (its valid record,
// or a variant of it the case names, and its arrays), on the host processor
// (where the run works in the caller's arrays) and on a simulated GPU (where
// they are written back when the run ends), with a failure injected late in
// the run:
//   device_error  every kernel fails from the k-th progress report on (an
//                 asynchronous device error, status 3);
//   allocation    the k-th device allocation of the run fails (status 2);
//   kernel        the k-th kernel of the run records an error once it has
//                 run to its end (a fault found after the kernel wrote,
//                 status 3);
// for each k up to the reports, allocations or kernels of a healthy run (of
// a long run the first and last few and some between).
// The arrays hold values a host may leave in them (output maps included),
// all different from what a healthy run writes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "bad_input.hpp"
#include "public_api.hpp"
#include "support/runtime_fixture.hpp"

namespace {

enum class Fault { device_error, allocation, kernel };

// A change of the table's valid record that takes the run down another path.
struct RecordVariant {
  const char* name;
  void (*edit)(std::vector<std::byte>& record);
};

void supersampled(std::vector<std::byte>& record) {
  const std::uint8_t on = 1;
  std::memcpy(record.data() + offsetof(c_api::MeshRasterizerParameters, supersample), &on, sizeof on);
}
const RecordVariant supersample{"supersampled", supersampled};

struct FailureCase {
  const char* name;  // the export, as the table registers it
  Fault fault;
  const RecordVariant* variant = nullptr;  // null: the table's record
  bool on_processor = true;                // false: on the simulated GPU only
  vorn_test::Device device = vorn_test::Device::cpu;
};

std::string case_name(const FailureCase& c) {
  const char* fault = c.fault == Fault::device_error ? "_report"
                      : c.fault == Fault::allocation ? "_allocation"
                                                     : "_kernel";
  const std::string variant = c.variant != nullptr ? std::string("_") + c.variant->name : std::string();
  return std::string(c.name) + variant + fault + (c.device == vorn_test::Device::cpu ? "_cpu" : "_gpu");
}
void PrintTo(const FailureCase& c, std::ostream* out) { *out << case_name(c); }

const FailureCase exports[] = {
    {"ParallelErosionSimulation", Fault::device_error},
    {"ThermalSimulation", Fault::device_error},
    {"FlowSimulation", Fault::device_error},
    {"ColorTransportSimulation", Fault::device_error},
    {"DuneSimulation", Fault::device_error},
    // No progress reports: their runs allocate device arrays as they go.
    {"ThermalShaper_Process", Fault::allocation},
    {"DebrisSimulation", Fault::allocation},
    // Shade's table record allocates its occlusion pyramid after the first
    // passes have written (on a GPU; on the processor it allocates no device
    // memory).
    {"Shade", Fault::allocation},
    {"ParallelErosionSimulation", Fault::kernel},
    {"ThermalSimulation", Fault::kernel},
    {"FlowSimulation", Fault::kernel},
    {"ColorTransportSimulation", Fault::kernel},
    {"DuneSimulation", Fault::kernel},
    {"ThermalShaper_Process", Fault::kernel},
    {"DebrisSimulation", Fault::kernel},
    {"Shade", Fault::kernel},
    {"SunLightIntegral", Fault::kernel},
    // The mesh renders work in the caller's images on the processor; every
    // array they allocate is made before the first write into those.
    {"MeshRasterizer_RenderMesh", Fault::allocation},
    {"MeshRasterizer_RenderMesh", Fault::allocation, &supersample},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", Fault::allocation},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", Fault::allocation, &supersample},
    // A kernel's error is found before the settle pass writes the images and
    // before the images are copied back, so it leaves the arrays unchanged,
    // except where the settle pass itself fails: on the processor without
    // supersampling that pass writes the caller's arrays in place, and only a
    // copy of them could undo it (a fifth to a quarter of the run).
    {"MeshRasterizer_RenderMesh", Fault::kernel, nullptr, false},
    {"MeshRasterizer_RenderMesh", Fault::kernel, &supersample},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", Fault::kernel, nullptr, false},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", Fault::kernel, &supersample},
};

std::vector<FailureCase> all_cases() {
  std::vector<FailureCase> cases;
  for (const vorn_test::Device device : {vorn_test::Device::cpu, vorn_test::Device::gpu})
    for (FailureCase c : exports) {
      if (device == vorn_test::Device::cpu && !c.on_processor) continue;
      c.device = device;
      cases.push_back(c);
    }
  return cases;
}

const bad_input::ExportDescription& description_of(const std::string& name) {
  const auto& all = bad_input::registered_exports();
  const auto found = std::find_if(all.begin(), all.end(), [&](const auto& d) { return d.name == name; });
  if (found == all.end()) throw std::runtime_error("not in the bad-input table: " + name);
  return *found;
}

// Terrain for heights, and a distinct pattern per array for everything else.
std::vector<float> passed_in(const bad_input::ArrayArgument& array, std::size_t index) {
  std::vector<float> values(array.elements);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto x = static_cast<float>(k % 32);
    const auto y = static_cast<float>(k / 32);
    values[k] = array.fill == bad_input::Fill::heights
                    ? 50.0f + 6.0f * std::sin(0.3f * x) * std::cos(0.2f * y) + 0.05f * (x + y)
                    : 0.25f + 0.125f * static_cast<float>((k + 3 * index) % 5);
  }
  return values;
}

// Where an export's valid record leaves the arrays above as passed in, a hook
// changes them so that the run writes: the mesh renders keep the larger of the
// passed-in height and the mesh's, and the table's mesh lies below the terrain
// above, so their heights are lowered beneath it.
void below_the_mesh(std::vector<std::vector<float>>& arrays) {
  for (float& h : arrays[0]) h -= 100.0f;
}

struct InputHook {
  const char* name;
  void (*adjust)(std::vector<std::vector<float>>& arrays);
};

const InputHook input_hooks[] = {
    {"MeshRasterizer_RenderMesh", below_the_mesh},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", below_the_mesh},
};

// The arrays passed to the export: passed_in for each, then its hook, if any.
std::vector<std::vector<float>> arrays_for(const bad_input::ExportDescription& d) {
  std::vector<std::vector<float>> arrays;
  for (std::size_t a = 0; a < d.arrays.size(); ++a) arrays.push_back(passed_in(d.arrays[a], a));
  for (const InputHook& hook : input_hooks)
    if (d.name == hook.name) hook.adjust(arrays);
  return arrays;
}

// The progress slot of the calls: from its k-th call on every kernel fails.
sycl::device* injected_device = nullptr;
unsigned progress_calls = 0;
unsigned fail_from_report = 0;

void progress_with_fault(double) {
  if (++progress_calls == fail_from_report && injected_device != nullptr)
    hostsycl::sim::faults_of(*injected_device).kernel_failures = 1u << 30;
}
std::uint8_t never_cancel() { return 0; }
void ignore_text(const char*) {}
void ignore_bytes(std::uint64_t) {}

// 1 to n; of a longer run the first and last 12 and 16 spread between.
std::vector<unsigned> injection_points(unsigned n) {
  constexpr unsigned ends = 12, between = 16;
  std::vector<unsigned> points;
  for (unsigned k = 1; k <= n; ++k)
    if (n <= 2 * ends + between || k <= ends || k > n - ends) points.push_back(k);
  if (n > 2 * ends + between)
    for (unsigned j = 1; j <= between; ++j) points.push_back(ends + j * (n - 2 * ends) / (between + 1));
  std::sort(points.begin(), points.end());
  return points;
}

class FailedRunGrids : public vorn_test::CpuAndGpuTest, public testing::WithParamInterface<FailureCase> {
 protected:
  // Calls the export on copies of `before`; returns the status and leaves the arrays in `after`.
  std::int32_t call(const bad_input::ExportDescription& d, const std::vector<std::byte>& record, sycl::queue& queue,
                    const std::vector<std::vector<float>>& before, std::vector<std::vector<float>>& after) {
    after = before;
    c_api::HostCallbacks callbacks{};
    callbacks.progress = progress_with_fault;
    callbacks.cancel_requested = never_cancel;
    callbacks.info = ignore_text;
    callbacks.error = ignore_text;
    callbacks.reserve_memory = ignore_bytes;
    callbacks.release_memory = ignore_bytes;
    bad_input::Arguments arguments{&queue, {}, record.data(), d.takes_callbacks ? &callbacks : nullptr};
    for (auto& array : after) arguments.arrays.push_back(array.data());
    progress_calls = 0;
    return d.call(arguments);
  }
};

TEST_P(FailedRunGrids, AFailedRunLeavesTheArraysAsPassedIn) {
  const FailureCase& c = GetParam();
  const bad_input::ExportDescription& d = description_of(c.name);
  sycl::queue queue = make_queue(c.device);
  sycl::device device = queue.get_device();
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(device);
  const std::vector<std::vector<float>> before = arrays_for(d);
  std::vector<std::byte> record = d.record;
  if (c.variant != nullptr) c.variant->edit(record);
  std::vector<std::vector<float>> after;

  // A healthy run changes the arrays; it also counts the progress reports,
  // the device allocations and the kernels.
  fail_from_report = 0;
  const hostsycl::sim::stats start = hostsycl::sim::get_stats(device);
  ASSERT_EQ(call(d, record, queue, before, after), 0);
  ASSERT_NE(after, before);
  const hostsycl::sim::stats end = hostsycl::sim::get_stats(device);
  const unsigned count = c.fault == Fault::device_error ? progress_calls
                         : c.fault == Fault::allocation ? static_cast<unsigned>(end.allocations - start.allocations)
                                                        : static_cast<unsigned>(end.kernels - start.kernels);
  if (count == 0) GTEST_SKIP() << "nothing of the kind to fail in the run on this device";

  injected_device = &device;
  unsigned failed_runs = 0;
  for (const unsigned k : injection_points(count)) {
    SCOPED_TRACE(k);
    fail_from_report = c.fault == Fault::device_error ? k : 0;
    if (c.fault == Fault::allocation) faults.fail_allocation_after = k;
    if (c.fault == Fault::kernel) faults.fail_kernel_after = k;
    const std::int32_t status = call(d, record, queue, before, after);
    faults = hostsycl::sim::faults{};
    // A report after the last kernel fails nothing, and a run may do without
    // an allocation it was refused; a kernel's error always ends in 3.
    if (status == 0 && c.fault != Fault::kernel) continue;
    EXPECT_TRUE(status == 2 || status == 3) << "status " << status;
    for (std::size_t a = 0; a < after.size(); ++a) EXPECT_EQ(after[a], before[a]) << d.arrays[a].name;
    ++failed_runs;
  }
  injected_device = nullptr;
  EXPECT_GT(failed_runs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Exports, FailedRunGrids, testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
