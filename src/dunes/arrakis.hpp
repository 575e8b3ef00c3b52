// The dune simulation: the operation behind DuneSimulation.
//
// Sand drifts over a height field in a wind field of its own making. Every
// iteration smooths the surface, derives a unit wind per cell (the prevailing
// wind (1, 0) turned by the slope) and a shelter factor (how deep the cell
// lies in the wind shadow of higher ground upwind), lets exposed sand hop
// downwind (saltation), and relaxes over-steep sand slopes in ten avalanche
// passes. After the last iteration wind streaks are drawn along the final
// wind field. The kernels are in passes.hpp.
//
// The host's three grids are device arrays of the base level (on a processor
// queue the host arrays themselves): heights (terrain on entry, terrain +
// sand on return), sand (thickness, in and out) and streaks (output). The
// results reach the host's arrays when the Arrakis object is destroyed.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "dunes/parameters.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"
#include "runtime/usm_ptr.hpp"

namespace arrakis {

// The level the simulation works on (the only level of the dune pyramid).
struct LaplacianLevel {
  // Takes over the three host-backed grids (heights, sand, streaks), allocates
  // the others and runs the initialisation kernel: streaks = 0,
  // sand_delta = 0, bedrock = heights, heights = heights + sand.
  LaplacianLevel(usm_ptr<float, 2>&& heights, usm_ptr<float, 2>&& sand, usm_ptr<float, 2>&& streaks,
                 sycl::queue& queue);

  sycl::queue* queue;
  sycl::range<2> grid_range;  // (rows, columns)
  LaplacianLevel* previous;   // the finer level; null on the base level
  usm_ptr<float, 2> heights;  // bedrock + sand
  usm_ptr<float, 2> sand;
  usm_ptr<float, 2> bedrock;  // the heights on entry: the ground under the sand
  usm_ptr<float, 2> streaks;
  usm_ptr<float, 2> heights_back;  // the other side of the avalanche passes
  usm_ptr<float, 2> sand_delta;    // saltation's accumulator, zero between folds
  usm_ptr<float, 2> sand_back;
};

struct Arrakis : ComputeTask {
  // Reports progress 0, installs the callbacks as the dune family's table and
  // builds the base level over the host's grids (W × H from the record, each
  // at least 2).
  Arrakis(sycl::queue* queue, float* heights, float* sand, float* streaks, const Parameters* parameters,
          const HostCallbacks* callbacks);

  // Announces iterations × W × H units of work and runs the simulation.
  void process();

  sycl::queue kernel_queue;
  sycl::range<2> grid_range;  // (height, width)
  LaplacianLevel base_level;
  Parameters params;

 private:
  // The iterations on `level`, counting W × H units of work each; stops after
  // the iteration in which the host asked to cancel and then draws no
  // streaks. With no iteration at all the streaks stay zero.
  void simulation(std::int32_t iterations, LaplacianLevel& level);
};

}  // namespace arrakis
