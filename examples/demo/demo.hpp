// The example host's operations. Each operation family's file
// (<family>_demo.cpp) lists the entries it adds to the host's table; main.cpp
// runs every entry in turn on the terrain and writes its result as an image.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "heightfield.hpp"
#include "vorn/vorn.h"

// Runs one export on the terrain and fills `result`, or hands out another
// result grid that the entry before it kept; returns the export's status.
// `library` is the handle dlopen gave.
using DemoEntry = std::int32_t(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                               Grid& result);

struct DemoOperation {
  const char* name;           // its image is <out>/<name>.png
  DemoEntry* run;
  bool height_result = true;  // a height grid, also drawn as shaded relief
};

// Each family's entries, in the order the host runs them.
std::span<const DemoOperation> median_filter_operations();
std::span<const DemoOperation> thermal_operations();
std::span<const DemoOperation> dune_operations();
std::span<const DemoOperation> generator_operations();
std::span<const DemoOperation> mesh_operations();
std::span<const DemoOperation> flow_operations();
std::span<const DemoOperation> color_transport_operations();
std::span<const DemoOperation> erosion_operations();
std::span<const DemoOperation> debris_operations();
std::span<const DemoOperation> lighting_operations();

// An export of the loaded library, looked up by name as the host application
// does: export_of<decltype(&Shade)>(library, "Shade").
template <typename Function>
Function export_of(void* library, const char* name) {
  const auto function = reinterpret_cast<Function>(dlsym(library, name));
  if (function == nullptr) throw std::runtime_error(std::string("the library does not export ") + name);
  return function;
}

// The shaded relief of a height field (heights of about 0 to 1 on ground 4
// units wide): diffuse light from a sun in the north-west with soft shadows,
// plus sky light with ambient occlusion on a pyramid, into `relief`. Returns
// Shade's status.
std::int32_t shaded_relief(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& heights,
                           Grid& relief);

// Takes a command-line option of the mesh entries (--mesh, --points); false
// for any other.
bool take_mesh_option(const std::string& option, const std::string& value);

// Where entries that write more than one image put the others.
extern std::string demo_output_directory;
