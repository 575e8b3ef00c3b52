// The erosion particle: one droplet's record, its path of the current pass
// and what it carries from pass to pass.
//
// Positions are in cells of the level: x the column coordinate (0 … cols),
// y the row coordinate (0 … rows); cell (r, c) covers [c, c + 1) × [r, r + 1)
// and is sampled at (c + 0.5, r + 0.5). A tracing pass records up to 12 path
// points (11 steps and the end point); the deposit pass then walks them.
//
// The record is aligned to 256 bytes, so that every particle fills exactly
// one 256-byte slot in the batch buffer and in the work-group local memory of
// the tracing and deposit kernels (one slot per work-item, groups of 4).
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

namespace parallel_erosion {

// Most points a pass records: 11 steps plus the end point.
inline constexpr int max_path_points = 12;

// The surface height of a freshly spawned particle (bits 0xC97423FE): a mark
// for "not yet set", below the −999999 threshold the tracing tests against.
inline constexpr float unset_surface_height = -999999.875f;
inline constexpr float surface_height_set_above = -999999.0f;

// Bytes of one record, and its alignment.
inline constexpr std::size_t particle_bytes = 256;

struct alignas(particle_bytes) Particle {
  float path_height[max_path_points];               // height at each path point (raised after an uphill step)
  float path_rise[max_path_points];                 // height gained by the step that left the point; 0 downhill
  sycl::float2 path_position[max_path_points];      // (x, y) of each path point
  sycl::float2 position;                            // current (x, y)
  std::int32_t path_length;                         // points recorded in the current pass, 0 … 12
  std::int32_t total_steps;                         // points recorded over the particle's life
  std::int32_t uphill_steps;                        // steps over its life that did not go down
  std::uint8_t dead;                                // killed: only its rises are deposited, never survives
  std::uint8_t stopped;                             // the pass ended outside the valid area or on a flat spot
  float surface_height;                             // surface carried along the path; unset_surface_height at spawn
  float previous_surface_height;                    // the surface one path point back
  float sediment;                                   // material carried
  std::int32_t direction_index;                     // into the 32-entry direction table, advanced before each use
};

static_assert(sizeof(Particle) == particle_bytes, "a particle fills one 256-byte slot");
static_assert(alignof(Particle) == particle_bytes);
static_assert(sizeof(sycl::float2) == 8);
static_assert(offsetof(Particle, path_height) == 0);
static_assert(offsetof(Particle, path_rise) == 48);
static_assert(offsetof(Particle, path_position) == 96);
static_assert(offsetof(Particle, position) == 192);
static_assert(offsetof(Particle, path_length) == 200);
static_assert(offsetof(Particle, total_steps) == 204);
static_assert(offsetof(Particle, uphill_steps) == 208);
static_assert(offsetof(Particle, dead) == 212);
static_assert(offsetof(Particle, stopped) == 213);
static_assert(offsetof(Particle, surface_height) == 216);
static_assert(offsetof(Particle, previous_surface_height) == 220);
static_assert(offsetof(Particle, sediment) == 224);
static_assert(offsetof(Particle, direction_index) == 228);

}  // namespace parallel_erosion
