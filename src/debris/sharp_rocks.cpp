// Debris::render_sharp and Debris::calculate_work_amount: two random shapes
// per particle, then one work-item per unit of the batch's windows (formulas
// in sharp_rocks.hpp, the units and the raise in rock_drawing.hpp).
#include "debris/sharp_rocks.hpp"
#include "runtime/device_grid.hpp"

namespace debris {
namespace {

// Shapes A (seed, jitter 0) and B (seed + 1234, jitter 0.1) and the id of
// particle first + i.
struct build_rock_shapes_kernel {
  const ParticleRenderInfo* infos;
  RockShape* shapes_a;
  RockShape* shapes_b;
  float* rock_ids;
  std::uint32_t first;

  void operator()(sycl::item<1> item) const {
    const std::uint32_t i = static_cast<std::uint32_t>(item[0]);
    const std::uint32_t seed = infos[first + i].shape_seed;
    random_rock_shape(shapes_a[i], seed, 0.0f);
    random_rock_shape(shapes_b[i], seed + second_shape_offset, second_shape_jitter);
    rock_ids[first + i] = sharp_rock_id(seed);
  }
};

// The candidate height of a cell of particle j (draw_rock_cells).
struct sharp_surface {
  const RockShape* shapes_a;
  const RockShape* shapes_b;
  device_grid<const float> warp_a;
  device_grid<const float> warp_b;
  float cell_to_height;
  std::uint32_t first;

  float operator()(std::uint32_t j, const ParticleRenderInfo& info, const WindowCell& cell) const {
    return sharp_rock_height(info, shapes_a[j - first], shapes_b[j - first], warp_a, warp_b, cell_to_height, cell.dx,
                             cell.dy);
  }
};

}  // namespace

void Debris::calculate_work_amount(std::uint64_t& total, std::uint64_t& start, std::uint32_t count,
                                   std::uint32_t first) const {
  start = first == 0 ? 0 : host_offsets[first - 1];
  total = host_offsets[first + count - 1] - start;
}

void Debris::render_sharp(const usm_ptr<float, 2>& warp_a, const usm_ptr<float, 2>& warp_b, std::uint32_t count,
                          std::uint32_t first) {
  const usm_ptr<RockShape, 1> shapes_a(sycl::range<1>(count), *device_queue);
  const usm_ptr<RockShape, 1> shapes_b(sycl::range<1>(count), *device_queue);
  device_queue->parallel_for(sycl::range<1>(count), build_rock_shapes_kernel{render_infos.data(), shapes_a.data(),
                                                                             shapes_b.data(), rock_ids.data(), first});
  const sharp_surface surface{shapes_a.data(), shapes_b.data(), grid_of(warp_a), grid_of(warp_b),
                              cell_to_height(params), first};
  draw_rock_units(*this, surface, count, first);
}

}  // namespace debris
