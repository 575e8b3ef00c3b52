// A call that meets a device fault does not crash or hang, ends in status 3
// (2 or 3 for a refused allocation, or 0 with the fault-free results where
// the library absorbs the refusal or the fault comes after the last kernel)
// and leaves each array as the table says (ArrayArgument::after_failure): as
// passed in, anything (pure outputs), or per cell the value passed in or the
// fault-free call's. The call after it, on the same queue, gives the
// fault-free results. Each export is called as the bad-input table describes
// it (its valid record, or a variant the row names), on the host processor
// (where the run works in the caller's arrays) and on a simulated GPU (where
// they are written back when the run ends).
//
// One case (one process under ctest) per export, device and kind of step,
// so that a crash fails only its own case; it fails, call after call, each
// step k of its kind that a fault-free call takes:
//   kernel_before    the k-th kernel does not run and records an error; the
//                    commands after it run on what it left unwritten;
//   kernel_after     the k-th kernel records an error once it has written;
//   transfer_before  the k-th copy, fill or memset does not run and records
//                    an error; the commands after it run;
//   allocation       the k-th device allocation fails;
//   report           every kernel fails from the k-th progress report on
//                    (the exports whose runs report progress);
// every step of a short run, the first ten, the last five and sixteen
// between of a long one (injection_points).
//
// The kernel and copy kinds run twice: with a device that recovers (the
// steps after the failed one work) and with one that stays failed, as a GPU
// does after a fault: from the failed step on it refuses every allocation,
// copy, fill and kernel (cases named ..._stays_failed_...). Either way the
// call ends in status 3, never 2, and the only error messages, through the
// operation's callbacks and the queue's (device exports), are the device's
// own: an allocation after a device error is no lack of memory.
//
// Both devices fill new device memory with a poison pattern (poisons): a
// kernel or a copy that did not run leaves the pattern for the next to read,
// and words 0x7FC0DEAD (a NaN, and an index or count far outside any
// allocation) find other faults than repeated bytes 0x00, 0x01, 0x02 or 0xFF,
// which read as a count or an offset pass a check of its size and still run
// over. A step that leaves memory unwritten is failed once with each pattern,
// the others with one (poisons_for). The fault-free calls, one per pattern,
// must agree bit for bit. On a device that stays failed nothing runs after
// the failed step, so no pattern is read beyond what the recovering cases
// read: there each step is failed with one pattern, the patterns taking
// turns, after one fault-free call.
//
// No progress report follows a failing kernel or transfer, the 0 % report
// made when the operation starts included. A run that reports progress ends
// soon after a failing kernel (the kernel and report kinds): it launches at
// most one progress period of kernels after it, the longest stretch between
// two reports of the fault-free call (its start and end counting as
// reports).
//
// The kernel_before and transfer_before kinds also run on a device that runs
// each command at its queue's next synchronisation point (deferred, cases
// named ..._deferred_...), as a GPU runs them some time after the host
// submits them: the host learns of a failure only at its next wait, and the
// commands after the failed one run on what it left unwritten before any
// check of the host can stop them. These are the two kinds that leave memory
// unwritten (runs_deferred). To keep the table's time, each step is failed
// with one pattern, the patterns taking turns (poisons_for), and the next
// call is checked after the first and last step; the costly debris variants
// stay out (runs_late). One row exists for them alone: a debris batch whose
// first particle leaves the grid, whose draw on offsets a failed upload left
// unwritten is reached only when commands run late.
//
// A call that crashes or does not return within call_deadline ends the
// process with a line that names the step (vorn_test::StepWatch).
//
// The arrays hold values a host may leave in them (output maps included),
// all different from what a healthy run writes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "bad_input.hpp"
#include "public_api.hpp"
#include "support/runtime_fixture.hpp"
#include "support/step_watch.hpp"

