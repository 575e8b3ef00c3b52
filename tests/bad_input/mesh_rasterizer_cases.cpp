// The four mesh exports in the bad-input table. The meshes and the point set
// are fixed here (the table's arrays are the float grids): a mesh and its
// counts must agree, which no record probe can change.
#include <array>

#include "bad_input.hpp"
#include "public_api.hpp"

namespace {

// 32 × 32 output grids for every mesh export.
constexpr std::int32_t side = 32;
constexpr std::size_t cells = side * side;

using Record = c_api::MeshRasterizerParameters;

// A 4 × 4-square mesh over the unit square, every triangle facing up, with a
// gentle wave in z; its normals point up and a little sideways.
struct UnitMesh {
  // A 5 × 5 vertex lattice: (4 + 1)² = 25 points.
  std::array<c_api::MeshVector, 25> vertices{};
  // Two triangles per square of the 4 × 4 grid: 16 × 2 = 32.
  std::array<c_api::MeshTriangle, 32> triangles{};
  // One normal per vertex, with the same j × 5 + i index as vertices.
  std::array<c_api::MeshVector, 25> normals{};

  // Builds the whole mesh once; record() then points into these arrays.
  UnitMesh() {
    for (std::uint32_t j = 0; j <= 4; ++j)
      for (std::uint32_t i = 0; i <= 4; ++i) {
        // x and y step by 0.25 over [0, 1], and z is 0.1 + 0.02 × ((7i + 3j) mod 5), so z lies in
        // [0.1, 0.18]. For example, i = 1, j = 0 gives 7 mod 5 = 2, so z = 0.14.
        vertices[j * 5 + i] = {0.25f * i, 0.25f * j, 0.1f + 0.02f * static_cast<float>((i * 7 + j * 3) % 5), 0};
        // The normal's x runs from −0.2 at i = 0 to 0.2 at i = 4, with y fixed at 0.05 and z at 1.
        normals[j * 5 + i] = {0.1f * static_cast<float>(i) - 0.2f, 0.05f, 1.0f, 0};
      }
    // t must end at 32, the triangle array's size.
    std::size_t t = 0;
    for (std::uint32_t j = 0; j < 4; ++j)
      for (std::uint32_t i = 0; i < 4; ++i) {
        // a is the lower-left vertex of square (i, j); a + 1 is its right neighbour, a + 5 the one
        // above, and a + 6 the diagonal.
        const std::uint32_t a = j * 5 + i;
        // Both triangles of a square list a + 5 as the middle vertex, so all 32 share one vertex
        // order. For square (0, 0) they are (0, 5, 1) and (1, 5, 6).
        triangles[t++] = {a, a + 5, a + 1, 0};
        triangles[t++] = {a + 1, a + 5, a + 6, 0};
      }
  }
  // The pointers refer into this object, so the Mesh is valid while unit_mesh is. The counts 25
  // and 32 must equal the array sizes, since no probe checks them.
  c_api::Mesh record() const {
    return {vertices.data(), 25, 0, triangles.data(), 32, 0, normals.data()};
  }
};

// A single static mesh shared by the three mesh calls; each call builds its Mesh record from it.
const UnitMesh unit_mesh;

// 40 scattered points inside the grid, in pixels.
const std::array<float, 120> cloud = [] {
  // 40 points of three floats, x, y, z, so 120 floats.
  std::array<float, 120> p{};
  for (std::size_t k = 0; k < 40; ++k) {
    // x = 1 + (17k mod 29) + 0.37 × (k mod 3) stays within [1, 29.74], inside the 32-pixel grid.
    // For example, k = 2 gives 1 + 5 + 0.74 = 6.74.
    p[3 * k] = 1.0f + static_cast<float>((k * 17) % 29) + 0.37f * static_cast<float>(k % 3);
    // y = 1 + (11k mod 29) + 0.21 × (k mod 4) stays within [1, 29.63]; k = 2 gives 1 + 22 + 0.42 =
    // 23.42.
    p[3 * k + 1] = 1.0f + static_cast<float>((k * 11) % 29) + 0.21f * static_cast<float>(k % 4);
    // z is 0.1 × (k mod 7), from 0 to 0.6.
    p[3 * k + 2] = 0.1f * static_cast<float>(k % 7);
  }
  return p;
}();

// The valid baseline for all four exports. point_count is 0 here and is set to 40 only for the
// point cloud.
Record mesh_record() {
  return Record{.width = side, .height = side, .point_count = 0, .height_scale = 0.5f, .rotation_x = 10.0f,
                .rotation_y = 5.0f, .rotation_z = 30.0f, .scale = 0.9f, .offset_x = 0.05f, .offset_y = -0.05f,
                .base_height = 0.1f, .displacement_strength = 0.2f, .displacement_bias = -0.3f,
                .normalize_displacement = 0, .ground = 1, .supersample = 0, .reserved = 0};
}

// out_random is optional, so its null case must still end with status 0 and finite grids.
const bool render_mesh = bad_input::register_export({
    .name = "MeshRasterizer_RenderMesh",
    .arrays = {{"out_height", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"out_random", bad_input::Need::optional, cells, bad_input::Fill::unit}},
    .record = bad_input::record_bytes(mesh_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Record, height_scale), VORN_BAD_INPUT_FIELD(Record, rotation_x),
               VORN_BAD_INPUT_FIELD(Record, rotation_y), VORN_BAD_INPUT_FIELD(Record, rotation_z),
               VORN_BAD_INPUT_FIELD(Record, scale), VORN_BAD_INPUT_FIELD(Record, offset_x),
               VORN_BAD_INPUT_FIELD(Record, offset_y), VORN_BAD_INPUT_FIELD(Record, base_height),
               VORN_BAD_INPUT_FIELD(Record, ground), VORN_BAD_INPUT_FIELD(Record, supersample)},
    .refused_edits = bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // Each call builds its Mesh record from the static mesh.
      const c_api::Mesh mesh = unit_mesh.record();
      // A copy: the export doubles the extents in place when supersampling.
      Record record = a.record != nullptr ? *a.record_as<Record>() : Record{};
      // Passing nullptr when the table nulls the record keeps the null_record case a real null for
      // the export.
      return c_api::MeshRasterizer_RenderMesh(a.queue_as<c_api::VornQueue>(), &mesh, a.arrays[0], a.arrays[1],
                                              a.record != nullptr ? &record : nullptr,
                                              a.callbacks_as<c_api::HostCallbacks>());
    },
});

