// ColorTransportSimulation: colour transport inside the export frame
// (argument checks, memory test, reservation, guarded run, status with
// cancellation).
#include <cstdint>

#include "color_transport/color_transport.hpp"

#include "exports/export.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"

namespace {

// Bytes per cell the device must hold for the run: twelve grids and the
// finest level's detail and marks, as the frame has always announced.
constexpr std::int64_t color_transport_bytes_per_cell = 64;

}  // namespace

VORN_EXPORT std::int32_t ColorTransportSimulation(sycl::queue* queue, float* heights, float* color_plane_1,
                                                  float* color_plane_2, float* color_plane_3, float* seed_density,
                                                  float* trace_length_scale,
                                                  const color_transport::Parameters* parameters,
                                                  const HostCallbacks* callbacks) {
  if (!pointers_present(queue, parameters, callbacks, heights, color_plane_1, color_plane_2, color_plane_3))
    return status_code(ExportStatus::error);
  const color_transport::Parameters record = *parameters;
  // Every parameter value is accepted (see color_transport.hpp for the blend's guard).
  if (!grid_extent_valid(record.width, record.height)) return status_code(ExportStatus::error);
  const HostCallbacks host_callbacks = *callbacks;
  // The heights are only read (the run works on a copy of its own).
  return status_code(run_framed_keeping(
      {CallbackFamily::color_transport, StatusRule::cancel}, queue, &host_callbacks,
      cell_estimate(color_transport_bytes_per_cell, record.width, record.height),
      grid_range_of(record.width, record.height), {color_plane_1, color_plane_2, color_plane_3}, [&] {
        color_transport::ColorTransport transport(queue, &record, heights, color_plane_1, color_plane_2,
                                                  color_plane_3, seed_density, trace_length_scale, &host_callbacks);
        transport.process();
        return transport.cancelled;
      }));
}
