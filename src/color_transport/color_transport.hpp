// Colour transport: the operation behind ColorTransportSimulation.
//
// It takes the flow accumulation's road (flow/particles.hpp, flow/pit_filling.hpp):
// work heights copied and pit-filled on the same pyramid, particles seeded
// by the density grid, particles and direction table shuffled from the seed,
// at most 32 batches. Its particles carry the colours of three planes
// (color_tracing.hpp) into three colour sums and a visit count; after each
// batch every visited cell moves toward the colour that arrived there:
//
//   J = 16 / (deposit_strength + 0.1) − 14            (own weight, per run)
//   v > 0:  target = (f s + J c) / (f v + J),   c' = c − blend (c − target)
//   work_height += 1e-5 × height_feedback × v;  sums and counts cleared
//
// with f the batch weight, c a plane's colour and s its colour sum: the
// target weighs the mean arriving colour s / v by f v and the cell's own by
// J. Where f v + J is not positive or c' is not finite, the cell keeps its
// colour. Cells never visited keep theirs. The colour planes are the only
// host arrays written. Progress: 32 units, one per batch.
//
// Input range: with blend in [0, 1] and J >= 0 (and f >= 0) c' is a mix of
// colours that were in the plane, yet its rounding (of the sums, the target
// and the step toward it) can carry it an ulp or a few past the least or
// greatest value the plane held: a constant plane of 1e18 came back with
// cells at 9.99999916e17. Such runs hold c' to the plane's input range,
// [least, greatest] of its values when the run began (NaN left out), which
// changes no c' inside it. (A negative f, from a negative step_factor,
// would mix beyond the colours; the hold keeps those results in the range
// as well.) Other runs blend without bounds.
#pragma once

#include <cstdint>
#include <limits>

#include <sycl/sycl.hpp>

#include "color_transport/color_sums.hpp"
#include "color_transport/parameters.hpp"
#include "flow/particles.hpp"
#include "flow/pit_filling.hpp"
#include "kernel/strip.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"

namespace color_transport {

// The pit-filling level is the flow's.
using LaplacianLevel = flow::LaplacianLevel;

// ---- Constants --------------------------------------------------------------

inline constexpr double color_work_units = 32.0;  // announced work; one unit per batch
inline constexpr float own_weight_scale = 16.0f;
inline constexpr float own_weight_offset = 0.1f;
inline constexpr float own_weight_base = 14.0f;

// ---- Per-cell rules -------------------------------------------------------------

// J = 16 / (deposit_strength + 0.1) − 14.
inline float own_weight(float deposit_strength) {
  return own_weight_scale / (deposit_strength + own_weight_offset) - own_weight_base;
}

// The values a plane's blends are held to (header comment).
struct PlaneBounds {
  float lowest;
  float highest;
};

// Bounds that hold nothing back.
inline constexpr PlaneBounds unbounded{-std::numeric_limits<float>::infinity(),
                                       std::numeric_limits<float>::infinity()};

// Whether a run holds each plane to its input range: blend in [0, 1] and
// J >= 0 (deposit_strength in (−0.1, 16 / 14 − 0.1]). NaN holds nothing.
inline bool held_to_input_range(float blend, float own) {
  return blend >= 0.0f && blend <= 1.0f && own >= 0.0f;
}

// The weights of a batch's blend.
struct BlendWeights {
  float batch_weight;  // f
  float own;           // J
  float blend;
  float feedback;      // work-height rise per visit
  PlaneBounds bounds[3];  // of planes 1, 2, 3
};

// The new colour of a cell of colour c with colour sum s after v visits
// (header comment): the blend, held to `bounds`, where v > 0, f v + J > 0
// and the blend is finite; else c. Written with selects, evaluated in full,
// so that a strip of cells becomes vector code (kernel/strip.hpp).
VORN_CELL_INLINE float blend_cell(float c, float s, float v, const BlendWeights& w, const PlaneBounds& bounds) {
  const float divisor = w.batch_weight * v + w.own;
  const float target = (w.batch_weight * s + w.own * c) / divisor;
  const float result = c - w.blend * (c - target);
  const bool finite = sycl::fabs(result) <= std::numeric_limits<float>::max();
  const float held = stencil::choose(result < bounds.lowest, bounds.lowest,
                                     stencil::choose(result > bounds.highest, bounds.highest, result));
  return stencil::choose((v > 0.0f) & (divisor > 0.0f) & finite, held, c);
}

// ---- The operation ----------------------------------------------------------------

struct ColorTransport : ComputeTask {
  // Reports progress 0, installs the callbacks as the colour transport's
  // table and wraps the grids (null seed density: every cell seeds; null
  // trace-length scale: factor 1).
  ColorTransport(sycl::queue* queue, const Parameters* parameters, float* heights, float* color_plane_1,
                 float* color_plane_2, float* color_plane_3, float* seed_density, float* trace_length_scale,
                 const HostCallbacks* callbacks);

  // The driver (header comment). Leaves `cancelled` set when the host asked
  // to stop.
  void process();

  sycl::queue kernel_queue;
  sycl::range<2> range;  // (height, width)
  Parameters params;
  sycl::buffer<float, 2> heights;  // only read
  sycl::buffer<float, 2> work_heights;
  sycl::buffer<float, 2> color_plane_1;
  sycl::buffer<float, 2> color_plane_2;
  sycl::buffer<float, 2> color_plane_3;
  sycl::buffer<ColorSums, 2> color_sums;     // colour sums and visits of the current batch (color_sums.hpp)
  sycl::buffer<float, 2> seed_density;        // or the 1 × 1 placeholder; only read
  sycl::buffer<float, 2> trace_length_scale;  // or the 1 × 1 placeholder; only read

 private:
  void clear_sums();
  // The input range of each plane (header comment), read back to the host.
  void find_input_bounds(PlaneBounds (&bounds)[3]);
  void blend_batch(const BlendWeights& weights);
};

}  // namespace color_transport
