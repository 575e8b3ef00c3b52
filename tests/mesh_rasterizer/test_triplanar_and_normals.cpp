// Triplanar displacement per vertex against a direct transcription of the
// sampling, the export's identities, and the tangent-space normal bake on
// flat, sloped and partly covered fields, with the bounded walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mesh_rasterizer/surface_sampling.hpp"
#include "mesh_rasterizer/tangent_normals.hpp"
#include "mesh_support.hpp"

using mesh_rasterizer::Mesh;
using mesh_rasterizer::Parameters;
using mesh_rasterizer::vec2;

extern "C" {
std::int32_t MeshRasterizer_RenderMeshWithTriplanarDisplacement(sycl::queue*, const Mesh*, float*, const float*,
                                                                const float*, const float*, Parameters*,
                                                                const HostCallbacks*);
std::int32_t MeshRasterizer_ComputeTangentSpaceNormals(sycl::queue*, const Mesh*, float*, float*, float*, float*,
                                                       vec2*, Parameters*, const HostCallbacks*);
}

namespace {

using mesh_test::HostMesh;
using mesh_test::vec3;
using vorn_test::Device;

constexpr std::int32_t status_done = 0;

// Bilinear sample of a columns × rows map, written from the formula.
float sample(const std::vector<float>& m, int columns, int rows, float c, float r) {
  const auto axis = [](float v, int n, int& i0, int& i1, float& f) {
    const int i = static_cast<int>(v);
    i0 = std::min(std::max(i, 0), n - 1);
    i1 = std::min(std::max(i + 1, 0), n - 1);
    f = v - static_cast<float>(i0);
  };
  int c0, c1, r0, r1;
  float fc, fr;
  axis(c, columns, c0, c1, fc);
  axis(r, rows, r0, r1, fr);
  const float top = (1 - fc) * m[r0 * columns + c0] + fc * m[r0 * columns + c1];
  const float bottom = (1 - fc) * m[r1 * columns + c0] + fc * m[r1 * columns + c1];
  return top + fr * (bottom - top);
}

class TriplanarTest : public vorn_test::CpuAndGpuTest {
 protected:
  static constexpr int w = 6, h = 4;
  std::vector<float> map_a, map_b, map_c;
  Parameters record{};

  void SetUp() override {
    vorn_test::CpuAndGpuTest::SetUp();
    for (int i = 0; i < w * h; ++i) {
      map_a.push_back(0.1f * i);
      map_b.push_back(1.0f + 0.05f * i * i);
      map_c.push_back(std::sin(0.3f * i));
    }
    record.width = w;
    record.height = h;
    record.height_scale = 0.5f;
    record.displacement_strength = 0.3f;
    record.displacement_bias = 0.2f;
  }

