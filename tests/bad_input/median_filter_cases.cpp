// MedianFilter in the bad-input table: one size × size grid, no callbacks.
#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

constexpr std::uint32_t size = 32;

const bool registered = bad_input::register_export({
    .name = "MedianFilter",
    // After a device error a GPU hands the grid back as passed; a processor
    // leaves each cell its input or its value after some whole number of
    // passes, and with the record's 2 passes only the last writes the grid.
    .arrays = {{"grid", bad_input::Need::required, size * size, bad_input::Fill::heights,
                bad_input::AfterFailure::passed_or_result}},
    .record = bad_input::record_bytes(c_api::MedianFilterParameters{.size = size, .radius = 2, .iterations = 2}),
    .fields = {VORN_BAD_INPUT_FIELD(c_api::MedianFilterParameters, radius),
               // 2^31 and 2^32 − 1 passes run, but for hours.
               VORN_BAD_INPUT_FIELD(c_api::MedianFilterParameters, iterations,
                                    {bad_input::Probe::minus_one, bad_input::Probe::huge})},
    .refused_edits = [] {
      std::vector<bad_input::RecordEdit> edits = bad_input::square_extents(offsetof(c_api::MedianFilterParameters, size));
      edits.push_back({"size_33", {{offsetof(c_api::MedianFilterParameters, size), bad_input::FieldType::uint32, 33}}});
      return edits;
    }(),
    .takes_callbacks = false,
    .tests_device_memory = false,
    .call = [](const bad_input::Arguments& a) {
      return c_api::MedianFilter(a.queue_as<c_api::VornQueue>(), a.arrays[0],
                                 a.record_as<c_api::MedianFilterParameters>());
    },
});

}  // namespace
