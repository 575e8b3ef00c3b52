// MedianFilter: the filter export, outside the export frame (no memory test,
// no reservation, no callbacks), but with the frame's asynchronous-error rule:
// a device failure gives status 3. On a GPU the host's grid then stays as it
// was (the result is written back only after a clean run). On a processor
// the passes work in the host's grid itself: the filter launches no kernel
// after a device error, so each cell holds its input or its value after some
// whole number of passes (the final result when the last kernel failed after
// it had written), never scratch. Keeping the grid whole there would take a
// copy of it in every call, more than half of a radius-1 call at 2048². Scratch
// memory is allocated before the first kernel, so a failed allocation
// leaves the grid as passed on every device.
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