  // The displaced vertex from the library.
  vec3 displaced(vec3 p, vec3 n, bool normalize, Device device) {
    sycl::queue queue = make_queue(device);
    std::vector<vec3> vertex{p}, normal{n};
    {
      usm_ptr<vec3, 1> vertices(sycl::range<1>(1), queue, vertex.data(), true, false);
      usm_ptr<vec3, 1> normals(sycl::range<1>(1), queue, normal.data(), false, true);
      const sycl::range<2> extent(h, w);
      usm_ptr<float, 2> a(extent, queue, map_a.data(), false, true), b(extent, queue, map_b.data(), false, true),
          c(extent, queue, map_c.data(), false, true);
      if (normalize)
        MeshRasterizer::process_vertices_with_displacement<true>(vertices, normals, a, b, c, queue, record);
      else
        MeshRasterizer::process_vertices_with_displacement<false>(vertices, normals, a, b, c, queue, record);
    }
    return vertex[0];
  }
};

TEST_F(TriplanarTest, VerticesMoveAlongTheirNormalsByTheBlendedSamples) {
  const vec3 p(0.4f, 0.6f, 0.3f);
  const float span = 1.0f * w;  // k = 1
  const float sa = sample(map_a, w, h, p.x() * span - 0.5f, 1.0f * (p.y() * h) - 0.5f);
  const float sb = sample(map_b, w, h, p.x() * span - 0.5f, p.z() * span - 0.5f);
  const float sc = sample(map_c, w, h, p.y() * span - 0.5f, p.z() * span - 0.5f);
  const auto d = [&](float s) { return (s + record.displacement_bias) * record.displacement_strength; };
  struct Case {
    vec3 normal;
    bool normalize;
    vec3 expected;  // before scaling to pixels
  };
  const Case cases[] = {
      {vec3(0, 0, 1), true, p},
      {vec3(0, 0, 1), false, vec3(p.x(), p.y(), p.z() + d(sa))},
      {vec3(1, 0, 0), true, vec3(p.x() + d(sc), p.y(), p.z())},
      {vec3(1, 0, 0), false, vec3(p.x() + d(sc), p.y(), p.z())},
      {vec3(0, -2, 0), true, vec3(p.x(), p.y() - d(sb), p.z())},
      {vec3(0, 0, 0), true, p},
      {vec3(0, 0, 0), false, p},
  };
  for (const Case& c : cases)
    for (const Device device : {Device::cpu, Device::gpu}) {
      const vec3 got = displaced(p, c.normal, c.normalize, device);
      EXPECT_FLOAT_EQ(got.x(), c.expected.x() * w) << c.normal.x() << c.normal.y() << c.normal.z() << c.normalize;
      EXPECT_FLOAT_EQ(got.y(), c.expected.y() * h) << c.normal.x() << c.normal.y() << c.normal.z() << c.normalize;
      EXPECT_FLOAT_EQ(got.z(), c.expected.z() * 2.0f) << c.normal.x() << c.normal.y() << c.normal.z() << c.normalize;
    }
}

// With strength 0 the export equals the work-group rasterizer's maximum over
// the mesh scaled to pixels, whatever the maps hold.
TEST_F(TriplanarTest, ZeroStrengthRendersTheScaledMesh) {
  const int W = 40, H = 30;
  HostMesh mesh = mesh_test::grid_mesh(1, 1, 7);  // the unit square
  std::vector<vec3> normals(mesh.vertices.size(), vec3(0.3f, 0.1f, 0.9f));
  std::vector<float> maps(W * H, 5.0f);
  HostMesh scaled = mesh;
  for (vec3& v : scaled.vertices) v = vec3(v.x() * W, v.y() * H, v.z() * (1.0f / 0.5f));
  mesh_reference::images expected{W, H, mesh_test::starting_heights(4, W, H), {}};
  const std::vector<float> start = expected.heights;
  mesh_reference::render3_reference(scaled.reference_vertices(), scaled.reference_triangles(), expected, nullptr);
  for (const Device device : {Device::cpu, Device::gpu}) {
    sycl::queue queue = make_queue(device);
    const HostCallbacks callbacks = recorder.callbacks();
    Parameters p = record;
    p.width = W;
    p.height = H;
    p.displacement_strength = 0.0f;
    const Mesh m = mesh.record(&normals);
    std::vector<float> heights = start;
    ASSERT_EQ(MeshRasterizer_RenderMeshWithTriplanarDisplacement(&queue, &m, heights.data(), maps.data(),
                                                                 maps.data(), maps.data(), &p, &callbacks),
              status_done);
    EXPECT_TRUE(mesh_test::same_bits(heights, expected.heights));
    p.supersample = 1;
    ASSERT_EQ(MeshRasterizer_RenderMeshWithTriplanarDisplacement(&queue, &m, heights.data(), maps.data(),
                                                                 maps.data(), maps.data(), &p, &callbacks),
              status_done);
    EXPECT_EQ(p.width, 2 * W);
    EXPECT_EQ(p.height, 2 * H);
  }
}

// ---- Tangent-space normals ---------------------------------------------------------------

class TangentNormalTest : public vorn_test::CpuAndGpuTest {
 protected:
  static constexpr int w = 16, h = 12;
  struct Baked {
    std::vector<float> x, y, z;
    std::vector<vec2> hit;
    std::vector<float> field;
  };

