// A call that meets a device fault ends in status 2 or 3 (or, where the
// library absorbs a refused allocation, 0 with the fault-free results), does
// not crash, and leaves each array as the table says (ArrayArgument::
// after_failure): as passed in, anything (pure outputs), or per cell the
// value passed in or the fault-free call's. Each export is called as the
// bad-input table describes it (its valid record, or a variant the case
// names), on the host processor (where the run works in the caller's arrays)
// and on a simulated GPU (where they are written back when the run ends);
// both devices fill new device memory with a NaN pattern whose bits, read as
// an index or a count, lie far outside any allocation.
//
// FirstFaults, one case (one process under ctest) per export, device and
// kind of fault, so that a crash fails only its own case; each fails, call
// after call, every step k of its kind:
//   kernel_before  the k-th kernel of the run does not run and records an
//                  error; the kernels after it run on what it left;
//   kernel_after   the k-th kernel records an error once it has written;
//   allocation     the k-th device allocation of the run fails;
// for the first kernels and every allocation of the run; the call after
// each, on the same queue, gives the fault-free results.
//
// LateFaults, for the exports whose runs are long, a failure injected late:
//   report        every kernel fails from the k-th progress report on (an
//                 asynchronous device error, status 3);
//   allocation    the k-th device allocation of the run fails (status 2);
//   kernel        the k-th kernel of the run records an error once it has
//                 run to its end (a fault found after the kernel wrote,
//                 status 3);
//   kernel_before the k-th kernel does not run and records an error, the
//                 kernels after it running on what it left (every export);
// for each k up to the reports, allocations or kernels of a healthy run (of
// a long run the first and last few and some between).
// The arrays hold values a host may leave in them (output maps included),
// all different from what a healthy run writes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "bad_input.hpp"
#include "public_api.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using vorn_test::Device;
using Arrays = std::vector<std::vector<float>>;

// ---- Calls ------------------------------------------------------------------------------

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

const bad_input::ExportDescription& description_of(const std::string& name) {
  const auto& all = bad_input::registered_exports();
  const auto found = std::find_if(all.begin(), all.end(), [&](const auto& d) { return d.name == name; });
  if (found == all.end()) throw std::runtime_error("not in the bad-input table: " + name);
  return *found;
}

std::string export_name(const char* name, const RecordVariant* variant) {
  return std::string(name) + (variant != nullptr ? std::string("_") + variant->name : std::string());
}

const char* device_name(Device device) { return device == Device::cpu ? "cpu" : "gpu"; }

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

// Where an export's valid record leaves the arrays above as passed in, or
// would refuse them, a hook changes them so that the run writes: the mesh
// renders keep the larger of the passed-in height and the mesh's, and the
// table's mesh lies below the terrain above, so their heights are lowered
// beneath it.
void below_the_mesh(Arrays& arrays) {
  for (float& h : arrays[0]) h -= 100.0f;
}

// The stamp instances are records, not a pattern: six instances spread over
// the grid, near its edges too, alternating the two stamps.
void spread_instances(Arrays& arrays) {
  std::vector<float>& instances = arrays[3];
  for (std::size_t i = 0; 4 * i + 3 < instances.size(); ++i) {
    c_api::StampInstance instance{2.5f + 5.75f * static_cast<float>(i), 30.5f - 5.5f * static_cast<float>(i),
                                  static_cast<std::int32_t>(i % 2), 0.0f};
    std::memcpy(&instances[4 * i], &instance, sizeof instance);
  }
}

struct InputHook {
  const char* name;
  void (*adjust)(Arrays& arrays);
};

const InputHook input_hooks[] = {
    {"MeshRasterizer_RenderMesh", below_the_mesh},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", below_the_mesh},
    {"StampInstancer_Populate", spread_instances},
};

