// Meshes, grids and direct runs of the rasterizer for the mesh tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "reference/index_order_raster.hpp"
#include "support/runtime_fixture.hpp"

namespace mesh_test {

using mesh_rasterizer::Parameters;
using mesh_rasterizer::uvec3;
using mesh_rasterizer::vec2;
using mesh_rasterizer::vec3;

struct HostMesh {
  std::vector<vec3> vertices;
  std::vector<uvec3> triangles;

  mesh_rasterizer::Mesh record(const std::vector<vec3>* normals = nullptr) const {
    return {vertices.data(), static_cast<std::uint32_t>(vertices.size()), 0, triangles.data(),
            static_cast<std::uint32_t>(triangles.size()), 0, normals != nullptr ? normals->data() : nullptr};
  }
  std::vector<mesh_reference::vertex> reference_vertices() const {
    std::vector<mesh_reference::vertex> out;
    for (const vec3& v : vertices) out.push_back({v.x(), v.y(), v.z(), 0.0f});
    return out;
  }
  std::vector<mesh_reference::triangle> reference_triangles() const {
    std::vector<mesh_reference::triangle> out;
    for (const uvec3& t : triangles) out.push_back({t.x(), t.y(), t.z(), 0});
    return out;
  }
};

// Random triangles in pixel space over [−3, W + 3] × [−3, H + 3], with a few
// large ones, heights in [0, 1], and some triangles sharing vertices.
inline HostMesh random_mesh(std::uint32_t seed, int triangle_count, int width, int height) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> x(-3.0f, static_cast<float>(width) + 3.0f);
  std::uniform_real_distribution<float> y(-3.0f, static_cast<float>(height) + 3.0f);
  std::uniform_real_distribution<float> z(0.0f, 1.0f);
  std::uniform_real_distribution<float> step(-4.0f, 4.0f);
  HostMesh mesh;
  for (int t = 0; t < triangle_count; ++t) {
    const float cx = x(generator), cy = y(generator);
    const float reach = t % 7 == 0 ? 4.0f : 1.0f;
    for (int k = 0; k < 3; ++k)
      mesh.vertices.push_back(vec3(cx + reach * step(generator), cy + reach * step(generator), z(generator)));
    const std::uint32_t base = static_cast<std::uint32_t>(3 * t);
    // Every fifth triangle reuses a corner of its predecessor.
    const std::uint32_t first = (t % 5 == 4) ? base - 1 : base;
    mesh.triangles.push_back(uvec3(first, base + 1, base + 2));
  }
  return mesh;
}

// A regular mesh over [0, W] × [0, H] with `cells` squares per row and column,
// every triangle facing up, z a smooth wave; coordinates scaled by `scale`
// (1: pixels; 1 / W: the unit frame of the triplanar and normal exports).
inline HostMesh grid_mesh(int width, int height, int cells, float scale_x = 1.0f, float scale_y = 1.0f,
                          float flat_z = -1.0f) {
  HostMesh mesh;
  for (int j = 0; j <= cells; ++j)
    for (int i = 0; i <= cells; ++i) {
      const float x = static_cast<float>(width) * static_cast<float>(i) / static_cast<float>(cells);
      const float y = static_cast<float>(height) * static_cast<float>(j) / static_cast<float>(cells);
      const float z = flat_z >= 0.0f ? flat_z : 0.5f + 0.25f * std::sin(0.7f * x) * std::cos(0.5f * y);
      mesh.vertices.push_back(vec3(x * scale_x, y * scale_y, z));
    }
  const auto at = [cells](int i, int j) { return static_cast<std::uint32_t>(j * (cells + 1) + i); };
  for (int j = 0; j < cells; ++j)
    for (int i = 0; i < cells; ++i) {
      mesh.triangles.push_back(uvec3(at(i, j), at(i, j + 1), at(i + 1, j)));
      mesh.triangles.push_back(uvec3(at(i + 1, j), at(i, j + 1), at(i + 1, j + 1)));
    }
  return mesh;
}

// Starting heights: random in [0, 1] with a few NaN cells and a few cells
// above every mesh height.
inline std::vector<float> starting_heights(std::uint32_t seed, int width, int height) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(0.0f, 0.6f);
  std::vector<float> out(static_cast<std::size_t>(width) * height);
  for (std::size_t m = 0; m < out.size(); ++m) {
    out[m] = value(generator);
    if (m % 37 == 5) out[m] = std::numeric_limits<float>::quiet_NaN();
    if (m % 41 == 7) out[m] = 2.0f;
  }
  return out;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Which rasterizer a direct run uses.
enum class Raster { render_max, render_max_random, render_plain, render3_max, render3_cpu_max };

// Runs one rasterizer of a MeshRasterizer made from host arrays over the mesh
// (in pixel space) and returns after the images reached the host arrays.
inline void run_raster(sycl::queue& queue, const HostMesh& mesh, int width, int height, std::vector<float>& heights,
                       std::vector<float>* randoms, Raster raster, float limit = mesh_rasterizer::render_limit) {
  HostCallbacks callbacks = default_callbacks();
  Parameters record{};
  record.width = width;
  record.height = height;
  usm_ptr<vec3, 1> vertices(sycl::range<1>(mesh.vertices.size()), queue, const_cast<vec3*>(mesh.vertices.data()),
                            false, false);
  usm_ptr<uvec3, 1> triangles(sycl::range<1>(mesh.triangles.size()), queue,
                              const_cast<uvec3*>(mesh.triangles.data()), false, true);
  MeshRasterizer rasterizer(&queue, heights.data(), randoms != nullptr ? randoms->data() : nullptr, &record,
                            &vertices, &triangles, false, &callbacks);
  switch (raster) {
    case Raster::render_max: rasterizer.render<true, false, true, false>(limit); break;
    case Raster::render_max_random: rasterizer.render<true, true, true, false>(limit); break;
    case Raster::render_plain: rasterizer.render<false, true, true, false>(limit); break;
    case Raster::render3_max: rasterizer.render3<true, false, true, false>(); break;
    case Raster::render3_cpu_max: rasterizer.render3_cpu<true, false, true, false>(); break;
  }
}

inline constexpr hostsycl::exec_mode all_modes[] = {hostsycl::exec_mode::serial, hostsycl::exec_mode::reverse,
                                                    hostsycl::exec_mode::shuffled, hostsycl::exec_mode::parallel};

}  // namespace mesh_test
