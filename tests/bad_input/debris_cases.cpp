// DebrisSimulation in the bad-input table: the heights and three output
// grids, all required, callbacks.
#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

// Unsigned to match the uint32 resolution field, which square_extents edits with uint32 values.
// The product is formed in std::size_t, giving 1024 floats per array.
constexpr std::uint32_t side = 32;
constexpr std::size_t cells = std::size_t{side} * side;

using Record = c_api::DebrisParameters;

// The designated initialisers must follow the field order of DebrisParameters. The unused fields
// are set to zero explicitly, so the valid record carries no stray bytes. All four arrays are
// required, so each null array case must end in status 3 with no callback. The refused edits probe
// only the single resolution field, from 0 up to the uint32 maximum, since the grid is square.
// particle_count skips the two probes that the comment above it names, because they would only
// lengthen the run.
const bool registered = bad_input::register_export({
    .name = "DebrisSimulation",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"ids", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"mask", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"trace", bad_input::Need::required, cells, bad_input::Fill::zeros}},
    .record = bad_input::record_bytes(Record{.resolution = side,
                                            .terrain_size = 32.0f,
                                            .height_scale = 1.0f,
                                            .particle_count = 200,
                                            .max_radius = 3.0f,
                                            .min_radius = 0.5f,
                                            .friction = 0.3f,
                                            .restitution = 0.5f,
                                            .unused_32 = 0,
                                            .render_unmoved = 0,
                                            .unused_37 = {0, 0, 0},
                                            .size_bias = 0,
                                            .seed = 5}),
    // A particle count of 2^31 or 2^32 − 1 only lengthens the run (millions
    // of batches of 1000 steps each).
    .fields = {VORN_BAD_INPUT_FIELD(Record, terrain_size), VORN_BAD_INPUT_FIELD(Record, height_scale),
               VORN_BAD_INPUT_FIELD(Record, particle_count, {bad_input::Probe::minus_one, bad_input::Probe::huge}),
               VORN_BAD_INPUT_FIELD(Record, max_radius), VORN_BAD_INPUT_FIELD(Record, min_radius),
               VORN_BAD_INPUT_FIELD(Record, friction), VORN_BAD_INPUT_FIELD(Record, restitution),
               VORN_BAD_INPUT_FIELD(Record, render_unmoved), VORN_BAD_INPUT_FIELD(Record, size_bias),
               VORN_BAD_INPUT_FIELD(Record, seed)},
    .refused_edits = bad_input::square_extents(offsetof(Record, resolution)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // The arrays are passed by position in the order of .arrays: heights, ids, mask, trace. The
      // callbacks record goes last.
      return c_api::DebrisSimulation(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2],
                                     a.arrays[3], a.record_as<Record>(), a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