  Baked bake(const HostMesh& mesh, std::vector<float> field, Device device) {
    sycl::queue queue = make_queue(device);
    const HostCallbacks callbacks = recorder.callbacks();
    Baked out{std::vector<float>(w * h, -1), std::vector<float>(w * h, -1), std::vector<float>(w * h, -1),
              std::vector<vec2>(w * h), std::move(field)};
    Parameters p{};
    p.width = w;
    p.height = h;
    p.height_scale = 1.0f;
    const Mesh m = mesh.record();
    EXPECT_EQ(MeshRasterizer_ComputeTangentSpaceNormals(&queue, &m, out.field.data(), out.x.data(), out.y.data(),
                                                        out.z.data(), out.hit.data(), &p, &callbacks),
              status_done);
    return out;
  }
};

TEST_F(TangentNormalTest, FlatFieldUnderFlatMeshGivesStraightUpNormalsAtPixelCentres) {
  const HostMesh mesh = mesh_test::grid_mesh(1, 1, 4, 1.0f, 1.0f, 0.3f);
  for (const Device device : {Device::cpu, Device::gpu})
    for (const float level : {0.2f, 0.45f}) {
      const std::vector<float> field(w * h, level);
      const Baked b = bake(mesh, field, device);
      EXPECT_TRUE(mesh_test::same_bits(b.field, field));
      for (int y = 0; y < h - 1; ++y)
        for (int x = 0; x < w - 1; ++x) {
          const int m = y * w + x;
          EXPECT_FLOAT_EQ(b.x[m], 0.5f);
          EXPECT_FLOAT_EQ(b.y[m], 0.5f);
          EXPECT_FLOAT_EQ(b.z[m], 1.0f);
          EXPECT_FLOAT_EQ(b.hit[m].x(), x + 0.5f);
          EXPECT_FLOAT_EQ(b.hit[m].y(), y + 0.5f);
        }
    }
}

TEST_F(TangentNormalTest, SlopesTiltTheEncodedNormal) {
  const HostMesh mesh = mesh_test::grid_mesh(1, 1, 4, 1.0f, 1.0f, 0.5f);
  std::vector<float> rising_x(w * h), rising_to_row_0(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      rising_x[y * w + x] = 0.3f + 0.002f * x;
      rising_to_row_0[y * w + x] = 0.3f + 0.002f * (h - y);
    }
  const Baked bx = bake(mesh, rising_x, Device::cpu);
  const Baked by = bake(mesh, rising_to_row_0, Device::gpu);
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      EXPECT_LT(bx.x[y * w + x], 0.5f);
      EXPECT_FLOAT_EQ(bx.y[y * w + x], 0.5f);
      EXPECT_LT(by.y[y * w + x], 0.5f);
    }
}

// The bake samples normals it computes on the spot; they must be the bits of
// bilinear_sample over the grid compute_global_normals makes, inside, at the
// edges and beyond them (clamped corners, slopes continued down to −1).
TEST_F(TangentNormalTest, NormalsSampledOnTheSpotAreThoseOfTheNormalGrid) {
  std::vector<float> field(w * h);
  for (int i = 0; i < w * h; ++i) field[i] = 0.3f + 0.07f * std::sin(1.3f * i) + 0.002f * (i % w);
  sycl::queue queue = make_queue(Device::cpu);
  Parameters p{};
  p.width = w;
  p.height = h;
  p.height_scale = 3.0f;
  std::vector<vec3> grid(w * h);
  {
    usm_ptr<float, 2> heights(sycl::range<2>(h, w), queue, field.data(), false, true);
    const usm_ptr<vec3, 2> normals = mesh_rasterizer::compute_global_normals(heights, p);
    queue.memcpy(grid.data(), normals.data(), sizeof(vec3) * grid.size());
    queue.wait_and_throw();
  }
  const mesh_rasterizer::sample_grid_of<vec3> defined{grid.data(), w, h};
  const float positions[] = {-3.0f, -1.0f, -0.25f, 0.0f, 0.5f, 3.75f, 10.5f, 14.999f, 15.0f, 16.2f, 40.0f};
  for (const float c : positions)
    for (const float r : positions) {
      SCOPED_TRACE(testing::Message() << "at (" << c << ", " << r << ")");
      const vec3 want = mesh_rasterizer::bilinear_sample(defined, c, r);
      const vec3 got = mesh_rasterizer::sample_global_normal(field.data(), sycl::int2(w, h), p, c, r);
      EXPECT_TRUE(mesh_test::same_bits(std::vector<float>{want.x(), want.y(), want.z()},
                                       std::vector<float>{got.x(), got.y(), got.z()}));
    }
}

