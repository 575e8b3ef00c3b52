// Debris::render: the work counts, their prefix sums on the host, the ground
// fit, and the drawing of the batch (formulas in render_preparation.hpp).
#include "debris/render_preparation.hpp"

#include <span>
#include <vector>

#include "kernel/prefix_sum.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/device_grid.hpp"

namespace debris {
namespace {

struct count_rock_work_kernel {
  const DebrisConstants* constants;
  const sycl::float4* positions;
  ParticleRenderInfo* infos;

  void operator()(sycl::item<1> item) const {
    const std::size_t i = item[0];
    count_rock_work(*constants, positions[i], infos[i]);
  }
};

struct fit_ground_kernel {
  device_grid<const float> heights;
  const DebrisConstants* constants;
  ParticleRenderInfo* infos;
  float cell_to_height;

  void operator()(sycl::item<1> item) const {
    fit_ground(heights, cell_to_height, constants->slope_scale, infos[item[0]]);
  }
};

}  // namespace

void Debris::render(std::uint32_t count) {
  prepare_render(count);
  render_sharp(warpnoise_a, warpnoise_b, count, 0);
}

void Debris::prepare_render(std::uint32_t count) {
  device_queue->parallel_for(sycl::range<1>(count),
                             count_rock_work_kernel{constants_buffer.data(), particle_positions.data(),
                                                    render_infos.data()});

  // Inclusive sums: particle j owns the units [offsets[j − 1], offsets[j]).
  // The counts decide how many units are launched: after a device error they
  // may be what no kernel wrote, so the run ends before they are read.
  std::vector<ParticleRenderInfo> infos(count);
  device_queue->memcpy(infos.data(), render_infos.data(), sizeof(ParticleRenderInfo) * count);
  end_run_after_device_error(*device_queue);
  std::uint64_t counts[batch_capacity];
  for (std::uint32_t i = 0; i < count; ++i) counts[i] = infos[i].work_count;
  const std::uint64_t total = exclusive_prefix_sum(std::span<const std::uint64_t>(counts, count),
                                                   std::span<std::uint64_t>(host_offsets, count));
  for (std::uint32_t i = 0; i + 1 < count; ++i) host_offsets[i] = host_offsets[i + 1];
  host_offsets[count - 1] = total;
  device_queue->memcpy(work_offsets.data(), host_offsets, sizeof(std::uint64_t) * count);

  device_queue->parallel_for(sycl::range<1>(count), fit_ground_kernel{grid_of(heights), constants_buffer.data(),
                                                                      render_infos.data(), cell_to_height(params)});
}

}  // namespace debris
