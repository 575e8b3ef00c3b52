// Shadow samples and the icosphere of the occlusion directions (the rules
// are in sample_directions.hpp). Host code only.
//
// The icosphere is kept in index form: vertices, edges (two vertices, the
// midpoint vertex and two child edges once split) and faces (three edges).
// One subdivision splits every edge once, at its normalised midpoint, and
// every face into four:
//
//              S                     S: the vertex shared by e0 and e1
//             / \                    U: the other vertex of e0
//           a0   a1                  a0, a1, a2: midpoints of e0, e1, e2
//           / \ / \                  faces: (S a0 a1), (U a0 a2), (a2 a1 ·),
//          U---a2--·                        and the middle (a0 a1 a2)
//
// so every direction is generated exactly once.
#include "lighting/sample_directions.hpp"

#include <cmath>
#include <cstddef>

#include "kernel/random.hpp"

namespace lighting {
namespace {

// ---- Constants ------------------------------------------------------------------

// Fixed shadow offset patterns (x, y), in cells.
constexpr float pattern4[4][2] = {{0.625f, 0.125f}, {0.125f, 0.375f}, {0.875f, 0.625f}, {0.375f, 0.875f}};
constexpr float pattern8[8][2] = {{0.0625f, 0.3125f}, {0.1875f, 0.5625f}, {0.3125f, 0.1875f}, {0.4375f, 0.9375f},
                                  {0.5625f, 0.0625f}, {0.6875f, 0.8125f}, {0.8125f, 0.4375f}, {0.9375f, 0.6875f}};

constexpr float half_pi = 1.5707964f;
constexpr float degrees_to_half_radians = 0.008726646f;  // π / 360: half the angle, in radians
constexpr float far_disc = 1e19f;                        // disc distance for a sun of no size
constexpr float ring_step = 1.0471976f;                  // π / 3: the angular step of ring 1
// 0.6 × 2^−32: a jitter of up to 0.6 of the angular step.
constexpr float jitter_scale = 1.3969839e-10f;
// The offset square turned by atan(1/2) and scaled by 1/2: 1/√5 and 1/(2√5).
constexpr float offset_long = 0.4472136f;
constexpr float offset_short = 0.2236068f;

// Icosahedron constants: 1/√5, 2/√5, √((5 ± √5)/10), (5 ∓ √5)/10.
constexpr float ico_a = 0.4472136f;
constexpr float ico_b = 0.8944272f;
constexpr float ico_c = 0.8506508f;
constexpr float ico_d = 0.5257311f;
constexpr float ico_e = 0.2763932f;
constexpr float ico_f = 0.7236068f;

struct Edge {
  std::int32_t first;
  std::int32_t second;
  std::int32_t midpoint;
  std::int32_t first_child;
  std::int32_t second_child;
};

struct Face {
  std::int32_t edges[3];
};

// ---- Icosphere helpers --------------------------------------------------------------

Direction normalised(Direction v) {
  const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return Direction{v.x / length, v.y / length, v.z / length};
}

// The child of edge e that touches vertex v (one of e's two vertices).
std::int32_t child_at(const Edge& e, std::int32_t v) { return v == e.first ? e.first_child : e.second_child; }

// The vertex of e that is not v.
std::int32_t other_vertex(const Edge& e, std::int32_t v) { return v == e.first ? e.second : e.first; }

}  // namespace

// ---- Shadow samples ---------------------------------------------------------------

std::int32_t make_shadow_samples(const Parameters& p, sycl::float3* directions, sycl::float2* offsets) {
  const float lx = p.light_direction[0];
  const float ly = p.light_direction[1];
  const float lz = p.light_direction[2];
  const sycl::float3 light(lx, ly, lz);
  const std::int32_t n = p.shadow_samples;
  if (n == -8 || n == -4) {
    const float(*pattern)[2] = n == -8 ? pattern8 : pattern4;
    for (std::int32_t k = 0; k < -n; ++k) {
      directions[k] = light;
      offsets[k] = sycl::float2(pattern[k][0], pattern[k][1]);
    }
    return -n;
  }
  directions[0] = light;
  offsets[0] = sycl::float2(0.5f, 0.5f);
  if (n <= 0) return 1;

  // 1. Disc distance.
  const float t = p.sun_size == 0.0f || std::isnan(p.sun_size)
                      ? far_disc
                      : std::tan(half_pi - p.sun_size * degrees_to_half_radians);
  // 2. Frame of the disc.
  const float horizontal2 = lx * lx + ly * ly;
  float tx = 1.0f, ty = 0.0f, bx = 0.0f, by = 1.0f, bz = 0.0f;
  if (horizontal2 > 0.0f) {
    const float s = 1.0f / std::sqrt(horizontal2);
    tx = ly * s;
    ty = -lx * s;
    bx = lz * lx * s;
    by = lz * ly * s;
    bz = -horizontal2 * s;
    const float inverse_b = 1.0f / std::sqrt(bx * bx + by * by + bz * bz);
    bx *= inverse_b;
    by *= inverse_b;
    bz *= inverse_b;
  }
  // 3. and 4. The rings.
  std::uint32_t state = xorshift32_zero_seed_state;
  std::int32_t slot = 1;
  for (std::int32_t i = 1; i <= n; ++i) {
    const float r = static_cast<float>(i) / static_cast<float>(n);
    for (std::int32_t j = 0; j < 6 * i; ++j, ++slot) {
      const float u = xorshift32_draw_float(xorshift32(state)) * jitter_scale;
      const float theta = (static_cast<float>(j) + u) * ring_step / static_cast<float>(i);
      const float cosine = std::cos(theta);
      const float sine = std::sin(theta);
      const float px = t * lx + r * (cosine * tx + sine * bx);
      const float py = t * ly + r * (cosine * ty + sine * by);
      const float pz = t * lz + r * (cosine * 0.0f + sine * bz);
      const float length = std::sqrt(px * px + py * py + pz * pz);
      directions[slot] = sycl::float3(px / length, py / length, pz / length);
      const float m = std::fmax(std::fabs(cosine), std::fabs(sine));
      const float cx = cosine / m;
      const float cy = sine / m;
      offsets[slot] = sycl::float2(0.5f + offset_long * cx - offset_short * cy, 0.5f + offset_short * cx + offset_long * cy);
    }
  }
  return slot;
}

// ---- Occlusion directions -------------------------------------------------------------

std::vector<Direction> create_icosphere_directions(std::int32_t n) {
  std::vector<Direction> vertices = {
      {1.0f, 0.0f, 0.0f},       {ico_a, 0.0f, ico_b},     {ico_a, ico_c, ico_e},   {ico_a, ico_d, -ico_f},
      {ico_a, -ico_d, -ico_f},  {ico_a, -ico_c, ico_e},   {-ico_a, 0.0f, -ico_b},  {-ico_a, -ico_c, -ico_e},
      {-ico_a, -ico_d, ico_f},  {-ico_a, ico_d, ico_f},   {-ico_a, ico_c, -ico_e}, {-1.0f, 0.0f, 0.0f}};
  constexpr std::int32_t base_edges[30][2] = {
      {0, 1}, {0, 2},  {0, 3},  {0, 4},  {0, 5},  {1, 2},  {2, 3},  {3, 4},  {4, 5},  {5, 1},
      {1, 9}, {9, 2},  {2, 10}, {10, 3}, {3, 6},  {6, 4},  {4, 7},  {7, 5},  {5, 8},  {8, 1},
      {8, 9}, {9, 10}, {10, 6}, {6, 7},  {7, 8},  {6, 11}, {9, 11}, {10, 11}, {7, 11}, {8, 11}};
  constexpr std::int32_t base_faces[20][3] = {
      {0, 1, 5},    {1, 2, 6},    {2, 3, 7},    {3, 4, 8},    {0, 4, 9},    {9, 18, 19},  {10, 19, 20},
      {5, 11, 10},  {6, 12, 13},  {13, 14, 22}, {7, 14, 15},  {15, 16, 23}, {8, 16, 17},  {29, 24, 28},
      {20, 29, 26}, {21, 26, 27}, {22, 25, 27}, {23, 25, 28}, {11, 12, 21}, {17, 18, 24}};
  std::vector<Edge> edges;
  for (const auto& e : base_edges) edges.push_back(Edge{e[0], e[1], 0, 0, 0});
  std::vector<Face> faces;
  for (const auto& f : base_faces) faces.push_back(Face{{f[0], f[1], f[2]}});

  for (std::int32_t level = 0; level < n; ++level) {
    const std::size_t nv = vertices.size();
    const std::size_t ne = edges.size();
    const std::size_t nf = faces.size();
    vertices.reserve(nv + ne);
    std::vector<Edge> new_edges(6 * nf);
    for (std::size_t j = 0; j < ne; ++j) {
      Edge& e = edges[j];
      const Direction& a = vertices[static_cast<std::size_t>(e.first)];
      const Direction& b = vertices[static_cast<std::size_t>(e.second)];
      vertices.push_back(normalised(Direction{a.x + b.x, a.y + b.y, a.z + b.z}));
      e.midpoint = static_cast<std::int32_t>(nv + j);
      e.first_child = static_cast<std::int32_t>(2 * j);
      e.second_child = static_cast<std::int32_t>(2 * j + 1);
      new_edges[2 * j] = Edge{e.first, e.midpoint, 0, 0, 0};
      new_edges[2 * j + 1] = Edge{e.midpoint, e.second, 0, 0, 0};
    }
    std::vector<Face> new_faces(4 * nf);
    for (std::size_t l = 0; l < nf; ++l) {
      const Edge& e0 = edges[static_cast<std::size_t>(faces[l].edges[0])];
      const Edge& e1 = edges[static_cast<std::size_t>(faces[l].edges[1])];
      const Edge& e2 = edges[static_cast<std::size_t>(faces[l].edges[2])];
      std::int32_t shared = e0.first;
      if (e0.first == e1.first)
        shared = e0.first;
      else if (e0.second == e1.first)
        shared = e0.second;
      else if (e0.first == e1.second)
        shared = e0.first;
      else if (e0.second == e1.second)
        shared = e0.second;
      const std::int32_t u = other_vertex(e0, shared);
      const std::int32_t k = static_cast<std::int32_t>(2 * ne + 3 * l);
      new_edges[static_cast<std::size_t>(k)] = Edge{e0.midpoint, e1.midpoint, 0, 0, 0};
      new_edges[static_cast<std::size_t>(k) + 1] = Edge{e0.midpoint, e2.midpoint, 0, 0, 0};
      new_edges[static_cast<std::size_t>(k) + 2] = Edge{e1.midpoint, e2.midpoint, 0, 0, 0};
      new_faces[4 * l] = Face{{child_at(e0, shared), child_at(e1, shared), k}};
      new_faces[4 * l + 1] = Face{{child_at(e0, u), child_at(e2, u), k + 1}};
      new_faces[4 * l + 2] = Face{{child_at(e2, other_vertex(e2, u)), child_at(e1, other_vertex(e1, shared)), k + 2}};
      new_faces[4 * l + 3] = Face{{k, k + 1, k + 2}};
    }
    edges = std::move(new_edges);
    faces = std::move(new_faces);
  }
  return vertices;
}

OcclusionDirections make_ao_directions(std::int32_t level) {
  const std::vector<Direction> sphere = create_icosphere_directions(level);
  OcclusionDirections result{{}, static_cast<std::int32_t>(sphere.size())};
  for (const Direction& d : sphere) {
    if (d.z > occlusion_lowest_z && !(d.x == 0.0f && d.y == 0.0f)) result.directions.emplace_back(d.x, d.y, d.z);
  }
  return result;
}

}  // namespace lighting
