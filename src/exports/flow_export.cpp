// FlowSimulation: flow accumulation inside the export frame (argument checks,
// memory test, reservation, guarded run, status with cancellation). A run
// that ends in status 2 or 3 hands the flow map back as it was passed in; a
// cancelled run keeps its partial counts.
#include <cstdint>

#include "exports/export.hpp"
#include "flow/flow.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"

namespace {

// Bytes per cell the device must hold for the run: five grids and the
// finest level's detail and marks.
constexpr std::int64_t flow_bytes_per_cell = 28;

}  // namespace

VORN_EXPORT std::int32_t FlowSimulation(sycl::queue* queue, float* heights, float* flow_map, float* seed_density,
                                        const flow::Parameters* parameters, const HostCallbacks* callbacks) {
  if (!pointers_present(queue, parameters, callbacks, heights, flow_map)) return status_code(ExportStatus::error);
  const flow::Parameters record = *parameters;
  // Every parameter value is accepted (see flow.hpp for a step factor whose batch weight is not usable).
  if (!grid_extent_valid(record.width, record.height)) return status_code(ExportStatus::error);
  const HostCallbacks host_callbacks = *callbacks;
  // The heights are only read (the run works on a copy of its own).
  return status_code(run_framed_keeping(
      {CallbackFamily::flow, StatusRule::cancel}, queue, &host_callbacks,
      cell_estimate(flow_bytes_per_cell, record.width, record.height), grid_range_of(record.width, record.height),
      {flow_map}, [&] {
        flow::Flow simulation(queue, &record, heights, flow_map, seed_density, &host_callbacks);
        simulation.process();
        return simulation.cancelled;
      }));
}
