// The dune record of the public header against the library's, field by field.
#include <gtest/gtest.h>

#include "dunes/parameters.hpp"

#include <stddef.h>
#include <stdint.h>
namespace public_api {
#include "vorn/vorn.h"
}

namespace {

// Fails the build, naming the field, when a field of the public record starts at a different byte
// offset than the same field of arrakis::Parameters, so a host filling the header's record writes
// the bytes the library reads.
#define DUNE_SAME_FIELD(field)                                                                   \
  static_assert(offsetof(public_api::DuneParameters, field) == offsetof(arrakis::Parameters, field), \
                "DuneParameters::" #field)

// Size checks come before the offsets: equal offsets alone would miss a record that grew at its
// end, and 36 pins the size the C host also checks.
static_assert(sizeof(public_api::DuneParameters) == 36);
static_assert(sizeof(public_api::DuneParameters) == sizeof(arrakis::Parameters));
DUNE_SAME_FIELD(width);
DUNE_SAME_FIELD(height);
DUNE_SAME_FIELD(amount);
DUNE_SAME_FIELD(unused_a);
DUNE_SAME_FIELD(unused_b);
DUNE_SAME_FIELD(talus_angle);
DUNE_SAME_FIELD(unused_c);
DUNE_SAME_FIELD(terrain_size);
DUNE_SAME_FIELD(height_scale);

#undef DUNE_SAME_FIELD

}  // namespace
