// The sample directions of the shadow and ambient-occlusion sweeps, made on
// the host.
//
// Shadow samples (shadow_samples = n, L = light_direction): a direction
// towards a point of the sun disc and a start offset inside the cell (in
// cells, (0.5, 0.5) the centre), one per slot:
//   n = −8, −4   fixed sub-cell offset patterns, every direction L;
//   n ≥ 0        slot 0: the centre and L; then n rings of 6i samples each
//                (ring i = 1 … n), 1 + 3n(n + 1) slots in all.
// Ring sample j of ring i, at radius r = i / n on a disc of radius 1 seen at
// distance t = cot(sun_size / 2) along L (so the disc spans the sun's
// angular diameter), with a jitter u ∈ [0, 0.6) of the angular step:
//   θ = (j + u) × (π / 3) / i
//   P = t L + r (cos θ T + sin θ B),   direction = P / |P|
// where T = (Ly, −Lx, 0) / |(Lx, Ly)| is the horizontal tangent of the disc
// and B = (Lz Lx, Lz Ly, −(Lx² + Ly²)) / (|(Lx, Ly)| |L|) the vertical one.
// The offset is the point (cos θ, sin θ) / max(|cos θ|, |sin θ|) on the border
// of the square [−1, 1]², scaled by 1/2 and turned by atan(1/2) about the
// centre. The jitter comes from xorshift32 seeded with 0xa2351342 at every
// call, its state running on through all rings. A light straight overhead
// (Lx = Ly = 0) has no horizontal tangent; its disc uses T = (1, 0, 0) and
// B = (0, 1, 0).
//
// Occlusion directions: the vertices of a subdivided icosahedron (10 × 4^n
// + 2 unit vectors at level n), keeping those with z > −0.15 that are not
// straight up or down (the upper hemisphere and a band below the horizon).
#pragma once

#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include "lighting/parameters.hpp"

namespace lighting {

// ---- Constants --------------------------------------------------------------------

// Lowest z of a kept occlusion direction (about 8.6° below the horizon).
inline constexpr float occlusion_lowest_z = -0.15f;

// ---- Shadow samples ---------------------------------------------------------------

// Fills slots 0 … count − 1 of `directions` and `offsets` (each at least
// shadow_slot_count long) from the record and returns count. Requires
// shadow_samples to be −8, −4 or 0 … max_shadow_rings.
std::int32_t make_shadow_samples(const Parameters& p, sycl::float3* directions, sycl::float2* offsets);

// The slots n rings fill: 1 + 3n(n + 1).
constexpr std::int32_t ring_slot_count(std::int32_t rings) { return 1 + 3 * rings * (rings + 1); }

// ---- Occlusion directions -------------------------------------------------------------

struct Direction {
  float x;
  float y;
  float z;
};

// The 10 × 4^n + 2 unit vertices of the icosahedron subdivided n times (the
// 12 base vertices for n ≤ 0): the base vertices, then the edge midpoints of
// each subdivision in edge order.
std::vector<Direction> create_icosphere_directions(std::int32_t n);

// The kept occlusion directions of a level and the number generated.
struct OcclusionDirections {
  std::vector<sycl::float3> directions;
  std::int32_t total;
};

OcclusionDirections make_ao_directions(std::int32_t level);

}  // namespace lighting
