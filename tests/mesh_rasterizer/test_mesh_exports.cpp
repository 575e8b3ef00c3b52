// The four mesh exports through their entry points: refusals before any
// callback, the callbacks of a run, supersampling, the host's vertices, empty
// meshes, memory shortage and the point cloud's triangulation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mesh_support.hpp"

#include <stddef.h>
#include <stdint.h>
namespace public_api {
#include "vorn/vorn.h"
}

using mesh_rasterizer::Mesh;
using mesh_rasterizer::Parameters;
using mesh_rasterizer::vec2;

namespace {

// The exports through the public header, with the library's record types.
template <typename T, typename U>
T* as(U* p) {
  // Reads the same memory as the public header's type; this holds only because the static_asserts
  // below pin every field of the records to the same offset and size.
  return reinterpret_cast<T*>(p);
}

// The wrappers in this anonymous namespace take the library's record types, so the unqualified
// calls in the tests below resolve here and each call crosses the real entry point declared in
// vorn.h.
std::int32_t MeshRasterizer_RenderMesh(sycl::queue* q, const Mesh* m, float* h, float* r, Parameters* p,
                                       const HostCallbacks* c) {
  return public_api::MeshRasterizer_RenderMesh(as<public_api::VornQueue>(q), as<const public_api::Mesh>(m), h, r,
                                               as<public_api::MeshRasterizerParameters>(p),
                                               as<const public_api::HostCallbacks>(c));
}
std::int32_t MeshRasterizer_RenderMeshWithTriplanarDisplacement(sycl::queue* q, const Mesh* m, float* h,
                                                                const float* a, const float* b, const float* c,
                                                                Parameters* p, const HostCallbacks* cb) {
  return public_api::MeshRasterizer_RenderMeshWithTriplanarDisplacement(
      as<public_api::VornQueue>(q), as<const public_api::Mesh>(m), h, a, b, c,
      as<public_api::MeshRasterizerParameters>(p), as<const public_api::HostCallbacks>(cb));
}
std::int32_t MeshRasterizer_ComputeTangentSpaceNormals(sycl::queue* q, const Mesh* m, float* h, float* x, float* y,
                                                       float* z, vec2* hit, Parameters* p, const HostCallbacks* c) {
  return public_api::MeshRasterizer_ComputeTangentSpaceNormals(
      as<public_api::VornQueue>(q), as<const public_api::Mesh>(m), h, x, y, z, as<public_api::MeshPoint2>(hit),
      as<public_api::MeshRasterizerParameters>(p), as<const public_api::HostCallbacks>(c));
}
std::int32_t MeshRasterizer_RenderPointCloud(sycl::queue* q, const float* points, float* h, float* r, float* a,
                                             float* b, float* c, Parameters* p, const HostCallbacks* cb) {
  return public_api::MeshRasterizer_RenderPointCloud(as<public_api::VornQueue>(q), points, h, r, a, b, c,
                                                     as<public_api::MeshRasterizerParameters>(p),
                                                     as<const public_api::HostCallbacks>(cb));
}

}  // namespace

