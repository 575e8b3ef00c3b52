// The example host's generator entries: StampInstancer_Populate scatters
// rounded stamps over the terrain, Cellular3D_Render turns the terrain into a
// cellular surface; each keeps its ids for a second entry.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "demo.hpp"

namespace {

// Stamps: eight domes of 33 × 33 cells, 0.02 to 0.06 high (heights run from
// 0 to 1), empty (0.0) outside the dome's disc; 3000 instances from a fixed seed.
constexpr int stamp_side = 33;
// Peaks rise evenly from 0.02 to 0.06 across the stamps: stamp k gets 0.02 + 0.04 k / 7, so k = 0
// gives 0.02 and k = 7 gives 0.06. The division by stamp_count - 1 needs at least two stamps.
constexpr int stamp_count = 8;
constexpr int instance_count = 3000;
constexpr std::uint32_t instance_seed = 7;

// Cellular: 64 cells across the grid, 16 layers per height unit, jitter 1,
// an inset of 0.15 cells, xorshift32 draws.
constexpr float cellular_scale = 64.0f;
constexpr float cellular_height_scale = 0.25f;
constexpr float cellular_inset = 0.15f;

// Filled by the heights entries and handed out unchanged by the ids entries that follow them, so
// an ids entry returns whatever the last heights run of its kind left.
Grid stamp_ids;
Grid cellular_ids;

std::int32_t stamp_heights(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                           Grid& result) {
  const auto populate = export_of<decltype(&StampInstancer_Populate)>(library, "StampInstancer_Populate");
  // Stamps lie one after another, all zero to start. Cell (r, c) of stamp k is at (k * 33 + r) *
  // 33 + c, a strip 33 cells wide and 264 tall.
  std::vector<float> stamps(static_cast<std::size_t>(stamp_side) * stamp_side * stamp_count, 0.0f);
  const float radius = stamp_side / 2.0f;
  for (int k = 0; k < stamp_count; ++k) {
    const float peak = 0.02f + 0.04f * static_cast<float>(k) / (stamp_count - 1);
    for (int r = 0; r < stamp_side; ++r) {
      for (int c = 0; c < stamp_side; ++c) {
        // Offsets from the dome's centre, measured from cell centres and scaled by the radius of
        // 16.5. Cell 16 gives 0, the peak; cell 0 gives about -0.97. Cells with d2 >= 1 keep 0,
        // and inside the disc the height follows peak * sqrt(1 - d2).
        const float dx = (c + 0.5f - radius) / radius, dy = (r + 0.5f - radius) / radius;
        const float d2 = dx * dx + dy * dy;
        if (d2 < 1.0f) stamps[(static_cast<std::size_t>(k) * stamp_side + r) * stamp_side + c] = peak * std::sqrt(1.0f - d2);
      }
    }
  }
  // The fixed seed gives the same 3000 positions and stamp choices on every run. Positions are
  // uniform over the grid in cells, and each stamp index is engine() % 8.
  std::mt19937 engine(instance_seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<StampInstance> instances(instance_count);
  for (StampInstance& in : instances)
    in = StampInstance{unit(engine) * terrain.width, unit(engine) * terrain.height,
                       static_cast<std::int32_t>(engine() % stamp_count), 0.0f};
  // The export writes into a copy, so the caller's terrain stays as it was.
  result = terrain;
  stamp_ids = Grid(terrain.width, terrain.height);
  const StampParameters parameters{terrain.width, terrain.height, stamp_side, stamp_side * stamp_count,
                                   stamp_side,    stamp_side,     instance_count};
  return populate(queue, result.cells.data(), stamp_ids.cells.data(), stamps.data(), instances.data(), &parameters,
                  &callbacks);
}

std::int32_t stamp_ids_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = stamp_ids;
  return 0;
}

std::int32_t cellular_heights(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                              Grid& result) {
  const auto render = export_of<decltype(&Cellular3D_Render)>(library, "Cellular3D_Render");
  result = terrain;
  cellular_ids = Grid(terrain.width, terrain.height);
  CellularParameters parameters{};
  parameters.width = terrain.width;
  parameters.height = terrain.height;
  parameters.scale = cellular_scale;
  parameters.occupancy_reduction = cellular_inset;
  parameters.extent[0] = parameters.extent[1] = parameters.extent[2] = 1.0f;
  parameters.jitter[0] = parameters.jitter[1] = parameters.jitter[2] = 1.0f;
  parameters.seed = 11;
  parameters.terrain_size = 1.0f;
  parameters.height_scale = cellular_height_scale;
  parameters.use_xorshift = 1;
  return render(queue, result.cells.data(), nullptr, cellular_ids.cells.data(), &parameters, &callbacks);
}

std::int32_t cellular_ids_of_run(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = cellular_ids;
  return 0;
}

}  // namespace

std::span<const DemoOperation> generator_operations() {
  // Each ids entry comes right after the heights entry that fills its grid, and is marked false so
  // it is not drawn as shaded relief.
  static const DemoOperation operations[] = {{"stamps_heights", stamp_heights},
                                             {"stamps_ids", stamp_ids_of_run, false},
                                             {"cellular_heights", cellular_heights},
                                             {"cellular_ids", cellular_ids_of_run, false}};
  return operations;
}
