// DebrisSimulation in the example host: one run on the terrain, whose four
// grids become four images.
//
// The terrain's heights in [0, 1] stand for 0 to 150 terrain units on ground
// as wide as the grid has cells (one cell per unit), so its slopes run from
// flat to about 1 in 2. Twenty thousand rocks of 1 to 5 cells, most of them
// small, are dropped; with a friction of 0.35 they run down the steeper
// slopes and gather in the valleys. A rock of 5 cells stands about 0.01 above
// the ground in the terrain's units.
#include <cstdint>
#include <stdexcept>

#include "demo.hpp"

namespace {

constexpr float height_scale = 150.0f;
constexpr std::uint32_t particle_count = 20000;
constexpr float max_radius = 5.0f;
constexpr float min_radius = 1.0f;
constexpr float friction = 0.35f;
constexpr float restitution = 0.3f;
constexpr std::uint32_t seed = 2024;

Grid last_ids;
Grid last_mask;
Grid last_trace;

// DebrisSimulation on a copy of the terrain; `heights` receives the new
// heights, the other grids are kept for the entries below.
std::int32_t debris_heights(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                            Grid& heights) {
  const auto simulate = export_of<decltype(&DebrisSimulation)>(library, "DebrisSimulation");
  if (terrain.width != terrain.height) throw std::runtime_error("DebrisSimulation needs a square terrain");
  heights = terrain;
  last_ids = Grid(terrain.width, terrain.height);
  last_mask = Grid(terrain.width, terrain.height);
  last_trace = Grid(terrain.width, terrain.height);
  DebrisParameters parameters{};
  parameters.resolution = static_cast<std::uint32_t>(terrain.width);
  parameters.terrain_size = static_cast<float>(terrain.width);
  parameters.height_scale = height_scale;
  parameters.particle_count = particle_count;
  parameters.max_radius = max_radius;
  parameters.min_radius = min_radius;
  parameters.friction = friction;
  parameters.restitution = restitution;
  parameters.size_bias = 1;
  parameters.seed = seed;
  return simulate(queue, heights.cells.data(), last_ids.cells.data(), last_mask.cells.data(), last_trace.cells.data(),
                  &parameters, &callbacks);
}

std::int32_t ids_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = last_ids;
  return 0;
}

std::int32_t mask_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = last_mask;
  return 0;
}

std::int32_t trace_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = last_trace;
  return 0;
}

}  // namespace

std::span<const DemoOperation> debris_operations() {
  static const DemoOperation operations[] = {{"debris_heights", debris_heights},
                                             {"debris_ids", ids_of_run, false},
                                             {"debris_mask", mask_of_run, false},
                                             {"debris_trace", trace_of_run, false}};
  return operations;
}
