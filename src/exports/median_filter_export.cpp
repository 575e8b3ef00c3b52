// MedianFilter: the filter export, outside the export frame (no memory test,
// no reservation, no callbacks), but with the frame's asynchronous-error rule:
// a device failure gives status 3 and leaves the host's grid as it was.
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
