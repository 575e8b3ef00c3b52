// The bad-input table over every registered export (bad_input.hpp lists the
// cases and what each asserts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "bad_input.hpp"
#include "support/callback_recorder.hpp"
#include "support/case_name.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using bad_input::ExportDescription;
using bad_input::FieldType;
using bad_input::Probe;

// ---- Cases ------------------------------------------------------------------------

enum class Kind { valid, null_queue, null_record, null_callbacks, null_array, refused_edit, field_probe, device_fault };

// Which simulated device fault a device_fault case injects on the GPU queue.
enum class DeviceFault { kernels_fail, no_memory };

// One generated test: which export, what is broken, and for probes which field and value.
struct BadInputCase {
  std::string name;
  std::size_t export_index = 0;
  Kind kind = Kind::valid;
  // For refused_edit it indexes refused_edits, for field_probe fields, and for null_array arrays.
  std::size_t index = 0;  // the array, edit or field
  Probe probe = Probe::zero;
  DeviceFault fault = DeviceFault::kernels_fail;

  // gtest prints the parameter by its case name instead of its raw bytes.
  friend void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }
};

// The probes of a field of each type, with the names they take in case names.
struct ProbeValue {
  Probe probe;
  const char* name;
};

// The probe set depends on the field's type. Names differ from the enumerators where the written
// value does, e.g. huge on int32 writes INT32_MAX and is named "max".
std::vector<ProbeValue> probes_of(FieldType type) {
  switch (type) {
    case FieldType::float32:
      return {{Probe::nan, "nan"},   {Probe::plus_inf, "plus_inf"},   {Probe::minus_inf, "minus_inf"},
              {Probe::zero, "zero"}, {Probe::minus_one, "minus_one"}, {Probe::huge, "huge"},
              {Probe::minus_huge, "minus_huge"}};
    case FieldType::int32:
      return {{Probe::zero, "zero"}, {Probe::minus_one, "minus_one"}, {Probe::huge, "max"}, {Probe::minus_huge, "min"}};
    case FieldType::uint32:
      // For uint32, minus_one writes UINT32_MAX and huge writes 2^31, hence the names.
      return {{Probe::zero, "zero"}, {Probe::minus_one, "max"}, {Probe::huge, "2_pow_31"}};
    case FieldType::uint8:
      // A byte field gets only 0 and 255.
      return {{Probe::zero, "zero"}, {Probe::huge, "max"}};
  }
  // Reached only for a type outside the four cases, which then gets no probes.
  return {};
}

// Expands each registered export into its cases in a fixed order: valid, nulls, refused edits,
// field probes, then device faults.
std::vector<BadInputCase> all_cases() {
  std::vector<BadInputCase> cases;
  const std::vector<ExportDescription>& exports = bad_input::registered_exports();
  for (std::size_t e = 0; e < exports.size(); ++e) {
    const ExportDescription& d = exports[e];
    // Case names are export name + "_" + suffix, so they are unique only while export names are.
    const auto add = [&](std::string suffix, Kind kind, std::size_t index = 0, Probe probe = Probe::zero,
                         DeviceFault fault = DeviceFault::kernels_fail) {
      cases.push_back({d.name + "_" + suffix, e, kind, index, probe, fault});
    };
    add("valid", Kind::valid);
    add("null_queue", Kind::null_queue);
    add("null_record", Kind::null_record);
    // Exports without callbacks get no null_callbacks case, because their call ignores the
    // callbacks pointer.
    if (d.takes_callbacks) add("null_callbacks", Kind::null_callbacks);
    for (std::size_t a = 0; a < d.arrays.size(); ++a) add("null_" + d.arrays[a].name, Kind::null_array, a);
    for (std::size_t r = 0; r < d.refused_edits.size(); ++r)
      add("refused_" + d.refused_edits[r].name, Kind::refused_edit, r);
    for (std::size_t f = 0; f < d.fields.size(); ++f)
      for (const ProbeValue& p : probes_of(d.fields[f].type)) {
        const std::vector<Probe>& skipped = d.fields[f].skipped;
        // Probes an export marks as skipped, such as long-running values, yield no case.
        if (std::find(skipped.begin(), skipped.end(), p.probe) != skipped.end()) continue;
        add(d.fields[f].name + "_" + p.name, Kind::field_probe, f, p.probe);
      }
    add("device_kernels_fail", Kind::device_fault, 0, Probe::zero, DeviceFault::kernels_fail);
    // Only exports that set tests_device_memory get the out-of-memory case; MedianFilter sets it
    // false.
    if (d.tests_device_memory)
      add("device_without_memory", Kind::device_fault, 0, Probe::zero, DeviceFault::no_memory);
  }
  return cases;
}

