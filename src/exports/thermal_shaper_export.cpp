// ThermalShaper_Process: the thermal shaper inside the export frame (memory
// test, reservation, guarded run; the status never says cancelled). A run
// that ends in status 2 or 3 hands the heights back as they were passed in.
#include <cstdint>

#include "exports/export.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"
#include "thermal_shaper/thermal_shaper.hpp"

VORN_EXPORT std::int32_t ThermalShaper_Process(sycl::queue* queue, float* heights, float* mask,
                                               const thermal_shaper::Parameters* parameters,
                                               const HostCallbacks* callbacks) {
  if (!pointers_present(queue, parameters, callbacks, heights)) return status_code(ExportStatus::error);
  const thermal_shaper::Parameters record = *parameters;
  if (!grid_extent_valid(record.width, record.height) || !thermal_shaper::parameters_valid(record))
    return status_code(ExportStatus::error);
  return status_code(run_framed_keeping({CallbackFamily::thermal_shaper, StatusRule::async_only}, queue, callbacks,
                                        thermal_shaper::memory_estimate(record, mask != nullptr),
                                        grid_range_of(record.width, record.height), {heights}, [&] {
                                          thermal_shaper::ThermalShaper shaper(queue, heights, mask, &record,
                                                                               *callbacks);
                                          shaper.process();
                                        }));
}
