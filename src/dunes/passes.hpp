// The kernels of one dune iteration and the final streak pass, as host
// drivers over raw device pointers of W × H row-major float grids. Each
// driver submits to the given in-order queue and returns without waiting.
//
// Per iteration (the order of dune_iteration in arrakis.cpp):
//   blur ×4        heights → smoothed (twice along rows, twice along columns,
//                  each pair one kernel; the transpose between them in shelter)
//   wind           smoothed → wind_x, wind_y (unit vectors)
//   shelter        heights, wind → shelter (needs every cell's wind: a second kernel)
//   saltation      sand, shelter, wind → sand_delta (sums in splat order, ordered_splats.hpp)
//   fold           sand += sand_delta, heights = sand + bedrock, sand_delta = 0
//   avalanche ×10  heights, sand → heights', sand' (outflow, then a gather
//                  that folds, down bands of rows; the grids swap after each pass)
// and after the last iteration the streaks (sums in splat order).
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "dunes/ordered_splats.hpp"
#include "kernel/spread_launch.hpp"

namespace arrakis {

// The device grids of a run, all W × H.
struct DuneGrids {
  float* heights;     // bedrock + sand
  float* sand;
  float* bedrock;
  float* streaks;
  float* sand_delta;  // zero between folds
  float* heights_back;  // the other side of each avalanche pass
  float* sand_back;
  float* blur_scratch;  // blur intermediate
  float* smoothed;      // blurred heights
  float* shelter;       // also the blurred rows, transposed, between the blur kernels
  float* wind_x;
  float* wind_y;
  float* avalanche_rows;  // avalanche_ring_floats(width, height): the outflow rows of each band
  std::int32_t width;
  std::int32_t height;
  // The scratch of the ordered sums of saltation and the streaks; a driver
  // whose splats do not fit (capacity 0: none given) makes its own for the
  // call and waits for it. saltation_splats(W, H) serves both.
  SplatScratch splats{};
};

// The splats the saltation of a W × H grid makes (one a cell); the streaks
// take theirs in rounds that fit.
inline std::size_t saltation_splats(std::int32_t width, std::int32_t height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// The (rows, columns) range of the grids.
inline sycl::range<2> grid_range_of(const DuneGrids& g) {
  return sycl::range<2>(static_cast<std::size_t>(g.height), static_cast<std::size_t>(g.width));
}

// The rows of the grids as the units of a spread launch: the kernels that
// take a whole row per work-item launch this many items.
inline spread_layout row_spread(const DuneGrids& g) { return spread_layout_of(static_cast<std::size_t>(g.height), 1); }

// An avalanche pass runs down bands of this many rows, one band per
// work-item, keeping the outflows of three rows in a ring of row buffers:
// q and S for each, avalanche_ring_rows rows of W per band.
inline constexpr int avalanche_band_rows = 16;
inline constexpr int avalanche_ring_rows = 6;

inline std::size_t avalanche_band_count(std::int32_t height) {
  return (static_cast<std::size_t>(height) + avalanche_band_rows - 1) / avalanche_band_rows;
}

// The floats of the avalanche_rows buffer of a W × H grid.
inline std::size_t avalanche_ring_floats(std::int32_t width, std::int32_t height) {
  return avalanche_band_count(height) * avalanche_ring_rows * static_cast<std::size_t>(width);
}

inline spread_layout avalanche_band_spread(const DuneGrids& g) {
  return spread_layout_of(avalanche_band_count(g.height), 1);
}

// The values every kernel of an iteration shares.
struct IterationValues {
  float cell_extent;
  float inv_cell_extent;
  float talus_drop;
};

void submit_smoothing(sycl::queue& queue, const DuneGrids& grids);
void submit_wind_field(sycl::queue& queue, const DuneGrids& grids, float inv_cell_extent);
void submit_shelter(sycl::queue& queue, const DuneGrids& grids, float cell_extent);
void submit_saltation(sycl::queue& queue, const DuneGrids& grids, float cell_extent, std::int32_t iteration);
void submit_apply_sand_delta(sycl::queue& queue, const DuneGrids& grids);

// One avalanche pass from (heights, sand) into (heights_back, sand_back),
// folded: afterwards the caller swaps the two pairs. `talus` is the pass's
// talus drop; `halve` halves every outflow.
void submit_avalanche_pass(sycl::queue& queue, const DuneGrids& grids, float talus, bool halve);

// Zeroes streaks and draws the (H × W) / 256 streaks of W / 16 steps.
void submit_streaks(sycl::queue& queue, const DuneGrids& grids);

}  // namespace arrakis
