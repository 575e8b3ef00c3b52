// What a failed mesh render leaves in the caller's grids. Each export runs
// on the host processor and on a simulated GPU with one fault injected at
// each kernel or allocation a healthy call makes: the kernel does not run
// and records an error, or records one after it has written, or the
// allocation fails. The call must end in 2 or 3 and:
// - RenderMesh: out_height (merged into) and out_random (written where a
//   triangle raises a cell) come back as passed in;
// - RenderPointCloud: out_height, out_random and the three maps (written
//   where a triangle draws; the maps are also read) come back as passed in;
// - RenderMeshWithTriplanarDisplacement: out_height comes back as passed in
//   on a GPU; on a processor, where the last pass merges into it in place,
//   each cell holds its passed-in value or the healthy call's.
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "mesh_support.hpp"
#include "support/after_failure.hpp"

using mesh_rasterizer::Mesh;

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

using mesh_test::Parameters;
using mesh_test::vec3;
using vorn_test::AfterFailure;
using vorn_test::Device;

constexpr int side = 32;
constexpr std::size_t cells = side * side;

enum class Fault { kernel_before, kernel_after, allocation };
enum class Export { render_mesh, triplanar, point_cloud, point_cloud_without_maps };


struct FailureCase {
  Export which;
  bool supersample;
  Device device;
  Fault fault;
};

std::string case_name(const FailureCase& c) {
  const char* which = c.which == Export::render_mesh ? "RenderMesh"
                      : c.which == Export::triplanar ? "Triplanar"
                      : c.which == Export::point_cloud ? "PointCloud"
                                                       : "PointCloudWithoutMaps";
  const char* fault = c.fault == Fault::kernel_before  ? "KernelBefore"
                      : c.fault == Fault::kernel_after ? "KernelAfter"
                                                       : "Allocation";
  return std::string(which) + (c.supersample ? "Supersampled" : "") + fault + (c.device == Device::cpu ? "Cpu" : "Gpu");
}
void PrintTo(const FailureCase& c, std::ostream* out) { *out << case_name(c); }

// The five grids of a call, in the point cloud's order (the mesh exports use
// the first two, the triplanar export the first and the last three).
struct Grids {
  std::vector<std::vector<float>> grids;
};

// Heights far below any the fitted meshes reach, so that every drawn cell is
// raised, and a distinct pattern in [0, 1) for each other grid.
Grids passed_in() {
  Grids g;
  for (std::size_t a = 0; a < 5; ++a) {
    std::vector<float> v(cells);
    for (std::size_t k = 0; k < cells; ++k) {
      const auto x = static_cast<float>(k % side), y = static_cast<float>(k / side);
      v[k] = a == 0 ? -50.0f + 6.0f * std::sin(0.3f * x) * std::cos(0.2f * y)
                    : 0.25f + 0.125f * static_cast<float>((k + 3 * a) % 5);
    }
    g.grids.push_back(v);
  }
  return g;
}

Parameters record_of(const FailureCase& c) {
  Parameters p{};
  p.width = side;
  p.height = side;
  p.height_scale = 0.5f;
  p.rotation_x = 10.0f;
  p.rotation_y = 5.0f;
  p.rotation_z = 30.0f;
  p.scale = 0.9f;
  p.offset_x = 0.05f;
  p.offset_y = -0.05f;
  p.base_height = 0.1f;
  p.displacement_strength = 0.2f;
  p.displacement_bias = -0.3f;
  p.ground = 1;
  p.supersample = c.supersample ? 1 : 0;
  return p;
}

// A 6 × 6-square mesh over the unit square, every triangle facing up, with
// normals up and a little sideways; and 60 scattered points in pixels.
const mesh_test::HostMesh unit_mesh = mesh_test::grid_mesh(1, 1, 6);
const std::vector<vec3> normals(unit_mesh.vertices.size(), vec3(0.1f, -0.05f, 1.0f));
const std::vector<float> points = [] {
  std::vector<float> p;
  for (std::size_t k = 0; k < 60; ++k)
    p.insert(p.end(), {1.0f + static_cast<float>((k * 17) % 29) + 0.37f * static_cast<float>(k % 3),
                       1.0f + static_cast<float>((k * 11) % 29) + 0.21f * static_cast<float>(k % 4),
                       0.1f * static_cast<float>(k % 7)});
  return p;
}();


