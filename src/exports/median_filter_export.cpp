// MedianFilter: the filter export, outside the export frame (no memory test,
// no reservation, no callbacks), but with the frame's asynchronous-error rule:
// a device failure gives status 3. On a GPU the host's grid then stays as it
// was (the result is written back only after a clean run); on a processor
// the passes work in the host's grid itself, so a device error reported at
// the end of the run can leave it holding an intermediate or the final
// result. Keeping it would take a copy of the grid in every call, a tenth
// of a radius-1 pass.
#include <cstdint>

#include "exports/export.hpp"
#include "median_filter/median_filter.hpp"
#include "runtime/export_frame.hpp"

VORN_EXPORT std::int32_t MedianFilter(sycl::queue* queue, float* grid, const median_filter::Parameters* parameters) {
  if (!pointers_present(queue, grid, parameters)) return status_code(ExportStatus::error);
  const median_filter::Parameters record = *parameters;
  if (!grid_extent_valid(record.size) || !median_filter::parameters_valid(record))
    return status_code(ExportStatus::error);
  return status_code(run_unframed(queue, [&] { median_filter::filter<256>(*queue, grid, record); }));
}
