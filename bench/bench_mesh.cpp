// Mesh rasterization and Delaunay throughput, driven by bench/mesh_peers.py,
// which runs the peers (gdal_grid, delaunator, SciPy) on the same inputs in
// the same run and prints the ratios.
//
//   vorn_bench_mesh render [N]             triangles per second of both
//                                          rasterizers (processor and device
//                                          forms) on 1 and all threads, for
//                                          N (default 10^5 and 10^6) triangles
//                                          into 2048²,
//                                          and the point-cloud render
//                                          (triangulation included) of the
//                                          same vertices
//   vorn_bench_mesh vertices N FILE        writes the vertices of the N-
//                                          triangle mesh as "x,y,z" lines
//   vorn_bench_mesh delaunay FILE          seconds to triangulate the points
//                                          of FILE (little-endian doubles
//                                          x0 y0 x1 y1 ...), median of 3
//
// The mesh: a jittered regular grid over [0, 2048]², two triangles per cell,
// heights a smooth wave plus noise, every triangle facing up.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <hostsycl/sim.hpp>
#include <sycl/sycl.hpp>

#include "delaunay/delaunay_triangulation.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "mesh_rasterizer/point_cloud.hpp"
#include "runtime/callbacks.hpp"
#include "timing.hpp"

namespace {

using mesh_rasterizer::uvec3;
using mesh_rasterizer::vec3;

// Side of the output raster in cells, and also the extent of the mesh's x and y coordinates.
constexpr int grid_size = 2048;
// Timed samples per figure; time_render also runs one extra untimed round before them.
constexpr int repetitions = 3;

// Triangles hold three indices into vertices.
struct bench_mesh {
  std::vector<vec3> vertices;
  std::vector<uvec3> triangles;
};

// About `triangle_count` triangles: c × c cells with 2c² ≈ triangle_count.
bench_mesh make_mesh(std::size_t triangle_count) {
  // The cell count is rounded, so the triangle count is only near the request: 10^5 gives
  // round(sqrt(50000)) = 224 cells, 2 × 224² = 100352 triangles; 10^6 gives 707 cells and 999698
  // triangles.
  const int cells = static_cast<int>(std::lround(std::sqrt(static_cast<double>(triangle_count) / 2)));
  const float step = static_cast<float>(grid_size) / static_cast<float>(cells);
  // Fixed seed, so every mode builds the same mesh for the same N, which lets the vertices written
  // here match what render times.
  std::mt19937 generator(42);
  std::uniform_real_distribution<float> jitter(-0.3f, 0.3f), noise(0.0f, 0.05f);
  bench_mesh mesh;
  for (int j = 0; j <= cells; ++j)
    for (int i = 0; i <= cells; ++i) {
      // Border vertices are not jittered, so the mesh covers the square exactly; interior jitter
      // is at most 0.3 step, so two neighbours close by at most 0.6 step and never swap order
      // along an axis.
      const bool border = i == 0 || j == 0 || i == cells || j == cells;
      const float x = step * (static_cast<float>(i) + (border ? 0.0f : jitter(generator)));
      const float y = step * (static_cast<float>(j) + (border ? 0.0f : jitter(generator)));
      // Heights lie in [0.2, 0.85): the wave spans 0.5 ± 0.3 and the noise adds up to 0.05.
      mesh.vertices.push_back(vec3(x, y, 0.5f + 0.3f * std::sin(x * 0.01f) * std::cos(y * 0.013f) + noise(generator)));
    }
  // Row-major index into rows of cells + 1 vertices.
  const auto at = [cells](int i, int j) { return static_cast<std::uint32_t>(j * (cells + 1) + i); };
  for (int j = 0; j < cells; ++j)
    for (int i = 0; i < cells; ++i) {
      // The two triangles of a cell share the diagonal from (i, j + 1) to (i + 1, j) and have the
      // same winding.
      mesh.triangles.push_back(uvec3(at(i, j), at(i, j + 1), at(i + 1, j)));
      mesh.triangles.push_back(uvec3(at(i + 1, j), at(i, j + 1), at(i + 1, j + 1)));
    }
  return mesh;
}

// two_pass selects render with render_limit, work_group selects render3_for_device.
enum class form { two_pass, work_group };

double time_render(sycl::queue& queue, const bench_mesh& mesh, form f) {
  // Zeroed once and not reset between rounds, so later rounds render over the earlier result.
  std::vector<float> heights(static_cast<std::size_t>(grid_size) * grid_size, 0.0f);
  const HostCallbacks callbacks = default_callbacks();
  mesh_rasterizer::Parameters record{};
  record.width = grid_size;
  record.height = grid_size;
  // The triangle buffer is built once for all rounds; the vertex buffer and the rasterizer are
  // built anew each round, before t0, so their setup stays out of the sample.
  usm_ptr<uvec3, 1> triangles(sycl::range<1>(mesh.triangles.size()), queue,
                              const_cast<uvec3*>(mesh.triangles.data()), false, true);
  std::vector<double> samples;
  // One round more than repetitions; round 0 is discarded as a warm-up.
  for (int r = 0; r < repetitions + 1; ++r) {
    usm_ptr<vec3, 1> vertices(sycl::range<1>(mesh.vertices.size()), queue, const_cast<vec3*>(mesh.vertices.data()),
                              false, false);
    MeshRasterizer rasterizer(&queue, heights.data(), nullptr, &record, &vertices, &triangles, false, &callbacks);
    const auto t0 = vorn_bench::clock_type::now();
    if (f == form::two_pass)
      rasterizer.render<true, false, true, false>(mesh_rasterizer::render_limit);
    else
      rasterizer.render3_for_device<true, false, true, false>();
    // Waiting here puts completion of the queued work inside the sample.
    queue.wait();
    if (r > 0) samples.push_back(vorn_bench::seconds_since(t0));
  }
  return vorn_bench::median(samples);
}

// Unlike time_render, every round is kept, with no warm-up round.
double time_point_cloud(sycl::queue& queue, const bench_mesh& mesh) {
  std::vector<float> points;
  // Flattened to x, y, z triples for render_point_cloud.
  for (const vec3& v : mesh.vertices) points.insert(points.end(), {v.x(), v.y(), v.z()});
  std::vector<float> heights(static_cast<std::size_t>(grid_size) * grid_size, 0.0f), randoms(heights.size());
  mesh_rasterizer::Parameters record{};
  record.width = grid_size;
  record.height = grid_size;
  record.point_count = static_cast<std::int32_t>(mesh.vertices.size());
  std::vector<double> samples;
  for (int r = 0; r < repetitions; ++r) {
    const auto t0 = vorn_bench::clock_type::now();
    mesh_rasterizer::render_point_cloud(&queue, points.data(), heights.data(), randoms.data(), nullptr, nullptr,
                                        nullptr, record, default_callbacks());
    queue.wait();
    samples.push_back(vorn_bench::seconds_since(t0));
  }
  return vorn_bench::median(samples);
}

int run_render(const std::vector<std::size_t>& sizes) {
  // The cpu queue below picks the registered host processor and the gpu queue the simulated GPU
  // device, so both forms run on both kinds of device.
  const hostsycl::sim::scoped_registry registry{std::vector<hostsycl::sim::device_desc>{
      hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16ull << 30)}};
  sycl::queue cpu(sycl::cpu_selector_v, sycl::property_list{sycl::property::queue::in_order{}});
  sycl::queue gpu(sycl::gpu_selector_v, sycl::property_list{sycl::property::queue::in_order{}});
  for (const std::size_t n : sizes) {
    const bench_mesh mesh = make_mesh(n);
    const double triangles = static_cast<double>(mesh.triangles.size());
    // Each mesh size is timed first on one thread, then on all.
    for (const unsigned threads : {1u, vorn_bench::all_threads()}) {
      hostsycl::set_thread_count(threads);
      // The four rates are triangles per second, point_cloud_s is seconds; the order in which C++
      // evaluates these arguments is unspecified, so the five timings may run in any order.
      std::printf("render triangles=%zu threads=%u two_pass_cpu=%.4g two_pass_device=%.4g work_group_cpu=%.4g "
                  "work_group_device=%.4g point_cloud_s=%.4g\n",
                  mesh.triangles.size(), threads, triangles / time_render(cpu, mesh, form::two_pass),
                  triangles / time_render(gpu, mesh, form::two_pass),
                  triangles / time_render(cpu, mesh, form::work_group),
                  triangles / time_render(gpu, mesh, form::work_group), time_point_cloud(cpu, mesh));
      // Flushed per line so each result shows at once when stdout is a pipe.
      std::fflush(stdout);
    }
    hostsycl::set_thread_count(0);
  }
  return 0;
}