// Three required maps after out_height, passed in that order as arrays 1 to 3.
const bool triplanar = bad_input::register_export({
    .name = "MeshRasterizer_RenderMeshWithTriplanarDisplacement",
    // On a processor the last pass merges into out_height in place: a failed
    // call leaves each cell as passed in or as the call makes it.
    .arrays = {{"out_height", bad_input::Need::required, cells, bad_input::Fill::heights,
                bad_input::AfterFailure::passed_or_result},
               {"map_a", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"map_b", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"map_c", bad_input::Need::required, cells, bad_input::Fill::unit}},
    .record = bad_input::record_bytes(mesh_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Record, height_scale), VORN_BAD_INPUT_FIELD(Record, displacement_strength),
               VORN_BAD_INPUT_FIELD(Record, displacement_bias), VORN_BAD_INPUT_FIELD(Record, normalize_displacement),
               VORN_BAD_INPUT_FIELD(Record, supersample)},
    .refused_edits = bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      const c_api::Mesh mesh = unit_mesh.record();
      // Copied for the same reason as in RenderMesh: the export may rewrite the extents in place.
      Record record = a.record != nullptr ? *a.record_as<Record>() : Record{};
      return c_api::MeshRasterizer_RenderMeshWithTriplanarDisplacement(
          a.queue_as<c_api::VornQueue>(), &mesh, a.arrays[0], a.arrays[1], a.arrays[2], a.arrays[3],
          a.record != nullptr ? &record : nullptr, a.callbacks_as<c_api::HostCallbacks>());
    },
});

