// The example host's thermal entries: ThermalShaper_Process and
// ThermalSimulation on the terrain, and the sediment and weathering grids the
// simulation returns.
#include <cstdint>

#include "demo.hpp"

namespace {

// ThermalShaper_Process over a copy of the terrain (heights in [0, 1]): a
// feature size of 1/8 of the width (a six-level pyramid on 512 cells) and a
// cell ratio that makes the terrain's steeper slopes wear.
std::int32_t thermal_shaper(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                            Grid& result) {
  const auto shape = export_of<decltype(&ThermalShaper_Process)>(library, "ThermalShaper_Process");
  result = terrain;
  const ThermalShaperParameters parameters{terrain.width, terrain.height, /*terrain_size=*/1.0f,
                                           /*height_scale=*/2.0f, /*feature_size=*/0.125f, /*blend=*/1.0f,
                                           /*strength=*/-1.0f, /*detail_gain=*/1.0f};
  return shape(queue, result.cells.data(), nullptr, &parameters, &callbacks);
}

// ThermalSimulation over a copy of the terrain, read as heights of 0 to 1 on
// ground 4 units wide (a cell is 1/128 unit wide at 512 cells, so the slopes
// lie well above a 30-degree talus): six pyramid levels (feature size 1/2
// unit), amount 0.05 and a gentle weathering rate, which wears the slopes
// and fills the valleys with loose material without levelling the relief.
// It writes the new heights; the sediment and weathering it returns are kept
// for the two entries after it.
Grid thermal_sediment;
Grid thermal_weathering;

std::int32_t thermal_heights(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                             Grid& result) {
  const auto simulate = export_of<decltype(&ThermalSimulation)>(library, "ThermalSimulation");
  result = terrain;
  thermal_sediment = Grid(terrain.width, terrain.height);
  thermal_weathering = Grid(terrain.width, terrain.height);
  const ThermalParameters parameters{terrain.width, terrain.height, /*amount=*/0.05f, /*weathering_rate=*/2.0f,
                                     /*weathering_focus=*/0.4f, /*talus_angle=*/30.0f, /*feature_size=*/0.5f,
                                     /*terrain_size=*/4.0f, /*height_scale=*/1.0f, /*removal_strength=*/0.0f,
                                     /*use_weathering_mask=*/0, /*use_removal_map=*/0, {0, 0}};
  return simulate(queue, result.cells.data(), thermal_sediment.cells.data(), thermal_weathering.cells.data(), nullptr,
                  nullptr, &parameters, &callbacks);
}

std::int32_t thermal_sediment_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = thermal_sediment;
  return 0;
}

std::int32_t thermal_weathering_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = thermal_weathering;
  return 0;
}

}  // namespace

std::span<const DemoOperation> thermal_operations() {
  static const DemoOperation operations[] = {{"thermal_shaper", thermal_shaper},
                                             {"thermal_heights", thermal_heights},
                                             {"thermal_sediment", thermal_sediment_of_run, false},
                                             {"thermal_weathering", thermal_weathering_of_run, false}};
  return operations;
}