namespace {

using vorn_test::Device;
using Arrays = std::vector<std::vector<float>>;

// ---- Calls ------------------------------------------------------------------------------

// A change of the table's valid record that takes the run down another path.
struct RecordVariant {
  const char* name;
  void (*edit)(std::vector<std::byte>& record);
};

template <typename Field>
void set_field(std::vector<std::byte>& record, std::size_t offset, Field value) {
  std::memcpy(record.data() + offset, &value, sizeof value);
}

void supersampled(std::vector<std::byte>& record) {
  set_field(record, offsetof(c_api::MeshRasterizerParameters, supersample), std::uint8_t{1});
}
const RecordVariant supersample{"supersampled", supersampled};

// The debris table's record drops 200 particles; one or two take other
// branches of the batch's work counts and prefix sums.
template <std::uint32_t Count>
void with_particles(std::vector<std::byte>& record) {
  set_field(record, offsetof(c_api::DebrisParameters, particle_count), Count);
}
const RecordVariant one_particle{"1_particle", with_particles<1>};
const RecordVariant two_particles{"2_particles", with_particles<2>};

// Two particles, seed 7: the first leaves the grid, so that its window has
// no column on it. A draw on work offsets nobody wrote (bytes 0x01 … 0xFF,
// or words 0x7FC0DEAD: every offset beyond the batch's units) gives every
// unit to the first particle; only the draw's skip of a window without
// columns keeps it from dividing by zero. Tried once with the skip taken
// out, seeds 7 and 19 of 1 … 120 divided by zero there with every pattern
// but bytes 0x00 (seeds 3, 8 and 39 with bytes 0x00 alone, which give every
// unit to the last particle), when the upload of the offsets failed: the
// processor's 2nd copy, the GPU's 7th. Only a device that runs commands late
// gets there: at once, the allocation after the failed copy ends the run.
void two_particles_first_off_the_grid(std::vector<std::byte>& record) {
  with_particles<2>(record);
  set_field(record, offsetof(c_api::DebrisParameters, seed), std::uint32_t{7});
}
const RecordVariant first_particle_off_the_grid{"2_particles_first_off_the_grid", two_particles_first_off_the_grid};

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
// It also notes the kernel and transfer counts of the call's device at each
// call.
sycl::device* injected_device = nullptr;
const sycl::queue* counted_queue = nullptr;
unsigned progress_calls = 0;
unsigned fail_from_report = 0;
std::vector<std::uint64_t> kernels_at_report;
std::vector<std::uint64_t> transfers_at_report;

void progress_with_fault(double) {
  if (counted_queue != nullptr) {
    const hostsycl::sim::stats now = hostsycl::sim::get_stats(counted_queue->get_device());
    kernels_at_report.push_back(now.kernels);
    transfers_at_report.push_back(now.transfers);
  }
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
    // The table's largest device array, the debris batch's trace (1000 steps
    // of 1024 particles, 3.9 MiB), is poisoned whole. The frame's probe of
    // each call (256 MiB and the estimate, freed untouched) is not poisoned
    // at all: its first 4 MiB took 1024 page faults per call.
    desc.poison_bytes = std::size_t{4} << 20;
    desc.poison_max_block = std::size_t{128} << 20;
    return desc;
  }

  static sycl::queue make_queue(Device device) {
    return vorn_test::make_library_queue(device == Device::cpu ? sycl::device(sycl::cpu_selector_v)
                                                               : sycl::device(sycl::gpu_selector_v));
  }

  // Calls the export on copies of `before`; returns the status and leaves the arrays in `after`.
  std::int32_t call(const bad_input::ExportDescription& d, const std::vector<std::byte>& record,
                           sycl::queue& queue, const Arrays& before, Arrays& after) {
    after = before;
    c_api::HostCallbacks callbacks{};
    callbacks.progress = progress_with_fault;
    callbacks.cancel_requested = never_cancel;
    callbacks.info = ignore_text;
    callbacks.error = recorder.callbacks().error;  // the operation's error messages
    callbacks.reserve_memory = ignore_bytes;
    callbacks.release_memory = ignore_bytes;
    bad_input::Arguments arguments{&queue, {}, record.data(), d.takes_callbacks ? &callbacks : nullptr};
    for (auto& array : after) arguments.arrays.push_back(array.data());
    progress_calls = 0;
    kernels_at_report.clear();
    transfers_at_report.clear();
    counted_queue = &queue;
    const std::int32_t status = d.call(arguments);
    counted_queue = nullptr;
    return status;
  }

  hostsycl::sim::scoped_registry registry_{std::vector<hostsycl::sim::device_desc>{
      poisoned(hostsycl::sim::host_cpu()),
      poisoned(hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16ull << 30))}};
};


// ---- The table ------------------------------------------------------------------------------

