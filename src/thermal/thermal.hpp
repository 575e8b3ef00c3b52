// Thermal weathering on a Laplacian pyramid: the operation behind
// ThermalSimulation.
//
// Rock on slopes steeper than the talus weathers into loose material, and the
// loose material slides downhill (passes.hpp). The run works on a pyramid of
// the height field (laplacian_level.hpp): the coarsest level first, which
// shapes the large forms, then each finer level after the coarser result has
// been folded into it, the finest level last. How deep the pyramid is and
// how many iterations each level runs is schedule.hpp.
//
// The host's five grids are wrapped as buffers that form the finest level:
// heights (read and overwritten), sediment and weathering (outputs, set to 0
// at the start), and the optional weathering mask and removal map (read
// only; a null pointer turns its option off). The results reach the host's
// arrays when the Thermal object is destroyed.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"
#include "thermal/laplacian_level.hpp"
#include "thermal/parameters.hpp"

namespace thermal {

struct Thermal : ComputeTask {
  // Reports progress 0, installs the callbacks as the thermal family's table,
  // wraps the five grids (W × H from the parameters, which must be at least
  // 1 × 1) and sets sediment and weathering to 0.
  Thermal(sycl::queue* queue, float* heights, float* sediment, float* weathering, float* weathering_mask,
          float* removal_map, const Parameters* parameters, const HostCallbacks* callbacks);

  // The driver: builds the pyramid, announces the work, simulates every level
  // from the coarsest to the finest with a fold in between. Once the host has
  // cancelled, the remaining levels are still folded (but not simulated), so
  // the finest level always holds a complete height field. Never waits on
  // the queue except at the progress steps.
  void run();

  sycl::range<2> grid_range;  // (height, width)
  LaplacianLevel top;         // the finest level, over the host's grids
  Parameters parameters;

 private:
  // `iterations` iterations of the passes on `level` (level_index 0 is the
  // coarsest level). Counts rows × columns of work per iteration and stops
  // after the iteration in which the host asked to cancel. On the finest
  // level the final heights and sediment end up in the grids over the host's
  // arrays, whatever the parity of the iterations run.
  void simulation(std::int32_t iterations, LaplacianLevel& level, int level_index);
};

}  // namespace thermal
