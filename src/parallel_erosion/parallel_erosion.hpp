// Particle erosion on a Laplacian pyramid: the operation behind
// ParallelErosionSimulation.
//
// Droplet particles are spawned over a level (uniformly, or in proportion to
// the host's spawn density), traced downhill a pass of up to 11 steps at a
// time, and each pass's paths are turned into height changes (erosion where
// the carried surface cuts in, deposition where it fills dips and flats) until
// no particle survives a pass; an optional shaping pass follows every
// iteration. The run erodes the coarsest level first and folds each eroded
// level into the next finer one (laplacian_level.hpp), the finest last, whose
// visit counts become the flow map.
//
// The host's grids are wrapped as buffers that form the finest level:
// heights (read and overwritten), the optional spawn density (only read), and
// the flow, deposition and erosion maps (outputs, zeroed at the start). The
// results reach the host's arrays when the object is destroyed: the buffers
// write back in the order erosion map, deposition map, flow map, heights.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "parallel_erosion/laplacian_level.hpp"
#include "parallel_erosion/parameters.hpp"
#include "parallel_erosion/particle.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"

namespace parallel_erosion {

class ParallelErosion : public ComputeTask {
 public:
  // Reports progress 0, installs the callbacks as the erosion family's
  // table, wraps the grids (width × height of the record, at least 1 × 1;
  // spawn_density may be null), zeroes the outputs and builds the direction
  // table. Submits, never waits except for the table's upload.
  ParallelErosion(sycl::queue* queue, const Parameters* parameters, float* heights, const float* spawn_density,
                  float* flow_map, float* deposition_map, float* erosion_map, const HostCallbacks* callbacks);

  // The run: derives the run state, builds the pyramid, announces the work,
  // erodes and folds the levels from the coarsest to the finest and scales
  // the flow map. Once the host has cancelled, the level just eroded is still
  // folded, but no finer level is eroded or folded and the flow map keeps its
  // raw visit counts. Returns false when cancelled. One run per object.
  bool erode();

  // All iterations of one level (the run state must be set).
  void erode_level(LaplacianLevel* level);

  // One tracing pass of the first n particles of alive_list, each path
  // deposited into the accumulators as soon as it is traced (the deposit
  // reads nothing but the particle's record). The cells whose weight the
  // pass raises from 0 are listed in touched_cells (room for min(12 n,
  // cells) entries); touched_count[0] must be 0 before the call and holds the
  // list's length after it (the caller resets it). Never waits.
  void flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<std::uint32_t, 1>& alive_list,
            sycl::buffer<std::uint32_t, 1>& survivor_list, sycl::buffer<std::uint32_t, 1>& survivor_count,
            std::uint32_t n, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map,
            sycl::buffer<std::int32_t, 2>& deposit_count, sycl::buffer<std::int64_t, 2>& deposit_sum,
            sycl::buffer<std::uint32_t, 1>& touched_cells, sycl::buffer<std::uint32_t, 1>& touched_count);

  // The accumulators of the pass of n particles applied at the cells it
  // listed, and set back to 0 there. Never waits.
  void render_flow(std::uint32_t n, sycl::buffer<float, 2>& heights, sycl::buffer<std::int32_t, 2>& deposit_count,
                   sycl::buffer<std::int64_t, 2>& deposit_sum, sycl::buffer<float, 2>& erosion_map,
                   sycl::buffer<float, 2>& deposition_map, sycl::buffer<std::uint32_t, 1>& touched_cells,
                   sycl::buffer<std::uint32_t, 1>& touched_count);

  // The shaping pass: masked (WithMask) or everywhere.
  template <bool WithMask>
  void shape(sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map, sycl::buffer<float, 2>& shape_delta,
             sycl::buffer<float, 2>& channel_mask, sycl::buffer<float, 2>& channel_mask_next,
             sycl::buffer<float, 2>& erosion_map);

  // Whether the finest level's heights, flow, deposition and erosion maps
  // hold only finite values. Waits for the queue.
  bool results_finite();

  // n unit vectors at multiples of 2π / n, shuffled by MT19937 from `seed`.
  static sycl::buffer<sycl::float2, 1> create_random_directions(unsigned n, int seed, sycl::queue queue);

  sycl::range<2> grid_range;  // (height, width)
  Parameters params;
  LaplacianLevel base_level;  // the finest level, over the host's grids
  sycl::buffer<sycl::float2, 1> directions;
  // Run state: set by erode and erode_level before it is read.
  std::int32_t level_index = 0;
  std::int32_t level_count = 0;
  std::int32_t levels_done = 0;
  float depth = 0.0f;
  float shaping_level_offset = 0.0f;
  float fill_tangent = 0.0f;
  float flat_tangent = 0.0f;
  float band_tangent = 0.0f;
  float level_erosion_strength = 0.0f;
  float shaping_factor = 0.0f;
  float curvature_factor = 0.0f;
  bool has_spawn_density = false;
};

}  // namespace parallel_erosion
