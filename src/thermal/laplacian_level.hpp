// One level of the thermal weathering pyramid: the nine grids the passes work
// on at one resolution, and the link to the next finer level.
//
// The finest level is built over the host's five grids; each coarser level
// halves the heights (and the maps whose option is on) and keeps, in the
// finer level, the detail the halving lost (pyramid::downsample_with_detail).
// After a coarse level has been simulated, reconstruct_previous_level folds
// it back into the finer level: upsampled heights plus detail, with the loose
// layer covering the fine relief where it is thick enough, and part of the
// sediment removed where the removal map rises above its smooth part.
#pragma once

#include <memory>

#include <sycl/sycl.hpp>

#include "thermal/parameters.hpp"

namespace thermal {

class LaplacianLevel {
 public:
  // The finest level over the host's grids (heights, sediment, weathering,
  // weathering mask, removal map; a missing map is the 1 × 1 placeholder).
  // Sets sediment and weathering to 0.
  LaplacianLevel(sycl::buffer<float, 2>&& heights, sycl::buffer<float, 2>&& sediment,
                 sycl::buffer<float, 2>&& weathering, sycl::buffer<float, 2>&& weathering_mask,
                 sycl::buffer<float, 2>&& removal_map, sycl::queue& queue);

  LaplacianLevel(const LaplacianLevel&) = delete;
  LaplacianLevel& operator=(const LaplacianLevel&) = delete;

  // The next coarser level, linked to this one: heights halved, each map
  // halved when its option is on (else shared with this level), this level's
  // detail = heights − upsampled coarse heights. Submits, never waits.
  std::unique_ptr<LaplacianLevel> create_subsequent_level(const Parameters& parameters);

  // Folds this level into `previous` (which must exist): overwrites its
  // heights, sediment and weathering; leaves this level unchanged.
  void reconstruct_previous_level(const Parameters& parameters);

  sycl::queue* queue;     // every kernel of the level goes here
  sycl::range<2> range;   // rows, columns: the extent of `heights`
  LaplacianLevel* previous;  // the next finer level; null on the finest

  sycl::buffer<float, 2> heights;
  sycl::buffer<float, 2> sediment;         // loose-material thickness
  sycl::buffer<float, 2> weathering;       // accumulated weathered amount
  sycl::buffer<float, 2> heights_back;     // the transport pass writes the next heights here
  sycl::buffer<float, 2> sediment_back;    // and the next sediment here
  sycl::buffer<float, 2> transfer;         // neighbour pass → transport
  sycl::buffer<float, 2> detail;           // heights − upsampled next coarser heights
  sycl::buffer<float, 2> weathering_mask;  // own extent when halved, else the finer level's (or 1 × 1)
  sycl::buffer<float, 2> removal_map;

 private:
  // A coarser level over halved heights and the inherited maps.
  LaplacianLevel(const sycl::buffer<float, 2>& heights, const sycl::buffer<float, 2>& weathering_mask,
                 const sycl::buffer<float, 2>& removal_map, sycl::queue& queue, LaplacianLevel* finer);

  // Submits the kernel that sets sediment and weathering to 0.
  void init_level();
};

}  // namespace thermal
