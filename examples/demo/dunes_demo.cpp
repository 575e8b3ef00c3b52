// The example host's dune entries: DuneSimulation on the terrain, with an
// even sand cover, and its three result grids.
#include <cstdint>

#include "demo.hpp"

namespace {

// The terrain's heights of 0 to 1 stand for 24 height units on ground 512
// units wide; each cell starts with one unit of sand (1/24 of the range).
// The wind blows toward +x; amount 0.025 runs 64 iterations.
constexpr float terrain_size = 512.0f;
constexpr float height_scale = 24.0f;
constexpr float sand_cover = 1.0f / 24.0f;
constexpr float amount = 0.025f;
constexpr float talus_angle = 33.0f;  // degrees

Grid dune_sand;
Grid dune_streaks;

// DuneSimulation over a copy of the terrain; `result` receives the heights
// (terrain + sand), the sand and streaks are kept for the entries below.
std::int32_t dune_heights(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                          Grid& result) {
  const auto simulate = export_of<decltype(&DuneSimulation)>(library, "DuneSimulation");
  result = terrain;
  dune_sand = Grid(terrain.width, terrain.height);
  for (float& s : dune_sand.cells) s = sand_cover;
  dune_streaks = Grid(terrain.width, terrain.height);
  DuneParameters parameters{};
  parameters.width = terrain.width;
  parameters.height = terrain.height;
  parameters.amount = amount;
  parameters.talus_angle = talus_angle;
  parameters.terrain_size = terrain_size * static_cast<float>(terrain.width) / 512.0f;
  parameters.height_scale = height_scale;
  return simulate(queue, result.cells.data(), dune_sand.cells.data(), dune_streaks.cells.data(), &parameters,
                  &callbacks);
}

std::int32_t dune_sand_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = dune_sand;
  return 0;
}

std::int32_t dune_streaks_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = dune_streaks;
  return 0;
}

}  // namespace

std::span<const DemoOperation> dune_operations() {
  static const DemoOperation operations[] = {
      {"dunes_heights", dune_heights}, {"dunes_sand", dune_sand_of_run}, {"dunes_streaks", dune_streaks_of_run, false}};
  return operations;
}
