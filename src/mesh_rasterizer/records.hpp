// The host records of the mesh exports: the triangle mesh and the parameter
// record shared by all four of them, plus the vector types of their 16-byte
// slots.
//
// Vector arrays at the boundary (vertices, triangles, normals) use 16-byte
// slots: three 32-bit components and four bytes that are never read. On the
// device the slots are sycl::vec<float, 3> and sycl::vec<uint32, 3>, which
// take 16 bytes each, so an array uploads with one flat copy.
//
// Pixel and height space. After fitting, a vertex's x and y are pixel units:
// pixel (px, py) covers [px, px + 1) × [py, py + 1), its centre is
// (px + 0.5, py + 0.5) and it is cell py × W + px of a row-major grid. A
// vertex's z is the height written into the grids.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

namespace mesh_rasterizer {

using vec2 = sycl::vec<float, 2>;
using vec3 = sycl::vec<float, 3>;
using uvec3 = sycl::vec<std::uint32_t, 3>;

static_assert(sizeof(vec3) == 16 && sizeof(uvec3) == 16, "mesh arrays use 16-byte slots");
static_assert(sizeof(vec2) == 8);

// A triangle mesh owned by the host (40 bytes).
struct Mesh {
  const vec3* vertices;          // vertex_count positions
  std::uint32_t vertex_count;    // bytes 12-15 reserved
  std::uint32_t reserved_count;  //
  const uvec3* triangles;        // triangle_count index triples, each below vertex_count
  std::uint32_t triangle_count;  // bytes 28-31 reserved
  std::uint32_t reserved_triangles;
  const vec3* normals;  // vertex_count normals; read only by the triplanar export
};
static_assert(sizeof(Mesh) == 40);
static_assert(offsetof(Mesh, vertices) == 0 && offsetof(Mesh, vertex_count) == 8 && offsetof(Mesh, triangles) == 16 &&
              offsetof(Mesh, triangle_count) == 24 && offsetof(Mesh, normals) == 32);

// The parameter record of the four mesh exports (56 bytes). The exports that
// supersample double width and height in the caller's record.
struct Parameters {
  std::int32_t width;             // grid columns W
  std::int32_t height;            // grid rows H
  std::int32_t point_count;       // points of the point-cloud export
  float height_scale;             // a normalised height of 1 spans width × height_scale pixels
  float rotation_x;               // degrees, first Euler angle of the fit
  float rotation_y;               // degrees, second Euler angle (entered negated)
  float rotation_z;               // degrees, third Euler angle
  float scale;                    // factor on top of the fitted scale
  float offset_x;                 // mesh centre at x = W (0.5 + offset_x)
  float offset_y;                 // mesh centre at y = H (0.5 − offset_y)
  float base_height;              // the mesh centre's normalised height is 0.5 + base_height
  float displacement_strength;    // factor of the triplanar displacement
  float displacement_bias;        // added to the sampled displacement before the strength
  std::uint8_t normalize_displacement;  // nonzero: horizontal move along the normalised normal
  std::uint8_t ground;                  // nonzero: the lowest vertex is moved to base_height
  std::uint8_t supersample;             // nonzero: render at 2W × 2H and average back
  std::uint8_t reserved;
};
static_assert(sizeof(Parameters) == 56);
static_assert(offsetof(Parameters, height_scale) == 12 && offsetof(Parameters, rotation_x) == 16 &&
              offsetof(Parameters, scale) == 28 && offsetof(Parameters, offset_x) == 32 &&
              offsetof(Parameters, base_height) == 40 && offsetof(Parameters, displacement_strength) == 44 &&
              offsetof(Parameters, displacement_bias) == 48 && offsetof(Parameters, normalize_displacement) == 52 &&
              offsetof(Parameters, ground) == 53 && offsetof(Parameters, supersample) == 54);

// ---- Parameter ranges -----------------------------------------------------------
// Each export refuses (status 3, before any callback) exactly the records for
// which finite vertices could be moved to non-finite positions by the record
// alone. W and H are the extents the vertices are fitted to (doubled when
// supersampling).

// MeshRasterizer_RenderMesh: every float field the fit reads is finite,
// W × height_scale is finite and not 0 (it divides the heights), and the
// placement W (0.5 + offset_x), H (0.5 − offset_y) and
// W height_scale (0.5 + base_height) are finite.
bool fit_parameters_valid(const Parameters& record, std::int32_t width, std::int32_t height);

// MeshRasterizer_RenderMeshWithTriplanarDisplacement: height_scale is finite
// with a finite reciprocal (heights are divided by it), and the displacement
// strength and bias are finite.
bool displacement_parameters_valid(const Parameters& record);

// MeshRasterizer_ComputeTangentSpaceNormals: W × height_scale is finite and
// not 0, 1 / height_scale is finite, and the square of f = 32 / (W ×
// height_scale), the vertical part of the field's normals, is finite and not 0.
bool tangent_parameters_valid(const Parameters& record);

// Every index of the host's triangles is below vertex_count.
bool triangle_indices_valid(const Mesh& mesh);

}  // namespace mesh_rasterizer
