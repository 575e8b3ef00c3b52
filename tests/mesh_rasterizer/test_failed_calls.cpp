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
// And the keep-the-maximum renders with new device memory holding a word
// that names a triangle far past the mesh, or the device's default pattern:
// whichever kernel fails, the call ends in 3 and settles no cell from that
// word.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "kernel/max_payload.hpp"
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
// raised, and a distinct pattern in [0, 1) for each other grid; n × n cells.
Grids passed_in(int n = side) {
  Grids g;
  const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  for (std::size_t a = 0; a < 5; ++a) {
    std::vector<float> v(count);
    for (std::size_t k = 0; k < count; ++k) {
      const auto x = static_cast<float>(k % static_cast<std::size_t>(n)),
                 y = static_cast<float>(k / static_cast<std::size_t>(n));
      v[k] = a == 0 ? -50.0f + 6.0f * std::sin(0.3f * x) * std::cos(0.2f * y)
                    : 0.25f + 0.125f * static_cast<float>((k + 3 * a) % 5);
    }
    g.grids.push_back(v);
  }
  return g;
}

Parameters record_of(const FailureCase& c, int n = side) {
  Parameters p{};
  p.width = n;
  p.height = n;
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


// Calls one export with record `p` on the grids.
std::int32_t call_export(Export which, sycl::queue& queue, Parameters p, Grids& g, const HostCallbacks& callbacks) {
  std::vector<std::vector<float>>& v = g.grids;
  const Mesh mesh = unit_mesh.record(&normals);
  switch (which) {
    case Export::render_mesh:
      return MeshRasterizer_RenderMesh(&queue, &mesh, v[0].data(), v[1].data(), &p, &callbacks);
    case Export::triplanar:
      return MeshRasterizer_RenderMeshWithTriplanarDisplacement(&queue, &mesh, v[0].data(), v[2].data(), v[3].data(),
                                                                v[4].data(), &p, &callbacks);
    case Export::point_cloud:
    case Export::point_cloud_without_maps: {
      p.point_count = static_cast<std::int32_t>(points.size() / 3);
      const bool maps = which == Export::point_cloud;
      return MeshRasterizer_RenderPointCloud(&queue, points.data(), v[0].data(), v[1].data(),
                                             maps ? v[2].data() : nullptr, maps ? v[3].data() : nullptr,
                                             maps ? v[4].data() : nullptr, &p, &callbacks);
    }
  }
  return -1;
}

class FailedMeshCalls : public vorn_test::CpuAndGpuTest, public testing::WithParamInterface<FailureCase> {
 protected:
  std::int32_t run(sycl::queue& queue, Grids& g) {
    return call_export(GetParam().which, queue, record_of(GetParam()), g, recorder.callbacks());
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

// ---- A failed draw before the settle pass ----------------------------------------------------

// The keep-the-maximum renders start each cell's word from the cell's height
// (payload 0: no triangle), let the triangles offer theirs, and settle each
// won cell from the triangle its payload names. When a kernel fails, the
// words may still hold what new device memory held: the word of
// (+0, payload 2^24), which names triangle 2^24 − 1 of a mesh of 72, or the
// device's default pattern, whose words hold the non-zero key −5.8e−39. A
// cell no triangle reaches, or reaches only below 0, keeps that word; the run
// must end in 3 when any kernel fails, without settling a cell from it (from
// the claim word the settle pass would read far past the mesh's triangles,
// from the default pattern it would write −5.8e−39 into the cell).
constexpr int settle_side = 64;

enum class Poison { claim_word, default_pattern };

struct SettleCase {
  const char* name;
  Export which;
  Device device;
  Poison poison;
  void (*edit)(Parameters& p);
};
void PrintTo(const SettleCase& c, std::ostream* out) { *out << c.name; }

// A mesh half the fitted size leaves the cells around it undrawn.
void half_size(Parameters& p) { p.scale = 0.5f; }
// Heights scaled by −1 put every triangle below 0.
void below_zero(Parameters& p) { p.height_scale = -1.0f; }

// The processor's triplanar render draws on its own path (one work-item per
// triangle) and checks before its own settle pass, so it has cases beside
// the GPU's.
const SettleCase settle_cases[] = {
    {"RenderMeshHalfSizeCpu", Export::render_mesh, Device::cpu, Poison::claim_word, half_size},
    {"TriplanarBelowZeroGpu", Export::triplanar, Device::gpu, Poison::claim_word, below_zero},
    {"TriplanarBelowZeroCpu", Export::triplanar, Device::cpu, Poison::claim_word, below_zero},
    {"TriplanarBelowZeroDefaultPoisonCpu", Export::triplanar, Device::cpu, Poison::default_pattern, below_zero},
};

class SettleAfterFailedDraw : public vorn_test::CpuAndGpuTest, public testing::WithParamInterface<SettleCase> {
 protected:
  // Poisons the first MiB of each block: a 64 × 64 grid of words is 32 KiB.
  SettleAfterFailedDraw() : CpuAndGpuTest(std::size_t{1} << 20) {}
};

TEST_P(SettleAfterFailedDraw, EndsInThreeWhicheverKernelFails) {
  const SettleCase& c = GetParam();
  sycl::queue queue = make_queue(c.device);
  const sycl::device device = queue.get_device();
  hostsycl::sim::faults& faults = hostsycl::sim::faults_of(device);
  if (c.poison == Poison::claim_word) {
    const std::uint64_t claim_word = pack_max_payload(+0.0f, 1u << 24);
    faults.poison_pattern.resize(sizeof claim_word);
    std::memcpy(faults.poison_pattern.data(), &claim_word, sizeof claim_word);
  }
  Parameters p = record_of(FailureCase{c.which, false, c.device, Fault::kernel_before}, settle_side);
  c.edit(p);
  const Grids passed = passed_in(settle_side);

  const hostsycl::sim::stats start = hostsycl::sim::get_stats(device);
  Grids healthy = passed;
  ASSERT_EQ(call_export(c.which, queue, p, healthy, recorder.callbacks()), 0);
  const auto count = static_cast<unsigned>(hostsycl::sim::get_stats(device).kernels - start.kernels);
  ASSERT_GT(count, 0u);
  const AfterFailure rule =
      c.which == Export::triplanar && c.device == Device::cpu ? AfterFailure::passed_or_result : AfterFailure::as_passed;

  for (unsigned k = 1; k <= count; ++k) {
    SCOPED_TRACE("kernel " + std::to_string(k) + " of " + std::to_string(count) + " fails before it runs");
    faults.fail_kernel_before = k;
    Grids after = passed;
    EXPECT_EQ(call_export(c.which, queue, p, after, recorder.callbacks()), 3);
    faults.fail_kernel_before = 0;
    for (std::size_t a = 0; a < after.grids.size(); ++a)
      vorn_test::expect_after_failure(rule, after.grids[a], passed.grids[a], healthy.grids[a],
                                      "grid " + std::to_string(a));
  }
}

INSTANTIATE_TEST_SUITE_P(PoisonedWords, SettleAfterFailedDraw, testing::ValuesIn(settle_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
