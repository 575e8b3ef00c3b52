// The example host's particle-erosion entries: one run of
// ParallelErosionSimulation, whose four result grids become four images.
#pragma once

#include <cstdint>

#include "heightfield.hpp"
#include "vorn/vorn.h"

namespace erosion_demo {

enum class Output { heights, deposition, erosion, flow };

// Runs ParallelErosionSimulation (looked up in the dlopen handle `library`)
// on a copy of the terrain and keeps the four results; `result` receives the
// eroded heights. Returns the export's status.
std::int32_t run(void* library, VornQueue* queue, const HostCallbacks* callbacks, const Grid& terrain, Grid& result);

// One result grid of the last run (status 0), or status 3 when there was none.
std::int32_t output(Output which, Grid& result);

}  // namespace erosion_demo
