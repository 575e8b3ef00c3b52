// The public header's ParallelErosionParameters against the library's
// record: same size and field offsets.
#include <stddef.h>
#include <stdint.h>

#include <gtest/gtest.h>

#include "parallel_erosion/parameters.hpp"

namespace public_api {
#include "vorn/vorn.h"
}

namespace {

// Expands to a compile-time check that one named field sits at the same byte offset in the public
// record and in the library's Parameters; the field name is stringized into the message, so a
// mismatch names the field.
#define VORN_SAME_FIELD(field)                                                                                \
  static_assert(offsetof(public_api::ParallelErosionParameters, field) == offsetof(parallel_erosion::Parameters, \
                                                                                   field),                     \
                "ParallelErosionParameters::" #field)

// Equal sizes plus equal offsets for every listed field let a public record be read as the
// library's record; a field added to only one side changes the size and fails here.
static_assert(sizeof(public_api::ParallelErosionParameters) == sizeof(parallel_erosion::Parameters));
VORN_SAME_FIELD(width);
VORN_SAME_FIELD(height);
VORN_SAME_FIELD(terrain_size);
VORN_SAME_FIELD(height_scale);
VORN_SAME_FIELD(feature_size);
// Reserved fields are checked too, so the slots between named fields stay aligned on both sides.
VORN_SAME_FIELD(reserved_20);
VORN_SAME_FIELD(iterations);
VORN_SAME_FIELD(reserved_28);
VORN_SAME_FIELD(seed);
VORN_SAME_FIELD(erosion_strength);
VORN_SAME_FIELD(reserved_40);
VORN_SAME_FIELD(shape_strength);
VORN_SAME_FIELD(shape_mix);
VORN_SAME_FIELD(shape_detail);
VORN_SAME_FIELD(steep_sensitivity);
VORN_SAME_FIELD(steep_angle);
VORN_SAME_FIELD(flat_deposition);
VORN_SAME_FIELD(flat_angle);
VORN_SAME_FIELD(talus_deposition);
VORN_SAME_FIELD(talus_angle);
VORN_SAME_FIELD(capacity_scale);

#undef VORN_SAME_FIELD

// The static_asserts only compare the two types with each other; this test also pins absolute
// numbers, so a layout change made identically to both still fails.
TEST(ErosionPublicRecord, Is84BytesWithTheLibrarysLayout) {
  EXPECT_EQ(sizeof(public_api::ParallelErosionParameters), 84u);
  // Offset 80 in an 84-byte record leaves exactly 4 bytes from capacity_scale to the end.
  EXPECT_EQ(offsetof(public_api::ParallelErosionParameters, capacity_scale), 80u);
}

}  // namespace
