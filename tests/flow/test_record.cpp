// The public header's FlowParameters against the library's record.
#include "flow/parameters.hpp"

#include <stddef.h>
#include <stdint.h>
namespace public_api {
#include "vorn/vorn.h"
}

// The size and every field offset must match, so both records share one layout; adding, removing
// or reordering a field in only one of them stops the build.
static_assert(sizeof(public_api::FlowParameters) == sizeof(flow::Parameters));
static_assert(offsetof(public_api::FlowParameters, width) == offsetof(flow::Parameters, width));
static_assert(offsetof(public_api::FlowParameters, height) == offsetof(flow::Parameters, height));
static_assert(offsetof(public_api::FlowParameters, step_factor) == offsetof(flow::Parameters, step_factor));
static_assert(offsetof(public_api::FlowParameters, height_feedback) == offsetof(flow::Parameters, height_feedback));
static_assert(offsetof(public_api::FlowParameters, seed) == offsetof(flow::Parameters, seed));
