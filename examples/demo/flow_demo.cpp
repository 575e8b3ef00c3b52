// The example host's flow accumulation: FlowSimulation on the terrain with
// every cell seeding a particle, long traces of half the width, and a gentle
// height feedback, which spreads later batches beside the main channels.
#include <cstdint>

#include "demo.hpp"

namespace {

std::int32_t run_flow(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                      Grid& result) {
  const auto simulate = export_of<decltype(&FlowSimulation)>(library, "FlowSimulation");
  Grid heights = terrain;
  result = Grid(terrain.width, terrain.height);
  const FlowParameters parameters{terrain.width, terrain.height, /*step_factor=*/0.5f, /*height_feedback=*/20.0f,
                                  /*seed=*/1};
  return simulate(queue, heights.cells.data(), result.cells.data(), nullptr, &parameters, &callbacks);
}

}  // namespace

std::span<const DemoOperation> flow_operations() {
  static const DemoOperation operations[] = {{"flow", run_flow, false}};
  return operations;
}
