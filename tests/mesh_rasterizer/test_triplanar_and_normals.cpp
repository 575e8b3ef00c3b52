// Triplanar displacement per vertex against a direct transcription of the
// sampling, the export's identities, and the tangent-space normal bake on
// flat, sloped and partly covered fields, with the bounded walk, its early
// stop near column 0 and row 0 against the march as written, and its halvings;
// the corner placement and the bake on counts and claims no healthy kernel
// writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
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

// The contents of a device array, after the queue's work.
template <typename T>
std::vector<T> read_back(sycl::queue& queue, const usm_ptr<T, 1>& array) {
  std::vector<T> out(array.count());
  queue.memcpy(out.data(), array.data(), sizeof(T) * out.size());
  queue.wait_and_throw();
  return out;
}

// The corner placement on counts a failed count kernel or fill could leave.
// Triangles (0, 1, 2) and (2, 1, 3) give corners 0 … 5; the runs, from the
// true counts (1, 2, 2, 1), are [0, 1), [1, 3), [3, 5), [5, 6). The counts
// passed are 1, 2, 5 (past vertex 2's run of 2) and 0 (none left for vertex
// 3's corner). The list has four slots past its six, which must keep their
// mark like the slots of runs nothing is placed in: vertex 0 gets corner 0,
// vertex 1 corners 1 and 4 in either order, vertices 2 and 3 nothing; the
// counts end at 0, 0, 3 and 0 − 1.
TEST_F(TangentNormalTest, CornerCountsBeyondTheirRunPlaceNothing) {
  using mesh_rasterizer::corner_id;
  constexpr corner_id mark = 0xABCDu;
  std::vector<mesh_rasterizer::uvec3> triangles = {mesh_rasterizer::uvec3(0, 1, 2), mesh_rasterizer::uvec3(2, 1, 3)};
  std::vector<std::uint64_t> offsets = {0, 1, 3, 5, 6};
  std::vector<std::uint32_t> counts = {1, 2, 5, 0};
  std::vector<corner_id> corners(10, mark);
  for (const Device device : {Device::cpu, Device::gpu}) {
    SCOPED_TRACE(device == Device::cpu ? "processor" : "simulated GPU");
    sycl::queue queue = make_queue(device);
    const usm_ptr<mesh_rasterizer::uvec3, 1> t(sycl::range<1>(2), queue, triangles.data(), false, false);
    const usm_ptr<std::uint64_t, 1> o(sycl::range<1>(5), queue, offsets.data(), false, false);
    const usm_ptr<std::uint32_t, 1> n(sycl::range<1>(4), queue, counts.data(), false, false);
    const usm_ptr<corner_id, 1> c(sycl::range<1>(10), queue, corners.data(), false, false);
    mesh_rasterizer::place_corners(queue, 2, mesh_rasterizer::CornerPlacement{t.data(), o.data(), n.data(), c.data(), 6});
    std::vector<corner_id> placed = read_back(queue, c);
    std::sort(placed.begin() + 1, placed.begin() + 3);
    EXPECT_EQ(placed, (std::vector<corner_id>{0, 1, 4, mark, mark, mark, mark, mark, mark, mark}));
    EXPECT_EQ(read_back(queue, n), (std::vector<std::uint32_t>{0, 0, 3, 0xFFFFFFFFu}));
  }
}

