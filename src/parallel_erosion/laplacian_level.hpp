// One level of the erosion pyramid: the grids every particle and shaping
// pass works on at one resolution, and the link to the next finer level.
//
// The finest level wraps the host's grids (heights, flow map, deposition and
// erosion maps, spawn density). Each coarser level halves both extents (to at
// least one cell, so that wide grids never get an empty level), halves the
// heights and the spawn density with resampling::downsample_magic, and stores
// in the finer level the detail the halving lost (pyramid rules). After a
// coarse level has been eroded, reconstruct_previous_level folds it into the
// finer level. With U the pyramid's upsampling of a coarse grid at fine cell
// (i, j), g the fine detail and s = terrain_size / (coarse columns ×
// height_scale) (one coarse cell's width in height units):
//
//   v = U(heights), t = U(deposition_map), u = U(erosion_map)
//
//   t ≤ 0            no deposit: v = v + g                    (plain fold)
//   0 < t ≤ g        the relief above the deposit comes back, damped where
//                    the coarse level eroded more than s:
//                    w = max(min(s / u, 1), 0.1) (a NaN quotient gives 1),
//                    v = fma(g − t, w, v), t = 0
//   0 < g < t        a bump under a thicker deposit: the share
//                    w = min(2 s / t − 0.25, 1) × g comes back, v += w, t −= w
//   g ≤ 0 < t        a hollow under the deposit stays filled
//
//   fine heights = v, fine deposition = t, fine erosion = max(u − g, 0)
//   (so where nothing eroded, the erosion map receives max(−g, 0)).
//
// Every kernel of a level runs one work-item per cell and writes only that
// cell, so its result does not depend on the order of the work-items.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "parallel_erosion/parameters.hpp"

namespace parallel_erosion {

// What the fold writes into one fine cell.
struct folded_cell {
  float height;
  float deposition;
  float erosion;
};

// The fold rule above for one fine cell: v, t, u the upsampled coarse
// heights, deposition and erosion, g the fine detail, s the coarse cell ratio.
folded_cell fold_cell(float v, float t, float u, float g, float s);

// (max(rows >> 1, 1), max(columns >> 1, 1)): the extent of the next coarser level.
sycl::range<2> coarser_extent(const sycl::range<2>& extent);

class LaplacianLevel {
 public:
  // The finest level over the given grids (all of one extent, except a 1 × 1
  // spawn-density placeholder and its 1 × 1 channel masks). Sets the flow,
  // deposition and erosion maps, the shaping delta and the accumulators to 0,
  // and the channel masks too when a spawn density is present.
  LaplacianLevel(sycl::buffer<float, 2> heights, sycl::buffer<float, 2> flow_map,
                 sycl::buffer<float, 2> deposition_map, sycl::buffer<float, 2> erosion_map,
                 sycl::buffer<float, 2> spawn_density, sycl::buffer<float, 2> channel_mask,
                 sycl::buffer<float, 2> channel_mask_next, sycl::queue* queue);

  // The next coarser level of `previous`, on `queue`: halved heights and
  // spawn density (a placeholder stays shared), zeroed maps, and previous's
  // detail. Submits, never waits.
  LaplacianLevel(sycl::queue& queue, LaplacianLevel* previous);

  LaplacianLevel(const LaplacianLevel&) = delete;
  LaplacianLevel& operator=(const LaplacianLevel&) = delete;

  // Folds this level into `previous` (which must exist): overwrites its
  // heights, deposition and erosion maps. The level index is not read.
  void reconstruct_previous_level(const Parameters& parameters, int level_index);

  sycl::queue* queue;
  sycl::range<2> grid_range;  // (rows, columns)
  LaplacianLevel* previous;   // the next finer level; null on the finest

  sycl::buffer<float, 2> heights;
  sycl::buffer<float, 2> flow_map;        // particle visits of the level's passes
  sycl::buffer<float, 2> shape_delta;     // height change of one shaping pass; 0 between passes
  sycl::buffer<float, 2> deposition_map;  // accumulated deposition
  sycl::buffer<float, 2> erosion_map;     // accumulated erosion and shaping change
  sycl::buffer<float, 2> detail;          // heights − upsampled coarser heights
  // Fixed-point deposit sums of one particle pass (2^23 units per height
  // unit), 64 bits wide so that no cell's sum can wrap; saturated to the
  // 32-bit range when applied.
  sycl::buffer<std::int64_t, 2> deposit_sum;
  sycl::buffer<std::int32_t, 2> deposit_count;  // deposit weights of one pass
  sycl::buffer<float, 2> spawn_density;         // may be the 1 × 1 placeholder
  sycl::buffer<float, 2> channel_mask;          // shaping mask with spawn density
  sycl::buffer<float, 2> channel_mask_next;     // its second buffer
  bool channel_masks_used;                      // the masks are zero-filled and have the level's extent

 private:
  // Zero-fills the maps and accumulators, with the channel masks when
  // WithMasks.
  template <bool WithMasks>
  void init();
};

}  // namespace parallel_erosion
