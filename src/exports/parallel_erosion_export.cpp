// ParallelErosionSimulation: particle erosion of a height field on a pyramid,
// inside the export frame (memory test, reservation, guarded run, status with
// cancellation). Arguments and the record are checked first (status 3, no
// callback at all); then the text "1" goes to the caller's info slot and the
// frame begins. The sixth argument is not read. A run that ends in status 2
// or 3 hands the caller's heights and maps back as they were passed in; a
// cancelled run keeps its partial results.
#include <cstdint>
#include <stdexcept>

#include "exports/export.hpp"
#include "parallel_erosion/parallel_erosion.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"

namespace {

// Bytes per cell the device must hold for the run.
constexpr std::int64_t parallel_erosion_bytes_per_cell = 20;

// The text announced first on every call that gets past the argument checks.
constexpr const char* start_message = "1";

constexpr const char* non_finite_message = "The erosion produced heights or maps that are not finite";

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
  if (!parallel_erosion::parameters_valid(record)) return status_code(ExportStatus::error);
  const HostCallbacks host_callbacks = *callbacks;
  if (host_callbacks.info != nullptr) host_callbacks.info(start_message);
  // The copy is taken before the object is built, which zeroes the output maps.
  return status_code(run_framed_keeping(
      {CallbackFamily::parallel_erosion, StatusRule::cancel}, queue, &host_callbacks,
      cell_estimate(parallel_erosion_bytes_per_cell, record.width, record.height),
      grid_range_of(record.width, record.height), {heights, flow_map, deposition_map, erosion_map}, [&] {
        parallel_erosion::ParallelErosion erosion(queue, &record, heights, spawn_density, flow_map, deposition_map,
                                                  erosion_map, &host_callbacks);
        erosion.erode();
        // A record the range check lets through can still make the shaping
        // pass diverge on some terrains: never report that as success.
        if (!erosion.results_finite()) throw std::runtime_error(non_finite_message);
        return erosion.cancelled;
      }));
}
