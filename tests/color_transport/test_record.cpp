// The public header's ColorTransportParameters against the library's record.
#include "color_transport/parameters.hpp"

#include <stddef.h>
#include <stdint.h>
namespace public_api {
#include "vorn/vorn.h"
}

using Public = public_api::ColorTransportParameters;
using Library = color_transport::Parameters;
// The public header is included inside namespace public_api so that its C names stay apart from
// the library's. Both records must describe the same bytes: equal total size, and each of the nine
// shared fields at the same offset.
static_assert(sizeof(Public) == sizeof(Library));
// A size match alone would still pass with two fields swapped; these offset checks catch any
// reordering.
static_assert(offsetof(Public, width) == offsetof(Library, width));
static_assert(offsetof(Public, height) == offsetof(Library, height));
static_assert(offsetof(Public, step_factor) == offsetof(Library, step_factor));
static_assert(offsetof(Public, deposit_strength) == offsetof(Library, deposit_strength));
static_assert(offsetof(Public, blend) == offsetof(Library, blend));
static_assert(offsetof(Public, height_feedback) == offsetof(Library, height_feedback));
static_assert(offsetof(Public, carry_distance) == offsetof(Library, carry_distance));
static_assert(offsetof(Public, disable_wander) == offsetof(Library, disable_wander));
static_assert(offsetof(Public, seed) == offsetof(Library, seed));
