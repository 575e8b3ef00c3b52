// StampInstancer_Populate and Cellular3D_Render in the bad-input table.
//
// The stamp instances are 16-byte records (x, y, stamp_index, base_height);
// the table passes them as an array of four floats per instance, all zero:
// every instance at (0, 0) placing stamp 0. The cellular record's extent and
// jitter are arrays of three floats, probed one component at a time.
#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

constexpr std::int32_t side = 32;
constexpr std::size_t cells = side * side;

// ---- Stamps ---------------------------------------------------------------------------

constexpr std::int32_t stamp_side = 5;
constexpr std::int32_t stamp_count = 2;
constexpr std::int32_t instance_count = 6;
constexpr std::size_t floats_per_instance = sizeof(c_api::StampInstance) / sizeof(float);

using Stamps = c_api::StampParameters;

const bool stamps_registered = bad_input::register_export({
    .name = "StampInstancer_Populate",
    // On a processor the splat works in heights and ids and the sampling in
    // the instances' base heights: a failed call leaves each as passed in or
    // as the call makes it (as passed in on other devices).
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights,
                bad_input::AfterFailure::passed_or_result},
               {"ids", bad_input::Need::required, cells, bad_input::Fill::zeros,
                bad_input::AfterFailure::passed_or_result},
               {"stamps", bad_input::Need::required, stamp_side * stamp_side * stamp_count, bad_input::Fill::unit},
               {"instances", bad_input::Need::required, instance_count * floats_per_instance, bad_input::Fill::zeros,
                bad_input::AfterFailure::passed_or_result}},
    .record = bad_input::record_bytes(Stamps{.width = side,
                                             .height = side,
                                             .stamps_width = stamp_side,
                                             .stamps_height = stamp_side * stamp_count,
                                             .stamp_width = stamp_side,
                                             .stamp_height = stamp_side,
                                             .instance_count = instance_count}),
    // instance_count is how many records the caller's array holds; a count
    // beyond the array (its maximum) would read past it, as any wrong array
    // length would, so that probe is left out.
    .fields = {VORN_BAD_INPUT_FIELD(Stamps, stamps_width), VORN_BAD_INPUT_FIELD(Stamps, stamps_height),
               VORN_BAD_INPUT_FIELD(Stamps, stamp_width), VORN_BAD_INPUT_FIELD(Stamps, stamp_height),
               VORN_BAD_INPUT_FIELD(Stamps, instance_count, {bad_input::Probe::huge})},
    .refused_edits = bad_input::width_height_extents(offsetof(Stamps, width), offsetof(Stamps, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      return c_api::StampInstancer_Populate(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2],
                                            reinterpret_cast<c_api::StampInstance*>(a.arrays[3]),
                                            a.record_as<Stamps>(), a.callbacks_as<c_api::HostCallbacks>());
    },
});

// ---- Cellular ---------------------------------------------------------------------------

using Cellular = c_api::CellularParameters;

Cellular cellular_record() {
  Cellular p{};
  p.width = side;
  p.height = side;
  p.scale = 64.0f;
  p.occupancy_reduction = 0.1f;
  p.extent[0] = p.extent[1] = 0.5f;
  p.extent[2] = 0.25f;
  p.jitter[0] = p.jitter[1] = p.jitter[2] = 1.0f;
  p.seed = 3;
  p.terrain_size = 1.0f;
  p.height_scale = 0.01f;  // the heights fill span tens of units: 0.16 layers per unit
  p.use_xorshift = 1;
  return p;
}

bad_input::RecordField component(const char* name, std::size_t offset) {
  return bad_input::RecordField{name, offset, bad_input::FieldType::float32};
}

const bool cellular_registered = bad_input::register_export({
    .name = "Cellular3D_Render",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"reduction_map", bad_input::Need::optional, cells, bad_input::Fill::unit},
               {"ids", bad_input::Need::required, cells, bad_input::Fill::zeros}},
    .record = bad_input::record_bytes(cellular_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Cellular, scale), VORN_BAD_INPUT_FIELD(Cellular, occupancy_reduction),
               component("extent_x", offsetof(Cellular, extent)),
               component("extent_y", offsetof(Cellular, extent) + 4),
               component("extent_z", offsetof(Cellular, extent) + 8),
               component("jitter_x", offsetof(Cellular, jitter)),
               component("jitter_y", offsetof(Cellular, jitter) + 4),
               component("jitter_z", offsetof(Cellular, jitter) + 8), VORN_BAD_INPUT_FIELD(Cellular, seed),
               VORN_BAD_INPUT_FIELD(Cellular, terrain_size), VORN_BAD_INPUT_FIELD(Cellular, height_scale),
               VORN_BAD_INPUT_FIELD(Cellular, use_xorshift)},
    .refused_edits = bad_input::width_height_extents(offsetof(Cellular, width), offsetof(Cellular, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      return c_api::Cellular3D_Render(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2],
                                      const_cast<Cellular*>(a.record_as<Cellular>()),
                                      a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
