// The lighting entries of the example host: Shade's shaded relief of any
// height grid, and sun light integrated over a summer and a winter.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "demo.hpp"

namespace {

// The terrain's ground extent and vertical scale: heights of 0 to 1 on
// ground 4 units wide, as the other demo entries read them.
constexpr float terrain_size = 4.0f;
constexpr float height_scale = 1.0f;
// Sun 35° above the horizon in the north-west (towards −x and −y).
constexpr float sun_elevation_degrees = 35.0f;
constexpr float degrees = 0.017453292f;

LightingParameters relief_parameters(const Grid& heights) {
  LightingParameters p;
  std::memset(&p, 0, sizeof p);
  p.width = heights.width;
  p.height = heights.height;
  p.terrain_size = terrain_size;
  p.height_scale = height_scale;
  const float horizontal = std::cos(sun_elevation_degrees * degrees) * 0.70710678f;
  p.light_direction[0] = -horizontal;
  p.light_direction[1] = -horizontal;
  p.light_direction[2] = std::sin(sun_elevation_degrees * degrees);
  p.shadow_samples = 2;  // 19 rays over the sun disc
  p.sun_size = 2.0f;
  p.hybrid_ao = 1;
  p.hybrid_ao_subdivisions = 2;  // 94 sky directions
  p.hybrid_ao_levels = 3;
  p.intensity = 1.0f;
  p.sun_intensity = 0.8f;
  p.sky_intensity = 0.4f;
  for (int c = 0; c < 3; ++c) p.sun_color[c] = p.sky_color[c] = 1.0f;
  p.exposure = 1.0f;
  p.diffuse_enabled = p.ambient_enabled = p.shadows_enabled = p.ao_enabled = 1;
  return p;
}

}  // namespace

std::int32_t shaded_relief(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& heights,
                           Grid& relief) {
  const auto shade = export_of<decltype(&Shade)>(library, "Shade");
  Grid input = heights;
  Grid diffuse(heights.width, heights.height), shadows(heights.width, heights.height);
  Grid occlusion(heights.width, heights.height), green(heights.width, heights.height);
  Grid blue(heights.width, heights.height);
  relief = Grid(heights.width, heights.height);
  const LightingParameters p = relief_parameters(heights);
  return shade(queue, input.cells.data(), diffuse.cells.data(), shadows.cells.data(), occlusion.cells.data(),
               relief.cells.data(), green.cells.data(), blue.cells.data(), nullptr, nullptr, nullptr, &p, &callbacks);
}

namespace {

// Sun light of the days first to last at 45° north, with a slightly hazy sky.
std::int32_t sun_light(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                       Grid& result, std::int32_t first, std::int32_t last) {
  const auto integrate = export_of<decltype(&SunLightIntegral)>(library, "SunLightIntegral");
  LightingParameters p = relief_parameters(terrain);
  p.start_day = first;
  p.end_day = last;
  p.latitude = 45.0f;
  p.turbidity = 0.05f;
  Grid heights = terrain;
  result = Grid(terrain.width, terrain.height);
  return integrate(queue, heights.cells.data(), result.cells.data(), &p, &callbacks);
}

constexpr std::int32_t june_first = 152;
constexpr std::int32_t august_last = 243;
constexpr std::int32_t december_first = 335;
constexpr std::int32_t february_last = 59;

std::int32_t sun_light_summer(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                              Grid& result) {
  return sun_light(library, queue, callbacks, terrain, result, june_first, august_last);
}

std::int32_t sun_light_winter(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                              Grid& result) {
  return sun_light(library, queue, callbacks, terrain, result, december_first, february_last);
}

}  // namespace

// The shaded terrain, and the sun light of June to August and of December to
// February at 45° north.
std::span<const DemoOperation> lighting_operations() {
  static const DemoOperation operations[] = {{"shade", shaded_relief, false},
                                             {"sun_light_summer", sun_light_summer, false},
                                             {"sun_light_winter", sun_light_winter, false}};
  return operations;
}