// The bake on claims a failed draw could leave. A 4 × 2 image over flat
// heights 0; triangle 0 covers it, with normal (0.6, 0, 0.8) and tangent
// (0.8, 0, −0.6) at every vertex, so a pixel that claims it bakes the flat
// field's normal (0, 0, 1) in that frame, v = (−0.6, 0, 0.8): (0.2, 0.5,
// 0.9). The triangle array holds a second, equal triangle past the count of
// 1: claim 2 must not reach it. Every other claim (0, 2, 0x7FC0DEAD,
// 0x80000000, 0xFFFFFFFF) gets the flat normal (0.5, 0.5, 1) and the pixel's
// centre clamped to [0, 3] × [0, 1] as its hit.
TEST_F(TangentNormalTest, ClaimsPastTheTriangleCountBakeTheFlatNormal) {
  constexpr int columns = 4, rows = 2;
  std::vector<mesh_rasterizer::uvec3> triangles(2, mesh_rasterizer::uvec3(0, 1, 2));
  std::vector<vec3> vertices = {vec3(-10.0f, -10.0f, 0.5f), vec3(-10.0f, 30.0f, 0.5f), vec3(30.0f, -10.0f, 0.5f)};
  std::vector<vec3> normals(3, vec3(0.6f, 0.0f, 0.8f)), tangents(3, vec3(0.8f, 0.0f, -0.6f));
  std::vector<float> heights(columns * rows, 0.0f);
  std::vector<std::uint32_t> claims = {0, 2, 0x7FC0DEADu, 1, 0xFFFFFFFFu, 1, 0x80000000u, 2};
  for (const Device device : {Device::cpu, Device::gpu}) {
    SCOPED_TRACE(device == Device::cpu ? "processor" : "simulated GPU");
    sycl::queue queue = make_queue(device);
    const usm_ptr<mesh_rasterizer::uvec3, 1> t(sycl::range<1>(2), queue, triangles.data(), false, false);
    const usm_ptr<vec3, 1> v(sycl::range<1>(3), queue, vertices.data(), false, false);
    const usm_ptr<vec3, 1> nv(sycl::range<1>(3), queue, normals.data(), false, false);
    const usm_ptr<vec3, 1> tv(sycl::range<1>(3), queue, tangents.data(), false, false);
    const usm_ptr<float, 1> h(sycl::range<1>(heights.size()), queue, heights.data(), false, false);
    const usm_ptr<std::uint32_t, 1> ids(sycl::range<1>(claims.size()), queue, claims.data(), false, false);
    const usm_ptr<vec2, 1> hit(sycl::range<1>(claims.size()), queue);
    const usm_ptr<float, 1> x(sycl::range<1>(claims.size()), queue), y(sycl::range<1>(claims.size()), queue),
        z(sycl::range<1>(claims.size()), queue);
    // Heights scale 1: s = W × 1, f = 32 / W; the flat field's range is [0, 0].
    mesh_rasterizer::bake_tangent_normals(
        queue, sycl::range<2>(rows, columns),
        mesh_rasterizer::TangentBake{columns, ids.data(), t.data(), 1, tv.data(), nv.data(), v.data(), h.data(),
                                     static_cast<float>(columns), columns, rows, mesh_rasterizer::height_range{0, 0},
                                     32.0f / columns, hit.data(), x.data(), y.data(), z.data()});
    const std::vector<float> out_x = read_back(queue, x), out_y = read_back(queue, y), out_z = read_back(queue, z);
    const std::vector<vec2> out_hit = read_back(queue, hit);
    for (int m = 0; m < columns * rows; ++m) {
      SCOPED_TRACE(testing::Message() << "pixel " << m << ", claim " << claims[m]);
      if (claims[m] == 1) {
        EXPECT_NEAR(out_x[m], 0.2f, 1e-5f);
        EXPECT_NEAR(out_y[m], 0.5f, 1e-5f);
        EXPECT_NEAR(out_z[m], 0.9f, 1e-5f);
        continue;
      }
      EXPECT_EQ(out_x[m], 0.5f);
      EXPECT_EQ(out_y[m], 0.5f);
      EXPECT_EQ(out_z[m], 1.0f);
      EXPECT_EQ(out_hit[m].x(), std::min(static_cast<float>(m % columns) + 0.5f, 3.0f));
      EXPECT_EQ(out_hit[m].y(), std::min(static_cast<float>(m / columns) + 0.5f, 1.0f));
    }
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

// Triangles without a tangent frame, each alone in its mesh, of zero area
// over a line of pixel centres and drawn there (rounding leaves the
// coverage test a determinant that is not 0; a triangle with two corners in
// one place is not drawn at all): the frame's normalisation divides by a
// zero length, or by one that is not finite.
// Every pixel, drawn or not, must get what an uncovered pixel gets: the flat
// normal (0.5, 0.5, 1) and its centre clamped to [0, W − 1] × [0, H − 1].
struct FramelessCase {
  const char* name;
  int width, height;
  vec3 corners[3];  // the unit frame: x, y in [0, 1] over the grid, z in grid widths
};

void PrintTo(const FramelessCase& c, std::ostream* out) { *out << c.name; }

class FramelessTriangle : public vorn_test::CpuAndGpuTest, public testing::WithParamInterface<FramelessCase> {};

TEST_P(FramelessTriangle, BakesTheFlatNormalAtTheClampedCentre) {
  const FramelessCase& c = GetParam();
  const HostMesh mesh{{c.corners[0], c.corners[1], c.corners[2]}, {mesh_rasterizer::uvec3(0, 1, 2)}};
  const Mesh m = mesh.record();
  const std::size_t cells = static_cast<std::size_t>(c.width) * c.height;
  for (const Device device : {Device::cpu, Device::gpu}) {
    SCOPED_TRACE(device == Device::cpu ? "processor" : "simulated GPU");
    sycl::queue queue = make_queue(device);
    const HostCallbacks callbacks = recorder.callbacks();
    Parameters p{};
    p.width = c.width;
    p.height = c.height;
    p.height_scale = 0.02f;
    std::vector<float> field(cells, 0.0f), x(cells, -1.0f), y(cells, -1.0f), z(cells, -1.0f);
    std::vector<vec2> hit(cells, vec2(-1.0f, -1.0f));
    ASSERT_EQ(MeshRasterizer_ComputeTangentSpaceNormals(&queue, &m, field.data(), x.data(), y.data(), z.data(),
                                                        hit.data(), &p, &callbacks),
              status_done);
    for (int row = 0; row < c.height; ++row)
      for (int column = 0; column < c.width; ++column) {
        const std::size_t k = static_cast<std::size_t>(row) * c.width + column;
        SCOPED_TRACE(testing::Message() << "pixel (" << column << ", " << row << ")");
        EXPECT_EQ(x[k], 0.5f);
        EXPECT_EQ(y[k], 0.5f);
        EXPECT_EQ(z[k], 1.0f);
        EXPECT_EQ(hit[k].x(), std::min(column + 0.5f, static_cast<float>(c.width - 1)));
        EXPECT_EQ(hit[k].y(), std::min(row + 0.5f, static_cast<float>(c.height - 1)));
      }
  }
}

// Row 1 of 3 has its centres at y = 1.5 pixels, y = 0.5 in the unit frame;
// column 7 of 16 at x = 7.5 pixels, x = 0.46875.
INSTANTIATE_TEST_SUITE_P(
    TangentNormals, FramelessTriangle,
    testing::Values(
        // Three distinct corners on one line (one of them 1e-30 from the
        // grid's edge): the face normal is 0 / 0.
        FramelessCase{"zero_area_along_a_row",
                      14,
                      3,
                      {vec3(1e-30f, 0.5f, 0.05f), vec3(-0.2f, 0.5f, 0.05f), vec3(0.5f, 0.5f, 0.05f)}},
        FramelessCase{"zero_area_along_a_column",
                      16,
                      8,
                      {vec3(0.46875f, -0.1f, 0.05f), vec3(0.46875f, 1.1f, 0.05f), vec3(0.46875f, 0.3f, 0.05f)}},
        // An upright face over the same line: a unit face normal, but a
        // tangent (1, 0, −f.x / f.z) with f.x = f.z = 0.
        FramelessCase{"upright_face_along_a_row",
                      14,
                      3,
                      {vec3(1e-30f, 0.5f, 0.05f), vec3(-0.2f, 0.5f, 0.05f), vec3(0.5f, 0.5f, 0.4f)}}),
    [](const testing::TestParamInfo<FramelessCase>& info) { return std::string(info.param.name); });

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

// Between −1 and 0 the sampling continues the slope of the first two columns,
// so the surface rises above the field's highest value there, and a walk may
// cross it after leaving the field's height range. 8 × 8 cells, column 0 at
// 1, the rest 0, height_scale 1 (s = 8 pixel units a unit height): near x = 0
// the surface is 8 (1.5 − x). A plane z = 0.1 x − 2.85625 in the unit frame
// lies 22.5 pixels below the surface at the centre of pixel (3, 3), whose walk
// goes along the normal (−0.1, 0, 1), rising by 10 a pixel towards column 0:
// −22.5 + 10 (3.5 − x) = 8 (1.5 − x) at x = 0.25, above the field's highest
// value 8. The same with rows for columns: the hit is (3.5, 0.25).
TEST_F(TangentNormalTest, WalkMeetsTheSurfaceTheSlopeContinuesBeforeColumnOrRowZero) {
  constexpr int n = 8;
  for (const bool rows : {false, true}) {
    for (const Device device : {Device::cpu, Device::gpu}) {
      HostMesh mesh = mesh_test::grid_mesh(1, 1, 1, 1.0f, 1.0f, 0.0f);
      for (vec3& v : mesh.vertices) v.z() = 0.1f * (rows ? v.y() : v.x()) - 2.85625f;
      std::vector<float> field(n * n, 0.0f);
      for (int k = 0; k < n; ++k) field[rows ? k : k * n] = 1.0f;
      sycl::queue queue = make_queue(device);
      const HostCallbacks callbacks = recorder.callbacks();
      std::vector<float> x(n * n), y(n * n), z(n * n);
      std::vector<vec2> hit(n * n);
      Parameters p{};
      p.width = n;
      p.height = n;
      p.height_scale = 1.0f;
      const Mesh m = mesh.record();
      ASSERT_EQ(MeshRasterizer_ComputeTangentSpaceNormals(&queue, &m, field.data(), x.data(), y.data(), z.data(),
                                                          hit.data(), &p, &callbacks),
                status_done);
      EXPECT_NEAR(rows ? hit[3 * n + 3].y() : hit[3 * n + 3].x(), 0.25f, 1e-3f) << rows;
      EXPECT_EQ(rows ? hit[3 * n + 3].x() : hit[3 * n + 3].y(), 3.5f) << rows;
    }
  }
}

// The march as written, stepping to the exit without an early stop.
vec3 march_as_written(const std::vector<float>& field, int w, int h, vec3 start, vec3 d, float s) {
  const auto surface = [&](float x, float y) { return sample(field, w, h, x - 0.5f, y - 0.5f) * s; };
  float side = -1.0f;
  if (start.z() > surface(start.x(), start.y())) {
    d = -d;
    side = 1.0f;
  }
  const auto start_side = [&](float t) {
    return side * (start.z() + t * d.z() - surface(start.x() + t * d.x(), start.y() + t * d.y())) > 0.0f;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float ex = d.x() == 0 ? inf : std::max((w - 1 - start.x()) / d.x(), -start.x() / d.x());
  const float ey = d.y() == 0 ? inf : std::max((h - 1 - start.y()) / d.y(), -start.y() / d.y());
  const float t_max = std::min(ex, ey);
  for (float t = 0.0f; t < t_max; t += 1.0f) {
    if (start_side(t + 1.0f)) continue;
    float lo = t, hi = t + 1.0f;
    for (int i = 0; i < 32; ++i) {
      const float mid = (lo + hi) * 0.5f;
      (start_side(mid) ? lo : hi) = mid;
    }
    return start + ((lo + hi) * 0.5f) * d;
  }
  return start + t_max * d;
}

// Walks from random starts near column 0 and row 0, over fields with steep
// first columns and rows, give the bits of the march without its early stop
// (or its step limit, which these walks stay far below),
// given the range the rule names: the extremes of the cells and of the
// continued slopes 2 h[r][0] − h[r][1], 2 h[0][c] − h[1][c] and
// 4 h00 − 2 h01 − 2 h10 + h11.
TEST(MarchToHeightfield, EarlyStopLosesNoCrossingNearTheFirstColumnAndRow) {
  constexpr int w = 9, h = 7;
  constexpr float s = 9.0f;
  std::mt19937 engine(42);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int differing_from_plain_range = 0;
  for (int field_case = 0; field_case < 20; ++field_case) {
    std::vector<float> field(w * h);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        field[r * w + c] = 0.2f * unit(engine) + (c == 0 ? 1.5f * unit(engine) : 0.0f) +
                           (r == 0 && field_case % 2 == 1 ? unit(engine) : 0.0f);
    float lo = field[0], hi = field[0], plain_hi = field[0];
    const auto take = [&](float v) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    };
    for (float v : field) {
      take(v);
      plain_hi = std::max(plain_hi, v);
    }
    for (int r = 0; r < h; ++r) take(2 * field[r * w] - field[r * w + 1]);
    for (int c = 0; c < w; ++c) take(2 * field[c] - field[w + c]);
    take(4 * field[0] - 2 * field[1] - 2 * field[w] + field[w + 1]);
    const mesh_rasterizer::height_range range{lo * s, hi * s};
    for (int walk = 0; walk < 1000; ++walk) {
      // Half the walks start anywhere near the corner, half far below the
      // surface and rise steeply towards column 0 or row 0. Unit directions,
      // as the bake's interpolated normals nearly are.
      const bool steep = walk % 2 == 1;
      const vec3 start(0.5f + 3.0f * unit(engine), 0.5f + 3.0f * unit(engine),
                       s * (steep ? -3.0f * unit(engine) : 4.0f * unit(engine) - 2.0f));
      const float tilt = steep ? 0.5f * unit(engine) : 1.0f;
      const vec3 d = sycl::normalize(vec3(-tilt * unit(engine), -0.2f * tilt * unit(engine),
                                          steep ? 1.0f : 0.05f + 0.5f * unit(engine)));
      vec3 direction = d;
      const vec3 got =
          mesh_rasterizer::march_to_heightfield(field.data(), start, direction, sycl::int2(w, h), s, range);
      const vec3 want = march_as_written(field, w, h, start, d, s);
      ASSERT_TRUE(std::memcmp(&got, &want, 3 * sizeof(float)) == 0)
          << "field " << field_case << " walk " << walk << ": (" << got.x() << ", " << got.y() << ", " << got.z()
          << ") vs (" << want.x() << ", " << want.y() << ", " << want.z() << ")";
      vec3 again = d;
      const vec3 plain = mesh_rasterizer::march_to_heightfield(field.data(), start, again, sycl::int2(w, h), s,
                                                               {lo * s, plain_hi * s});
      if (std::memcmp(&plain, &want, 3 * sizeof(float)) != 0) ++differing_from_plain_range;
    }
  }
  EXPECT_GT(differing_from_plain_range, 0) << "no walk reached the continued slopes";
}

// 32 halvings of the step around a crossing. A start 2^-10 below a flat
// surface, walking straight up, crosses within the first step at exactly
// 2^-10: the bracket [0, 1] is halved down to [2^-10 − 2^-32, 2^-10], whose
// middle is 2^-33 below the surface (31 halvings: 2^-32, 33: 2^-34).
TEST(MarchToHeightfield, ThirtyTwoHalvingsPlaceTheHit) {
  const std::vector<float> field(8 * 8, 0.0f);
  vec3 up(0, 0, 1);
  const vec3 start(3.5f, 3.5f, -0x1p-10f);
  const vec3 end =
      mesh_rasterizer::march_to_heightfield(field.data(), start, up, sycl::int2(8, 8), 1.0f, {0.0f, 0.0f});
  EXPECT_EQ(end.x(), 3.5f);
  EXPECT_EQ(end.y(), 3.5f);
  EXPECT_EQ(end.z(), -0x1p-33f);
}

}  // namespace
