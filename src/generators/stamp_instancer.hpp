// Stamp instancing: the operation behind StampInstancer_Populate.
//
// Copies of small height stamps are placed onto a height field: every
// instance names a stamp and a position, its base height is the height field
// sampled bilinearly under it, and each stamp cell adds the base height to
// its value and raises the height field where the sum is higher. Every cell
// ends with the maximum of its own height and of every stamp value that
// lands on it, and where a stamp raised it, `ids` holds that instance's
// identifier value. Stamp cells of exactly 0.0 are empty (−99999 before the
// base height is added).
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/random.hpp"

namespace stamp_instancer {

struct Parameters {
  std::int32_t width;           // W, columns of heights and ids
  std::int32_t height;          // H, rows of heights and ids
  std::int32_t stamps_width;    // columns of the stamps array
  std::int32_t stamps_height;   // rows of the stamps array
  std::int32_t stamp_width;     // SW, columns of one stamp
  std::int32_t stamp_height;    // SH, rows of one stamp
  std::int32_t instance_count;  // N, records in instances
};

static_assert(sizeof(Parameters) == 28, "stamp_instancer::Parameters is the host's 28-byte record");
static_assert(offsetof(Parameters, stamp_width) == 16);
static_assert(offsetof(Parameters, instance_count) == 24);

struct Instance {
  float x;                   // column position in cells (cell c spans [c, c + 1))
  float y;                   // row position in cells
  std::int32_t stamp_index;  // which stamp (0-based)
  float base_height;         // written: the height field sampled under the instance
};

static_assert(sizeof(Instance) == 16, "stamp_instancer::Instance is the host's 16-byte record");
static_assert(offsetof(Instance, stamp_index) == 8);
static_assert(offsetof(Instance, base_height) == 12);

// The value that marks an empty stamp cell once the base height is added.
inline constexpr float empty_stamp_value = -99999.0f;

// The identifier value of instance n: one xorshift32 step from the seed n
// (0 replaced as usual), as a float in [0, 1], with 0.0 replaced by 1.0.
inline float instance_id(std::uint32_t n) {
  const float u = xorshift32_unit(xorshift32_step(xorshift32_seed(n)));
  return u == 0.0f ? 1.0f : u;
}

// Whether the record and the instances can run: W and H at least 1 with
// fewer than 2^31 cells, no negative count or size, a stamps array of fewer
// than 2^31 floats, every stamp_index at least 0 and naming a whole stamp
// inside it (whatever the stamp's size, a stamp of no cells included), and a
// work count N × SW × SH that fits in 63 bits. `instances` must hold N
// records (it is read here, on the host).
bool parameters_valid(const Parameters& p, const Instance* instances);

// Bytes the device holds for a call: heights, ids, the stamps, the
// instances, and the larger of the two splat forms' working arrays (the
// 64-bit cell words of the order-free form, the band lists of the processor
// form).
std::int64_t memory_estimate(const Parameters& p);

// The two forms of the splat, which give the same bits: `bands` applies the
// rule in instance order down bands of rows (no atomics; the host sorts the
// instances into the bands, so only for a processor), `order_free` offers
// every stamp cell to a 64-bit maximum with payload per cell (any device).
enum class Form { bands, order_free };

// The form for the queue's device: bands on a processor, else order_free.
Form preferred_form(const sycl::queue& queue);

// Runs the passes over device pointers of the four arrays (a validated
// record): base heights, then the splat in the queue's preferred form, or in
// `form`. Returns once the passes are done (releasing the working arrays
// waits).
void populate(sycl::queue& queue, float* heights, float* ids, const float* stamps, Instance* instances,
              const Parameters& p);
void populate(sycl::queue& queue, float* heights, float* ids, const float* stamps, Instance* instances,
              const Parameters& p, Form form);

}  // namespace stamp_instancer
