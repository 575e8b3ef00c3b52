// The drop of a batch: every particle gets a random point on the terrain and a
// random radius, derived from its index k in the batch and the batch seed
// alone, so a batch repeats exactly for the same seed.
//
//   h      = FNV-1a(k, seed), 0 replaced by the generator's zero-seed state
//   x1…x7  = successive xorshift32 states from h; u(x) their unit values
//   point  = (u(x1) T, u(x2) T)                      T = terrain_size
//   t      = u(x3), or with size_bias ((u4 + u5 + u6 + u3) / 4)^8
//   radius = fma(t, max_radius − min_radius, min_radius)
//   ratio  = radius / max_radius
//   shape  = draw(x7) with bit 31 cleared
//
// The biased t is the eighth power of the mean of four uniform draws: it lies
// in [0, 1] and crowds towards 0, so most particles come out small. x7 is
// drawn whether or not the bias is on, so the shape seed does not depend on it.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/debris.hpp"
#include "kernel/random.hpp"

namespace debris {

// Bits kept of a 32-bit draw for a 31-bit seed.
inline constexpr std::uint32_t seed_31_bits = 0x7FFFFFFFu;

// Weight of each of the four draws in the biased size parameter.
inline constexpr float biased_mean_weight = 0.25f;

struct DroppedParticle {
  float x;
  float y;
  float radius;
  float size_ratio;
  std::uint32_t shape_seed;
};

// Particle k of the batch with `batch_seed`.
inline DroppedParticle drop_particle(std::uint32_t k, std::uint32_t batch_seed, const Parameters& params) {
  std::uint32_t x = xorshift32_seed(fnv1a(k, batch_seed));
  std::uint32_t states[7];
  for (std::uint32_t& state : states) state = xorshift32(x);

  DroppedParticle p{};
  // u(x) × T is one rounding of float(draw) × T × 2^-32: the scaling by a
  // power of two is exact, and taking it first keeps the product finite.
  p.x = xorshift32_unit(states[0]) * params.terrain_size;
  p.y = xorshift32_unit(states[1]) * params.terrain_size;

  float t = xorshift32_unit(states[2]);
  if (params.size_bias != 0) {
    const float sum = ((xorshift32_unit(states[3]) + xorshift32_unit(states[4])) + xorshift32_unit(states[5])) + t;
    float a = biased_mean_weight * sum;
    a = a * a;
    a = a * a;
    a = a * a;
    t = a;
  }
  p.radius = sycl::fma(t, params.max_radius - params.min_radius, params.min_radius);
  p.size_ratio = p.radius / params.max_radius;
  p.shape_seed = xorshift32_draw(states[6]) & seed_31_bits;
  return p;
}

}  // namespace debris
