// The example host's particle-erosion run: the terrain (heights 0 to 1) read
// as a 4 km square with 1 km of relief, a six-level pyramid (feature size
// 1 km), 30 iterations on the coarse levels, half of the cells' spawn weight
// along the valleys (a density that falls with height), and a gentle shaping
// pass. The eroded heights, deposition, erosion and flow maps are kept for
// the image entries.
#include "parallel_erosion_demo.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace erosion_demo {
namespace {

Grid kept[4];
bool have_results = false;

}  // namespace

std::int32_t run(void* library, VornQueue* queue, const HostCallbacks* callbacks, const Grid& terrain, Grid& result) {
  using Export = decltype(&ParallelErosionSimulation);
  const auto erode = reinterpret_cast<Export>(dlsym(library, "ParallelErosionSimulation"));
  if (erode == nullptr) throw std::runtime_error("the library does not export ParallelErosionSimulation");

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
                                    deposition.cells.data(), nullptr, erosion.cells.data(), &p, callbacks);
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

std::int32_t output(Output which, Grid& result) {
  if (!have_results) return VORN_ERROR;
  result = kept[static_cast<int>(which)];
  return VORN_DONE;
}

}  // namespace erosion_demo
