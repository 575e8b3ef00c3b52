// What handing a failed call's grids back would cost on the processor: for
// each export whose arrays hold caller data (stamps, cellular surface, mesh,
// displaced mesh, point cloud), the whole call through its C export at
// 2048 × 2048 on all threads against the copy of those arrays that
// run_framed_keeping takes before the run (CallerGrids, one kernel per grid
// on the same queue). The two are timed alternately, repetition after
// repetition, every call on fresh copies of its inputs made outside the clock;
// the figures are medians.
//
//   vorn_bench_kept_grids [--repeats N] [--only NAME] [--cold]
//
// --cold writes 1 GiB of other memory before each timed call or copy, so that
// neither finds the grids in the caches (the processor reports an L3 of
// hundreds of MiB, which holds a 2048² grid several times over).
//
// Prints one line per case: call ms, copy ms, and the copy in % of the call
// without it (where the export already keeps its grids, marked "kept", the
// call includes one copy, and the figure is copy / (call − copy)). The inputs
// follow the project's other benchmarks: 65 × 65 stamps (eight, a fifth of
// their cells empty) at 1000 and 10 000 random cell centres (stamps_bench.py);
// the cellular record of cellular_bench.py at 64 cells across; a jittered
// grid mesh of 10^5 and 10^6 triangles with a smooth wave and noise for
// heights (bench_mesh.cpp), its vertices for the point cloud.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

#include "generators/cellular3d.hpp"
#include "generators/stamp_instancer.hpp"
#include "mesh_rasterizer/records.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/caller_grids.hpp"
#include "timing.hpp"

using mesh_rasterizer::Mesh;
using mesh_rasterizer::uvec3;
using mesh_rasterizer::vec3;

extern "C" std::int32_t StampInstancer_Populate(sycl::queue* queue, float* heights, float* ids, const float* stamps,
                                                stamp_instancer::Instance* instances,
                                                const stamp_instancer::Parameters* parameters,
                                                const HostCallbacks* callbacks);
extern "C" std::int32_t Cellular3D_Render(sycl::queue* queue, float* heights, const float* reduction_map, float* ids,
                                          Cellular3D::Parameters* parameters, const HostCallbacks* callbacks);
extern "C" std::int32_t MeshRasterizer_RenderMesh(sycl::queue* queue, const Mesh* mesh, float* out_height,
                                                  float* out_random, mesh_rasterizer::Parameters* params,
                                                  const HostCallbacks* callbacks);
extern "C" std::int32_t MeshRasterizer_RenderMeshWithTriplanarDisplacement(
    sycl::queue* queue, const Mesh* mesh, float* out_height, const float* map_a, const float* map_b,
    const float* map_c, mesh_rasterizer::Parameters* params, const HostCallbacks* callbacks);
extern "C" std::int32_t MeshRasterizer_RenderPointCloud(sycl::queue* queue, const float* points, float* out_height,
                                                        float* out_random, float* map_a, float* map_b, float* map_c,
                                                        mesh_rasterizer::Parameters* params,
                                                        const HostCallbacks* callbacks);

