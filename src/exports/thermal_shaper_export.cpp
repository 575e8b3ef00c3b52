// ThermalShaper_Process: the thermal shaper inside the export frame (memory
// test, reservation, guarded run; the status never says cancelled). A run
// that ends in status 2 or 3 hands the heights back as they were passed in.
#include <cstdint>
#include <optional>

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
  std::optional<CallerGrids> before;
  const ExportStatus status = run_framed(
      {CallbackFamily::thermal_shaper, StatusRule::async_only}, queue, callbacks,
      thermal_shaper::memory_estimate(record, mask != nullptr), [&] {
        before.emplace(*queue, grid_range_of(record.width, record.height), std::initializer_list<float*>{heights});
        if (!before->taken()) return;
        thermal_shaper::ThermalShaper shaper(queue, heights, mask, &record, *callbacks);
        shaper.process();
      });
  restore_after_failure(status, before);
  return status_code(status);
}
