// The three passes of one thermal weathering iteration, each one kernel with
// one work-item per cell of a level:
//
//   1. slope stencil   measures the slope from the 3 × 3 neighbourhood of the
//                      heights and weathers rock into loose material (adds to
//                      sediment and weathering in place);
//   2. neighbour pass  sums each cell's weighted drops towards its lower
//                      neighbours (transfer) and writes the negated outflow,
//                      −min(transfer, sediment), into sediment_back;
//   3. transport       gathers into every interior cell the shares of its
//                      neighbours' outflows, removes part of what arrives,
//                      and writes the next heights and sediment (a fixed
//                      fraction of the exchange per iteration).
//
// Two variants: `talus` lets material leave cells steeper than the talus
// slope and measures drops as plain height differences;
// `rest_plane` measures drops against a plane through each cell whose
// gradient the stencil derives from the local slope.
// The per-cell formulas are in passes.cpp.
#pragma once

#include <sycl/sycl.hpp>

#include "thermal/schedule.hpp"

namespace thermal {

enum class Variant { talus, rest_plane };

// The grids one iteration works on, all of the level's range except the two
// optional maps (which may be 1 × 1 placeholders or a finer level's grid when
// their option is off; they are then never read).
struct IterationGrids {
  sycl::buffer<float, 2>& heights;          // read
  sycl::buffer<float, 2>& sediment;         // stencil: read-write; then read
  sycl::buffer<float, 2>& weathering;       // stencil: read-write
  sycl::buffer<float, 2>& heights_back;     // transport: written
  sycl::buffer<float, 2>& sediment_back;    // neighbour pass: written; transport: read-write
  sycl::buffer<float, 2>& transfer;         // neighbour pass: written; transport: read
  sycl::buffer<float, 2>& weathering_mask;  // stencil: read when active
  sycl::buffer<float, 2>& removal_map;      // transport: read when active
  sycl::buffer<float, 2>& slope;            // talus variant: stencil output
  sycl::buffer<float, 2>& rest_gradient_x;  // rest-plane variant: stencil outputs
  sycl::buffer<float, 2>& rest_gradient_y;
};

// Each submits one kernel on `queue` over the range of grids.heights and
// returns without waiting. `values` are captured by value at submission.
void submit_slope_stencil(sycl::queue& queue, Variant variant, IterationGrids& grids, const PassValues& values);
void submit_neighbour_pass(sycl::queue& queue, Variant variant, IterationGrids& grids, const PassValues& values);
void submit_transport(sycl::queue& queue, Variant variant, IterationGrids& grids, const PassValues& values);

// The three passes of one iteration, in order. The caller then exchanges the
// front and back grids.
void submit_iteration(sycl::queue& queue, Variant variant, IterationGrids& grids, const PassValues& values);

}  // namespace thermal
