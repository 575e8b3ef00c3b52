// Helpers shared by the dune tests: records, test terrains, running the
// export, and the reference's view of a record.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <sycl/sycl.hpp>

#include "dunes/parameters.hpp"
#include "reference/dune_reference.hpp"
#include "runtime/callbacks.hpp"

extern "C" std::int32_t DuneSimulation(sycl::queue* queue, float* heights, float* sand, float* streaks,
                                       const arrakis::Parameters* parameters, const HostCallbacks* callbacks);

namespace dune_test {

// amount = iterations / 2560 rounds badly; (k − 0.5) / 2560 gives ceil = k
// for the small k used here (k − 0.5 = an odd multiple of 1/2).
inline float amount_for(int iterations) { return (static_cast<float>(iterations) - 0.5f) / 2560.0f; }

// A record for a W × H grid with cells one height unit wide (cell extent 1).
inline arrakis::Parameters parameters(std::int32_t width, std::int32_t height, int iterations,
                                      float talus_angle = 33.0f) {
  arrakis::Parameters p{};
  p.width = width;
  p.height = height;
  p.amount = amount_for(iterations);
  p.talus_angle = talus_angle;
  p.terrain_size = static_cast<float>(width);
  p.height_scale = 1.0f;
  return p;
}

// The reference's settings, derived again from the record.
inline dune_reference::Settings settings_of(const arrakis::Parameters& p) {
  dune_reference::Settings s;
  s.width = p.width;
  s.height = p.height;
  s.iterations = static_cast<int>(std::ceil(p.amount * 2560.0f));
  s.cell_extent = p.terrain_size / (static_cast<float>(p.width) * p.height_scale);
  const float t = p.talus_angle * 0.0055555557f;
  s.talus_drop = s.cell_extent * static_cast<float>(std::atan(static_cast<double>(t) * std::numbers::pi));
  return s;
}

struct Field {
  std::vector<float> terrain;
  std::vector<float> sand;
};

// Rolling hills of a few cell extents with a patchy sand cover, from a seed.
inline Field test_field(int width, int height, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Field f;
  f.terrain.resize(static_cast<std::size_t>(width) * height);
  f.sand.resize(f.terrain.size());
  const float phase = unit(engine) * 6.0f;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t c = static_cast<std::size_t>(y) * width + x;
      f.terrain[c] = 4.0f * std::sin(0.11f * x + phase) * std::cos(0.07f * y) + 0.3f * unit(engine);
      f.sand[c] = unit(engine) < 0.8f ? 2.0f * unit(engine) : 0.0f;
    }
  }
  return f;
}

struct Result {
  std::vector<float> heights;
  std::vector<float> sand;
  std::vector<float> streaks;
  std::int32_t status = -1;
};

inline Result run_export(sycl::queue& queue, const arrakis::Parameters& p, const Field& field,
                         const HostCallbacks& callbacks) {
  Result r{field.terrain, field.sand, std::vector<float>(field.terrain.size(), -7.0f)};
  r.status = DuneSimulation(&queue, r.heights.data(), r.sand.data(), r.streaks.data(), &p, &callbacks);
  return r;
}

}  // namespace dune_test