// ---- Records and arrays -----------------------------------------------------------------

void write_field(std::vector<std::byte>& record, std::size_t offset, FieldType type, Probe probe) {
  // Copies sizeof value bytes, so the width written follows the type of the value passed.
  const auto put = [&](auto value) { std::memcpy(record.data() + offset, &value, sizeof value); };
  switch (type) {
    case FieldType::float32: {
      constexpr float inf = std::numeric_limits<float>::infinity();
      constexpr float huge = 1e30f;
      // Indexed by Probe's underlying value, so this order must follow Probe's enumerator order.
      const float values[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.0f, -1.0f, huge, -huge};
      put(values[static_cast<int>(probe)]);
      break;
    }
    case FieldType::int32:
      // Any int32 probe other than zero, minus_one and huge writes INT32_MIN.
      put(probe == Probe::zero        ? std::int32_t{0}
          : probe == Probe::minus_one ? std::int32_t{-1}
          : probe == Probe::huge      ? std::numeric_limits<std::int32_t>::max()
                                      : std::numeric_limits<std::int32_t>::min());
      break;
    case FieldType::uint32:
      // Any other uint32 probe writes 2^31; probes_of gives only zero, minus_one and huge.
      put(probe == Probe::zero        ? std::uint32_t{0}
          : probe == Probe::minus_one ? std::numeric_limits<std::uint32_t>::max()
                                      : std::uint32_t{1} << 31);
      break;
    case FieldType::uint8: put(probe == Probe::zero ? std::uint8_t{0} : std::uint8_t{255}); break;
  }
}

void apply_edit(std::vector<std::byte>& record, const bad_input::RecordEdit& edit) {
  for (const bad_input::FieldValue& v : edit.values) {
    // Every type but uint32 is written as four bytes of int32, which is how float32 edits carry
    // their bit pattern.
    if (v.type == FieldType::uint32) {
      const auto value = static_cast<std::uint32_t>(v.value);
      std::memcpy(record.data() + v.offset, &value, sizeof value);
    } else {
      const auto value = static_cast<std::int32_t>(v.value);
      std::memcpy(record.data() + v.offset, &value, sizeof value);
    }
  }
}

// ---- One call -----------------------------------------------------------------------------

struct CallSetup {
  // A null queue pointer is itself the null_queue case.
  sycl::queue* queue = nullptr;
  std::vector<std::byte> record;
  bool null_record = false;
  bool null_callbacks = false;
  // The index of the one array passed as null, if any.
  std::optional<std::size_t> null_array;
};

struct CallResult {
  // −1 until the export returns.
  std::int32_t status = -1;
  std::vector<vorn_test::CallbackEvent> events;
  std::string first_non_finite;  // "array[k] = value", empty when every value is finite
};

// registry_ is declared before cpu_queue_, so it is built first and the queue is made while the
// simulated devices are registered; members are destroyed in reverse.
class BadInputTest : public vorn_test::RuntimeStateTest, public testing::WithParamInterface<BadInputCase> {
 protected:
  const ExportDescription& description() const { return bad_input::registered_exports()[GetParam().export_index]; }

  CallResult call(const CallSetup& setup) {
    const ExportDescription& d = description();
    // Cleared so events and errors come only from this call.
    recorder.clear();
    // Owns the filled arrays; arguments holds raw pointers into them, valid until this method
    // returns.
    std::vector<std::vector<float>> arrays;
    bad_input::Arguments arguments{setup.queue, {}, setup.null_record ? nullptr : setup.record.data(), nullptr};
    for (std::size_t a = 0; a < d.arrays.size(); ++a) {
      arrays.push_back(bad_input::filled(d.arrays[a]));
      // optional == a holds only when an index is set and equals a.
      arguments.arrays.push_back(setup.null_array == a ? nullptr : arrays.back().data());
    }
    // Kept on this frame so the callbacks pointer stays valid through d.call.
    const HostCallbacks callbacks = recorder.callbacks();
    if (d.takes_callbacks && !setup.null_callbacks) arguments.callbacks = &callbacks;

    CallResult result;
    result.status = d.call(arguments);
    result.events = recorder.events();
    // Scans every array, inputs included, in table order; the outer condition stops once a first
    // non-finite value is found.
    for (std::size_t a = 0; a < arrays.size() && result.first_non_finite.empty(); ++a)
      for (std::size_t k = 0; k < arrays[a].size(); ++k)
        if (!std::isfinite(arrays[a][k])) {
          result.first_non_finite = d.arrays[a].name + "[" + std::to_string(k) + "] = " + std::to_string(arrays[a][k]);
          break;
        }
    return result;
  }