namespace {

constexpr int side = 2048;
constexpr std::size_t cells = static_cast<std::size_t>(side) * side;

std::vector<float> terrain() {
  std::vector<float> h(cells);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      h[static_cast<std::size_t>(y) * side + x] = 0.5f + 0.3f * std::sin(x * 0.01f) * std::cos(y * 0.013f);
  return h;
}

std::vector<float> unit_noise(std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(cells);
  for (float& x : v) x = u(engine);
  return v;
}

// A case: `prepare` makes fresh inputs (not timed), `call` runs the export and
// returns its status, `grids` are the arrays run_framed_keeping would copy.
struct bench_case {
  std::string name;
  std::function<void()> prepare;
  std::function<std::int32_t()> call;
  std::function<std::vector<float*>()> grids;
  bool kept = false;  // the call copies the grids itself on a processor
};

struct mesh_data {
  std::vector<vec3> vertices;
  std::vector<vec3> normals;
  std::vector<uvec3> triangles;
};

// A jittered c × c grid over [0, 1]², two triangles per cell facing up,
// heights a smooth wave plus noise (as bench_mesh.cpp, in the unit frame).
mesh_data make_mesh(std::size_t triangle_count) {
  const int c = static_cast<int>(std::lround(std::sqrt(static_cast<double>(triangle_count) / 2)));
  const float step = 1.0f / static_cast<float>(c);
  std::mt19937 generator(42);
  std::uniform_real_distribution<float> jitter(-0.3f, 0.3f), noise(0.0f, 0.01f);
  mesh_data mesh;
  for (int j = 0; j <= c; ++j)
    for (int i = 0; i <= c; ++i) {
      const bool border = i == 0 || j == 0 || i == c || j == c;
      const float x = step * (static_cast<float>(i) + (border ? 0.0f : jitter(generator)));
      const float y = step * (static_cast<float>(j) + (border ? 0.0f : jitter(generator)));
      mesh.vertices.push_back(vec3(x, y, 0.05f + 0.03f * std::sin(x * 20.0f) * std::cos(y * 26.0f) + noise(generator)));
      mesh.normals.push_back(vec3(0.0f, 0.0f, 1.0f));
    }
  const auto at = [c](int i, int j) { return static_cast<std::uint32_t>(j * (c + 1) + i); };
  for (int j = 0; j < c; ++j)
    for (int i = 0; i < c; ++i) {
      mesh.triangles.push_back(uvec3(at(i, j), at(i + 1, j), at(i, j + 1)));
      mesh.triangles.push_back(uvec3(at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)));
    }
  return mesh;
}

