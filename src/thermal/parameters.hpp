// The parameter record of the thermal weathering operation (ThermalSimulation),
// as the host lays it out: 44 bytes, little-endian, no gaps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace thermal {

struct Parameters {
  std::int32_t width;                // W, columns of every grid
  std::int32_t height;               // H, rows of every grid
  float amount;                      // length of the run: a level's iteration count is proportional to amount × 2560
  float weathering_rate;             // rate factor of the weathering step
  float weathering_focus;            // 0 uniform, 0.25 proportional to slope, 1 only convex cells weather
  float talus_angle;                 // angle of repose, degrees
  float feature_size;                // horizontal length, in terrain_size units, that sets the pyramid depth
  float terrain_size;                // horizontal extent of the grid
  float height_scale;                // vertical scale of the heights
  float removal_strength;            // strength of the sediment removal driven by the removal map
  std::uint8_t use_weathering_mask;  // nonzero: the fourth grid scales the weathered amount
  std::uint8_t use_removal_map;      // nonzero: the fifth grid drives sediment removal
  std::uint8_t unused[2];            // not read
};

static_assert(sizeof(Parameters) == 44, "thermal::Parameters is the host's 44-byte record");
static_assert(offsetof(Parameters, width) == 0);
static_assert(offsetof(Parameters, height) == 4);
static_assert(offsetof(Parameters, amount) == 8);
static_assert(offsetof(Parameters, weathering_rate) == 12);
static_assert(offsetof(Parameters, weathering_focus) == 16);
static_assert(offsetof(Parameters, talus_angle) == 20);
static_assert(offsetof(Parameters, feature_size) == 24);
static_assert(offsetof(Parameters, terrain_size) == 28);
static_assert(offsetof(Parameters, height_scale) == 32);
static_assert(offsetof(Parameters, removal_strength) == 36);
static_assert(offsetof(Parameters, use_weathering_mask) == 40);
static_assert(offsetof(Parameters, use_removal_map) == 41);

}  // namespace thermal