  // The export's baseline record on the given queue, with nothing nulled.
  CallSetup valid_setup(sycl::queue* queue) const {
    CallSetup setup;
    setup.queue = queue;
    setup.record = description().record;
    return setup;
  }

  hostsycl::sim::scoped_registry registry_{std::vector<hostsycl::sim::device_desc>{
      hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16ull << 30)}};
  sycl::queue cpu_queue_ = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

void expect_done_and_finite(const CallResult& r) {
  EXPECT_EQ(r.status, 0);
  // A non-finite value fails even when the status is 0.
  EXPECT_EQ(r.first_non_finite, "") << "a non-finite result reported with status " << r.status;
}

void expect_refused(const CallResult& r) {
  EXPECT_EQ(r.status, 3);
  // Refusal means status 3 before any callback fires.
  EXPECT_EQ(r.events, std::vector<vorn_test::CallbackEvent>{}) << "callbacks before the refusal";
}

TEST_P(BadInputTest, StatusAndNoCrash) {
  const BadInputCase& c = GetParam();
  const ExportDescription& d = description();
  CallSetup setup = valid_setup(&cpu_queue_);
  switch (c.kind) {
    case Kind::valid: expect_done_and_finite(call(setup)); break;
    case Kind::null_queue:
      setup.queue = nullptr;
      expect_refused(call(setup));
      break;
    case Kind::null_record:
      setup.null_record = true;
      expect_refused(call(setup));
      break;
    case Kind::null_callbacks:
      setup.null_callbacks = true;
      expect_refused(call(setup));
      break;
    case Kind::null_array:
      setup.null_array = c.index;
      if (d.arrays[c.index].need == bad_input::Need::required)
        expect_refused(call(setup));
      else
        expect_done_and_finite(call(setup));
      break;
    case Kind::refused_edit:
      apply_edit(setup.record, d.refused_edits[c.index]);
      expect_refused(call(setup));
      break;
    case Kind::field_probe: {
      const bad_input::RecordField& field = d.fields[c.index];
      write_field(setup.record, field.offset, field.type, c.probe);
      const CallResult r = call(setup);
      // A probe may be refused or accepted; anything but 3 must be a clean 0 with finite arrays.
      if (r.status == 3) {
        expect_refused(r);
      } else {
        expect_done_and_finite(r);
      }
      break;
    }
    case Kind::device_fault: {
      // The GPU queue comes from the fixture's simulated registry.
      sycl::queue gpu_queue = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
      // A reference into the device's fault settings, so the reset below clears them for the later
      // calls.
      hostsycl::sim::faults& faults = hostsycl::sim::faults_of(gpu_queue.get_device());
      switch (c.fault) {
        case DeviceFault::kernels_fail: faults.kernel_failures = 1u << 30; break;
        case DeviceFault::no_memory: faults.available_bytes = 0; break;
      }
      const CallResult failed = call(valid_setup(&gpu_queue));
      if (c.fault == DeviceFault::no_memory)
        EXPECT_EQ(failed.status, 2);
      else
        EXPECT_TRUE(failed.status == 2 || failed.status == 3) << "status " << failed.status;
      // Cleared before the follow-up calls, which must succeed on both queues.
      faults = hostsycl::sim::faults{};
      // The failure stays with the call that met it.
      expect_done_and_finite(call(valid_setup(&gpu_queue)));
      expect_done_and_finite(call(valid_setup(&cpu_queue_)));
      break;
    }
  }
}

// The cases are built when the suite is instantiated; case_name turns each case's name into its
// test name.
INSTANTIATE_TEST_SUITE_P(Exports, BadInputTest, testing::ValuesIn(all_cases()), vorn_test::case_name);

// Case names are made from export names: two descriptions of one export
// would give two suites of the same names.
TEST(BadInputTable, ExportsAreRegisteredOnce) {
  std::vector<std::string> names;
  for (const ExportDescription& d : bad_input::registered_exports()) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  EXPECT_FALSE(names.empty());
  // After sorting, adjacent_find returns end() only if no two adjacent names are equal, i.e. no
  // export name repeats.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
