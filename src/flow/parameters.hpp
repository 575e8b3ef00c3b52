// The parameter record of the flow accumulation (FlowSimulation), as the host
// lays it out: 20 bytes, little-endian, no gaps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flow {

struct Parameters {
  std::int32_t width;     // columns of every grid
  std::int32_t height;    // rows of every grid
  float step_factor;      // long traces take at most width × step_factor + 2 steps
  float height_feedback;  // after each batch the work heights rise by 1e-5 × height_feedback per visit
  std::int32_t seed;      // used as its unsigned bit pattern: seeding, shuffles and the tracing
};

static_assert(sizeof(Parameters) == 20, "flow::Parameters is the host's 20-byte record");
static_assert(offsetof(Parameters, width) == 0);
static_assert(offsetof(Parameters, height) == 4);
static_assert(offsetof(Parameters, step_factor) == 8);
static_assert(offsetof(Parameters, height_feedback) == 12);
static_assert(offsetof(Parameters, seed) == 16);

}  // namespace flow
