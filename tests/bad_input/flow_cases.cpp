// FlowSimulation in the bad-input table: heights in, flow map out, an
// optional seed density, callbacks.
#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

constexpr std::int32_t side = 32;
constexpr std::size_t cells = side * side;

using Record = c_api::FlowParameters;

// Positional aggregate initialisation, so the values must follow the declaration order of
// FlowParameters: width, height, step_factor, height_feedback, seed.
Record valid_record() { return Record{side, side, /*step_factor=*/1.0f, /*height_feedback=*/5.0f, /*seed=*/3}; }

// flow_map starts as zeros and is written by the call. seed_density is optional, so its null case
// must still return status 0.
const bool registered = bad_input::register_export({
    .name = "FlowSimulation",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"flow_map", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"seed_density", bad_input::Need::optional, cells, bad_input::Fill::unit}},
    .record = bad_input::record_bytes(valid_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Record, step_factor), VORN_BAD_INPUT_FIELD(Record, height_feedback),
               VORN_BAD_INPUT_FIELD(Record, seed)},
    .refused_edits = bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // The array indices follow the .arrays order: heights, flow_map, seed_density.
      return c_api::FlowSimulation(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2],
                                   a.record_as<Record>(), a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
