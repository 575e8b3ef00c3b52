// A direct scalar transcription of thermal weathering, used as the oracle of
// the thermal tests. It shares no code with the library: every formula is
// written out again from the operation's definition, one cell at a time, in
// plain loops over row-major grids. Where the definition leaves an order
// open, the reference fixes the one the library documents: the eight
// neighbour terms are summed NW, N, NE, W, E, SW, S, SE.
#pragma once

#include <cstdint>
#include <vector>

#include "support/host_grid.hpp"

namespace thermal_reference {

// A row-major grid of rows × cols floats (the tests' host grid).
using Grid = vorn_test::HostGrid;

// A 1 × 1 map counts as absent.
inline bool absent(const Grid& map) { return map.rows * map.cols == 1; }

// The values one level's passes receive.
struct Values {
  float cell_ratio = 1.0f;
  float inv_cell_ratio = 1.0f;
  float talus_slope = 0.0f;
  float talus_drop = 0.0f;
  float focus_convexity = 0.0f;
  float focus_blend = 0.0f;
  float weathering_rate = 1.0f;
  float removal_strength = 0.0f;
  bool mask_active = false;
  bool removal_active = false;
};

// The parameter record's fields, as the reference reads them.
struct Settings {
  int width = 0;
  int height = 0;
  float amount = 0.0f;
  float weathering_rate = 0.0f;
  float weathering_focus = 0.0f;
  float talus_angle = 0.0f;
  float feature_size = 0.0f;
  float terrain_size = 0.0f;
  float height_scale = 0.0f;
  float removal_strength = 0.0f;
  bool use_weathering_mask = false;
  bool use_removal_map = false;
};

// Values for a level of `cols` columns with the given maps.
Values values_for(const Settings& settings, int cols, const Grid& mask, const Grid& removal);

// ---- The three passes, in the talus and the rest-plane variant --------------------

// The slope stencil: writes `slope` (talus) or `rest_x`, `rest_y` (rest plane); adds the
// weathered amount to sediment and weathering.
void slope_stencil(bool rest_plane, const Grid& heights, Grid& sediment, Grid& weathering, const Grid& mask,
                   const Values& v, Grid& slope, Grid& rest_x, Grid& rest_y);

// The neighbour pass.
void neighbour_pass(bool rest_plane, const Grid& heights, const Grid& slope, const Grid& rest_x, const Grid& rest_y,
                    const Grid& sediment, const Values& v, Grid& transfer, Grid& sediment_back);

// The transport: sediment_back holds the negated outflow on entry.
void transport(bool rest_plane, const Grid& heights, const Grid& sediment, const Grid& transfer, const Grid& slope,
               const Grid& rest_x, const Grid& rest_y, const Grid& removal, const Values& v, Grid& sediment_back,
               Grid& heights_back);

// ---- Pyramid ------------------------------------------------------------------------

Grid downsample(const Grid& fine);                  // the 1, 3, 3, 1 halving
float upsample_at(const Grid& coarse, int i, int j);  // U(coarse) at fine cell (i, j)
float upsample_sum_at(const Grid& coarse, int i, int j);  // 16 U, unrounded by the final × 1/16
float detail_at(float fine, const Grid& coarse, int i, int j);  // fine − U, in the detail evaluation order

// The fold of a coarse level into a fine one; overwrites fine heights,
// sediment and weathering.
void fold(const Settings& settings, const Grid& coarse_heights, const Grid& coarse_sediment,
          const Grid& coarse_weathering, const Grid& coarse_removal, const Grid& fine_detail,
          const Grid& fine_removal, Grid& fine_heights, Grid& fine_sediment, Grid& fine_weathering);

// ---- The whole operation --------------------------------------------------------------

struct Schedule {
  int levels = 1;
  std::vector<std::int32_t> iterations;  // coarsest first
};

Schedule schedule_of(const Settings& settings);

struct Result {
  Grid heights;
  Grid sediment;
  Grid weathering;
  bool cancelled = false;
};

// The run from the host's heights (mask and removal map may be 1 × 1 for
// absent). `cancel_at_report`: the number of the progress report (1 = the
// first) at which the host asks to cancel; 0 never.
Result run(const Settings& settings, const Grid& heights, const Grid& mask, const Grid& removal,
           int cancel_at_report = 0);

}  // namespace thermal_reference
