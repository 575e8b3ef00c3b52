// The example host's particle-erosion run: the terrain (heights 0 to 1) read
// as a 4 km square with 1 km of relief, a six-level pyramid (feature size
// 1 km), 30 iterations on the coarse levels, half of the cells' spawn weight
// along the valleys (a density that falls with height), and a gentle shaping
// pass. The eroded heights, deposition, erosion and flow maps are kept for
// the image entries.
#include <cstdint>

#include "demo.hpp"

namespace {

enum class Output { heights, deposition, erosion, flow };

Grid kept[4];
bool have_results = false;

// ParallelErosionSimulation on a copy of the terrain; `result` receives the
// eroded heights, the four results are kept for the entries below.
std::int32_t erosion_heights(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                             Grid& result) {
  const auto erode = export_of<decltype(&ParallelErosionSimulation)>(library, "ParallelErosionSimulation");

  Grid heights = terrain;
  Grid density(terrain.width, terrain.height);
  for (std::size_t k = 0; k < density.cells.size(); ++k) density.cells[k] = 1.0f - 0.5f * terrain.cells[k];
  Grid flow(terrain.width, terrain.height);
  Grid deposition(terrain.width, terrain.height);
  Grid erosion(terrain.width, terrain.height);
  ParallelErosionParameters p{};
  p.width = terrain.width;
  p.height = terrain.height;
  p.terrain_size = 4000.0f;   // metres across
  p.height_scale = 1000.0f;   // metres per height unit
  p.feature_size = 1000.0f;   // metres
  p.iterations = 30.0f;
  p.seed = 7;
  p.erosion_strength = 1.0f;
  p.shape_strength = 0.3f;
  p.shape_mix = 0.7f;
  p.shape_detail = 0.25f;
  p.steep_sensitivity = 1.0f;
  p.steep_angle = 35.0f;
  p.flat_deposition = 0.2f;
  p.flat_angle = 4.0f;
  p.talus_deposition = 0.4f;
  p.talus_angle = 30.0f;
  p.capacity_scale = 1.5f;
  const std::int32_t status = erode(queue, heights.cells.data(), density.cells.data(), flow.cells.data(),
                                    deposition.cells.data(), nullptr, erosion.cells.data(), &p, &callbacks);
  have_results = status == 0;
  if (have_results) {
    kept[static_cast<int>(Output::heights)] = heights;
    kept[static_cast<int>(Output::deposition)] = deposition;
    kept[static_cast<int>(Output::erosion)] = erosion;
    kept[static_cast<int>(Output::flow)] = flow;
  }
  result = heights;
  return status;
}

// One result grid of the last run (status 0), or status 3 when there was none.
template <Output which>
std::int32_t output_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  if (!have_results) return VORN_ERROR;
  result = kept[static_cast<int>(which)];
  return VORN_DONE;
}

}  // namespace

std::span<const DemoOperation> erosion_operations() {
  static const DemoOperation operations[] = {{"erosion_heights", erosion_heights},
                                             {"erosion_deposition", output_of_run<Output::deposition>, false},
                                             {"erosion_erosion", output_of_run<Output::erosion>, false},
                                             {"erosion_flow", output_of_run<Output::flow>, false}};
  return operations;
}
