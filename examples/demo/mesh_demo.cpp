// The mesh operations of the example host: a mesh fitted into the grid, the
// terrain triangulated from scattered points, a displaced mesh, and the
// tangent-space normals of the terrain baked onto a coarse mesh.
//
//   --mesh FILE.obj     renders this mesh instead of the generated one
//                       (vertices "v x y z", faces "f a b c ...", fanned)
//   --points FILE       renders these points ("x y z" per line, pixels)
//                       instead of points sampled from the terrain
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo.hpp"

namespace {

// ---- Settings -------------------------------------------------------------------------

constexpr int generated_cells = 48;       // squares per side of the generated mesh
constexpr int normal_mesh_cells = 16;     // squares per side of the coarse mesh the normals are baked onto
constexpr int sampled_points = 4000;      // points sampled from the terrain for the point cloud
constexpr float terrain_height_scale = 0.25f;  // terrain heights of 1 stand 1/4 grid width tall

std::string mesh_file;
std::string points_file;

struct HostMesh {
  std::vector<MeshVector> vertices;
  std::vector<MeshTriangle> triangles;
  Mesh record(const MeshVector* normals = nullptr) const {
    return Mesh{vertices.data(), static_cast<uint32_t>(vertices.size()), 0, triangles.data(),
                static_cast<uint32_t>(triangles.size()), 0, normals};
  }
};

// A regular mesh over [0, sx] × [0, sy], every triangle facing up, heights
// from `z(x, y)`.
template <typename Height>
HostMesh grid_mesh(int cells, float sx, float sy, Height z) {
  HostMesh mesh;
  for (int j = 0; j <= cells; ++j)
    for (int i = 0; i <= cells; ++i) {
      const float u = static_cast<float>(i) / cells, v = static_cast<float>(j) / cells;
      mesh.vertices.push_back({u * sx, v * sy, z(u, v), 0});
    }
  const auto at = [cells](int i, int j) { return static_cast<uint32_t>(j * (cells + 1) + i); };
  for (int j = 0; j < cells; ++j)
    for (int i = 0; i < cells; ++i) {
      mesh.triangles.push_back({at(i, j), at(i, j + 1), at(i + 1, j), 0});
      mesh.triangles.push_back({at(i + 1, j), at(i, j + 1), at(i + 1, j + 1), 0});
    }
  return mesh;
}

// Wavefront OBJ: "v x y z" and "f a b c ..." (1-based, "a/t/n" forms, fanned).
HostMesh read_obj(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  HostMesh mesh;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "v") {
      MeshVector v{0, 0, 0, 0};
      words >> v.x >> v.y >> v.z;
      mesh.vertices.push_back(v);
    } else if (tag == "f") {
      std::vector<uint32_t> corners;
      std::string corner;
      while (words >> corner) corners.push_back(static_cast<uint32_t>(std::stoul(corner)) - 1);
      for (std::size_t k = 2; k < corners.size(); ++k)
        mesh.triangles.push_back({corners[0], corners[k - 1], corners[k], 0});
    }
  }
  return mesh;
}

MeshRasterizerParameters record_for(const Grid& terrain) {
  MeshRasterizerParameters p;
  std::memset(&p, 0, sizeof p);
  p.width = terrain.width;
  p.height = terrain.height;
  p.height_scale = terrain_height_scale;
  p.scale = 1.0f;
  return p;
}

float terrain_at(const Grid& terrain, float u, float v) {
  const int x = std::min(terrain.width - 1, static_cast<int>(u * terrain.width));
  const int y = std::min(terrain.height - 1, static_cast<int>(v * terrain.height));
  return terrain.cells[static_cast<std::size_t>(y) * terrain.width + x];
}

// ---- Operations -------------------------------------------------------------------------

Grid last_random;
Grid normal_y;
Grid normal_z;

// MeshRasterizer_RenderMesh: the mesh (a rippled dome, or --mesh) fitted into
// the grid, turned by 20 degrees, supersampled, over a flat grid.
std::int32_t run_render_mesh(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                             Grid& result) {
  const auto render = export_of<decltype(&MeshRasterizer_RenderMesh)>(library, "MeshRasterizer_RenderMesh");
  const HostMesh mesh = !mesh_file.empty() ? read_obj(mesh_file) : grid_mesh(generated_cells, 2, 2, [](float u, float v) {
    const float r = std::hypot(u - 0.5f, v - 0.5f);
    return std::max(0.0f, 0.5f - r) * (1.0f + 0.1f * std::cos(40.0f * r));
  });
  const Mesh m = mesh.record();
  MeshRasterizerParameters p = record_for(terrain);
  p.rotation_z = 20.0f;
  p.scale = 0.9f;
  p.supersample = 1;
  result = Grid(terrain.width, terrain.height);
  last_random = Grid(terrain.width, terrain.height);
  return render(queue, &m, result.cells.data(), last_random.cells.data(), &p, &callbacks);
}

