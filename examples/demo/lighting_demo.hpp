// The lighting entries of the example host: Shade's shaded relief of any
// height grid, and sun light integrated over a summer and a winter.
#pragma once

#include <cstdint>

#include "heightfield.hpp"
#include "vorn/vorn.h"

// The shaded relief of a height field (heights of about 0 to 1 on ground 4
// units wide): diffuse light from a sun in the north-west with soft shadows,
// plus sky light with ambient occlusion on a pyramid, into `relief`. Returns
// Shade's status; raises std::runtime_error when the library lacks Shade.
std::int32_t shaded_relief(void* library, VornQueue* queue, const Grid& heights, Grid& relief,
                           const HostCallbacks* callbacks);

// Demo entries: the shaded terrain, and the sun light of June to August and
// of December to February at 45° north.
std::int32_t run_shade(void* library, VornQueue* queue, const Grid& terrain, Grid& result,
                       const HostCallbacks* callbacks);
std::int32_t run_sun_light_summer(void* library, VornQueue* queue, const Grid& terrain, Grid& result,
                                  const HostCallbacks* callbacks);
std::int32_t run_sun_light_winter(void* library, VornQueue* queue, const Grid& terrain, Grid& result,
                                  const HostCallbacks* callbacks);
