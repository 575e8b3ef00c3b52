// Shade and SunLightIntegral in the bad-input table. Shade runs with every
// term on (7 shadow samples, occlusion on a two-level pyramid) so that every
// probed field reaches a pass; the colour planes are its optional arrays.
// SunLightIntegral reads the same record: heights in, light out.
#include <bit>

#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

// 32 cells per side, so each grid below holds 32 × 32 = 1024 floats.
constexpr std::int32_t side = 32;

// A refused record change: int32 fields get their value, float fields the bit
// pattern of theirs.
bad_input::FieldValue int32_value(std::size_t offset, std::int32_t value) {
  // The runner's edit step writes this value as a 32-bit integer at the given offset of the record
  // bytes.
  return bad_input::FieldValue{offset, bad_input::FieldType::int32, value};
}

bad_input::FieldValue float_value(std::size_t offset, float value) {
  // bit_cast takes the float's exact 32-bit pattern. When the runner narrows it back to int32, the
  // conversion is modulo 2^32, so memcpy lays down the same four bytes the float had.
  return bad_input::FieldValue{offset, bad_input::FieldType::float32, std::bit_cast<std::uint32_t>(value)};
}
// Every array length in both registrations below; the filled arrays must match width × height of
// the record.
constexpr std::size_t cells = side * side;

using Record = c_api::LightingParameters;

// A probed element of one of the record's three-float arrays.
bad_input::RecordField element(const char* name, std::size_t offset) {
  // The field macro names whole record members, so single elements of a three-float array are
  // probed by offset. Element k sits at base + k × 4 bytes, e.g. light_direction_z at base + 8.
  return bad_input::RecordField{name, offset, bad_input::FieldType::float32};
}

// The valid baseline shared by both exports. Every probe and edit changes only the named fields of
// these bytes, and the valid case must come back with status 0 and only finite arrays.
Record shade_record() {
  Record p{};
  p.width = side;
  p.height = side;
  p.terrain_size = 32.0f;
  p.height_scale = 1.0f;
  p.light_direction[0] = -0.5f;
  p.light_direction[1] = -0.5f;
  p.light_direction[2] = 0.7f;
  p.shadow_samples = 1;
  p.sun_size = 1.0f;
  p.hybrid_ao = 1;
  p.ao_subdivisions = 1;
  p.hybrid_ao_subdivisions = 1;
  // Two levels of the occlusion pyramid, with hybrid_ao set above, so the hybrid occlusion path is
  // the one in use.
  p.hybrid_ao_levels = 2;
  // The chained assignment sets all four scalars to 1.
  p.intensity = p.sun_intensity = p.sky_intensity = p.exposure = 1.0f;
  // White sun and sky, the same for each channel c = 0, 1, 2.
  for (int c = 0; c < 3; ++c) p.sun_color[c] = p.sky_color[c] = 1.0f;
  // Days 150 to 152: start before end, which the no_day refusal below reverses with 466 and 100.
  p.start_day = 150;
  p.end_day = 152;
  p.latitude = 45.0f;
  // A small positive turbidity; SunLightIntegral must refuse any negative one, down to −1e-30.
  p.turbidity = 0.1f;
  // All four terms on, so each probed flag or scalar changes a term that is actually computed.
  p.diffuse_enabled = p.ambient_enabled = p.shadows_enabled = p.ao_enabled = 1;
  return p;
}

// Shade also refuses occlusion levels beyond 10, whose directions alone
// would take 4.8 GB or more of host memory, for the method in effect.
std::vector<bad_input::RecordEdit> shade_refusals() {
  // Starts from the shared width and height refusals for this record's offsets and adds Shade's
  // own.
  std::vector<bad_input::RecordEdit> edits =
      bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height));
  // One edit of two fields: hybrid_ao is cleared so that ao_subdivisions is the count in use, then
  // set to 11, one past the limit.
  edits.push_back({"ao_subdivisions_11",
                   {int32_value(offsetof(Record, hybrid_ao), 0), int32_value(offsetof(Record, ao_subdivisions), 11)}});
  // The baseline keeps hybrid_ao at 1, so here hybrid_ao_subdivisions is the count in use, and 11
  // must be refused.
  edits.push_back({"hybrid_ao_subdivisions_11", {int32_value(offsetof(Record, hybrid_ao_subdivisions), 11)}});
  return edits;
}