// Four outputs may hold anything after a failure, so the runner compares nothing in them then.
const bool tangent_normals = bad_input::register_export({
    .name = "MeshRasterizer_ComputeTangentSpaceNormals",
    .arrays = {{"heightfield", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"out_x", bad_input::Need::required, cells, bad_input::Fill::zeros,
                bad_input::AfterFailure::unspecified},
               {"out_y", bad_input::Need::required, cells, bad_input::Fill::zeros,
                bad_input::AfterFailure::unspecified},
               {"out_z", bad_input::Need::required, cells, bad_input::Fill::zeros,
                bad_input::AfterFailure::unspecified},
               {"out_hit", bad_input::Need::required, 2 * cells, bad_input::Fill::zeros,
                bad_input::AfterFailure::unspecified}},
    .record = bad_input::record_bytes(mesh_record()),
    .fields = {VORN_BAD_INPUT_FIELD(Record, height_scale), VORN_BAD_INPUT_FIELD(Record, supersample)},
    .refused_edits = bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height)),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      const c_api::Mesh mesh = unit_mesh.record();
      Record record = a.record != nullptr ? *a.record_as<Record>() : Record{};
      // The order of a.arrays follows .arrays: heightfield, out_x, out_y, out_z, out_hit.
      return c_api::MeshRasterizer_ComputeTangentSpaceNormals(
          a.queue_as<c_api::VornQueue>(), &mesh, a.arrays[0], a.arrays[1], a.arrays[2], a.arrays[3],
          reinterpret_cast<c_api::MeshPoint2*>(a.arrays[4]), a.record != nullptr ? &record : nullptr,
          a.callbacks_as<c_api::HostCallbacks>());
    },
});

// point_count is not probed: it is the length of the caller's point array,
// which no export can check.
const bool point_cloud = bad_input::register_export({
    .name = "MeshRasterizer_RenderPointCloud",
    .arrays = {{"out_height", bad_input::Need::required, cells, bad_input::Fill::heights},
               {"out_random", bad_input::Need::required, cells, bad_input::Fill::unit},
               {"map_a", bad_input::Need::optional, cells, bad_input::Fill::unit},
               {"map_b", bad_input::Need::optional, cells, bad_input::Fill::unit},
               {"map_c", bad_input::Need::optional, cells, bad_input::Fill::unit}},
    .record = bad_input::record_bytes([] {
      // point_count must equal the 40 points of cloud, since the call always passes cloud.data().
      Record r = mesh_record();
      r.point_count = 40;
      return r;
    }()),
    .fields = {},
    .refused_edits = [] {
      std::vector<bad_input::RecordEdit> edits =
          bad_input::width_height_extents(offsetof(Record, width), offsetof(Record, height));
      // A negative count is the only point_count value the table expects to be refused.
      edits.push_back({"point_count_negative", {{offsetof(Record, point_count), bad_input::FieldType::int32, -1}}});
      return edits;
    }(),
    .takes_callbacks = true,
    .call = [](const bad_input::Arguments& a) {
      // A copy, so any in-place change by the export never reaches the shared record bytes.
      Record record = a.record != nullptr ? *a.record_as<Record>() : Record{};
      // The points come from the static cloud, not from the table's arrays, so arrays 0 to 4 are
      // out_height, out_random and the three optional maps.
      return c_api::MeshRasterizer_RenderPointCloud(a.queue_as<c_api::VornQueue>(), cloud.data(), a.arrays[0],
                                                    a.arrays[1], a.arrays[2], a.arrays[3], a.arrays[4],
                                                    a.record != nullptr ? &record : nullptr,
                                                    a.callbacks_as<c_api::HostCallbacks>());
    },
});

}  // namespace
