// DebrisSimulation: rock particles dropped, moved and drawn into a height
// field, inside the export frame without its memory test and reservation (the
// run's own allocations report a shortage as status 2), with asynchronous
// device errors turned into status 3. A run that ends in status 2 or 3 hands
// the four grids back as they were passed in.
#include <cstdint>

#include "debris/debris.hpp"
#include "debris/particle_motion.hpp"
#include "exports/export.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"

namespace {

// Device bytes: the four grids, and the trace log of one batch (one float per
// particle and step).
constexpr std::int64_t debris_bytes_per_cell = 16;
constexpr std::int64_t trace_log_bytes = std::int64_t{debris::batch_capacity} * debris::motion_steps * 4;

}  // namespace

VORN_EXPORT std::int32_t DebrisSimulation(sycl::queue* queue, float* heights, float* ids, float* mask, float* trace,
                                          const debris::Parameters* parameters, const HostCallbacks* callbacks) {
  if (!arguments_valid(0, 0, queue, heights, ids, mask, trace, parameters, callbacks))
    return status_code(ExportStatus::error);
  const debris::Parameters record = *parameters;
  const std::int32_t n = static_cast<std::int32_t>(record.resolution);
  if (!grid_extent_valid(n, n) || !debris::parameters_valid(record)) return status_code(ExportStatus::error);
  const HostCallbacks host_callbacks = *callbacks;
  return status_code(run_framed_keeping(
      {CallbackFamily::debris, StatusRule::async_only, Reservation::none, MemoryTest::none}, queue, &host_callbacks,
      saturating_add(cell_estimate(debris_bytes_per_cell, n, n), trace_log_bytes), grid_range_of(n, n),
      {heights, ids, mask, trace}, [&] {
        debris::Debris simulation(queue, heights, ids, mask, trace, &record, &host_callbacks);
        simulation.run();
      }));
}
