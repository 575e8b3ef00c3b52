// ParallelErosionSimulation: particle erosion of a height field on a pyramid,
// inside the export frame (memory test, reservation, guarded run, status with
// cancellation). The text "1" goes to the caller's info slot before the frame
// begins; the sixth argument is not read.
#include <cstdint>

#include "exports/export.hpp"
#include "parallel_erosion/parallel_erosion.hpp"
#include "runtime/export_frame.hpp"

namespace {

// Bytes per cell the device must hold for the run.
constexpr std::int64_t parallel_erosion_bytes_per_cell = 20;

// The text announced first on every call that gets past the argument checks.
constexpr const char* start_message = "1";

}  // namespace

VORN_EXPORT std::int32_t ParallelErosionSimulation(sycl::queue* queue, float* heights, const float* spawn_density,
                                                   float* flow_map, float* deposition_map, void* /*unused*/,
                                                   float* erosion_map,
                                                   const parallel_erosion::Parameters* parameters,
                                                   const HostCallbacks* callbacks) {
  if (queue == nullptr || parameters == nullptr || callbacks == nullptr || heights == nullptr ||
      flow_map == nullptr || deposition_map == nullptr || erosion_map == nullptr)
    return status_code(ExportStatus::error);
  const parallel_erosion::Parameters record = *parameters;
  if (!grid_extent_valid(record.width, record.height)) return status_code(ExportStatus::error);
  const HostCallbacks host_callbacks = *callbacks;
  if (host_callbacks.info != nullptr) host_callbacks.info(start_message);
  if (!parallel_erosion::parameters_valid(record)) return status_code(ExportStatus::error);
  return status_code(run_framed({CallbackFamily::parallel_erosion, StatusRule::cancel}, queue, &host_callbacks,
                                cell_estimate(parallel_erosion_bytes_per_cell, record.width, record.height), [&] {
                                  parallel_erosion::ParallelErosion erosion(queue, &record, heights, spawn_density,
                                                                            flow_map, deposition_map, erosion_map,
                                                                            &host_callbacks);
                                  erosion.erode();
                                  return erosion.cancelled;
                                }));
}
