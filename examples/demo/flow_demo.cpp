// The example host's flow accumulation: FlowSimulation on the terrain with
// every cell seeding a particle, long traces of half the width, and a gentle
// height feedback, which spreads later batches beside the main channels.
#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>

#include "heightfield.hpp"
#include "vorn/vorn.h"

std::int32_t run_flow_demo(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                           Grid& result) {
  const auto simulate = reinterpret_cast<decltype(&FlowSimulation)>(dlsym(library, "FlowSimulation"));
  if (simulate == nullptr) throw std::runtime_error("the library does not export FlowSimulation");
  Grid heights = terrain;
  result = Grid(terrain.width, terrain.height);
  const FlowParameters parameters{terrain.width, terrain.height, /*step_factor=*/0.5f, /*height_feedback=*/20.0f,
                                  /*seed=*/1};
  return simulate(queue, heights.cells.data(), result.cells.data(), nullptr, &parameters, &callbacks);
}