// Registration runs during static initialisation; the bool only keeps register_export's result.
// The order of .arrays is the order of a.arrays in the call, so index 7 to 9 are the optional
// colour planes.
const bool shade_registered = bad_input::register_export({
    .name = "Shade",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"diffuse", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"shadows", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"ambient_occlusion", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"light_r", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"light_g", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"light_b", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"color_r", bad_input::Need::optional, cells, bad_input::Fill::unit},
               {"color_g", bad_input::Need::optional, cells, bad_input::Fill::unit},
               {"color_b", bad_input::Need::optional, cells, bad_input::Fill::unit}},
    .record = bad_input::record_bytes(shade_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Record, terrain_size), VORN_BAD_INPUT_FIELD(Record, height_scale),
               element("light_direction_x", offsetof(Record, light_direction)),
               element("light_direction_y", offsetof(Record, light_direction) + sizeof(float)),
               element("light_direction_z", offsetof(Record, light_direction) + 2 * sizeof(float)),
               VORN_BAD_INPUT_FIELD(Record, shadow_samples), VORN_BAD_INPUT_FIELD(Record, sun_size),
               VORN_BAD_INPUT_FIELD(Record, hybrid_ao), VORN_BAD_INPUT_FIELD(Record, ao_subdivisions),
               VORN_BAD_INPUT_FIELD(Record, hybrid_ao_subdivisions), VORN_BAD_INPUT_FIELD(Record, hybrid_ao_levels),
               VORN_BAD_INPUT_FIELD(Record, intensity), VORN_BAD_INPUT_FIELD(Record, sun_intensity),
               VORN_BAD_INPUT_FIELD(Record, sky_intensity), element("sun_color_r", offsetof(Record, sun_color)),
               element("sky_color_b", offsetof(Record, sky_color) + 2 * sizeof(float)),
               VORN_BAD_INPUT_FIELD(Record, exposure), VORN_BAD_INPUT_FIELD(Record, diffuse_enabled),
               VORN_BAD_INPUT_FIELD(Record, ambient_enabled), VORN_BAD_INPUT_FIELD(Record, shadows_enabled),
               VORN_BAD_INPUT_FIELD(Record, ao_enabled), VORN_BAD_INPUT_FIELD(Record, keep_ao)},
    .refused_edits = shade_refusals(),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // Positional: the k-th table array is the k-th float pointer, and a null record or callbacks
      // pointer reaches the export unchanged.
      return c_api::Shade(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2], a.arrays[3],
                          a.arrays[4], a.arrays[5], a.arrays[6], a.arrays[7], a.arrays[8], a.arrays[9],
                          a.record_as<Record>(), a.callbacks_as<c_api::HostCallbacks>());
    },
});

// SunLightIntegral also refuses one-row and one-column grids, periods of no
// day and turbidities below 0, which would amplify the light.
std::vector<bad_input::RecordEdit> sun_refusals() {
  // The same width and height refusals, extended with the limits only SunLightIntegral keeps.
  std::vector<bad_input::RecordEdit> edits =
      bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height));
  // Builds a one-value edit that writes value as int32 at offset.
  const auto int32_edit = [](const char* name, std::size_t offset, std::int64_t value) {
    return bad_input::RecordEdit{name, {{offset, bad_input::FieldType::int32, value}}};
  };
  // A single column (and below a single row) is refused here, though Shade gets no such edit.
  edits.push_back(int32_edit("width_1", offsetof(Record, width), 1));
  edits.push_back(int32_edit("height_1", offsetof(Record, height), 1));
  // Start day 466 with end day 100 leaves no day in the period, so both days are written by one
  // edit.
  edits.push_back(bad_input::RecordEdit{"no_day",
                                        {{offsetof(Record, start_day), bad_input::FieldType::int32, 466},
                                         {offsetof(Record, end_day), bad_input::FieldType::int32, 100}}});
  edits.push_back({"turbidity_minus_half", {float_value(offsetof(Record, turbidity), -0.5f)}});
  // A negative just below zero must be refused too, not only a clearly negative value.
  edits.push_back({"turbidity_minus_tiny", {float_value(offsetof(Record, turbidity), -1e-30f)}});
  return edits;
}

// Same record bytes as Shade; only the seven fields listed are probed, and only heights and light
// are passed.
const bool sun_registered = bad_input::register_export({
    .name = "SunLightIntegral",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"light", bad_input::Need::required, cells, bad_input::Fill::zeros}},
    .record = bad_input::record_bytes(shade_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Record, terrain_size), VORN_BAD_INPUT_FIELD(Record, height_scale),
               VORN_BAD_INPUT_FIELD(Record, start_day), VORN_BAD_INPUT_FIELD(Record, end_day),
               VORN_BAD_INPUT_FIELD(Record, latitude), VORN_BAD_INPUT_FIELD(Record, azimuth_offset),
               VORN_BAD_INPUT_FIELD(Record, turbidity)},
    .refused_edits = sun_refusals(),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // arrays[0] is heights and arrays[1] is light, matching the order of .arrays above.
      return c_api::SunLightIntegral(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.record_as<Record>(),
                                     a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
