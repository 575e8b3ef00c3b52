// ThermalShaper_Process in the bad-input table: the heights and an optional
// mask, callbacks.
#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

// Both arrays hold 32 × 32 = 1024 cells, matching the width and height written into the record.
constexpr std::int32_t side = 32;
constexpr std::size_t cells = side * side;

using Record = c_api::ThermalShaperParameters;

// Record fields not named in the designated initialiser are zero. Width and height are left out of
// .fields and are covered by refused_edits instead.
const bool registered = bad_input::register_export({
    .name = "ThermalShaper_Process",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"mask", bad_input::Need::optional, cells, bad_input::Fill::unit}},
    .record = bad_input::record_bytes(Record{.width = side,
                                            .height = side,
                                            .terrain_size = 32.0f,
                                            .height_scale = 1.0f,
                                            .feature_size = 8.0f,
                                            .blend = 0.7f,
                                            .strength = 0.5f,
                                            .detail_gain = 1.0f}),
    .fields = {VORN_BAD_INPUT_FIELD(Record, terrain_size), VORN_BAD_INPUT_FIELD(Record, height_scale),
               VORN_BAD_INPUT_FIELD(Record, feature_size), VORN_BAD_INPUT_FIELD(Record, blend),
               VORN_BAD_INPUT_FIELD(Record, strength), VORN_BAD_INPUT_FIELD(Record, detail_gain)},
    .refused_edits = bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // arrays[0] is the heights and arrays[1] the optional mask, in the order of the .arrays list
      // above.
      return c_api::ThermalShaper_Process(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1],
                                          a.record_as<Record>(), a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