class FailedMeshCalls : public vorn_test::CpuAndGpuTest, public testing::WithParamInterface<FailureCase> {
 protected:
  std::int32_t run(sycl::queue& queue, Grids& g) {
    const FailureCase& c = GetParam();
    const HostCallbacks callbacks = recorder.callbacks();
    Parameters p = record_of(c);
    std::vector<std::vector<float>>& v = g.grids;
    const Mesh mesh = unit_mesh.record(&normals);
    switch (c.which) {
      case Export::render_mesh:
        return MeshRasterizer_RenderMesh(&queue, &mesh, v[0].data(), v[1].data(), &p, &callbacks);
      case Export::triplanar:
        return MeshRasterizer_RenderMeshWithTriplanarDisplacement(&queue, &mesh, v[0].data(), v[2].data(),
                                                                  v[3].data(), v[4].data(), &p, &callbacks);
      case Export::point_cloud:
      case Export::point_cloud_without_maps: {
        p.point_count = static_cast<std::int32_t>(points.size() / 3);
        const bool maps = c.which == Export::point_cloud;
        return MeshRasterizer_RenderPointCloud(&queue, points.data(), v[0].data(), v[1].data(),
                                               maps ? v[2].data() : nullptr, maps ? v[3].data() : nullptr,
                                               maps ? v[4].data() : nullptr, &p, &callbacks);
      }
    }
    return -1;
  }
};

TEST_P(FailedMeshCalls, LeaveTheCallersGridsAsTheHeaderSays) {
  const FailureCase& c = GetParam();
  sycl::queue queue = make_queue(c.device);
  const sycl::device device = queue.get_device();
  const Grids passed = passed_in();

  const hostsycl::sim::stats start = hostsycl::sim::get_stats(device);
  Grids healthy = passed;
  ASSERT_EQ(run(queue, healthy), 0);
  ASSERT_NE(healthy.grids[0], passed.grids[0]);
  const hostsycl::sim::stats end = hostsycl::sim::get_stats(device);
  const auto count = static_cast<unsigned>(c.fault == Fault::allocation ? end.allocations - start.allocations
                                                                         : end.kernels - start.kernels);
  ASSERT_GT(count, 0u);
  const AfterFailure rule =
      c.which == Export::triplanar && c.device == Device::cpu ? AfterFailure::passed_or_result : AfterFailure::as_passed;

  for (unsigned k = 1; k <= count; ++k) {
    SCOPED_TRACE("fault at " + std::to_string(k) + " of " + std::to_string(count));
    hostsycl::sim::faults& faults = hostsycl::sim::faults_of(device);
    if (c.fault == Fault::kernel_before) faults.fail_kernel_before = k;
    if (c.fault == Fault::kernel_after) faults.fail_kernel_after = k;
    if (c.fault == Fault::allocation) faults.fail_allocation_after = k;
    Grids after = passed;
    const std::int32_t status = run(queue, after);
    faults = hostsycl::sim::faults{};
    if (status == 0) {
      // Only a refused allocation may be absorbed, and then the call is whole.
      EXPECT_EQ(c.fault, Fault::allocation);
      EXPECT_EQ(after.grids, healthy.grids);
      continue;
    }
    EXPECT_TRUE(status == 2 || status == 3) << "status " << status;
    for (std::size_t a = 0; a < after.grids.size(); ++a)
      vorn_test::expect_after_failure(rule, after.grids[a], passed.grids[a], healthy.grids[a],
                                      "grid " + std::to_string(a));
  }
}

std::vector<FailureCase> all_cases() {
  std::vector<FailureCase> cases;
  const std::pair<Export, bool> exports[] = {{Export::render_mesh, false},
                                             {Export::render_mesh, true},
                                             {Export::triplanar, false},
                                             {Export::triplanar, true},
                                             {Export::point_cloud, false},
                                             {Export::point_cloud_without_maps, false}};
  for (const auto& [which, supersample] : exports)
    for (const Device device : {Device::cpu, Device::gpu})
      for (const Fault fault : {Fault::kernel_before, Fault::kernel_after, Fault::allocation})
        cases.push_back({which, supersample, device, fault});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedMeshCalls, testing::ValuesIn(all_cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
