// The parameter record of the particle erosion (ParallelErosionSimulation), as
// the host lays it out: 84 bytes, little-endian, every field 4 bytes, no gaps.
//
// The run works on its own copy of the record and rewrites two fields of it
// before anything else reads the copy: feature_size (soft-clamped below
// 0.36666667 × terrain_size) and reserved_28 (set to 0).
#pragma once

#include <cstddef>
#include <cstdint>

namespace parallel_erosion {

struct Parameters {
  std::int32_t width;         // columns of every grid
  std::int32_t height;        // rows of every grid
  float terrain_size;         // horizontal extent of the grid; a cell of a level with c columns is terrain_size / c wide
  float height_scale;         // terrain units per stored height unit
  float feature_size;         // size of the largest eroded features (terrain units): sets the pyramid depth
  std::uint32_t reserved_20;  // not read
  float iterations;           // iterations of the coarse levels; finer levels get fewer
  std::uint32_t reserved_28;  // not read; the run sets its copy to 0
  std::int32_t seed;          // seed of the direction table and of the spawn streams
  float erosion_strength;     // how much material the particles carry
  std::uint32_t reserved_40;  // not read
  float shape_strength;       // strength of the shaping pass; it runs only when > 0
  float shape_mix;            // balance of gradient, mean drop and curvature in the shaping pass
  float shape_detail;         // finest level (as a fraction) with the full shaping strength; 0: every level
  float steep_sensitivity;    // the deposit rule compares slope × this with tan(steep_angle)
  float steep_angle;          // degrees: above it, dips along a path are filled less
  float flat_deposition;      // rate of dropping material where the slope is below tan(flat_angle)
  float flat_angle;           // degrees
  float talus_deposition;     // rate of dropping material where the slope is near tan(talus_angle)
  float talus_angle;          // degrees
  float capacity_scale;       // weight of the carrying-capacity terms
};

static_assert(sizeof(Parameters) == 84, "parallel_erosion::Parameters is the host's 84-byte record");
static_assert(offsetof(Parameters, width) == 0);
static_assert(offsetof(Parameters, height) == 4);
static_assert(offsetof(Parameters, terrain_size) == 8);
static_assert(offsetof(Parameters, height_scale) == 12);
static_assert(offsetof(Parameters, feature_size) == 16);
static_assert(offsetof(Parameters, reserved_20) == 20);
static_assert(offsetof(Parameters, iterations) == 24);
static_assert(offsetof(Parameters, reserved_28) == 28);
static_assert(offsetof(Parameters, seed) == 32);
static_assert(offsetof(Parameters, erosion_strength) == 36);
static_assert(offsetof(Parameters, reserved_40) == 40);
static_assert(offsetof(Parameters, shape_strength) == 44);
static_assert(offsetof(Parameters, shape_mix) == 48);
static_assert(offsetof(Parameters, shape_detail) == 52);
static_assert(offsetof(Parameters, steep_sensitivity) == 56);
static_assert(offsetof(Parameters, steep_angle) == 60);
static_assert(offsetof(Parameters, flat_deposition) == 64);
static_assert(offsetof(Parameters, flat_angle) == 68);
static_assert(offsetof(Parameters, talus_deposition) == 72);
static_assert(offsetof(Parameters, talus_angle) == 76);
static_assert(offsetof(Parameters, capacity_scale) == 80);

// Whether a record can run (the grid extent is the export's own check):
// terrain_size and height_scale finite and positive, with a cell size
// terrain_size / (columns × height_scale) that is a normal float for every
// column count from `width` down to 1 (the levels' cell sizes), and, when the
// shaping pass is on (shape_strength > 0), shape_strength and |shape_mix| at
// most 10^6 (beyond that every pass overflows; a smaller value that still
// makes the shaping diverge on some terrain is caught after the run, which
// then fails instead of returning non-finite heights). Every other field may
// hold any value: feature_size, iterations and
// shape_detail have defined results for every value (a non-finite depth is
// one level, the iteration count saturates, a non-finite shape_detail fades
// or keeps the shaping), and the deposit rule's factors reach the heights
// only through the saturating fixed-point accumulation, which keeps every
// height change finite.
bool parameters_valid(const Parameters& parameters);

}  // namespace parallel_erosion
