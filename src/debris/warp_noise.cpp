// Debris::generate_warpnoise: one work-item per table element (formulas in
// warp_noise.hpp).
#include "debris/warp_noise.hpp"

#include "debris/debris.hpp"
#include "kernel/grid_index.hpp"
#include "runtime/device_grid.hpp"

namespace debris {
namespace {

struct warp_noise_kernel {
  device_grid<float> table;
  std::uint32_t seed;

  void operator()(sycl::item<2> item) const {
    const int r = static_cast<int>(item[0]);
    const int c = static_cast<int>(item[1]);
    table(r, c) = warp_noise_value(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c),
                                   static_cast<std::uint32_t>(table.columns()), seed);
  }
};

}  // namespace

void Debris::generate_warpnoise(usm_ptr<float, 2>& table, std::uint32_t seed) {
  device_queue->parallel_for(table.extent(), warp_noise_kernel{grid_of(table), seed});
}

}  // namespace debris
