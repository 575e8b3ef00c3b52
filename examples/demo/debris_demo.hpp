// DebrisSimulation in the example host: one run on the terrain, whose four
// grids become four images.
#pragma once

#include <cstdint>

#include "heightfield.hpp"
#include "vorn/vorn.h"

namespace debris_demo {

// Runs DebrisSimulation (found in the loaded library `library`) on a copy of
// the terrain and keeps its four grids; `heights` receives the new heights.
std::int32_t run(void* library, VornQueue* queue, const HostCallbacks* callbacks, const Grid& terrain, Grid& heights);

// The other grids of the last run.
std::int32_t ids(Grid& result);
std::int32_t mask(Grid& result);
std::int32_t trace(Grid& result);

}  // namespace debris_demo
