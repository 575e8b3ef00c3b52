// DuneSimulation in the bad-input table: heights (terrain in), sand (in and
// out), streaks (out), callbacks.
#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

// A 32 × 32 grid, large enough for the two columns and two rows that the splats need.
constexpr std::int32_t side = 32;
constexpr std::size_t cells = side * side;

using Record = c_api::DuneParameters;

// The unused fields stay in the probed list, so that NaN, infinities and extremes in them must
// still give status 0 with finite arrays or a clean refusal. amount skips only its huge and +inf
// probes. The other probes of amount, such as 0, −1 and −1e30, still run.
const bool registered = bad_input::register_export({
    .name = "DuneSimulation",
    .arrays = {{"heights", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"sand", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"streaks", bad_input::Need::required, cells, bad_input::Fill::zeros}},
    .record = bad_input::record_bytes(Record{.width = side,
                                            .height = side,
                                            .amount = 2.5f / 2560.0f,  // 3 iterations
                                            .unused_a = 0,
                                            .unused_b = 0,
                                            .talus_angle = 33.0f,
                                            .unused_c = 0,
                                            .terrain_size = 32.0f,
                                            .height_scale = 1.0f}),
    .fields = {// 1e30 and +inf ask for 2^31 − 1 iterations: a correct run, but of days.
               VORN_BAD_INPUT_FIELD(Record, amount, {bad_input::Probe::huge, bad_input::Probe::plus_inf}),
               VORN_BAD_INPUT_FIELD(Record, talus_angle), VORN_BAD_INPUT_FIELD(Record, terrain_size),
               VORN_BAD_INPUT_FIELD(Record, height_scale), VORN_BAD_INPUT_FIELD(Record, unused_a),
               VORN_BAD_INPUT_FIELD(Record, unused_b), VORN_BAD_INPUT_FIELD(Record, unused_c)},
    .refused_edits = [] {
      // This starts from the shared width × height refusals and adds the one-cell extents that
      // this export alone must refuse.
      std::vector<bad_input::RecordEdit> edits =
          bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height));
      // The bilinear splats need two columns and two rows.
      edits.push_back({"width_one", {{offsetof(Record, width), bad_input::FieldType::int32, 1}}});
      // Each added edit changes one field only, so the other extent stays at 32 and only the
      // single row or column causes the refusal.
      edits.push_back({"height_one", {{offsetof(Record, height), bad_input::FieldType::int32, 1}}});
      // The lambda is called where it is defined, so .refused_edits receives the finished vector
      // when the export registers.
      return edits;
    }(),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // Arrays by position: heights, sand, streaks. The record and callbacks are cast to the
      // public header's types.
      return c_api::DuneSimulation(a.queue_as<c_api::VornQueue>(), a.arrays[0], a.arrays[1], a.arrays[2],
                                   a.record_as<Record>(), a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
