// The generators' records of the public header against the library's, field
// by field.
#include <gtest/gtest.h>

#include "generators/cellular3d.hpp"
#include "generators/stamp_instancer.hpp"

#include <stddef.h>
#include <stdint.h>
namespace public_api {
#include "vorn/vorn.h"
}

namespace {

// Each use checks at compile time that one field sits at the same byte offset in the public
// header's record (its include is wrapped in public_api) and in the library's; the message names
// the public record and field, so a failure points at the field that moved.
#define SAME_FIELD(Public, Library, field) \
  static_assert(offsetof(public_api::Public, field) == offsetof(Library, field), #Public "::" #field)

// The literal size pins the public layout on its own, so a change made to both records alike still
// fails here rather than passing both comparisons.
static_assert(sizeof(public_api::StampParameters) == 28);
static_assert(sizeof(public_api::StampParameters) == sizeof(stamp_instancer::Parameters));
SAME_FIELD(StampParameters, stamp_instancer::Parameters, width);
SAME_FIELD(StampParameters, stamp_instancer::Parameters, height);
SAME_FIELD(StampParameters, stamp_instancer::Parameters, stamps_width);
SAME_FIELD(StampParameters, stamp_instancer::Parameters, stamps_height);
SAME_FIELD(StampParameters, stamp_instancer::Parameters, stamp_width);
SAME_FIELD(StampParameters, stamp_instancer::Parameters, stamp_height);
SAME_FIELD(StampParameters, stamp_instancer::Parameters, instance_count);

// Offsets together with equal sizes leave no room for extra or reordered fields, since every named
// field is checked.
static_assert(sizeof(public_api::StampInstance) == 16);
static_assert(sizeof(public_api::StampInstance) == sizeof(stamp_instancer::Instance));
SAME_FIELD(StampInstance, stamp_instancer::Instance, x);
SAME_FIELD(StampInstance, stamp_instancer::Instance, y);
SAME_FIELD(StampInstance, stamp_instancer::Instance, stamp_index);
SAME_FIELD(StampInstance, stamp_instancer::Instance, base_height);

static_assert(sizeof(public_api::CellularParameters) == 56);
static_assert(sizeof(public_api::CellularParameters) == sizeof(Cellular3D::Parameters));
SAME_FIELD(CellularParameters, Cellular3D::Parameters, width);
SAME_FIELD(CellularParameters, Cellular3D::Parameters, height);
SAME_FIELD(CellularParameters, Cellular3D::Parameters, scale);
SAME_FIELD(CellularParameters, Cellular3D::Parameters, occupancy_reduction);
// For an array field offsetof gives only where it starts, so the lengths of extent and jitter are
// held by the size assertions above, not by these lines.
SAME_FIELD(CellularParameters, Cellular3D::Parameters, extent);
SAME_FIELD(CellularParameters, Cellular3D::Parameters, jitter);
SAME_FIELD(CellularParameters, Cellular3D::Parameters, seed);
SAME_FIELD(CellularParameters, Cellular3D::Parameters, terrain_size);
SAME_FIELD(CellularParameters, Cellular3D::Parameters, height_scale);
SAME_FIELD(CellularParameters, Cellular3D::Parameters, use_xorshift);

#undef SAME_FIELD

}  // namespace
