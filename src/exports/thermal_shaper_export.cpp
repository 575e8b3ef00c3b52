// ThermalShaper_Process: the thermal shaper inside the export frame. The
// argument checks, the memory estimate and the frame are
// thermal_shaper::run_shaper's.
#include <cstdint>

#include "exports/export.hpp"
#include "thermal_shaper/thermal_shaper.hpp"

VORN_EXPORT std::int32_t ThermalShaper_Process(sycl::queue* queue, float* heights, float* mask,
                                               const thermal_shaper::Parameters* parameters,
                                               const HostCallbacks* callbacks) {
  return thermal_shaper::run_shaper(queue, heights, mask, parameters, callbacks);
}