// The vertex basis as a serial loop over the triangles, written from its
// definition with the C library's maths.
std::vector<vec3> basis_reference(const HostMesh& mesh, bool tangents) {
  const auto cross = [](vec3 a, vec3 b) {
    return vec3(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(), a.x() * b.y() - a.y() * b.x());
  };
  const auto dot = [](vec3 a, vec3 b) { return a.x() * b.x() + a.y() * b.y() + a.z() * b.z(); };
  const auto unit = [&](vec3 a) { return a / std::sqrt(dot(a, a)); };
  const auto angle = [&](vec3 from, vec3 to_1, vec3 to_2) {
    return std::acos(std::clamp(dot(unit(to_1 - from), unit(to_2 - from)), -1.0f, 1.0f));
  };
  std::vector<vec3> sums(mesh.vertices.size(), vec3(0.0f));
  for (const mesh_rasterizer::uvec3& i : mesh.triangles) {
    const vec3 p0 = mesh.vertices[i.x()], p1 = mesh.vertices[i.y()], p2 = mesh.vertices[i.z()];
    const vec3 f = cross(p1 - p0, p2 - p0);
    const vec3 term = tangents ? vec3(1.0f, 0.0f, -f.x() / f.z()) : -f / std::sqrt(dot(f, f));
    sums[i.x()] += angle(p0, p1, p2) * term;
    sums[i.y()] += angle(p1, p0, p2) * term;
    sums[i.z()] += angle(p2, p1, p0) * term;
  }
  for (vec3& v : sums) v = unit(v);
  return sums;
}

std::vector<float> components(const std::vector<vec3>& v) {
  std::vector<float> out;
  for (const vec3& a : v) out.insert(out.end(), {a.x(), a.y(), a.z()});
  return out;
}

// The kernels give the serial loop's bits on both devices: a jittered grid
// mesh (corners shared by up to six triangles, so the order of the sums
// matters), a fan of 48 triangles around one vertex, which takes each corner
// position in turn, a triangle naming one vertex twice, an upright one
// (f.z = 0: an infinite tangent) and a vertex no triangle uses (a NaN basis).
TEST_F(TangentNormalTest, VertexBasisHasTheBitsOfTheSerialSums) {
  HostMesh mesh = mesh_test::grid_mesh(1, 1, 6, 1.0f, 1.0f, 0.3f);
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
    mesh.vertices[v].x() += 0.011f * std::sin(2.3f * static_cast<float>(v));
    mesh.vertices[v].z() = 0.2f + 0.13f * std::cos(1.7f * static_cast<float>(v));
  }
  const auto n = static_cast<std::uint32_t>(mesh.vertices.size());
  mesh.triangles.push_back(mesh_rasterizer::uvec3(3, 3, 9));
  mesh.vertices.push_back(vec3(0.1f, 0.1f, 0.0f));
  mesh.vertices.push_back(vec3(0.4f, 0.1f, 0.0f));
  mesh.vertices.push_back(vec3(0.1f, 0.1f, 0.5f));
  mesh.triangles.push_back(mesh_rasterizer::uvec3(n, n + 1, n + 2));
  mesh.vertices.push_back(vec3(0.5f, 0.5f, 0.5f));  // in no triangle
  const auto hub = static_cast<std::uint32_t>(mesh.vertices.size());
  mesh.vertices.push_back(vec3(0.5f, 0.5f, 0.4f));
  constexpr std::uint32_t spokes = 48;
  for (std::uint32_t k = 0; k < spokes; ++k) {
    const float a = 0.1309f * static_cast<float>(k);
    mesh.vertices.push_back(vec3(0.5f + 0.3f * std::cos(a), 0.5f + 0.3f * std::sin(a), 0.3f + 0.01f * k));
  }
  for (std::uint32_t k = 0; k < spokes; ++k) {
    const std::uint32_t b = hub + 1 + k, c = hub + 1 + (k + 1) % spokes;
    mesh.triangles.push_back(k % 3 == 0 ? mesh_rasterizer::uvec3(hub, b, c)
                                        : (k % 3 == 1 ? mesh_rasterizer::uvec3(c, hub, b)
                                                      : mesh_rasterizer::uvec3(b, c, hub)));
  }
  const std::vector<float> want_normals = components(basis_reference(mesh, false));
  const std::vector<float> want_tangents = components(basis_reference(mesh, true));
  for (const Device device : {Device::cpu, Device::gpu}) {
    SCOPED_TRACE(device == Device::cpu ? "processor" : "simulated GPU");
    sycl::queue queue = make_queue(device);
    std::vector<vec3> normals(mesh.vertices.size()), tangents(mesh.vertices.size());
    {
      usm_ptr<vec3, 1> vertices(sycl::range<1>(mesh.vertices.size()), queue, mesh.vertices.data(), false, false);
      usm_ptr<mesh_rasterizer::uvec3, 1> triangles(sycl::range<1>(mesh.triangles.size()), queue,
                                                   mesh.triangles.data(), false, false);
      const mesh_rasterizer::VertexBasis basis = mesh_rasterizer::compute_vertex_basis(queue, vertices, triangles);
      queue.memcpy(normals.data(), basis.normals.data(), sizeof(vec3) * normals.size());
      queue.memcpy(tangents.data(), basis.tangents.data(), sizeof(vec3) * tangents.size());
      queue.wait_and_throw();
    }
    EXPECT_TRUE(mesh_test::same_bits(components(normals), want_normals));
    EXPECT_TRUE(mesh_test::same_bits(components(tangents), want_tangents));
  }
}