enum class Step { kernel_before, kernel_after, transfer_before, allocation, report };

const char* step_name(Step step) {
  switch (step) {
    case Step::kernel_before: return "kernel_before";
    case Step::kernel_after: return "kernel_after";
    case Step::transfer_before: return "transfer_before";
    case Step::allocation: return "allocation";
    case Step::report: return "report";
  }
  return "unknown";
}

// What new device memory holds.
struct Poison {
  const char* name;
  std::vector<std::uint8_t> pattern;
};

const Poison poisons[] = {
    {"nan_words", hostsycl::sim::word_bytes(0x7FC0DEAD)},
    {"bytes_00", {0x00}},
    {"bytes_01", {0x01}},
    {"bytes_02", {0x02}},
    {"bytes_ff", {0xFF}},
};

// The device allocations and the transfers a fault-free call makes, on the
// processor and on the GPU: a case fails each of them, and exists where
// there is one (the kernel_before case checks the counts).
struct Counts {
  unsigned allocations;
  unsigned transfers;
};

// One export of the table (with a record variant, if any).
struct ExportRow {
  const char* name;
  Counts cpu;
  Counts gpu;
  const RecordVariant* variant = nullptr;
  bool reports = false;  // the run reports progress
  // A row only the deferred transfer cases need: its run differs from
  // another row's where a late upload leaves memory unwritten.
  bool deferred_transfers_only = false;
  // The row's kernel and transfer cases also run late (runs_deferred).
  bool runs_late = true;

  const Counts& counts(Device device) const { return device == Device::cpu ? cpu : gpu; }
};

