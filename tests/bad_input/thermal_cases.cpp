// ThermalSimulation in the bad-input table: five grids (heights in, sediment
// and weathering out, two optional maps), callbacks.
#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

// Each of the five registered arrays gets side × side = 32 × 32 = 1024 cells, so the grid lengths
// and the width and height in the record agree.
constexpr std::int32_t side = 32;
constexpr std::size_t cells = side * side;

// Value-initialising p leaves every field not set here at zero. Both use flags are 1, so the valid
// call passes both optional maps to the export.
c_api::ThermalParameters valid_record() {
  c_api::ThermalParameters p{};
  p.width = side;
  p.height = side;
  p.amount = 0.05f;
  p.weathering_rate = 40.0f;
  p.weathering_focus = 0.4f;
  p.talus_angle = 30.0f;
  p.feature_size = 8.0f;
  p.terrain_size = 32.0f;
  p.height_scale = 1.0f;
  p.removal_strength = 0.3f;
  p.use_weathering_mask = 1;
  p.use_removal_map = 1;
  return p;
}

using Record = c_api::ThermalParameters;

// The initialiser of this namespace-scope constant runs the registration during static
// initialisation. The order of .arrays must match the argument positions used in .call below.
const bool registered = bad_input::register_export({
    .name = "ThermalSimulation",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"sediment", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"weathering", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"weathering_mask", bad_input::Need::optional, cells, bad_input::Fill::unit},
               {"removal_map", bad_input::Need::optional, cells, bad_input::Fill::unit}},
    .record = bad_input::record_bytes(valid_record()),
    .fields = {// 1e30 asks for 2^31 iterations per level: a correct run, but of hours.
               VORN_BAD_INPUT_FIELD(Record, amount, {bad_input::Probe::huge}),
               VORN_BAD_INPUT_FIELD(Record, weathering_rate), VORN_BAD_INPUT_FIELD(Record, weathering_focus),
               VORN_BAD_INPUT_FIELD(Record, talus_angle), VORN_BAD_INPUT_FIELD(Record, feature_size),
               VORN_BAD_INPUT_FIELD(Record, terrain_size), VORN_BAD_INPUT_FIELD(Record, height_scale),
               VORN_BAD_INPUT_FIELD(Record, removal_strength), VORN_BAD_INPUT_FIELD(Record, use_weathering_mask),
               VORN_BAD_INPUT_FIELD(Record, use_removal_map)},
    .refused_edits = bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // Array indices follow the .arrays list: 0 heights, 1 sediment, 2 weathering, 3
      // weathering_mask, 4 removal_map.
      return c_api::ThermalSimulation(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2],
                                      a.arrays[3], a.arrays[4], a.record_as<Record>(),
                                      a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
