// ColorTransportSimulation in the bad-input table: heights in, three colour
// planes read and written, optional seed density and trace-length scale,
// callbacks.
#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

// The grid edge of the valid record; the same constant sets the record's width and height and the
// length of every array, so the record and the arrays describe the same 32 × 32 grid.
constexpr std::int32_t side = 32;
constexpr std::size_t cells = side * side;

using Record = c_api::ColorTransportParameters;

// Value-initialising the record zeroes every field not set below, so disable_wander starts at 0
// and the probes are the only values that change it.
Record valid_record() {
  Record p{};
  p.width = side;
  p.height = side;
  p.step_factor = 1.0f;
  p.deposit_strength = 0.5f;
  p.blend = 0.8f;
  p.height_feedback = 5.0f;
  p.carry_distance = 0.3f;
  p.seed = 3;
  return p;
}

// The call passes a.arrays[0] to a.arrays[5] by position, so this array list must keep the
// export's parameter order. The two optional arrays get null cases that must still return status
// 0.
const bool registered = bad_input::register_export({
    .name = "ColorTransportSimulation",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"color_plane_1", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"color_plane_2", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"color_plane_3", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"seed_density", bad_input::Need::optional, cells, bad_input::Fill::unit},
               {"trace_length_scale", bad_input::Need::optional, cells, bad_input::Fill::unit}},
    .record = bad_input::record_bytes(valid_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Record, step_factor), VORN_BAD_INPUT_FIELD(Record, deposit_strength),
               VORN_BAD_INPUT_FIELD(Record, blend), VORN_BAD_INPUT_FIELD(Record, height_feedback),
               VORN_BAD_INPUT_FIELD(Record, carry_distance), VORN_BAD_INPUT_FIELD(Record, disable_wander),
               VORN_BAD_INPUT_FIELD(Record, seed)},
    .refused_edits = bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // Each index follows the order of .arrays above: heights, the three colour planes,
      // seed_density, trace_length_scale.
      return c_api::ColorTransportSimulation(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2],
                                             a.arrays[3], a.arrays[4], a.arrays[5], a.record_as<Record>(),
                                             a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
