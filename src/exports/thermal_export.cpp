// ThermalSimulation: thermal weathering of a height field, inside the export
// frame (memory test, reservation, guarded run, status with cancellation). A
// run that ends in status 2 or 3 hands the five grids back as they were
// passed in; a cancelled run keeps its partial results.
#include <cstdint>

#include "exports/export.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"
#include "thermal/schedule.hpp"
#include "thermal/thermal.hpp"

namespace {

// Bytes per cell the device must hold for the run.
constexpr std::int64_t thermal_bytes_per_cell = 68;

}  // namespace

VORN_EXPORT std::int32_t ThermalSimulation(sycl::queue* queue, float* heights, float* sediment, float* weathering,
                                           float* weathering_mask, float* removal_map,
                                           const thermal::Parameters* parameters, const HostCallbacks* callbacks) {
  if (!pointers_present(queue, parameters, callbacks, heights, sediment, weathering))
    return status_code(ExportStatus::error);
  const thermal::Parameters record = *parameters;
  if (!grid_extent_valid(record.width, record.height) || !thermal::parameters_valid(record))
    return status_code(ExportStatus::error);
  return status_code(run_framed_keeping(
      {CallbackFamily::thermal, StatusRule::cancel}, queue, callbacks,
      cell_estimate(thermal_bytes_per_cell, record.width, record.height), grid_range_of(record.width, record.height),
      {heights, sediment, weathering, weathering_mask, removal_map}, [&] {
        thermal::Thermal simulation(queue, heights, sediment, weathering, weathering_mask, removal_map, &record,
                                    callbacks);
        simulation.run();
        return simulation.cancelled;
      }));
}
