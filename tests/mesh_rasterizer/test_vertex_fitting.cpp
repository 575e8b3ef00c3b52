// Vertex fitting: the rotation matrix against an independent product of
// elementary rotations, the fit of a known mesh, flat meshes, offsets and
// grounding.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "mesh_support.hpp"

namespace {

using mesh_test::vec3;
using vorn_test::Device;

// R = Rz(c) Ry(b) Rx(a), in double, as row-major 3 × 3.
std::array<std::array<double, 3>, 3> euler_reference(double a, double b, double c) {
  const double ra = a * M_PI / 180, rb = b * M_PI / 180, rc = c * M_PI / 180;
  const double rx[3][3] = {{1, 0, 0}, {0, std::cos(ra), -std::sin(ra)}, {0, std::sin(ra), std::cos(ra)}};
  const double ry[3][3] = {{std::cos(rb), 0, std::sin(rb)}, {0, 1, 0}, {-std::sin(rb), 0, std::cos(rb)}};
  const double rz[3][3] = {{std::cos(rc), -std::sin(rc), 0}, {std::sin(rc), std::cos(rc), 0}, {0, 0, 1}};
  std::array<std::array<double, 3>, 3> zy{}, out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) zy[i][j] += rz[i][k] * ry[k][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) out[i][j] += zy[i][k] * rx[k][j];
  return out;
}

TEST(RotationMatrix, EqualsTheProductOfElementaryRotationsStoredByColumns) {
  const std::array<float, 3> angles[] = {{0, 0, 0},     {90, 0, 0},   {0, 90, 0},      {0, 0, 90},
                                         {30, -45, 60}, {170, 10, -80}, {-120, 35, 200}, {45, 45, 45}};
  for (const auto& a : angles) {
    const std::vector<float> m = mesh_rasterizer::rotation_matrix_from_euler(a[0], a[1], a[2]);
    const auto r = euler_reference(a[0], a[1], a[2]);
    for (int row = 0; row < 3; ++row)
      for (int column = 0; column < 3; ++column)
        EXPECT_NEAR(m[4 * column + row], r[row][column], 2e-6) << a[0] << " " << a[1] << " " << a[2];
    EXPECT_EQ(m[3], 0.0f);
    EXPECT_EQ(m[12], 0.0f);
    EXPECT_EQ(m[15], 1.0f);
  }
}

class FittingTest : public vorn_test::CpuAndGpuTest {
 protected:
  // The fitted vertices of `mesh` for the record, on either device.
  std::vector<vec3> fit(const std::vector<vec3>& mesh, const mesh_test::Parameters& record, Device device) {
    sycl::queue queue = make_queue(device);
    std::vector<vec3> out = mesh;
    {
      usm_ptr<vec3, 1> vertices(sycl::range<1>(out.size()), queue, out.data(), /*copy_back=*/true, false);
      MeshRasterizer::process_vertices(vertices, queue, record);
    }
    return out;
  }

  static mesh_test::Parameters unit_record(int width, int height) {
    mesh_test::Parameters record{};
    record.width = width;
    record.height = height;
    record.height_scale = 1.0f;
    record.scale = 1.0f;
    return record;
  }
};

// A square of extent 1 × 1 and height 0.1 on a 100 × 100 grid: scale 100,
// x and y span [0, 100], z spans [0.45, 0.55] (plus base_height).
TEST_F(FittingTest, SquareFillsTheGridAroundHalfHeight) {
  const std::vector<vec3> square = {vec3(2, 3, 1.0f), vec3(3, 3, 1.05f), vec3(2, 4, 1.1f), vec3(3, 4, 1.0f)};
  for (const Device device : {Device::cpu, Device::gpu}) {
    mesh_test::Parameters record = unit_record(100, 100);
    record.base_height = 0.25f;
    const std::vector<vec3> fitted = fit(square, record, device);
    const vec3 expected[] = {vec3(0, 0, 0.7f), vec3(100, 0, 0.75f), vec3(0, 100, 0.8f), vec3(100, 100, 0.7f)};
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(fitted[i].x(), expected[i].x(), 1e-4);
      EXPECT_NEAR(fitted[i].y(), expected[i].y(), 1e-4);
      EXPECT_NEAR(fitted[i].z(), expected[i].z(), 1e-6);
    }
  }
}

TEST_F(FittingTest, FlatMeshSitsAtTheBaseHeightAndOffsetsMoveIt) {
  const std::vector<vec3> flat = {vec3(0, 0, 5), vec3(2, 0, 5), vec3(0, 1, 5)};
  mesh_test::Parameters record = unit_record(40, 20);
  record.base_height = -0.2f;
  record.offset_y = 0.25f;  // towards row 0
  record.offset_x = 0.1f;
  const std::vector<vec3> fitted = fit(flat, record, Device::cpu);
  // s = min(40 / 2, 20 / 1) = 20; centre (1, 0.5) placed at (24, 5).
  const vec3 expected[] = {vec3(4, -5, 0.3f), vec3(44, -5, 0.3f), vec3(4, 15, 0.3f)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(fitted[i].x(), expected[i].x());
    EXPECT_FLOAT_EQ(fitted[i].y(), expected[i].y());
    EXPECT_FLOAT_EQ(fitted[i].z(), expected[i].z());
  }
}

// Grounding moves every coordinate by the same amount, so that the lowest
// vertex ends at base_height.
TEST_F(FittingTest, GroundingMovesTheLowestVertexToTheBaseHeight) {
  const std::vector<vec3> mesh = {vec3(0, 0, 0), vec3(1, 0, 0.5f), vec3(0, 1, 1)};
  mesh_test::Parameters record = unit_record(10, 10);
  record.base_height = 0.1f;
  const std::vector<vec3> free = fit(mesh, record, Device::cpu);
  record.ground = 1;
  const std::vector<vec3> grounded = fit(mesh, record, Device::gpu);
  const float shift = free[0].z() - 0.1f;
  EXPECT_FLOAT_EQ(grounded[0].z(), 0.1f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(grounded[i].x(), free[i].x() - shift);
    EXPECT_FLOAT_EQ(grounded[i].y(), free[i].y() - shift);
  }
}

// A doubled grid fits the same mesh twice as large with the same heights.
TEST_F(FittingTest, DoubledGridKeepsTheNormalisedHeights) {
  const std::vector<vec3> mesh = {vec3(0, 0, 0), vec3(3, 0, 0.5f), vec3(0, 2, 1), vec3(1, 1, 0.2f)};
  const std::vector<vec3> single = fit(mesh, unit_record(30, 20), Device::cpu);
  const std::vector<vec3> doubled = fit(mesh, unit_record(60, 40), Device::cpu);
  for (std::size_t i = 0; i < mesh.size(); ++i) {
    EXPECT_FLOAT_EQ(doubled[i].x(), 2 * single[i].x());
    EXPECT_FLOAT_EQ(doubled[i].z(), single[i].z());
  }
}

}  // namespace
