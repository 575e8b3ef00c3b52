// The mesh operations of the example host: a mesh fitted into the grid, the
// terrain triangulated from scattered points, a displaced mesh, and the
// tangent-space normals of the terrain baked onto a coarse mesh.
//
//   --mesh FILE.obj     renders this mesh instead of the generated one
//                       (vertices "v x y z", faces "f a b c ...", fanned)
//   --points FILE       renders these points ("x y z" per line, pixels)
//                       instead of points sampled from the terrain
#pragma once

#include <string>
#include <vector>

#include "heightfield.hpp"
#include "vorn/vorn.h"

namespace mesh_demo {

// Takes a command-line option of the mesh operations; false for any other.
bool take_option(const std::string& option, const std::string& value);

// The demo's operations, in table order: name and run(library handle, queue,
// callbacks, terrain, result) → status.
struct Entry {
  const char* name;
  std::int32_t (*run)(void* library, VornQueue* queue, const HostCallbacks* callbacks, const Grid& terrain,
                      Grid& result);
};
inline constexpr int entry_count = 7;
extern const Entry entries[entry_count];

}  // namespace mesh_demo
