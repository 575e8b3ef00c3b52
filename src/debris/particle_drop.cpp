// Debris::place_particles: the drop kernel (formulas in particle_drop.hpp).
#include "debris/particle_drop.hpp"

namespace debris {
namespace {

// Writes particle k's position, state and the drop fields of its render
// record; the other render fields are written by the render preparation.
struct drop_kernel {
  ParticleState* states;
  sycl::float4* positions;
  ParticleRenderInfo* infos;
  const DebrisConstants* constants;
  std::uint32_t seed;

  void operator()(sycl::item<1> item) const {
    const std::uint32_t k = static_cast<std::uint32_t>(item[0]);
    const DroppedParticle p = drop_particle(k, seed, constants->params);
    positions[k] = sycl::float4(p.x, p.y, 0.0f, p.radius);
    ParticleRenderInfo& info = infos[k];
    info.cell_position = sycl::float2(0.0f, 0.0f);
    info.drop_position = sycl::float2(p.x, p.y);
    info.shape_seed = p.shape_seed;
    info.size_ratio = p.size_ratio;
    info.ground_slope = sycl::float2(0.0f, 0.0f);
    ParticleState& state = states[k];
    state.velocity = sycl::float2(0.0f, 0.0f);
    state.surface_velocity = sycl::float3(0.0f, 0.0f, 0.0f);
    state.active = 1;
  }
};

}  // namespace

void Debris::place_particles(std::uint32_t count, std::uint32_t seed) {
  const drop_kernel kernel{particle_states.data(), particle_positions.data(), render_infos.data(),
                           constants_buffer.data(), seed};
  device_queue->parallel_for(sycl::range<1>(count), kernel);
}

}  // namespace debris