// The arrays passed to the export: passed_in for each, then its hook, if any.
Arrays arrays_for(const bad_input::ExportDescription& d) {
  Arrays arrays;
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

// Each array after a call that ended in 2 or 3, as its after_failure says.
void expect_after_failure(const bad_input::ExportDescription& d, const Arrays& after, const Arrays& before,
                          const Arrays& result) {
  for (std::size_t a = 0; a < after.size(); ++a)
    vorn_test::expect_after_failure(d.arrays[a].after_failure, after[a], before[a], result[a], d.arrays[a].name);
}

void expect_results(const bad_input::ExportDescription& d, const Arrays& after, const Arrays& result) {
  for (std::size_t a = 0; a < after.size(); ++a)
    EXPECT_EQ(vorn_test::differing_cells(after[a], result[a]), "") << d.arrays[a].name << " is not the fault-free result";
}

// A registry of the host processor and one discrete GPU that fill new device
// memory with poison, with the runtime's state reset around each test.
class FailedRunTest : public vorn_test::RuntimeStateTest {
 protected:
  static hostsycl::sim::device_desc poisoned(hostsycl::sim::device_desc desc) {
    desc.poison = true;
    // The frame's probe of each call asks for 256 MiB; the table's largest
    // arrays are well below 4 MiB.
    desc.poison_bytes = std::size_t{4} << 20;
    return desc;
  }

  static sycl::queue make_queue(Device device) {
    return vorn_test::make_library_queue(device == Device::cpu ? sycl::device(sycl::cpu_selector_v)
                                                               : sycl::device(sycl::gpu_selector_v));
  }

  // Calls the export on copies of `before`; returns the status and leaves the arrays in `after`.
  static std::int32_t call(const bad_input::ExportDescription& d, const std::vector<std::byte>& record,
                           sycl::queue& queue, const Arrays& before, Arrays& after) {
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

  hostsycl::sim::scoped_registry registry_{std::vector<hostsycl::sim::device_desc>{
      poisoned(hostsycl::sim::host_cpu()),
      poisoned(hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16ull << 30))}};
};

// ---- The first faults of every export --------------------------------------------------------

enum class Step { kernel_before, kernel_after, allocation };

// One export of the table (with a record variant, if any) and the device
// allocations a fault-free call makes on the processor and on the GPU: the
// cases fail each of them (the first kernel's case checks the counts).
struct ExportRow {
  const char* name;
  unsigned cpu_allocations;
  unsigned gpu_allocations;
  const RecordVariant* variant = nullptr;

  unsigned allocations(Device device) const { return device == Device::cpu ? cpu_allocations : gpu_allocations; }
};

const ExportRow export_rows[] = {
    {"ParallelErosionSimulation", 0, 1},
    {"ThermalSimulation", 0, 1},
    {"FlowSimulation", 0, 1},
    {"ColorTransportSimulation", 4, 5},
    {"DuneSimulation", 14, 18},
    {"ThermalShaper_Process", 11, 14},
    {"DebrisSimulation", 10, 15},
    {"Shade", 0, 1},
    {"SunLightIntegral", 0, 1},
    {"MedianFilter", 0, 0},
    {"StampInstancer_Populate", 1, 6},
    {"Cellular3D_Render", 5, 9},
    {"MeshRasterizer_RenderMesh", 2, 13},
    {"MeshRasterizer_RenderMesh", 6, 17, &supersample},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", 2, 9},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", 4, 11, &supersample},
    {"MeshRasterizer_ComputeTangentSpaceNormals", 9, 18},
    {"MeshRasterizer_RenderPointCloud", 6, 14},
};

// Kernels failed before and after they run: the first of every run.
constexpr unsigned first_kernels = 8;

struct StepCase {
  const ExportRow* row;
  Step step;
  Device device;
  std::string name;
};

std::vector<StepCase> step_cases() {
  std::vector<StepCase> cases;
  for (const Device device : {Device::cpu, Device::gpu})
    for (const ExportRow& row : export_rows)
      for (const Step step : {Step::kernel_before, Step::kernel_after, Step::allocation}) {
        if (step == Step::allocation && row.allocations(device) == 0) continue;
        const char* step_name = step == Step::kernel_before  ? "kernel_before"
                                : step == Step::kernel_after ? "kernel_after"
                                                             : "allocation";
        cases.push_back({&row, step, device,
                         export_name(row.name, row.variant) + "_" + step_name + "_" + device_name(device)});
      }
  return cases;
}
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class FirstFaults : public FailedRunTest, public testing::WithParamInterface<StepCase> {};

