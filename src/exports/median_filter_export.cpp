// MedianFilter: the filter export, outside the export frame (no memory test,
// no reservation, no callbacks). The refusals and the mapping of failures to
// status codes are median_filter::run_filter's.
#include <cstdint>

#include "exports/export.hpp"
#include "median_filter/median_filter.hpp"

VORN_EXPORT std::int32_t MedianFilter(sycl::queue* queue, float* grid, const median_filter::Parameters* parameters) {
  return median_filter::run_filter(queue, grid, parameters);
}