int run_vertices(std::size_t n, const char* file) {
  const bench_mesh mesh = make_mesh(n);
  std::FILE* out = std::fopen(file, "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "x,y,z\n");
  // Nine significant digits are enough to read each float back exactly.
  for (const vec3& v : mesh.vertices) std::fprintf(out, "%.9g,%.9g,%.9g\n", v.x(), v.y(), v.z());
  std::fclose(out);
  return 0;
}

int run_delaunay(const char* file) {
  // Opened at the end so tellg gives the file size in bytes.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return 1;
  const std::streamsize bytes = in.tellg();
  in.seekg(0);
  // One double per 8 bytes; the point count printed below is half of this.
  std::vector<double> coordinates(static_cast<std::size_t>(bytes) / sizeof(double));
  in.read(reinterpret_cast<char*>(coordinates.data()), bytes);
  std::vector<double> samples;
  std::size_t triangles = 0;
  for (int r = 0; r < repetitions; ++r) {
    const auto t0 = vorn_bench::clock_type::now();
    // Construction performs the whole triangulation, and only it is timed.
    const delaunay::DelaunayTriangulation d(coordinates);
    samples.push_back(vorn_bench::seconds_since(t0));
    // corner_vertices holds three entries per triangle; the count from the last round is printed.
    triangles = d.corner_vertices.size() / 3;
  }
  std::printf("delaunay points=%zu triangles=%zu seconds=%.6g\n", coordinates.size() / 2, triangles,
              vorn_bench::median(samples));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "render";
  if (mode == "render")
    return run_render(argc > 2 ? std::vector<std::size_t>{std::stoul(argv[2])}
                               : std::vector<std::size_t>{100000, 1000000});
  if (mode == "vertices" && argc > 3) return run_vertices(std::stoul(argv[2]), argv[3]);
  if (mode == "delaunay" && argc > 2) return run_delaunay(argv[2]);
  // Unknown modes or missing arguments exit with 2, distinct from the 1 returned when a file
  // cannot be opened.
  std::fprintf(stderr, "usage: vorn_bench_mesh [render [N] | vertices N FILE | delaunay FILE]\n");
  return 2;
}
