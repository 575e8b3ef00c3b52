// The parameter record of the lighting operations (Shade and
// SunLightIntegral), as the host lays it out: 120 bytes, little-endian, no
// gaps, and the ranges the two operations accept.
//
// Directions (light_direction, normals, sample directions) are in the grid
// frame: x along increasing column index, y along increasing row index, z up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lighting {

struct Parameters {
  std::int32_t width;                // W, columns of every grid
  std::int32_t height;               // H, rows of every grid
  float terrain_size;                // world extent along the width; a cell is terrain_size / W wide
  float height_scale;                // stored height × height_scale = world height
  float light_direction[3];          // towards the sun, grid frame; used without normalising
  std::int32_t shadow_samples;       // −8, −4: fixed sub-cell patterns; 0: one sample; n > 0: n rings over the sun disc
  float sun_size;                    // angular diameter of the sun disc, degrees
  std::int32_t hybrid_ao;            // nonzero: ambient occlusion on a pyramid (hybrid_ao.hpp)
  std::int32_t ao_subdivisions;      // sphere subdivision level of the occlusion directions
  std::int32_t hybrid_ao_subdivisions;  // the level used instead when hybrid_ao is set
  std::int32_t hybrid_ao_levels;     // pyramid levels of the hybrid method
  float intensity;                   // common factor of the sun and sky terms
  float sun_intensity;               // factor of the sun term
  float sky_intensity;               // factor of the sky term
  float sun_color[3];                // r, g, b of the sun term
  float sky_color[3];                // r, g, b of the sky term
  float exposure;                    // factor of the composed light without colour planes
  std::int32_t start_day;            // SunLightIntegral: first day of the year of the period
  std::int32_t end_day;              // SunLightIntegral: last day of the period
  float latitude;                    // SunLightIntegral: degrees
  float azimuth_offset;              // SunLightIntegral: degrees added to the sun azimuth
  float turbidity;                   // SunLightIntegral: atmospheric attenuation factor
  std::uint8_t diffuse_enabled;      // the diffuse term is computed and composed
  std::uint8_t ambient_enabled;      // the sky term is composed
  std::uint8_t shadows_enabled;      // with diffuse_enabled: shadows are traced and composed
  std::uint8_t ao_enabled;           // with ambient_enabled: ambient occlusion is composed
  std::uint8_t keep_ao;              // the caller's ambient_occlusion grid is composed as passed
  std::uint8_t reserved[3];          // not read
};

static_assert(sizeof(Parameters) == 120, "lighting::Parameters is the host's 120-byte record");
static_assert(offsetof(Parameters, width) == 0);
static_assert(offsetof(Parameters, height) == 4);
static_assert(offsetof(Parameters, terrain_size) == 8);
static_assert(offsetof(Parameters, height_scale) == 12);
static_assert(offsetof(Parameters, light_direction) == 16);
static_assert(offsetof(Parameters, shadow_samples) == 28);
static_assert(offsetof(Parameters, sun_size) == 32);
static_assert(offsetof(Parameters, hybrid_ao) == 36);
static_assert(offsetof(Parameters, ao_subdivisions) == 40);
static_assert(offsetof(Parameters, hybrid_ao_subdivisions) == 44);
static_assert(offsetof(Parameters, hybrid_ao_levels) == 48);
static_assert(offsetof(Parameters, intensity) == 52);
static_assert(offsetof(Parameters, sun_intensity) == 56);
static_assert(offsetof(Parameters, sky_intensity) == 60);
static_assert(offsetof(Parameters, sun_color) == 64);
static_assert(offsetof(Parameters, sky_color) == 76);
static_assert(offsetof(Parameters, exposure) == 88);
static_assert(offsetof(Parameters, start_day) == 92);
static_assert(offsetof(Parameters, end_day) == 96);
static_assert(offsetof(Parameters, latitude) == 100);
static_assert(offsetof(Parameters, azimuth_offset) == 104);
static_assert(offsetof(Parameters, turbidity) == 108);
static_assert(offsetof(Parameters, diffuse_enabled) == 112);
static_assert(offsetof(Parameters, ambient_enabled) == 113);
static_assert(offsetof(Parameters, shadows_enabled) == 114);
static_assert(offsetof(Parameters, ao_enabled) == 115);
static_assert(offsetof(Parameters, keep_ao) == 116);

// ---- Which passes a Shade call runs --------------------------------------------

// Shadows are traced and composed.
constexpr bool traces_shadows(const Parameters& p) { return p.diffuse_enabled != 0 && p.shadows_enabled != 0; }

// Ambient occlusion is composed (traced or as the caller passed it).
constexpr bool composes_ao(const Parameters& p) { return p.ambient_enabled != 0 && p.ao_enabled != 0; }

// Ambient occlusion is traced.
constexpr bool traces_ao(const Parameters& p) { return composes_ao(p) && p.keep_ao == 0; }

// The sphere subdivision level of the occlusion directions in effect.
constexpr std::int32_t ao_level(const Parameters& p) {
  return p.hybrid_ao != 0 ? p.hybrid_ao_subdivisions : p.ao_subdivisions;
}

// ---- Accepted ranges ------------------------------------------------------------

// Shadow sample slots: n rings fill 1 + 3n(n + 1) of them, so 17 rings (919
// slots) is the most that fits.
inline constexpr std::int32_t shadow_slot_count = 1024;
inline constexpr std::int32_t max_shadow_rings = 17;

// The deepest sphere subdivision. The directions of level n come from the
// icosahedron subdivided n times, held whole on the host while it is built:
// about 1.2 GB at level 10, whatever the grid, and four times as much each
// level deeper (4.8 GB at 11, 19 GB at 12, 77 GB at 13). Level 10 is the
// deepest whose cost stays a small share of the host's memory.
inline constexpr std::int32_t max_ao_subdivisions = 10;

// Whether Shade can run the record: a shadow_samples value of −8, −4 or 0 to
// 17 when shadows are traced, an occlusion level of 0 to 10 when occlusion is
// traced, and, for the terms that are composed, finite light factors
// (sun_color × intensity × sun_intensity, likewise the sky, times exposure
// without colour planes) and light direction, whose largest light
// |L| × |sun| + |sky| stays finite. Fields of passes that do not run are not
// looked at; every other value gives finite results.
bool shade_parameters_valid(const Parameters& p, bool with_color);

}  // namespace lighting
