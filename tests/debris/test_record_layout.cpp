// The public header's DebrisParameters against the library's record, field
// by field, in one translation unit.
#include <stddef.h>
#include <stdint.h>

#include "debris/debris.hpp"
namespace public_api {
#include "vorn/vorn.h"
}

namespace {

using debris::Parameters;

// Fails compilation unless the field has the same byte offset and the same size in the public
// struct and in debris::Parameters; types are not compared, so two fields of equal size but
// different type still pass.
#define SAME_FIELD(field)                                                                         \
  static_assert(offsetof(public_api::DebrisParameters, field) == offsetof(Parameters, field) && \
                sizeof(public_api::DebrisParameters::field) == sizeof(Parameters::field))
// Equal total size also catches trailing padding, or a member of either struct that no SAME_FIELD
// line below names.
static_assert(sizeof(public_api::DebrisParameters) == sizeof(Parameters));
SAME_FIELD(resolution);
SAME_FIELD(terrain_size);
SAME_FIELD(height_scale);
SAME_FIELD(particle_count);
SAME_FIELD(max_radius);
SAME_FIELD(min_radius);
SAME_FIELD(friction);
SAME_FIELD(restitution);
SAME_FIELD(unused_32);
SAME_FIELD(render_unmoved);
SAME_FIELD(unused_37);
SAME_FIELD(size_bias);
SAME_FIELD(seed);
#undef SAME_FIELD

}  // namespace
