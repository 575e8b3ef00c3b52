// DuneSimulation: sand drifting over a height field, inside the export frame
// (memory test, reservation, guarded run), timed. A run the host cancelled
// still returns 0: the grids hold the state after the last full iteration.
#include <cstdint>

#include "dunes/arrakis.hpp"
#include "dunes/execution_timer.hpp"

#include "exports/export.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"

namespace {

// Bytes per cell the device must hold for the run.
constexpr std::int64_t dunes_bytes_per_cell = 68;

}  // namespace

VORN_EXPORT std::int32_t DuneSimulation(sycl::queue* queue, float* heights, float* sand, float* streaks,
                                        const arrakis::Parameters* parameters, const HostCallbacks* callbacks) {
  if (queue == nullptr || heights == nullptr || sand == nullptr || streaks == nullptr || parameters == nullptr ||
      callbacks == nullptr)
    return status_code(ExportStatus::error);
  const arrakis::Parameters record = *parameters;
  if (!grid_extent_valid(record.width, record.height) || !arrakis::parameters_valid(record))
    return status_code(ExportStatus::error);
  const HostCallbacks host_callbacks = *callbacks;
  return status_code(run_framed_keeping(
      {CallbackFamily::dunes, StatusRule::async_only}, queue, &host_callbacks,
      cell_estimate(dunes_bytes_per_cell, record.width, record.height), grid_range_of(record.width, record.height),
      {heights, sand, streaks}, [&] {
        arrakis::ExecutionTimer timer;
        timer.start();
        {
          arrakis::Arrakis dunes(queue, heights, sand, streaks, &record, &host_callbacks);
          dunes.process();
        }
        queue->wait_and_throw();
        timer.stop();
        const std::string message = arrakis::execution_time_message(timer.fastest_ms());
        family_callbacks(CallbackFamily::dunes).info(message.c_str());
      }));
}