// Pixels no upward-facing triangle covers get the flat normal and their
// clamped centre; the result is the same on both devices.
TEST_F(TangentNormalTest, UncoveredPixelsGetTheFlatNormal) {
  HostMesh mesh = mesh_test::grid_mesh(1, 1, 4, 0.5f, 1.0f, 0.3f);  // the left half of the grid
  std::vector<float> field(w * h);
  for (int i = 0; i < w * h; ++i) field[i] = 0.2f + 0.01f * std::sin(0.5f * i);
  const Baked cpu = bake(mesh, field, Device::cpu);
  const Baked gpu = bake(mesh, field, Device::gpu);
  EXPECT_TRUE(mesh_test::same_bits(cpu.x, gpu.x) && mesh_test::same_bits(cpu.y, gpu.y) &&
              mesh_test::same_bits(cpu.z, gpu.z));
  for (int y = 0; y < h; ++y)
    for (int x = w / 2 + 1; x < w; ++x) {
      const int m = y * w + x;
      EXPECT_EQ(cpu.x[m], 0.5f);
      EXPECT_EQ(cpu.y[m], 0.5f);
      EXPECT_EQ(cpu.z[m], 1.0f);
      EXPECT_EQ(cpu.hit[m].x(), std::min(x + 0.5f, float(w - 1)));
      EXPECT_EQ(cpu.hit[m].y(), std::min(y + 0.5f, float(h - 1)));
    }
}

// A vertical walk that never meets the surface ends (at its start) instead of
// stepping forever; a walk leaving the grid ends on its border.
TEST(MarchToHeightfield, WalksEndWithoutACrossing) {
  const std::vector<float> field(8 * 8, 0.0f);
  const mesh_rasterizer::height_range range{0.0f, 0.0f};
  vec3 down(0, 0, -1);  // a start below the surface walks along it, away from the surface
  const vec3 below(3.5f, 3.5f, -2.0f);
  const vec3 end = mesh_rasterizer::march_to_heightfield(field.data(), below, down, sycl::int2(8, 8), 1.0f, range);
  EXPECT_EQ(end.x(), below.x());
  EXPECT_EQ(end.z(), below.z());
  vec3 sideways(1, 0, -0.01f);  // start above: walks against it, to −x, rising
  const vec3 above(3.5f, 3.5f, 1.0f);
  const vec3 exit = mesh_rasterizer::march_to_heightfield(field.data(), above, sideways, sycl::int2(8, 8), 1.0f, range);
  EXPECT_FLOAT_EQ(exit.x(), 0.0f);
  EXPECT_FLOAT_EQ(exit.y(), 3.5f);
  EXPECT_EQ(sideways.x(), -1.0f);
}

}  // namespace
