// Shade and SunLightIntegral: the lighting operations, inside the export
// frame. Neither can be cancelled; SunLightIntegral announces no reservation.
// A run that ends in status 2 or 3 hands the grids it writes back as they
// were passed in: every pass writes its own output grid (the composition the
// light grids, last of all), so a failure in any pass or in the composition
// itself finds some of them written.
#include <cstdint>

#include "exports/export.hpp"
#include "lighting/lighting.hpp"
#include "lighting/parameters.hpp"
#include "lighting/sun_light.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"

namespace {

// Bytes per cell the device must hold for a run.
constexpr std::int64_t lighting_bytes_per_cell = 72;

// The arrays a Shade call uses are present: heights and the light grids
// always, diffuse, shadows and ambient_occlusion when their terms are composed.
bool shade_arrays_present(const lighting::Parameters& p, const float* heights, const float* diffuse,
                          const float* shadows, const float* ambient_occlusion, const float* light_r,
                          const float* light_g, const float* light_b) {
  if (heights == nullptr || light_r == nullptr || light_g == nullptr || light_b == nullptr) return false;
  if (p.diffuse_enabled != 0 && diffuse == nullptr) return false;
  if (lighting::traces_shadows(p) && shadows == nullptr) return false;
  return !(lighting::composes_ao(p) && ambient_occlusion == nullptr);
}

}  // namespace

VORN_EXPORT std::int32_t Shade(sycl::queue* queue, float* heights, float* diffuse, float* shadows,
                               float* ambient_occlusion, float* light_r, float* light_g, float* light_b,
                               float* color_r, float* color_g, float* color_b,
                               const lighting::Parameters* parameters, const HostCallbacks* callbacks) {
  if (queue == nullptr || parameters == nullptr || callbacks == nullptr) return status_code(ExportStatus::error);
  const lighting::Parameters record = *parameters;
  if (!shade_arrays_present(record, heights, diffuse, shadows, ambient_occlusion, light_r, light_g, light_b))
    return status_code(ExportStatus::error);
  if (!grid_extent_valid(record.width, record.height)) return status_code(ExportStatus::error);
  const bool with_color = color_r != nullptr && color_g != nullptr && color_b != nullptr;
  if (!lighting::shade_parameters_valid(record, with_color)) return status_code(ExportStatus::error);
  const HostCallbacks host_callbacks = *callbacks;
  // The grids the run writes; heights and the colour planes are only read.
  const std::initializer_list<float*> written{record.diffuse_enabled != 0 ? diffuse : nullptr,
                                              lighting::traces_shadows(record) ? shadows : nullptr,
                                              lighting::traces_ao(record) ? ambient_occlusion : nullptr,
                                              light_r, light_g, light_b};
  return status_code(run_framed_keeping(
      {CallbackFamily::lighting, StatusRule::async_only}, queue, &host_callbacks,
      cell_estimate(lighting_bytes_per_cell, record.width, record.height), grid_range_of(record.width, record.height),
      written, [&] {
        lighting::LightingSYCL task(queue, heights, diffuse, shadows, ambient_occlusion, light_r, light_g, light_b,
                                    color_r, color_g, color_b, record, host_callbacks);
        task.process();
        return task.cancelled;
      }));
}

VORN_EXPORT std::int32_t SunLightIntegral(sycl::queue* queue, float* heights, float* light,
                                          const lighting::Parameters* parameters, const HostCallbacks* callbacks) {
  if (queue == nullptr || heights == nullptr || light == nullptr || parameters == nullptr || callbacks == nullptr)
    return status_code(ExportStatus::error);
  const lighting::Parameters record = *parameters;
  if (!grid_extent_valid(record.width, record.height)) return status_code(ExportStatus::error);
  if (!lighting::sun_parameters_valid(record)) return status_code(ExportStatus::error);
  const HostCallbacks host_callbacks = *callbacks;
  // Only the last kernel writes the light grid, but it can fail once it has.
  return status_code(run_framed_keeping(
      {CallbackFamily::lighting, StatusRule::async_only, Reservation::none}, queue, &host_callbacks,
      cell_estimate(lighting_bytes_per_cell, record.width, record.height), grid_range_of(record.width, record.height),
      {light}, [&] { lighting::integrate_sun_light(*queue, heights, light, record); }));
}
