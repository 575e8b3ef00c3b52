// The procedural generators: StampInstancer_Populate (stamps splatted at
// instances with a maximum rule) and Cellular3D_Render (the surface of a
// three-dimensional cellular pattern), each inside the export frame (memory
// test, reservation, guarded run). Neither can be cancelled.
#include <cstdint>

#include "exports/export.hpp"
#include "generators/cellular3d.hpp"
#include "generators/stamp_instancer.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/export_frame.hpp"
#include "runtime/usm_ptr.hpp"

VORN_EXPORT std::int32_t StampInstancer_Populate(sycl::queue* queue, float* heights, float* ids, const float* stamps,
                                                 stamp_instancer::Instance* instances,
                                                 const stamp_instancer::Parameters* parameters,
                                                 const HostCallbacks* callbacks) {
  if (queue == nullptr || heights == nullptr || ids == nullptr || stamps == nullptr || instances == nullptr ||
      parameters == nullptr || callbacks == nullptr)
    return status_code(ExportStatus::error);
  const stamp_instancer::Parameters record = *parameters;
  if (!grid_extent_valid(record.width, record.height) || !stamp_instancer::parameters_valid(record, instances))
    return status_code(ExportStatus::error);
  const HostCallbacks host_callbacks = *callbacks;
  // heights and ids hold caller data (raised in place). On a processor the
  // splat works in them, and a copy to hand them back after a failed run
  // would cost a tenth (10 000 stamps on 2048²) to most (1000 stamps) of a
  // call; instead the splat runs only
  // after a clean sampling and is the only pass that writes them, so a failed
  // run leaves each cell as passed in or as the call makes it. Elsewhere the
  // device's results are not written back after an error.
  return status_code(run_framed(
      {CallbackFamily::stamp_instancer, StatusRule::async_only}, queue, &host_callbacks,
      stamp_instancer::memory_estimate(record), [&] {
        const sycl::range<2> grid(static_cast<std::size_t>(record.height), static_cast<std::size_t>(record.width));
        usm_ptr<float, 2> heights_grid(grid, *queue, heights, true, true);
        usm_ptr<float, 2> ids_grid(grid, *queue, ids, true, true);
        // The instances' base heights reach the caller's records only where the
        // passes work in them (a processor queue).
        const usm_ptr<stamp_instancer::Instance, 1> instance_list(
            sycl::range<1>(static_cast<std::size_t>(record.instance_count)), *queue, instances, false, true);
        const usm_ptr<float, 2> stamp_grid(
            sycl::range<2>(static_cast<std::size_t>(record.stamps_height), static_cast<std::size_t>(record.stamps_width)),
            *queue, const_cast<float*>(stamps), false, true);
        install_callbacks(CallbackFamily::stamp_instancer, host_callbacks);
        stamp_instancer::populate(*queue, heights_grid.data(), ids_grid.data(), stamp_grid.data(),
                                  instance_list.data(), record);
        write_back_together(*queue, {&heights_grid, &ids_grid});
      }));
}

VORN_EXPORT std::int32_t Cellular3D_Render(sycl::queue* queue, float* heights, const float* reduction_map, float* ids,
                                           Cellular3D::Parameters* parameters, const HostCallbacks* callbacks) {
  if (queue == nullptr || heights == nullptr || ids == nullptr || parameters == nullptr || callbacks == nullptr)
    return status_code(ExportStatus::error);
  Cellular3D::Parameters record = *parameters;
  if (!grid_extent_valid(record.width, record.height) || record.scale < 0.0f) return status_code(ExportStatus::error);
  const Cellular3D::Sizing sizing = Cellular3D::size_lattice(record);
  record.scale = sizing.scale;
  if (!Cellular3D::lattice_valid(record)) return status_code(ExportStatus::error);
  parameters->scale = sizing.scale;  // the scale used goes back to the caller
  const HostCallbacks host_callbacks = *callbacks;
  // A failed run hands heights (read and replaced) and ids back as passed
  // in: on a processor from a copy (a fraction of a percent of the run),
  // elsewhere by not writing the device's results back.
  return status_code(run_framed_keeping({CallbackFamily::cellular, StatusRule::async_only}, queue, &host_callbacks,
                                        Cellular3D::memory_estimate(record, sizing),
                                        grid_range_of(record.width, record.height),
                                        {kept_on_processor(*queue, heights), kept_on_processor(*queue, ids)}, [&] {
                                          Cellular3D cellular(queue, &record, host_callbacks);
                                          if (record.use_xorshift != 0) {
                                            cellular.render<1>(heights, ids, reduction_map);
                                          } else {
                                            cellular.render<0>(heights, ids, reduction_map);
                                          }
                                        }));
}