namespace {

// Each use asserts that one field sits at the same offset with the same size in both records, so a
// field the library moves or resizes breaks the build rather than being misread through `as`.
#define SAME_FIELD(field)                                                                                  \
  static_assert(offsetof(public_api::MeshRasterizerParameters, field) == offsetof(Parameters, field) && \
                sizeof(public_api::MeshRasterizerParameters::field) == sizeof(Parameters::field))
// The whole-size check catches a field or padding present in one record but not listed below.
static_assert(sizeof(public_api::MeshRasterizerParameters) == sizeof(Parameters));
SAME_FIELD(width);
SAME_FIELD(height);
SAME_FIELD(point_count);
SAME_FIELD(height_scale);
SAME_FIELD(rotation_x);
SAME_FIELD(rotation_y);
SAME_FIELD(rotation_z);
SAME_FIELD(scale);
SAME_FIELD(offset_x);
SAME_FIELD(offset_y);
SAME_FIELD(base_height);
SAME_FIELD(displacement_strength);
SAME_FIELD(displacement_bias);
SAME_FIELD(normalize_displacement);
SAME_FIELD(ground);
SAME_FIELD(supersample);
#undef SAME_FIELD
// The mesh record must line up field by field, since the wrappers pass the library's Mesh as the
// header's.
static_assert(sizeof(public_api::Mesh) == sizeof(Mesh) && offsetof(public_api::Mesh, vertices) == offsetof(Mesh, vertices) &&
              offsetof(public_api::Mesh, vertex_count) == offsetof(Mesh, vertex_count) &&
              offsetof(public_api::Mesh, triangles) == offsetof(Mesh, triangles) &&
              offsetof(public_api::Mesh, triangle_count) == offsetof(Mesh, triangle_count) &&
              offsetof(public_api::Mesh, normals) == offsetof(Mesh, normals));
// Fixes the header's vector and triangle records at 16 bytes each and its hit point at the size of
// vec2, so arrays of them stride alike.
static_assert(sizeof(public_api::MeshVector) == 16 && sizeof(public_api::MeshTriangle) == 16 &&
              sizeof(public_api::MeshPoint2) == sizeof(vec2));

using mesh_test::HostMesh;
using mesh_test::vec3;
using vorn_test::CallbackEvent;
using vorn_test::Device;

// Statuses the exports return: 0 for a finished run, 2 when memory is short, 3 for a refusal or
// error.
constexpr std::int32_t status_done = 0;
constexpr std::int32_t status_out_of_memory = 2;
constexpr std::int32_t status_error = 3;
// Non-finite inputs for the refusal cases and the point-cloud cases that must be rejected.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Zero-filled record: no rotation, offset, displacement or supersampling; height scale and scale
// are 1 because a zero height scale is itself refused below.
Parameters mesh_record(int width, int height) {
  Parameters record{};
  record.width = width;
  record.height = height;
  record.height_scale = 1.0f;
  record.scale = 1.0f;
  return record;
}

// A small bumpy mesh in its own coordinates.
HostMesh bumpy_mesh() { return mesh_test::grid_mesh(3, 2, 4); }

// The base supplies make_queue for either device and the recorder whose callbacks log every event
// a call makes.
class MeshExportTest : public vorn_test::CpuAndGpuTest {};

// ---- Refusals -------------------------------------------------------------------------

struct Refusal {
  // Printed with a failing expectation so the case can be told apart.
  const char* name;
  // Takes the queue and callbacks as arguments so that a case can pass null for either instead.
  std::function<std::int32_t(sycl::queue*, const HostCallbacks*)> call;
};

TEST_F(MeshExportTest, BadArgumentsAreRefusedBeforeAnyCallback) {
  // The case-building lambdas capture nothing, so the mesh, normals and grids they reach must have
  // static storage.
  static HostMesh mesh = bumpy_mesh();
  static std::vector<vec3> normals(mesh.vertices.size(), vec3(0, 0, 1));
  static std::vector<float> grid(64, 0.0f), other(64, 0.0f), third(64, 0.0f), fourth(64, 0.0f);
  static std::vector<vec2> hits(64);
  static std::vector<float> points = {1.5f, 1.5f, 1, 5.5f, 1.5f, 1, 1.5f, 5.5f, 1};
  // Returns a closure holding copies of the mesh and record; it is mutable because the exports
  // take a non-const record and may rewrite it, as supersampling does.
  const auto render = [](Mesh m, Parameters p) {
    return [m, p](sycl::queue* q, const HostCallbacks* c) mutable {
      return MeshRasterizer_RenderMesh(q, &m, grid.data(), nullptr, &p, c);
    };
  };
  const auto triplanar = [](Mesh m, Parameters p) {
    return [m, p](sycl::queue* q, const HostCallbacks* c) mutable {
      return MeshRasterizer_RenderMeshWithTriplanarDisplacement(q, &m, grid.data(), other.data(), third.data(),
                                                                fourth.data(), &p, c);
    };
  };
  const auto tangent = [](Mesh m, Parameters p) {
    return [m, p](sycl::queue* q, const HostCallbacks* c) mutable {
      return MeshRasterizer_ComputeTangentSpaceNormals(q, &m, grid.data(), other.data(), third.data(), fourth.data(),
                                                       hits.data(), &p, c);
    };
  };
  // Passes null for all three maps, which a good point-cloud call accepts; only the record and
  // points vary.
  const auto cloud = [](Parameters p, const float* pts) {
    return [p, pts](sycl::queue* q, const HostCallbacks* c) mutable {
      return MeshRasterizer_RenderPointCloud(q, pts, grid.data(), other.data(), nullptr, nullptr, nullptr, &p, c);
    };
  };
  const Mesh good = mesh.record(&normals);
  const Parameters p8 = mesh_record(8, 8);
  // The second triangle names vertex 99, which every "index out of range" case expects the export
  // to refuse.
  Mesh bad_index = good;
  static std::vector<mesh_test::uvec3> bad_triangles = {mesh_test::uvec3(0, 1, 2), mesh_test::uvec3(0, 1, 99)};
  bad_index.triangles = bad_triangles.data();
  bad_index.triangle_count = 2;
  Mesh no_vertices = good;
  no_vertices.vertices = nullptr;
  Mesh no_triangles = good;
  no_triangles.triangles = nullptr;
  Mesh no_normals = good;
  no_normals.normals = nullptr;
  // Copies the good 8 × 8 record and applies one change, so each case differs from a call that
  // would succeed in a single field.
  const auto with = [&](auto change) {
    Parameters p = p8;
    change(p);
    return p;
  };
  // Three points, matching the nine floats of `points`.
  Parameters cloud_record = p8;
  cloud_record.point_count = 3;

  // Every case must return 3 and log no callback event.
  const Refusal cases[] = {
      {"render null mesh",
       [&](sycl::queue* q, const HostCallbacks* c) {
         Parameters p = p8;
         return MeshRasterizer_RenderMesh(q, nullptr, grid.data(), nullptr, &p, c);
       }},
      {"render null heights",
       [&](sycl::queue* q, const HostCallbacks* c) {
         Parameters p = p8;
         return MeshRasterizer_RenderMesh(q, &good, nullptr, nullptr, &p, c);
       }},
      {"render null record",
       [&](sycl::queue* q, const HostCallbacks* c) {
         return MeshRasterizer_RenderMesh(q, &good, grid.data(), nullptr, nullptr, c);
       }},
      {"render null queue",
       [&](sycl::queue*, const HostCallbacks* c) {
         Parameters p = p8;
         return MeshRasterizer_RenderMesh(nullptr, &good, grid.data(), nullptr, &p, c);
       }},
      {"render null callbacks",
       [&](sycl::queue* q, const HostCallbacks*) {
         Parameters p = p8;
         return MeshRasterizer_RenderMesh(q, &good, grid.data(), nullptr, &p, nullptr);
       }},
      {"render index out of range", render(bad_index, p8)},
      {"render null vertices", render(no_vertices, p8)},
      {"render null triangles", render(no_triangles, p8)},
      {"render zero width", render(good, with([](Parameters& p) { p.width = 0; }))},
      {"render negative height", render(good, with([](Parameters& p) { p.height = -8; }))},
      {"render doubled extent too large",
       render(good, with([](Parameters& p) { p.width = p.height = 30000; p.supersample = 1; }))},
      {"render zero height scale", render(good, with([](Parameters& p) { p.height_scale = 0; }))},
      {"render NaN scale", render(good, with([](Parameters& p) { p.scale = nan; }))},
      {"render infinite rotation", render(good, with([](Parameters& p) { p.rotation_y = inf; }))},
      {"render huge offset", render(good, with([](Parameters& p) { p.offset_x = 3e38f; }))},
      {"render huge height scale", render(good, with([](Parameters& p) { p.height_scale = 1e38f; }))},
      {"triplanar null normals", triplanar(no_normals, p8)},
      {"triplanar index out of range", triplanar(bad_index, p8)},
      {"triplanar NaN strength", triplanar(good, with([](Parameters& p) { p.displacement_strength = nan; }))},
      {"triplanar infinite bias", triplanar(good, with([](Parameters& p) { p.displacement_bias = -inf; }))},
      {"triplanar tiny height scale", triplanar(good, with([](Parameters& p) { p.height_scale = 1e-39f; }))},
      {"tangent zero height scale", tangent(good, with([](Parameters& p) { p.height_scale = 0; }))},
      {"tangent index out of range", tangent(bad_index, p8)},
      {"cloud negative count", cloud(with([](Parameters& p) { p.point_count = -1; }), points.data())},
      {"cloud null points", cloud(cloud_record, nullptr)},
      {"cloud zero width", cloud(with([](Parameters& p) { p.width = 0; p.point_count = 3; }), points.data())},
      {"cloud null randoms",
       [&](sycl::queue* q, const HostCallbacks* c) {
         // Unlike RenderMesh, which runs with null randoms in the cases above, the point cloud is
         // expected to refuse a null random grid.
         Parameters p = cloud_record;
         return MeshRasterizer_RenderPointCloud(q, points.data(), grid.data(), nullptr, nullptr, nullptr, nullptr, &p,
                                                c);
       }},
  };
  // Refusals are checked on the processor queue only.
  sycl::queue queue = make_queue(Device::cpu);
  const HostCallbacks callbacks = recorder.callbacks();
  for (const Refusal& c : cases) {
    EXPECT_EQ(c.call(&queue, &callbacks), status_error) << c.name;
    // The recorder is not cleared between cases, so an event from any case fails that case and
    // every later one.
    EXPECT_TRUE(recorder.events().empty()) << c.name;
  }
  // A bitwise compare, so a refusal that wrote −0 or NaN into the shared heights grid is still
  // caught.
  EXPECT_TRUE(mesh_test::same_bits(grid, std::vector<float>(64, 0.0f)));
}

// ---- Runs -----------------------------------------------------------------------------------

TEST_F(MeshExportTest, RunReportsProgressOnceAndReservesTheEstimate) {
  HostMesh mesh = bumpy_mesh();
  const Mesh record_mesh = mesh.record();
  std::vector<float> heights(32 * 16, 0.0f), randoms(32 * 16, -1.0f);
  Parameters record = mesh_record(32, 16);
  sycl::queue queue = make_queue(Device::cpu);
  const HostCallbacks callbacks = recorder.callbacks();
  ASSERT_EQ(MeshRasterizer_RenderMesh(&queue, &record_mesh, heights.data(), randoms.data(), &record, &callbacks),
            status_done);
  // 64 MiB, reserved before the single progress report and released after it, in that order.
  const std::uint64_t reservation = std::uint64_t{64} << 20;
  EXPECT_EQ(recorder.events(), (std::vector<CallbackEvent>{vorn_test::reserve_event(reservation),
                                                           vorn_test::progress_event(0),
                                                           vorn_test::release_event(reservation)}));
  // Counts cells raised above their starting 0; more than 256 of the 512 must be raised, and each
  // raised cell must carry a random of at least 0, having started at −1.
  int raised = 0;
  for (std::size_t m = 0; m < heights.size(); ++m)
    if (heights[m] > 0.0f) {
      ++raised;
      EXPECT_GE(randoms[m], 0.0f);
    }
  EXPECT_GT(raised, 256);
}

TEST_F(MeshExportTest, HostVerticesStayUnchangedAndRepeatedCallsAgree) {
  for (const Device device : {Device::cpu, Device::gpu}) {
    // A fresh mesh per device so that the first device's run cannot change what the second one
    // sees.
    HostMesh mesh = bumpy_mesh();
    const std::vector<vec3> before = mesh.vertices;
    const Mesh record_mesh = mesh.record();
    sycl::queue queue = make_queue(device);
    const HostCallbacks callbacks = recorder.callbacks();
    std::vector<float> first(20 * 20, 0.25f), second(20 * 20, 0.25f);
    std::vector<float> first_random(400, 0.0f), second_random(400, 0.0f);
    Parameters record = mesh_record(20, 20);
    record.rotation_z = 30.0f;
    record.ground = 1;
    ASSERT_EQ(MeshRasterizer_RenderMesh(&queue, &record_mesh, first.data(), first_random.data(), &record, &callbacks),
              status_done);
    ASSERT_EQ(MeshRasterizer_RenderMesh(&queue, &record_mesh, second.data(), second_random.data(), &record,
                                        &callbacks),
              status_done);
    // Compares raw bytes, so any write the export makes to the host's vertex array fails the test,
    // even one that rounds back to the same value.
    EXPECT_EQ(std::memcmp(before.data(), mesh.vertices.data(), before.size() * sizeof(vec3)), 0);
    // Two runs on the same queue with the same inputs must agree bit for bit in heights and
    // randoms.
    EXPECT_TRUE(mesh_test::same_bits(first, second));
    EXPECT_TRUE(mesh_test::same_bits(first_random, second_random));
  }
}

// Supersampling renders at 2W × 2H over the doubled grid and averages 2 × 2
// blocks back; the record stays doubled.
TEST_F(MeshExportTest, SupersamplingAveragesTheDoubledRenderAndDoublesTheRecord) {
  // Odd sizes, so no doubled row or column lines up with a power of two.
  const int w = 13, h = 9;
  HostMesh mesh = bumpy_mesh();
  const Mesh record_mesh = mesh.record();
  const std::vector<float> start = mesh_test::starting_heights(3, w, h);
  for (const Device device : {Device::cpu, Device::gpu}) {
    sycl::queue queue = make_queue(device);
    const HostCallbacks callbacks = recorder.callbacks();
    // The doubled render, by hand.
    std::vector<float> big(std::size_t(4) * w * h), big_random(big.size(), 0.5f);
    // Each starting cell fills a 2 × 2 block; for example big cell (5, 3) takes start cell (2, 1),
    // since 5 / 2 = 2 and 3 / 2 = 1.
    for (int y = 0; y < 2 * h; ++y)
      for (int x = 0; x < 2 * w; ++x) big[y * 2 * w + x] = start[(y / 2) * w + x / 2];
    Parameters doubled = mesh_record(2 * w, 2 * h);
    ASSERT_EQ(MeshRasterizer_RenderMesh(&queue, &record_mesh, big.data(), big_random.data(), &doubled, &callbacks),
              status_done);
    // The supersampled call starts from the undoubled heights and must give the average of the
    // doubled call's blocks.
    std::vector<float> heights = start, randoms(start.size(), 0.5f);
    Parameters record = mesh_record(w, h);
    record.supersample = 1;
    ASSERT_EQ(MeshRasterizer_RenderMesh(&queue, &record_mesh, heights.data(), randoms.data(), &record, &callbacks),
              status_done);
    // The export leaves the record rewritten to the doubled size, 26 × 18.
    EXPECT_EQ(record.width, 2 * w);
    EXPECT_EQ(record.height, 2 * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Sums the block in one fixed order before scaling by 0.25; float sums depend on their
        // order, and the height check below compares bits.
        const auto mean = [&](const std::vector<float>& g) {
          const int W = 2 * w;
          return (g[2 * y * W + 2 * x + 1] + g[2 * y * W + 2 * x] + g[(2 * y + 1) * W + 2 * x] +
                  g[(2 * y + 1) * W + 2 * x + 1]) *
                 0.25f;
        };
        const float expected = mean(big);
        const float got = heights[y * w + x];
        // Heights must match bit for bit; randoms are compared by value only.
        EXPECT_TRUE(std::memcmp(&expected, &got, sizeof(float)) == 0) << x << "," << y;
        EXPECT_EQ(randoms[y * w + x], mean(big_random)) << x << "," << y;
      }
  }
}

// With the triangle list emptied the call still ends in 0, accepts null randoms and leaves every
// height untouched.
TEST_F(MeshExportTest, MeshWithoutTrianglesChangesNothing) {
  HostMesh mesh = bumpy_mesh();
  mesh.triangles.clear();
  const Mesh record_mesh = mesh.record();
  std::vector<float> heights(64, 0.5f);
  Parameters record = mesh_record(8, 8);
  sycl::queue queue = make_queue(Device::gpu);
  const HostCallbacks callbacks = recorder.callbacks();
  // The GPU path must also run to completion with nothing to draw.
  EXPECT_EQ(MeshRasterizer_RenderMesh(&queue, &record_mesh, heights.data(), nullptr, &record, &callbacks),
            status_done);
  EXPECT_TRUE(mesh_test::same_bits(heights, std::vector<float>(64, 0.5f)));
}

TEST_F(MeshExportTest, EstimateBeyondTheDeviceGivesStatusTwoWithoutCallbacks) {
  HostMesh mesh = bumpy_mesh();
  const Mesh record_mesh = mesh.record();
  std::vector<float> heights(64, 0.5f);
  Parameters record = mesh_record(8, 8);
  record.width = 40000;
  record.height = 40000;  // 1.6e9 cells × 24 bytes > 16 GiB
  sycl::queue queue = make_queue(Device::gpu);
  const HostCallbacks callbacks = recorder.callbacks();
  // The estimate exceeds the device, so the call ends in 2 before any reserve or progress
  // callback.
  EXPECT_EQ(MeshRasterizer_RenderMesh(&queue, &record_mesh, heights.data(), nullptr, &record, &callbacks),
            status_out_of_memory);
  EXPECT_TRUE(recorder.events().empty());
}

TEST_F(MeshExportTest, PointCloudOfTooFewPointsReportsNotTriangulation) {
  struct Case {
    const char* name;
    std::vector<float> points;
  };
  // Each case has too few distinct points in the plane: none, two, all on one line, or all at one
  // x, y with different z; the last case has non-finite coordinates.
  const Case cases[] = {
      {"none", {}},
      {"two", {2, 2, 1, 5, 5, 1}},
      {"collinear", {2, 2, 1, 3, 3, 1, 4, 4, 1, 5, 5, 1}},
      {"one place", {3, 3, 1, 3, 3, 2, 3, 3, 3}},
      {"non-finite", {2, 2, 1, nan, 5, 1, 2, 5, inf}},
  };
  for (const Case& c : cases) {
    // Errors accumulate in the recorder, so it is cleared for each case to leave exactly one
    // message to compare.
    recorder.clear();
    std::vector<float> heights(64, 0.5f), randoms(64, 0.5f);
    Parameters record = mesh_record(8, 8);
    // Counts whole points of three floats; the empty case passes 0.
    record.point_count = static_cast<std::int32_t>(c.points.size() / 3);
    sycl::queue queue = make_queue(Device::cpu);
    const HostCallbacks callbacks = recorder.callbacks();
    EXPECT_EQ(MeshRasterizer_RenderPointCloud(&queue, c.points.data(), heights.data(), randoms.data(), nullptr,
                                              nullptr, nullptr, &record, &callbacks),
              status_error)
        << c.name;
    // The only error logged must be the triangulation failure, not a refusal of the arguments.
    EXPECT_EQ(recorder.errors(), std::vector<std::string>{"Error: not triangulation"}) << c.name;
    // The failed triangulation must write nothing into the heights.
    EXPECT_TRUE(mesh_test::same_bits(heights, std::vector<float>(64, 0.5f))) << c.name;
  }
}

}  // namespace
