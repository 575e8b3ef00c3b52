// The shared bad-input table: every operation export, driven through its C
// entry point with one bad argument at a time.
//
// An export joins by describing its arguments once, in its own file
// <family>_cases.cpp (see README.md):
//
//   const bool registered = bad_input::register_export({
//       .name = "ThermalShaper_Process",
//       .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
//                  {"mask", bad_input::Need::optional, cells, bad_input::Fill::unit}},
//       .record = bad_input::record_bytes(valid_record),
//       .fields = {VORN_BAD_INPUT_FIELD(ThermalShaperParameters, terrain_size), ...},
//       .refused_edits = bad_input::width_height_extents(offsetof(...width), offsetof(...height)),
//       .takes_callbacks = true,
//       .call = [](const bad_input::Arguments& a) { return c_api::ThermalShaper_Process(...); },
//   });
//
// From that description the table makes these cases, each asserting no crash
// (the table runs under the address and undefined-behaviour sanitizers) and:
//   valid          the described record and arrays: status 0, every array finite;
//   null_<arg>     the queue, the record, the callbacks record or a required
//                  array null: status 3 and no callback at all;
//   null_<array>   an optional array null: status 0, every array finite;
//   refused_<edit> each refused record edit (extents 0, −1, beyond 2^31
//                  cells, ...): status 3 and no callback at all;
//   <field>_<value> each probed field set to NaN, ±inf, 0, −1, ±huge (floats),
//                  0, −1, the extremes (integers): status 0 with every array
//                  finite, or status 3 with no callback at all (a refusal
//                  before any work); never a non-finite result as success;
//   device_<fault> the valid call on a simulated GPU whose kernels fail
//                  (status 2 or 3, never 0) or that has no free memory
//                  (status 2); the next calls on the healthy device and on
//                  the processor return 0 (the failure does not leak).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "support/after_failure.hpp"

namespace bad_input {

// ---- Arguments ------------------------------------------------------------------

enum class Need { required, optional };

// What an array holds before the call: terrain-like heights (finite, tens of
// units of relief), values in [0, 1) (masks, maps), or zeros.
enum class Fill { heights, unit, zeros };

// What a call that ends in status 2 or 3 after a device fault leaves in an
// array, as the public header promises.
using AfterFailure = vorn_test::AfterFailure;

struct ArrayArgument {
  std::string name;
  Need need = Need::required;
  std::size_t elements = 0;  // floats the valid record makes the export touch
  Fill fill = Fill::heights;
  AfterFailure after_failure = AfterFailure::as_passed;
};

// What the table hands to an export's call: opaque pointers the call casts to
// the public header's types.
struct Arguments {
  void* queue;
  std::vector<float*> arrays;  // in the order of ExportDescription::arrays
  const void* record;
  const void* callbacks;  // null for an export without callbacks

  template <typename T>
  T* queue_as() const {
    return static_cast<T*>(queue);
  }
  template <typename T>
  const T* record_as() const {
    return static_cast<const T*>(record);
  }
  template <typename T>
  const T* callbacks_as() const {
    return static_cast<const T*>(callbacks);
  }
};

using Call = std::int32_t (*)(const Arguments& arguments);

// ---- Record fields ----------------------------------------------------------------

enum class FieldType { int32, uint32, float32, uint8 };

// The values a field is probed with. Floats: NaN, +inf, −inf, 0, −1, 1e30,
// −1e30. Integers: 0, −1 (int32 only), the type's maximum and, for int32, its
// minimum.
enum class Probe { nan, plus_inf, minus_inf, zero, minus_one, huge, minus_huge };

struct RecordField {
  std::string name;
  std::size_t offset = 0;
  FieldType type = FieldType::float32;
  // Probes left out, for a field whose huge values only lengthen the run
  // (an iteration count): such a run is correct but would not end in time.
  std::vector<Probe> skipped = {};
};

template <typename T>
constexpr FieldType field_type_of() {
  if constexpr (std::is_same_v<T, float>) return FieldType::float32;
  else if constexpr (std::is_same_v<T, std::int32_t>) return FieldType::int32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return FieldType::uint32;
  else {
    static_assert(std::is_same_v<T, std::uint8_t>, "a record field of a type the table does not probe");
    return FieldType::uint8;
  }
}

// A probed field of a public record: VORN_BAD_INPUT_FIELD(ThermalParameters, amount).
#define VORN_BAD_INPUT_FIELD(Record, member, ...)                                                     \
  ::bad_input::RecordField {                                                                          \
    #member, offsetof(Record, member),                                                                \
        ::bad_input::field_type_of<std::remove_cv_t<decltype(Record::member)>>() __VA_OPT__(, ) __VA_ARGS__ \
  }

// One change of the record that the export must refuse with status 3 before
// any callback: the listed fields get the listed values (raw bit patterns of
// the field's type, at most 32 bits).
struct FieldValue {
  std::size_t offset;
  FieldType type;
  // An int32 or uint32 field's value; a float32 field's bit pattern,
  // std::bit_cast<std::uint32_t>(x). Every edit writes four bytes at
  // `offset`, so uint8 fields are not edited this way.
  std::int64_t value;
};

struct RecordEdit {
  std::string name;
  std::vector<FieldValue> values;
};

// The refused extents of a width × height grid (two int32 fields): 0 and −1
// in either, and cell counts beyond the signed 32-bit range.
std::vector<RecordEdit> width_height_extents(std::size_t width_offset, std::size_t height_offset);

// The refused edges of a size × size grid (one uint32 field): 0, and edges
// whose square exceeds the signed 32-bit range.
std::vector<RecordEdit> square_extents(std::size_t size_offset);

// ---- Descriptions ---------------------------------------------------------------------

struct ExportDescription {
  std::string name;                     // the exported name
  std::vector<ArrayArgument> arrays;    // every float array, in call order
  std::vector<std::byte> record;        // a valid record, for a small grid
  std::vector<RecordField> fields;      // the fields probed with bad values
  std::vector<RecordEdit> refused_edits;
  bool takes_callbacks = true;
  // The export tests the device's memory before it starts (the frame does):
  // a device without free memory must give status 2. An export outside the
  // frame holds its grids in buffers, which the simulated device does not
  // count, and is not run on such a device.
  bool tests_device_memory = true;
  Call call = nullptr;
};

template <typename Record>
std::vector<std::byte> record_bytes(const Record& record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  std::vector<std::byte> bytes(sizeof(Record));
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return bytes;
}

// Adds an export to the table; returns true so that a namespace-scope
// constant can call it at start-up.
bool register_export(ExportDescription description);

const std::vector<ExportDescription>& registered_exports();

// The values an array of the description holds before a call (its Fill).
std::vector<float> filled(const ArrayArgument& array);

}  // namespace bad_input
