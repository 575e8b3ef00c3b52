// The parameter record of the dune simulation (DuneSimulation), as the host
// lays it out: 36 bytes, little-endian, no gaps, and the values the
// simulation derives from it once per run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arrakis {

struct Parameters {
  std::int32_t width;      // W, columns of every grid
  std::int32_t height;     // H, rows of every grid
  float amount;            // length of the run: ceil(amount × 2560) iterations
  std::uint32_t unused_a;  // not read
  std::uint32_t unused_b;  // not read
  float talus_angle;       // degrees; sets the talus drop of avalanching
  std::uint32_t unused_c;  // not read
  float terrain_size;      // horizontal extent of the whole grid
  float height_scale;      // vertical extent that a height value of 1 stands for
};

static_assert(sizeof(Parameters) == 36, "arrakis::Parameters is the host's 36-byte record");
static_assert(offsetof(Parameters, width) == 0);
static_assert(offsetof(Parameters, height) == 4);
static_assert(offsetof(Parameters, amount) == 8);
static_assert(offsetof(Parameters, talus_angle) == 20);
static_assert(offsetof(Parameters, terrain_size) == 28);
static_assert(offsetof(Parameters, height_scale) == 32);

// Iterations per unit of `amount`.
inline constexpr float iterations_per_amount = 2560.0f;

// Values derived from the record, in single precision.
struct DerivedValues {
  std::int32_t iterations;  // ceil(amount × 2560), saturated; 0 for NaN or amount ≤ 0
  float cell_extent;        // terrain_size / (W × height_scale): one cell's length in height units
  float inv_cell_extent;    // 1 / cell_extent
  float talus_drop;         // cell_extent × atan(π × talus_angle / 180)
};

DerivedValues derive_values(const Parameters& p);

// Whether the record can run: W and H at least 2 (the bilinear splats use two
// columns and two rows), and a cell extent, its inverse and the talus drop
// that are finite and (for the extent) positive, which needs a finite,
// positive terrain_size and height_scale. Any amount and talus angle is
// accepted: NaN or non-positive amounts run no iteration, and an angle whose
// talus drop is NaN or infinite turns the talus passes into no-ops.
bool parameters_valid(const Parameters& p);

}  // namespace arrakis
