// The parameter record of the colour transport (ColorTransportSimulation), as
// the host lays it out: 36 bytes, little-endian, no gaps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace color_transport {

struct Parameters {
  std::int32_t width;            // columns of every grid
  std::int32_t height;           // rows of every grid
  float step_factor;             // long traces take at most width × step_factor + 2 steps
  float deposit_strength;        // weight of the arriving colour: own weight = 16 / (deposit_strength + 0.1) − 14
  float blend;                   // fraction of the way to the blend target covered after each batch
  float height_feedback;         // after each batch the work heights rise by 1e-5 × height_feedback per visit
  float carry_distance;          // how far a particle carries a colour before it picks up the one under it
  std::uint8_t disable_wander;   // nonzero: particles take no random turns
  std::uint8_t reserved[3];      // not read
  std::int32_t seed;             // used as its unsigned bit pattern: seeding, shuffles and the tracing
};

static_assert(sizeof(Parameters) == 36, "color_transport::Parameters is the host's 36-byte record");
static_assert(offsetof(Parameters, width) == 0);
static_assert(offsetof(Parameters, height) == 4);
static_assert(offsetof(Parameters, step_factor) == 8);
static_assert(offsetof(Parameters, deposit_strength) == 12);
static_assert(offsetof(Parameters, blend) == 16);
static_assert(offsetof(Parameters, height_feedback) == 20);
static_assert(offsetof(Parameters, carry_distance) == 24);
static_assert(offsetof(Parameters, disable_wander) == 28);
static_assert(offsetof(Parameters, reserved) == 29);
static_assert(offsetof(Parameters, seed) == 32);

}  // namespace color_transport