TEST_P(FirstFaults, NoCrashAFailedStatusAndTheArraysAsTheTableSays) {
  const StepCase& c = GetParam();
  const bad_input::ExportDescription& d = description_of(c.row->name);
  sycl::queue queue = make_queue(c.device);
  sycl::device device = queue.get_device();
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(device);
  const Arrays before = arrays_for(d);
  std::vector<std::byte> record = d.record;
  if (c.row->variant != nullptr) c.row->variant->edit(record);

  // The fault-free call: its results, and how many kernels and allocations it makes.
  Arrays result;
  const hostsycl::sim::stats start = hostsycl::sim::get_stats(device);
  ASSERT_EQ(call(d, record, queue, before, result), 0);
  ASSERT_NE(result, before);
  const hostsycl::sim::stats end = hostsycl::sim::get_stats(device);
  const auto allocations = static_cast<unsigned>(end.allocations - start.allocations);
  const auto kernels = static_cast<unsigned>(end.kernels - start.kernels);
  if (c.step == Step::kernel_before) {
    EXPECT_EQ(allocations, c.row->allocations(c.device))
        << "the table fails each allocation of the call: set the row's count to the call's";
  }
  const unsigned steps = c.step == Step::allocation ? allocations : std::min(kernels, first_kernels);

  for (unsigned k = 1; k <= steps; ++k) {
    SCOPED_TRACE("fault at step " + std::to_string(k) + " of " + std::to_string(steps));
    unsigned& knob = c.step == Step::kernel_before  ? faults.fail_kernel_before
                     : c.step == Step::kernel_after ? faults.fail_kernel_after
                                                    : faults.fail_allocation_after;
    knob = k;
    Arrays after;
    const std::int32_t status = call(d, record, queue, before, after);
    const bool met = knob == 0;
    faults = hostsycl::sim::faults{};
    EXPECT_TRUE(met) << "the fault was not met";
    if (status == 0) {
      // Only a refused allocation can be absorbed, and then nothing may show it.
      EXPECT_EQ(c.step, Step::allocation) << "status 0 after a kernel's error";
      expect_results(d, after, result);
    } else {
      EXPECT_TRUE(status == 2 || status == 3) << "status " << status;
      expect_after_failure(d, after, before, result);
    }

    // The fault does not reach the next call.
    Arrays again;
    EXPECT_EQ(call(d, record, queue, before, again), 0);
    expect_results(d, again, result);
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, FirstFaults, testing::ValuesIn(step_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Late faults of the long runs ---------------------------------------------------------

enum class Fault { device_error, allocation, kernel, kernel_before };

struct FailureCase {
  const char* name;  // the export, as the table registers it
  Fault fault;
  const RecordVariant* variant = nullptr;  // null: the table's record
  Device device = Device::cpu;
};

std::string case_name(const FailureCase& c) {
  const char* fault = c.fault == Fault::device_error ? "_report"
                      : c.fault == Fault::allocation ? "_allocation"
                      : c.fault == Fault::kernel     ? "_kernel"
                                                     : "_kernel_before";
  return export_name(c.name, c.variant) + fault + "_" + device_name(c.device);
}
void PrintTo(const FailureCase& c, std::ostream* out) { *out << case_name(c); }

const FailureCase late_faults[] = {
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
    // before the images are copied back. Where the settle pass itself fails on
    // the processor without supersampling, it has written the caller's arrays
    // in place: the mesh render hands them back from its copy, the triplanar
    // render leaves each cell as passed in or as a clean run leaves it.
    {"MeshRasterizer_RenderMesh", Fault::kernel},
    {"MeshRasterizer_RenderMesh", Fault::kernel, &supersample},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", Fault::kernel},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", Fault::kernel, &supersample},
};

// The cases above, and for every export a kernel failing before it runs
// through the whole run: no later kernel may take an index, a count or an
// address from what it left unwritten.
std::vector<FailureCase> late_fault_cases() {
  std::vector<FailureCase> cases;
  for (const Device device : {Device::cpu, Device::gpu}) {
    for (FailureCase c : late_faults) {
      c.device = device;
      cases.push_back(c);
    }
    for (const ExportRow& row : export_rows)
      cases.push_back({row.name, Fault::kernel_before, row.variant, device});
  }
  return cases;
}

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

class LateFaults : public FailedRunTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(LateFaults, AFailedRunLeavesTheArraysAsTheTableSays) {
  const FailureCase& c = GetParam();
  const bad_input::ExportDescription& d = description_of(c.name);
  sycl::queue queue = make_queue(c.device);
  sycl::device device = queue.get_device();
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(device);
  const Arrays before = arrays_for(d);
  std::vector<std::byte> record = d.record;
  if (c.variant != nullptr) c.variant->edit(record);

  // A healthy run changes the arrays; it also counts the progress reports,
  // the device allocations and the kernels.
  fail_from_report = 0;
  Arrays result;
  const hostsycl::sim::stats start = hostsycl::sim::get_stats(device);
  ASSERT_EQ(call(d, record, queue, before, result), 0);
  ASSERT_NE(result, before);
  const hostsycl::sim::stats end = hostsycl::sim::get_stats(device);
  const unsigned count = c.fault == Fault::device_error ? progress_calls
                         : c.fault == Fault::allocation ? static_cast<unsigned>(end.allocations - start.allocations)
                                                        : static_cast<unsigned>(end.kernels - start.kernels);
  if (count == 0) GTEST_SKIP() << "nothing of the kind to fail in the run on this device";

  injected_device = &device;
  unsigned failed_runs = 0;
  Arrays after;
  for (const unsigned k : injection_points(count)) {
    SCOPED_TRACE(k);
    fail_from_report = c.fault == Fault::device_error ? k : 0;
    if (c.fault == Fault::allocation) faults.fail_allocation_after = k;
    if (c.fault == Fault::kernel) faults.fail_kernel_after = k;
    if (c.fault == Fault::kernel_before) faults.fail_kernel_before = k;
    const std::int32_t status = call(d, record, queue, before, after);
    faults = hostsycl::sim::faults{};
    // A report after the last kernel fails nothing, and a run may do without
    // an allocation it was refused; a kernel's error always ends in 3.
    if (status == 0 && (c.fault == Fault::device_error || c.fault == Fault::allocation)) {
      expect_results(d, after, result);
      continue;
    }
    EXPECT_TRUE(status == 2 || status == 3) << "status " << status;
    expect_after_failure(d, after, before, result);
    ++failed_runs;
  }
  injected_device = nullptr;
  EXPECT_GT(failed_runs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Exports, LateFaults, testing::ValuesIn(late_fault_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
