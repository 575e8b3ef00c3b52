// Debris::generate_warpnoise: one work-item per warp_lanes consecutive table
// elements of a row (formulas in warp_noise.hpp).
#include "debris/warp_noise.hpp"

#include "debris/debris.hpp"
#include "kernel/grid_index.hpp"
#include "runtime/device_grid.hpp"

namespace debris {
namespace {

// Table elements per work-item: one 256-bit register of floats.
constexpr int warp_lanes = 8;

struct warp_noise_kernel {
  device_grid<float> table;
  std::uint32_t seed;

  void operator()(sycl::item<2> item) const {
    const int r = static_cast<int>(item[0]);
    const int first = static_cast<int>(item[1]) * warp_lanes;
    const sycl::vec<float, warp_lanes> values =
        warp_noise_values<warp_lanes>(static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(first),
                                      static_cast<std::uint32_t>(table.columns()), seed);
    for (int i = 0; i < warp_lanes && first + i < table.columns(); ++i) table(r, first + i) = values[i];
  }
};

}  // namespace

void Debris::generate_warpnoise(usm_ptr<float, 2>& table, std::uint32_t seed) {
  const sycl::range<2> extent = table.extent();
  const sycl::range<2> work(extent[0], (extent[1] + warp_lanes - 1) / warp_lanes);
  device_queue->parallel_for(work, warp_noise_kernel{grid_of(table), seed});
}

}  // namespace debris
