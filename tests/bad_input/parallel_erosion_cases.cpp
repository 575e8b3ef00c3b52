// ParallelErosionSimulation in the bad-input table: heights in and out, an
// optional spawn density, three output maps, a pointer that is not read,
// callbacks.
#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

constexpr std::int32_t side = 32;
constexpr std::size_t cells = side * side;

using Record = c_api::ParallelErosionParameters;

Record valid_record() {
  Record p{};
  p.width = side;
  p.height = side;
  p.terrain_size = 32.0f;
  p.height_scale = 1.0f;
  p.feature_size = 16.0f;
  p.iterations = 4.0f;
  p.seed = 5;
  p.erosion_strength = 1.0f;
  p.shape_strength = 0.5f;
  p.shape_mix = 0.6f;
  p.shape_detail = 0.25f;
  p.steep_sensitivity = 1.0f;
  p.steep_angle = 40.0f;
  p.flat_deposition = 0.3f;
  p.flat_angle = 5.0f;
  p.talus_deposition = 0.5f;
  p.talus_angle = 30.0f;
  p.capacity_scale = 1.5f;
  return p;
}

const bool registered = bad_input::register_export({
    .name = "ParallelErosionSimulation",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"spawn_density", bad_input::Need::optional, cells, bad_input::Fill::unit},
               {"flow_map", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"deposition_map", bad_input::Need::required, cells, bad_input::Fill::zeros},
               {"erosion_map", bad_input::Need::required, cells, bad_input::Fill::zeros}},
    .record = bad_input::record_bytes(valid_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Record, terrain_size), VORN_BAD_INPUT_FIELD(Record, height_scale),
               VORN_BAD_INPUT_FIELD(Record, feature_size),
               // +inf and 1e30 ask for 2^31 iterations per level: a correct run, but of hours.
               VORN_BAD_INPUT_FIELD(Record, iterations, {bad_input::Probe::plus_inf, bad_input::Probe::huge}),
               VORN_BAD_INPUT_FIELD(Record, seed), VORN_BAD_INPUT_FIELD(Record, erosion_strength),
               VORN_BAD_INPUT_FIELD(Record, shape_strength), VORN_BAD_INPUT_FIELD(Record, shape_mix),
               VORN_BAD_INPUT_FIELD(Record, shape_detail), VORN_BAD_INPUT_FIELD(Record, steep_sensitivity),
               VORN_BAD_INPUT_FIELD(Record, steep_angle), VORN_BAD_INPUT_FIELD(Record, flat_deposition),
               VORN_BAD_INPUT_FIELD(Record, flat_angle), VORN_BAD_INPUT_FIELD(Record, talus_deposition),
               VORN_BAD_INPUT_FIELD(Record, talus_angle), VORN_BAD_INPUT_FIELD(Record, capacity_scale)},
    .refused_edits = bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      return c_api::ParallelErosionSimulation(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2],
                                              a.arrays[3], nullptr, a.arrays[4], a.record_as<Record>(),
                                              a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
