// Cellular patterns: the operation behind Cellular3D_Render.
//
// The space above the grid's footprint is cut into a regular lattice of
// cells. Every cell gets a jittered feature point and a random value; a cell
// is solid when its feature point lies below the input height there. The
// output is the top of the solid cells' Voronoi regions, each region shrunk
// inwards by an inset, seen from above, and `ids` receives the random value
// of the cell whose top forms the surface at each pixel.
//
// Lattice units: one cell is 1 × 1 × 1. Pixel (column x, row y) lies at
// (x cx, y cy) with cx = extent.x s / W, cy = extent.y s / H (s the scale),
// and a height of 1.0 is z = zc = ((s height_scale) extent.z) / terrain_size
// layers. Cell coordinates run from −2 to trunc(cx (W − 1)) + 2 in x (and
// likewise in y, z), so the lattice reaches two cells beyond the footprint;
// the cell with coordinates (i − 2, j − 2, k − 2) is element
// i + cells_x (j + cells_y k) of the cell arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <sycl/sycl.hpp>

#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"
#include "runtime/usm_ptr.hpp"

class Cellular3D : public ComputeTask {
 public:
  struct Parameters {
    std::int32_t width;         // W, columns of heights, ids and reduction_map
    std::int32_t height;        // H, rows
    float scale;                // cells per unit of extent; written back: the scale used
    float occupancy_reduction;  // inset of a solid cell's region, in cells (× reduction_map)
    float extent[3];            // x, y: the grid's extent in scale units; z: enters the layer count
    float jitter[3];            // width, in cells, of the interval a feature point lies in
    std::int32_t seed;          // added to every cell hash
    float terrain_size;         // divisor of the layer count
    float height_scale;         // factor of the layer count
    std::int32_t use_xorshift;  // 0: linear congruential draws; any other value: xorshift32
  };

  // The scale capped at 512 (NaN gives 512) and, when the lattice would hold
  // more than 1e8 cells, reduced by the cube root of 1e8 / P; and the three
  // extents X, Y, Z of the lattice estimate (cells per axis plus 5).
  struct Sizing {
    float scale;
    float x;
    float y;
    float z;
  };
  static Sizing size_lattice(const Parameters& p);

  // The lattice of a record (with the sized scale in place): cells per
  // pixel, layers, and the cell counts per axis (64-bit, before any check).
  struct Shape {
    float cells_per_pixel_x;
    float cells_per_pixel_y;
    float layer_count;
    std::int64_t cells_x;
    std::int64_t cells_y;
    std::int64_t cells_z;
  };
  static Shape lattice_shape(const Parameters& p);

  // Whether a record (with the sized scale in place) gives a lattice the
  // kernels can run: a finite, positive layer count with a finite inverse,
  // finite non-negative cells per pixel, and fewer than 2^31 cells.
  static bool lattice_valid(const Parameters& p);

  // Bytes the device holds: 12 per pixel and 24 per estimated cell.
  static std::int64_t memory_estimate(const Parameters& p, const Sizing& sizing);

  // Installs the callbacks, reports progress 0, computes the lattice of the
  // record (validated, with the sized scale) and allocates the cell arrays.
  Cellular3D(sycl::queue* queue, const Parameters* parameters, HostCallbacks callbacks);

  // The four passes (cells, column tops, their 3 × 3 maximum, the surface);
  // Generator 0 draws with a linear congruential generator, 1 with
  // xorshift32. On return heights and ids hold the surface and its ids. A
  // device error stops the passes after the cells, and on a device with its
  // own memory leaves heights and ids as passed in (on a processor the passes
  // work in them).
  template <int Generator>
  void render(float* heights, float* ids, const float* reduction_map);

  // Pass 4 over tiles of TileRows × TileColumns pixels; tiles of more than
  // one pixel as the units of a spread launch, in their 512-bit form where
  // wide_vectors_in_use().
  template <int TileRows, int TileColumns>
  void launch_surface(sycl::queue& q, const sycl::range<2>& grid, const std::int32_t* neighbourhood_tops,
                      float* heights, float* ids);

  Parameters parameters;
  sycl::queue* caller;
  std::optional<usm_ptr<sycl::vec<float, 3>, 1>> feature_points;
  std::optional<usm_ptr<float, 1>> occupancy;
  std::optional<usm_ptr<float, 1>> cell_values;
  float cells_per_pixel[2];  // cx, cy
  float layer_count;         // zc
  float pixels_per_cell[2];  // 1 / cx, 1 / cy
  float inverse_layer_count;  // 1 / zc
  std::int32_t lowest_layer;   // −2
  std::int32_t highest_layer;  // trunc(zc) + 2
  std::int32_t cells_x;
  std::int32_t cells_y;
  std::int32_t cells_z;
};

static_assert(sizeof(Cellular3D::Parameters) == 56, "Cellular3D::Parameters is the host's 56-byte record");
static_assert(offsetof(Cellular3D::Parameters, scale) == 8);
static_assert(offsetof(Cellular3D::Parameters, extent) == 16);
static_assert(offsetof(Cellular3D::Parameters, jitter) == 28);
static_assert(offsetof(Cellular3D::Parameters, seed) == 40);
static_assert(offsetof(Cellular3D::Parameters, terrain_size) == 44);
static_assert(offsetof(Cellular3D::Parameters, use_xorshift) == 52);
