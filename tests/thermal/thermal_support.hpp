// Helpers shared by the thermal tests: parameter records, test terrains, and
// the reference's view of the same settings.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "reference/thermal_reference.hpp"
#include "support/host_grid.hpp"
#include "thermal/parameters.hpp"

namespace thermal_test {

using vorn_test::HostGrid;

// A record for a W × H grid with b = log2(W × feature_size / terrain_size) =
// `depth` exactly when W × 2^depth / W is representable (feature_size =
// 2^depth, terrain_size = W), and moderate weathering settings.
inline thermal::Parameters parameters(std::int32_t width, std::int32_t height, float depth, float amount) {
  thermal::Parameters p{};
  p.width = width;
  p.height = height;
  p.amount = amount;
  p.weathering_rate = 40.0f;
  p.weathering_focus = 0.4f;
  p.talus_angle = 30.0f;
  p.feature_size = std::exp2(depth);
  p.terrain_size = static_cast<float>(width);
  p.height_scale = 1.0f;
  p.removal_strength = 0.3f;
  return p;
}

inline thermal_reference::Settings settings_of(const thermal::Parameters& p) {
  thermal_reference::Settings s;
  s.width = p.width;
  s.height = p.height;
  s.amount = p.amount;
  s.weathering_rate = p.weathering_rate;
  s.weathering_focus = p.weathering_focus;
  s.talus_angle = p.talus_angle;
  s.feature_size = p.feature_size;
  s.terrain_size = p.terrain_size;
  s.height_scale = p.height_scale;
  s.removal_strength = p.removal_strength;
  s.use_weathering_mask = p.use_weathering_mask != 0;
  s.use_removal_map = p.use_removal_map != 0;
  return s;
}

// Rough terrain: a broad ridge and valley with cell-scale noise, so that
// slopes lie on both sides of the talus, cells have drops in every
// direction, and one-cell peaks and pits occur.
inline HostGrid terrain(int rows, int cols, std::uint32_t seed, float relief = 3.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  HostGrid g(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      g.at(i, j) = relief * (std::sin(0.37f * static_cast<float>(i)) + std::cos(0.23f * static_cast<float>(j))) +
                   relief * noise(engine);
  return g;
}

// Values in [low, high) from a fixed seed.
inline HostGrid uniform(int rows, int cols, std::uint32_t seed, float low, float high) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(low, high);
  HostGrid g(rows, cols);
  for (float& cell : g.cells) cell = value(engine);
  return g;
}

}  // namespace thermal_test
