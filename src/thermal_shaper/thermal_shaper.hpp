// The thermal shaper: the ThermalShaper_Process operation.
//
// It reshapes a height field in place. Every level of a Laplacian pyramid of
// the heights is shaped by a number of passes (shaping_pass.hpp) that wear
// cells down where their slope outweighs a scaled curvature term and raise
// single-cell pits towards their lowest neighbour: many passes on the coarse
// levels, few on the fine ones, so that large and small forms are shaped
// alike. The result is mixed with the input heights by `blend`. An optional
// mask scales the wearing per cell.
//
// The sign of `strength` chooses the orientation: 0 or positive shapes the
// negated heights (valleys are worn instead of crests, and the result is
// turned upright again in the final mix), negative shapes the heights as they
// are. Its magnitude weighs every pass and sets how the pass budget is spread
// over the levels.
//
// The run, on the queue the host passed (every step in submission order):
//   1. keep a copy of the input heights;
//   2. negate the heights unless strength < 0;
//   3. depth φ and levels L from width × feature_size / terrain_size;
//   4. build the pyramid: each coarser level halves the heights (and the
//      mask), and the finer level keeps the detail the halving lost;
//   5. spread the iteration budget over the levels;
//   6. coarsest to finest: shape the level, fold it into the next finer level
//      (upsampled + detail_gain × detail); then shape the finest level;
//   7. blend the shaped field (upright) with the input copy.
// The result reaches the host's heights when the ThermalShaper is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sycl/sycl.hpp>

#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"
#include "runtime/usm_ptr.hpp"

namespace thermal_shaper {

// The record the host passes by pointer (32 bytes, no padding); the library
// copies it and never writes the host's copy.
struct Parameters {
  std::int32_t width;   // W: columns of the heights and the mask
  std::int32_t height;  // H: rows
  float terrain_size;   // divides the depth argument; multiplies the columns in the cell ratio
  float height_scale;   // numerator of the cell ratio
  float feature_size;   // multiplies the depth argument
  float blend;          // weight of the shaped field in the final mix: 0 the input, 1 the shaped field
  float strength;       // sign: orientation (see above); magnitude: pass weight and budget factor
  float detail_gain;    // factor of the stored detail when a level is folded into the finer one
};
static_assert(sizeof(Parameters) == 32);
static_assert(offsetof(Parameters, width) == 0);
static_assert(offsetof(Parameters, height) == 4);
static_assert(offsetof(Parameters, terrain_size) == 8);
static_assert(offsetof(Parameters, height_scale) == 12);
static_assert(offsetof(Parameters, feature_size) == 16);
static_assert(offsetof(Parameters, blend) == 20);
static_assert(offsetof(Parameters, strength) == 24);
static_assert(offsetof(Parameters, detail_gain) == 28);

// The fractional part φ of the pyramid depth of the most recent run: written
// by every ThermalShaper::process and read by its level passes. One variable
// for the whole process, unlocked (the host calls one export at a time).
extern float depth_fraction;

// One level of the shaper's pyramid, on device arrays.
class LaplacianLevel {
 public:
  // A level over `heights` (and `mask`, which may have null data), linked to
  // the next finer level `previous` (null on the finest). Allocates the
  // detail grid, not initialised, on the queue of `heights`.
  LaplacianLevel(usm_ptr<float, 2> heights, usm_ptr<float, 2> mask, LaplacianLevel* previous);

  LaplacianLevel(const LaplacianLevel&) = delete;
  LaplacianLevel& operator=(const LaplacianLevel&) = delete;

  // The next coarser level: halved heights and mask, linked back to this
  // level, whose detail receives heights − upsampled(coarser heights).
  std::unique_ptr<LaplacianLevel> create_subsequent_level();

  // Overwrites the heights of `previous` with the upsampled heights of this
  // level plus detail_gain × the detail of `previous`.
  void reconstruct_previous_level(const Parameters& parameters);

  sycl::queue* queue;  // the queue of `heights`; the level's kernels run on it
  std::int32_t columns;
  std::int32_t rows;
  LaplacianLevel* previous;  // the next finer level; null on the finest
  // Released in the order mask, detail, heights.
  usm_ptr<float, 2> heights;
  usm_ptr<float, 2> detail;  // valid from the making of the next coarser level until its fold
  usm_ptr<float, 2> mask;    // null data when the run has no mask
};

class ThermalShaper : public ComputeTask {
 public:
  // Uploads the host's heights (written back when the shaper is destroyed)
  // and mask (only read; may be null) as H × W device arrays, shared with the
  // host arrays on a CPU device, and makes the finest level over them.
  // `parameters` must describe grids of at least one cell and fewer than
  // 2^31 cells.
  ThermalShaper(sycl::queue* queue, float* heights, float* mask, const Parameters* parameters,
                const HostCallbacks& callbacks);

  // The whole run (steps 1 to 7 above); call once. Reports no progress and
  // never asks for cancellation.
  void process();

  Parameters parameters;  // strength holds its magnitude once process has begun
  LaplacianLevel top;      // the finest level
  float iteration_budget;  // 64, spread over the levels by process

 private:
  // The passes of one level, in place; Masked applies the level's mask.
  // level_index counts the coarser levels below it: 0 on the coarsest.
  template <bool Masked>
  void process_level(LaplacianLevel& level, int level_index);
};

// Whether the parameters give a finite result for every finite height field
// of terrain heights (magnitudes up to 1e6; the extent must pass
// grid_extent_valid):
//   - the cell ratio ρ = height_scale / (columns × terrain_size) and its
//     reciprocal e are finite on every level, from the finest (W columns) to
//     the coarsest (at least one column): a zero, infinite or NaN
//     terrain_size or height_scale makes ρ or e infinite or NaN, and the pass
//     c + ρ max(d, −e drop) turns even a flat grid into NaN;
//   - blend is finite: the final mix o + blend (h − o) is NaN or infinite
//     for a non-finite blend;
//   - detail_gain is finite with |detail_gain| ≤ 1e6: each fold adds
//     detail_gain × detail, so the heights grow to about 2 L |detail_gain|
//     times their input size (L ≤ 31 levels), and the pass squares gradients
//     of up to 32 times the height differences: within float range for
//     heights up to 1e6 with a gain up to 1e6 (2e15 × 32, squared, ≈ 4e33),
//     not for a gain such as 1e30.
// strength and feature_size give finite results whatever their value (a NaN
// strength is taken by the comparisons and fused multiply-adds as their
// rules define; the depth is cut to the grid).
bool parameters_valid(const Parameters& parameters) noexcept;

// The device memory a run expects to need: 16 bytes a cell without a mask,
// 64/3 with one, as ((mask ? 64 : 48) × W × H) / 3.
std::int64_t memory_estimate(const Parameters& parameters, bool has_mask) noexcept;

}  // namespace thermal_shaper