const ExportRow export_rows[] = {
    {"ParallelErosionSimulation", {0, 0}, {1, 0}, nullptr, true},
    {"ThermalSimulation", {0, 0}, {1, 0}, nullptr, true},
    {"FlowSimulation", {0, 1}, {1, 1}, nullptr, true},
    {"ColorTransportSimulation", {5, 34}, {6, 34}, nullptr, true},
    {"DuneSimulation", {14, 0}, {18, 6}, nullptr, true},
    {"ThermalShaper_Process", {11, 2}, {14, 5}},
    {"DebrisSimulation", {10, 2}, {15, 11}},
    // The table's costliest cases, the debris batch's, run late for the
    // 200-particle row and the row below made for it; the one- and
    // two-particle variants take other branches of the work counts the host
    // computes after a wait, which a late run does not change.
    {"DebrisSimulation", {10, 2}, {15, 11}, &one_particle, false, false, false},
    {"DebrisSimulation", {10, 2}, {15, 11}, &two_particles, false, false, false},
    {"DebrisSimulation", {10, 2}, {15, 11}, &first_particle_off_the_grid, false, true},
    {"Shade", {0, 0}, {1, 0}},
    {"SunLightIntegral", {0, 0}, {1, 0}},
    {"MedianFilter", {0, 0}, {0, 0}},
    {"StampInstancer_Populate", {1, 0}, {6, 6}},
    {"Cellular3D_Render", {5, 0}, {9, 5}},
    {"MeshRasterizer_RenderMesh", {2, 1}, {13, 13}},
    {"MeshRasterizer_RenderMesh", {6, 3}, {17, 13}, &supersample},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", {2, 1}, {9, 8}},
    {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", {4, 2}, {11, 8}, &supersample},
    {"MeshRasterizer_ComputeTangentSpaceNormals", {9, 5}, {18, 18}},
    {"MeshRasterizer_RenderPointCloud", {6, 1}, {14, 15}},
};

struct StepCase {
  const ExportRow* row;
  Step step;
  Device device;
  bool stays_failed;  // the device refuses everything from the failed step on
  bool deferred;      // the device runs each command at the next synchronisation point
  std::string name;
};
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

// The kinds of step a device that runs commands late fails: those that leave
// memory unwritten for the commands after them, which then run before the
// host can learn of the failure. A kernel that fails once it has written
// leaves what a fault-free call leaves; a refused allocation is known at
// once; on a device that stays failed, and from a failing report on, no
// kernel runs after the failure to read anything.
bool runs_deferred(Step step) { return step == Step::kernel_before || step == Step::transfer_before; }

std::vector<StepCase> step_cases() {
  std::vector<StepCase> cases;
  for (const Device device : {Device::cpu, Device::gpu})
    for (const ExportRow& row : export_rows)
      for (const Step step :
           {Step::kernel_before, Step::kernel_after, Step::transfer_before, Step::allocation, Step::report}) {
        if (step == Step::allocation && row.counts(device).allocations == 0) continue;
        if (step == Step::transfer_before && row.counts(device).transfers == 0) continue;
        if (step == Step::report && !row.reports) continue;
        if (row.deferred_transfers_only && step != Step::transfer_before) continue;
        const std::string name = export_name(row.name, row.variant) + "_" + step_name(step) + "_";
        if (row.runs_late && runs_deferred(step))
          cases.push_back({&row, step, device, false, true, name + "deferred_" + device_name(device)});
        if (row.deferred_transfers_only) continue;
        cases.push_back({&row, step, device, false, false, name + device_name(device)});
        if (step == Step::kernel_before || step == Step::kernel_after || step == Step::transfer_before)
          cases.push_back({&row, step, device, true, false, name + "stays_failed_" + device_name(device)});
      }
  return cases;
}

// 1 to n; of a longer run the first ten, the last five and sixteen spread
// between (a run's first and last steps set up and hand back its arrays).
std::vector<unsigned> injection_points(unsigned n) {
  constexpr unsigned first = 10, last = 5, between = 16;
  std::vector<unsigned> points;
  for (unsigned k = 1; k <= n; ++k)
    if (n <= first + last + between || k <= first || k > n - last) points.push_back(k);
  if (n > first + last + between)
    for (unsigned j = 1; j <= between; ++j) points.push_back(first + j * (n - first - last) / (between + 1));
  std::sort(points.begin(), points.end());
  return points;
}

// The poisons step k is failed with. A step that leaves memory unwritten (a
// kernel or a copy that does not run, every kernel from a report on) is
// failed once with each: the commands after it read the pattern itself, and
// which pattern passes a check or runs over depends on the check. A kernel
// that fails once it has written leaves memory as a fault-free call leaves
// it at that point, and a refused allocation ends the run before a command
// uses the block, or sends it down another path that must work as a
// fault-free call does; what they read beyond that, the fault-free calls
// read with every pattern. Of those two, step k is failed with one pattern,
// the patterns taking turns along the run. So is every step on a device that
// stays failed: nothing runs after the failed step there. And so is every
// step on a device that runs commands late, to keep the table's time: the
// case that runs them at once has failed the same step with each pattern,
// and what the late run adds is that the commands after the failure run
// before the host knows of it.
std::vector<const Poison*> poisons_for(const StepCase& c, unsigned k) {
  if (c.stays_failed || c.deferred || c.step == Step::kernel_after || c.step == Step::allocation)
    return {&poisons[k % std::size(poisons)]};
  std::vector<const Poison*> all;
  for (const Poison& poison : poisons) all.push_back(&poison);
  return all;
}

// What a fault-free call does, counted per kind of step.
struct RunSteps {
  unsigned kernels = 0;
  unsigned transfers = 0;
  unsigned allocations = 0;
  unsigned reports = 0;

  unsigned steps(Step step) const {
    switch (step) {
      case Step::kernel_before:
      case Step::kernel_after: return kernels;
      case Step::transfer_before: return transfers;
      case Step::allocation: return allocations;
      case Step::report: return reports;
    }
    return 0;
  }
};

// The knob that fails the k-th step of its kind; null for report, which the
// progress slot sets off (fail_from_report).
unsigned* knob_of(hostsycl::sim::faults& faults, Step step) {
  switch (step) {
    case Step::kernel_before: return &faults.fail_kernel_before;
    case Step::kernel_after: return &faults.fail_kernel_after;
    case Step::transfer_before: return &faults.fail_transfer_before;
    case Step::allocation: return &faults.fail_allocation_after;
    case Step::report: break;
  }
  return nullptr;
}

// The most kernels a fault-free call launches between two progress reports
// (kernel counts at each), its start and its end counting as reports.
std::uint64_t progress_period(std::uint64_t start, const std::vector<std::uint64_t>& reports, std::uint64_t end) {
  std::uint64_t longest = 0;
  std::uint64_t previous = start;
  for (const std::uint64_t at : reports) {
    longest = std::max(longest, at - previous);
    previous = at;
  }
  return std::max(longest, end - previous);
}

// The device's kernel count once the failing kernel of a failed call was
// launched (the call's first kernel is start + 1): the k-th kernel, or the
// first one after the k-th report; none when no kernel followed that report.
std::optional<std::uint64_t> failing_kernel(Step step, unsigned k, std::uint64_t start, std::uint64_t end) {
  if (step != Step::report) return start + k <= end ? std::optional<std::uint64_t>(start + k) : std::nullopt;
  if (kernels_at_report.size() < k || kernels_at_report[k - 1] >= end) return std::nullopt;
  return kernels_at_report[k - 1] + 1;
}

// The progress reports a failed call sent once its failing command had run
// (`failing`: the device's count of that kind of command then, `at_report`:
// the counts at each report).
long reports_after(std::uint64_t failing, const std::vector<std::uint64_t>& at_report) {
  return std::count_if(at_report.begin(), at_report.end(), [&](std::uint64_t at) { return at >= failing; });
}

// The device's own error messages, as the queue's handler reports them: a
// failed kernel's and a failed copy's (hostsycl's texts).
std::vector<std::string> device_messages(const sycl::device& device) {
  const std::string prefix = "Caught asynchronous SYCL exception: " + device.get_info<sycl::info::device::name>() + ": ";
  return {prefix + "injected kernel failure", prefix + "injected failure of a copy or fill"};
}

// Expects at least one error message, each of them the device's own, sent
// through the queue's callbacks; none through the operation's (a memory
// allocation error, a runtime error).
void expect_device_messages_alone(const std::vector<vorn_test::CallbackEvent>& events,
                                  const std::vector<std::string>& own) {
  unsigned errors = 0;
  for (const vorn_test::CallbackEvent& e : events) {
    if (e.kind != vorn_test::CallbackKind::error) continue;
    ++errors;
    EXPECT_TRUE(e.source == vorn_test::CallbackSource::device_exports &&
                std::find(own.begin(), own.end(), e.text) != own.end())
        << "not the device's own message: " << e;
  }
  EXPECT_GT(errors, 0u) << "no message of the device's error";
}

// Longer than any call takes under the sanitizers on a busy machine.
constexpr std::chrono::seconds call_deadline{60};

class FailedRuns : public FailedRunTest, public testing::WithParamInterface<StepCase> {};

TEST_P(FailedRuns, NoCrashTheStatusOfTheFaultAndTheArraysAsTheTableSays) {
  const StepCase& c = GetParam();
  const bad_input::ExportDescription& d = description_of(c.row->name);
  sycl::queue queue = make_queue(c.device);
  sycl::device device = queue.get_device();
  // The device is the fixture's own: the mode ends with the test's registry.
  if (c.deferred) hostsycl::set_exec_mode(device, hostsycl::exec_mode::deferred);
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(device);
  install_callbacks(CallbackFamily::device_exports, recorder.device_callbacks());  // as CreateSyclQueue does
  const std::vector<std::string> own_messages = device_messages(device);
  const Arrays before = arrays_for(d);
  std::vector<std::byte> record = d.record;
  if (c.row->variant != nullptr) c.row->variant->edit(record);
  vorn_test::StepWatch watch(call_deadline);

  // The fault-free calls: their results, the same whatever new device memory
  // holds, and what the first of them does. The cases of a device that stays
  // failed make only the first: the others repeat the recovering case's.
  fail_from_report = 0;
  Arrays result;
  RunSteps run;
  std::uint64_t period = 0;
  for (const Poison& poison : std::span(poisons, c.stays_failed ? 1 : std::size(poisons))) {
    SCOPED_TRACE(std::string("fault-free call, memory of ") + poison.name);
    watch.start(c.name + ": fault-free call, memory of " + poison.name);
    faults.poison_pattern = poison.pattern;
    Arrays after;
    const hostsycl::sim::stats start = hostsycl::sim::get_stats(device);
    ASSERT_EQ(call(d, record, queue, before, after), 0);
    const hostsycl::sim::stats end = hostsycl::sim::get_stats(device);
    watch.stop();
    if (!result.empty()) {
      expect_results(d, after, result);
      continue;
    }
    result = after;
    ASSERT_NE(result, before);
    run = {static_cast<unsigned>(end.kernels - start.kernels), static_cast<unsigned>(end.transfers - start.transfers),
           static_cast<unsigned>(end.allocations - start.allocations), progress_calls};
    period = progress_period(start.kernels, kernels_at_report, end.kernels);
  }
  if (c.step == Step::kernel_before) {
    const Counts& counts = c.row->counts(c.device);
    EXPECT_EQ(run.allocations, counts.allocations)
        << "the table fails each allocation of the call: set the row's count to the call's";
    EXPECT_EQ(run.transfers, counts.transfers)
        << "the table fails each transfer of the call: set the row's count to the call's";
  }
  const unsigned steps = run.steps(c.step);
  ASSERT_GT(steps, 0u) << "nothing of the kind to fail in the call";

  injected_device = &device;
  const std::vector<unsigned> points = injection_points(steps);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const unsigned k = points[i];
    for (const Poison* poison : poisons_for(c, k)) {
      const std::string step = std::string(step_name(c.step)) + " " + std::to_string(k) + " of " +
                               std::to_string(steps) + ", memory of " + poison->name;
      SCOPED_TRACE(step);
      watch.start(c.name + ": " + step);
      faults.poison_pattern = poison->pattern;
      unsigned* knob = knob_of(faults, c.step);
      if (knob != nullptr) *knob = k;
      faults.stays_failed = c.stays_failed;
      fail_from_report = c.step == Step::report ? k : 0;
      Arrays after;
      const std::uint64_t first_kernel = hostsycl::sim::get_stats(device).kernels;
      const std::uint64_t first_transfer = hostsycl::sim::get_stats(device).transfers;
      recorder.clear();
      const std::int32_t status = call(d, record, queue, before, after);
      const std::uint64_t last_kernel = hostsycl::sim::get_stats(device).kernels;
      const bool met = knob != nullptr ? *knob == 0 : progress_calls >= k;
      EXPECT_EQ(hostsycl::sim::get_stats(device).bytes_in_use, 0u) << "device memory left allocated";
      faults = hostsycl::sim::faults{};
      faults.poison_pattern = poison->pattern;
      fail_from_report = 0;
      EXPECT_TRUE(met) << "the fault was not met";
      // Only a refused allocation can be absorbed, and a report after the
      // last kernel fails nothing; then nothing may show the fault. A device
      // error other than a refused allocation is never out of memory.
      const bool may_succeed = c.step == Step::allocation || c.step == Step::report;
      if (status == 0 && may_succeed) {
        expect_results(d, after, result);
      } else {
        if (c.step == Step::allocation)
          EXPECT_TRUE(status == 2 || status == 3) << "status " << status;
        else
          EXPECT_EQ(status, 3);
        expect_after_failure(d, after, before, result);
        if (c.step != Step::allocation) expect_device_messages_alone(recorder.events(), own_messages);
      }
      // No progress report follows a device error, the first report (0 %,
      // made when the operation starts) included; and a run that reports
      // progress ends within one progress period of a failing kernel: it
      // launches at most a period of kernels after it.
      const std::optional<std::uint64_t> failing =
          c.step != Step::transfer_before && c.step != Step::allocation
              ? failing_kernel(c.step, k, first_kernel, last_kernel)
              : std::nullopt;
      if (failing.has_value()) {
        if (c.row->reports) {
          EXPECT_LE(last_kernel - *failing, period) << "kernels launched after the failing one";
        }
        EXPECT_EQ(reports_after(*failing, kernels_at_report), 0) << "progress reports after the failing kernel";
      }
      if (c.step == Step::transfer_before) {
        EXPECT_EQ(reports_after(first_transfer + k, transfers_at_report), 0)
            << "progress reports after the failing transfer";
      }

      // The fault does not reach the next call: checked after one failed
      // call of each step, the poisons taking turns along the run; on a
      // device that stays failed, and to keep the table's time on one that
      // runs commands late, after its first and last step (what a failed
      // call leaves allocated is checked after every call above).
      const bool check_next = c.stays_failed || c.deferred ? i == 0 || i + 1 == points.size()
                                                           : poison == &poisons[k % std::size(poisons)];
      if (check_next) {
        Arrays again;
        EXPECT_EQ(call(d, record, queue, before, again), 0) << "the call after the fault";
        expect_results(d, again, result);
      }
      watch.stop();
    }
  }
  injected_device = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Exports, FailedRuns, testing::ValuesIn(step_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
