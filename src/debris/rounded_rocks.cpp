// Debris::render_rounded: the ids of the batch's domes, then one work-item
// per unit of their windows (formulas in rounded_rocks.hpp, the units and the
// raise in rock_drawing.hpp).
#include "debris/rounded_rocks.hpp"
#include "runtime/device_grid.hpp"

namespace debris {
namespace {

struct rounded_rock_ids_kernel {
  const ParticleRenderInfo* infos;
  float* rock_ids;
  std::uint32_t first;

  void operator()(sycl::item<1> item) const {
    const std::size_t j = first + item[0];
    rock_ids[j] = rounded_rock_id(infos[j].shape_seed);
  }
};

struct rounded_surface {
  device_grid<const float> warp_a;
  device_grid<const float> warp_b;
  float cell_to_height;

  float operator()(std::uint32_t, const ParticleRenderInfo& info, const WindowCell& cell) const {
    return rounded_rock_height(info, warp_a, warp_b, cell_to_height, cell.dx, cell.dy);
  }
};

}  // namespace

void Debris::render_rounded(const usm_ptr<float, 2>& warp_a, const usm_ptr<float, 2>& warp_b, std::uint32_t count,
                            std::uint32_t first) {
  device_queue->parallel_for(sycl::range<1>(count), rounded_rock_ids_kernel{render_infos.data(), rock_ids.data(), first});
  draw_rock_units(*this, rounded_surface{grid_of(warp_a), grid_of(warp_b), cell_to_height(params)}, count, first);
}

}  // namespace debris