std::int32_t random_of_render(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = last_random;
  return 0;
}

// MeshRasterizer_RenderPointCloud: points sampled from the terrain (or
// --points) triangulated and drawn over a flat grid.
std::int32_t run_point_cloud(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                             Grid& result) {
  const auto render = export_of<decltype(&MeshRasterizer_RenderPointCloud)>(library, "MeshRasterizer_RenderPointCloud");
  std::vector<float> points;
  if (!points_file.empty()) {
    std::ifstream in(points_file);
    if (!in) throw std::runtime_error("cannot read " + points_file);
    float v = 0;
    while (in >> v) points.push_back(v);
  } else {
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < sampled_points; ++i) {
      const float x = u(generator), y = u(generator);
      points.insert(points.end(), {x * terrain.width, y * terrain.height, terrain_at(terrain, x, y)});
    }
  }
  MeshRasterizerParameters p = record_for(terrain);
  p.point_count = static_cast<int32_t>(points.size() / 3);
  result = Grid(terrain.width, terrain.height);
  Grid randoms(terrain.width, terrain.height);
  return render(queue, points.data(), result.cells.data(), randoms.cells.data(), nullptr, nullptr, nullptr, &p,
                &callbacks);
}

// MeshRasterizer_RenderMeshWithTriplanarDisplacement: a flat square in the
// middle of the grid, its vertices pushed up by the terrain used as all three
// maps.
std::int32_t run_triplanar(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                           Grid& result) {
  const auto render = export_of<decltype(&MeshRasterizer_RenderMeshWithTriplanarDisplacement)>(
      library, "MeshRasterizer_RenderMeshWithTriplanarDisplacement");
  HostMesh mesh = grid_mesh(generated_cells, 0.8f, 0.8f, [](float, float) { return 0.05f; });
  for (MeshVector& v : mesh.vertices) {
    v.x += 0.1f;
    v.y += 0.1f;
  }
  const std::vector<MeshVector> normals(mesh.vertices.size(), MeshVector{0, 0, 1, 0});
  const Mesh m = mesh.record(normals.data());
  MeshRasterizerParameters p = record_for(terrain);
  p.displacement_strength = 0.1f;
  result = Grid(terrain.width, terrain.height);
  const float* map = terrain.cells.data();
  return render(queue, &m, result.cells.data(), map, map, map, &p, &callbacks);
}

// MeshRasterizer_ComputeTangentSpaceNormals: the terrain's normals baked onto
// a coarse mesh through its own heights.
std::int32_t run_normals(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                         Grid& result) {
  const auto bake = export_of<decltype(&MeshRasterizer_ComputeTangentSpaceNormals)>(
      library, "MeshRasterizer_ComputeTangentSpaceNormals");
  const HostMesh mesh = grid_mesh(normal_mesh_cells, 1, 1, [&terrain](float u, float v) {
    return terrain_at(terrain, u, v) * terrain_height_scale;
  });
  const Mesh m = mesh.record();
  MeshRasterizerParameters p = record_for(terrain);
  Grid field = terrain;
  result = Grid(terrain.width, terrain.height);
  normal_y = Grid(terrain.width, terrain.height);
  normal_z = Grid(terrain.width, terrain.height);
  std::vector<MeshPoint2> hits(static_cast<std::size_t>(terrain.width) * terrain.height);
  return bake(queue, &m, field.cells.data(), result.cells.data(), normal_y.cells.data(), normal_z.cells.data(),
              hits.data(), &p, &callbacks);
}

std::int32_t normal_y_of_bake(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = normal_y;
  return 0;
}

std::int32_t normal_z_of_bake(void*, VornQueue*, const HostCallbacks&, const Grid&, Grid& result) {
  result = normal_z;
  return 0;
}

}  // namespace

bool take_mesh_option(const std::string& option, const std::string& value) {
  if (option == "--mesh") {
    mesh_file = value;
    return true;
  }
  if (option == "--points") {
    points_file = value;
    return true;
  }
  return false;
}

std::span<const DemoOperation> mesh_operations() {
  static const DemoOperation operations[] = {
      {"mesh_heights", run_render_mesh},          {"mesh_random", random_of_render, false},
      {"point_cloud", run_point_cloud},           {"mesh_triplanar", run_triplanar},
      {"mesh_normal_x", run_normals, false},      {"mesh_normal_y", normal_y_of_bake, false},
      {"mesh_normal_z", normal_z_of_bake, false},
  };
  return operations;
}