mesh_rasterizer::Parameters mesh_record() {
  mesh_rasterizer::Parameters p{};
  p.width = side;
  p.height = side;
  p.height_scale = 0.25f;
  p.scale = 1.0f;
  p.displacement_strength = 0.01f;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 7;
  std::string only;
  bool cold = false;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--repeats") == 0 && a + 1 < argc) repeats = std::atoi(argv[++a]);
    if (std::strcmp(argv[a], "--only") == 0 && a + 1 < argc) only = argv[++a];
    if (std::strcmp(argv[a], "--cold") == 0) cold = true;
  }
  std::vector<char> evict(cold ? std::size_t{1} << 30 : 0);
  sycl::queue queue(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  const HostCallbacks callbacks = default_callbacks();
  const std::vector<float> base = terrain();
  const std::vector<float> noise_a = unit_noise(1), noise_b = unit_noise(2), noise_c = unit_noise(3);
  std::vector<float> heights, randoms, map_a, map_b, map_c;
  const auto fresh = [&] {
    heights = base;
    randoms = noise_a;
    map_a = noise_a;
    map_b = noise_b;
    map_c = noise_c;
  };

  std::vector<bench_case> cases;

  // ---- Stamps ----
  constexpr int stamp = 65, stamp_count = 8;
  std::vector<float> stamps(static_cast<std::size_t>(stamp) * stamp * stamp_count);
  {
    std::mt19937 engine(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& v : stamps) v = u(engine) < 0.2f ? 0.0f : u(engine);
  }
  std::vector<stamp_instancer::Instance> instances;
  for (const int count : {1000, 10000}) {
    auto records = std::make_shared<std::vector<stamp_instancer::Instance>>();
    std::mt19937 engine(11);
    std::uniform_int_distribution<int> cell(0, side - 1), which(0, stamp_count - 1);
    for (int n = 0; n < count; ++n)
      records->push_back({static_cast<float>(cell(engine)) + 0.5f, static_cast<float>(cell(engine)) + 0.5f,
                          which(engine), 0.0f});
    cases.push_back({"StampInstancer_Populate " + std::to_string(count) + " instances",
                     [&, records] {
                       fresh();
                       instances = *records;
                     },
                     [&, count] {
                       const stamp_instancer::Parameters p{side, side, stamp, stamp * stamp_count, stamp, stamp, count};
                       return StampInstancer_Populate(&queue, heights.data(), randoms.data(), stamps.data(),
                                                      instances.data(), &p, &callbacks);
                     },
                     [&] { return std::vector<float*>{heights.data(), randoms.data()}; }});
  }

  // ---- Cellular ----
  cases.push_back({"Cellular3D_Render 64 cells across", fresh,
                   [&] {
                     Cellular3D::Parameters p{side, side, 64.0f, 0.15f, {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f},
                                              7,    1.0f, 16.0f / 64.0f, 1};
                     return Cellular3D_Render(&queue, heights.data(), nullptr, randoms.data(), &p, &callbacks);
                   },
                   [&] { return std::vector<float*>{heights.data()}; }, true});

  // ---- Meshes and point clouds ----
  std::vector<std::shared_ptr<mesh_data>> meshes;
  for (const std::size_t n : {std::size_t{10000}, std::size_t{100000}, std::size_t{1000000}}) {
    auto data = std::make_shared<mesh_data>(make_mesh(n));
    auto mesh = std::make_shared<Mesh>(Mesh{data->vertices.data(), static_cast<std::uint32_t>(data->vertices.size()), 0,
                                            data->triangles.data(), static_cast<std::uint32_t>(data->triangles.size()),
                                            0, data->normals.data()});
    const std::string triangles = std::to_string(data->triangles.size()) + " triangles";
    cases.push_back({"MeshRasterizer_RenderMesh " + triangles, fresh,
                     [&, mesh] {
                       mesh_rasterizer::Parameters p = mesh_record();
                       return MeshRasterizer_RenderMesh(&queue, mesh.get(), heights.data(), randoms.data(), &p,
                                                        &callbacks);
                     },
                     [&] { return std::vector<float*>{heights.data(), randoms.data()}; }, true});
    cases.push_back({"MeshRasterizer_RenderMeshWithTriplanarDisplacement " + triangles, fresh,
                     [&, mesh] {
                       mesh_rasterizer::Parameters p = mesh_record();
                       return MeshRasterizer_RenderMeshWithTriplanarDisplacement(
                           &queue, mesh.get(), heights.data(), map_a.data(), map_b.data(), map_c.data(), &p,
                           &callbacks);
                     },
                     [&] { return std::vector<float*>{heights.data()}; }});
    // The point cloud: the mesh's vertices in pixels.
    auto points = std::make_shared<std::vector<float>>();
    for (const vec3& v : data->vertices) points->insert(points->end(), {v.x() * side, v.y() * side, v.z()});
    cases.push_back({"MeshRasterizer_RenderPointCloud " + std::to_string(data->vertices.size()) + " points, maps",
                     fresh,
                     [&, points] {
                       mesh_rasterizer::Parameters p = mesh_record();
                       p.point_count = static_cast<std::int32_t>(points->size() / 3);
                       return MeshRasterizer_RenderPointCloud(&queue, points->data(), heights.data(), randoms.data(),
                                                              map_a.data(), map_b.data(), map_c.data(), &p,
                                                              &callbacks);
                     },
                     [&] {
                       return std::vector<float*>{heights.data(), randoms.data(), map_a.data(), map_b.data(),
                                                  map_c.data()};
                     },
                     true});
    meshes.push_back(data);
  }

  std::printf("%-72s %10s %10s %8s\n", "case (2048 x 2048, all threads)", "call ms", "copy ms", "copy %");
  const sycl::range<2> range(side, side);
  for (const bench_case& c : cases) {
    if (!only.empty() && c.name.find(only) == std::string::npos) continue;
    c.prepare();
    if (c.call() != 0) {
      std::printf("%s: status not 0\n", c.name.c_str());
      return 1;
    }
    std::vector<double> call_samples, copy_samples;
    for (int r = 0; r < repeats; ++r) {
      for (int k = 0; k < 2; ++k) {
        const bool time_call = (k == 0) == (r % 2 == 0);
        c.prepare();
        if (cold) std::memset(evict.data(), r + k, evict.size());
        const auto t0 = vorn_bench::clock_type::now();
        if (time_call) {
          c.call();
          call_samples.push_back(vorn_bench::seconds_since(t0));
        } else {
          const std::vector<float*> g = c.grids();
          if (g.size() == 1) {
            const CallerGrids copy(queue, range, {g[0]});
          } else if (g.size() == 2) {
            const CallerGrids copy(queue, range, {g[0], g[1]});
          } else {
            const CallerGrids copy(queue, range, {g[0], g[1], g[2], g[3], g[4]});
          }
          copy_samples.push_back(vorn_bench::seconds_since(t0));
        }
      }
    }
    const double call = vorn_bench::median(call_samples), copy = vorn_bench::median(copy_samples);
    const double without = c.kept ? call - copy : call;
    std::printf("%-72s %10.2f %10.2f %8.1f%s\n", c.name.c_str(), call * 1e3, copy * 1e3, 100.0 * copy / without,
                c.kept ? "  kept" : "");
    std::fflush(stdout);
  }
  return 0;
}
