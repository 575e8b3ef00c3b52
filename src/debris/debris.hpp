// The debris scatter: the DebrisSimulation operation.
//
// Rock particles are dropped on a square height field in batches of at most
// 1024, slide and bounce down the terrain and are then drawn into it as
// random faceted rocks:
//
//   per batch   drop (particle_drop.hpp): random points and sizes from the
//               batch seed;
//               motion (particle_motion.hpp): 1000 steps of a point mass on
//               the terrain surface, leaving the speed in the trace grid;
//               render (render_preparation.hpp, sharp_rocks.hpp): per-particle
//               work counts, their prefix sums, a ground fit, and one
//               work-item per cell of every rock's window raising the heights
//               with a maximum and naming the winning rock in `ids`;
//   at the end  mask = 1 where ids > 0.
//
// Later batches move over and draw onto the rocks of earlier ones. Two
// warp-noise tables (warp_noise.hpp), filled once from the seed, roughen the
// rocks.
//
// Results that a plain device run would leave to the order of the work-items
// (the last trace store of a cell, the id of the rock that won a cell) are
// decided here by order-free atomic maxima over a grid of 32-bit claims: the
// trace keeps the store of the highest particle index and, within it, the
// latest step; a cell drawn by several rocks keeps the highest surface and,
// among equal ones, the rock with the lowest index in its batch. That is the
// result of running the work-items one after another in index order,
// whatever order they actually run in.
//
// The claims live in the bits of the mask grid: the mask is written only at
// the end, from ids, so until then its cells are free, and they are already
// resident (the caller's array, or its copy on the device), where a grid of
// claims of its own would be fresh memory that every run pays page faults
// for. clear_outputs leaves every claim empty (bits 0), and each pass that
// uses them empties them again.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"
#include "runtime/usm_ptr.hpp"

namespace debris {

// ---- Constants ------------------------------------------------------------------

// Particles per batch: the size of every per-particle array.
inline constexpr std::uint32_t batch_capacity = 1024;

// Gravity (terrain units per second squared) and the motion's time step
// (seconds), as the constant block carries them.
inline constexpr float gravity_acceleration = 9.81f;
inline constexpr float motion_time_step = 0.03f;

// The warp-noise tables: 512 rows of 256 columns.
inline constexpr std::size_t warp_rows = 512;
inline constexpr std::size_t warp_columns = 256;

// ---- Records ----------------------------------------------------------------------

// The record the host passes by pointer (48 bytes, little-endian); copied,
// never written.
struct Parameters {
  std::uint32_t resolution;     // N: every grid is N × N cells
  float terrain_size;           // horizontal extent of the grid (the unit of positions and radii)
  float height_scale;           // terrain units that a stored height of 1 stands for
  std::uint32_t particle_count; // particles dropped in all
  float max_radius;             // particle radius at size parameter t = 1
  float min_radius;             // particle radius at t = 0
  float friction;               // kinetic friction coefficient of the motion
  float restitution;            // share of the reflected velocity an impact keeps
  std::uint32_t unused_32;      // not read
  std::uint8_t render_unmoved;  // nonzero: particles that never left their drop point are drawn too
  std::uint8_t unused_37[3];    // not read
  std::uint32_t size_bias;      // nonzero: sizes crowd towards min_radius
  std::uint32_t seed;           // seed of the batches and of the warp-noise tables
};
static_assert(sizeof(Parameters) == 48);
static_assert(offsetof(Parameters, resolution) == 0);
static_assert(offsetof(Parameters, terrain_size) == 4);
static_assert(offsetof(Parameters, height_scale) == 8);
static_assert(offsetof(Parameters, particle_count) == 12);
static_assert(offsetof(Parameters, max_radius) == 16);
static_assert(offsetof(Parameters, min_radius) == 20);
static_assert(offsetof(Parameters, friction) == 24);
static_assert(offsetof(Parameters, restitution) == 28);
static_assert(offsetof(Parameters, render_unmoved) == 36);
static_assert(offsetof(Parameters, size_bias) == 40);
static_assert(offsetof(Parameters, seed) == 44);

// The constant block the particle and rock kernels read (68 bytes).
struct DebrisConstants {
  Parameters params;
  float cells_per_unit;  // N / terrain_size
  float cell_size;       // terrain_size / N
  float slope_scale;     // N × 0.5 × height_scale / terrain_size, left to right
  float gravity;         // 9.81
  float time_step;       // 0.03
};
static_assert(sizeof(DebrisConstants) == 68);
static_assert(offsetof(DebrisConstants, cells_per_unit) == 48);
static_assert(offsetof(DebrisConstants, time_step) == 64);

// The constant block of a parameter record, in single precision; float(N) is
// the unsigned resolution rounded to nearest.
DebrisConstants make_constants(const Parameters& params);

// One cell's length in stored height units: terrain_size / (N × height_scale).
float cell_to_height(const Parameters& params);

// The dynamic state of one particle.
struct ParticleState {
  sycl::float2 velocity;          // horizontal velocity, terrain units per second
  sycl::float3 surface_velocity;  // the velocity carried along the surface; what moves the particle
  std::uint32_t active;           // nonzero until the particle leaves the terrain
};

// What the drawing of one particle needs.
struct ParticleRenderInfo {
  sycl::float2 cell_position;  // position in cells
  sycl::float2 drop_position;  // position at the drop, terrain units
  std::uint32_t shape_seed;    // 31-bit seed of the rock's shape
  float radius_cells;          // radius in cells
  float size_ratio;            // radius / max_radius
  float rock_height;           // height scale of the rock, height-field units
  sycl::float2 ground_slope;   // height gradient under the particle, per cell
  float slope_length;          // |ground_slope|, never 0
  float ground_height;         // ground height under the rock
  // The rock's window is the square of side 3k + 1 cells (k = trunc(radius_cells))
  // around the particle. Only the part of it on the grid is drawn: columns
  // window_column … + window_columns − 1 and window_rows rows from window_row,
  // counted within the square. work_count = window_columns × window_rows, or 0
  // for an unmoved particle that is not drawn.
  std::uint64_t work_count;
  std::uint64_t window_column;
  std::uint64_t window_row;
  std::uint64_t window_columns;
};

// ---- Parameter range ----------------------------------------------------------------

// Whether a record can run: a resolution of at least 1 whose N × N cells fit
// in a signed 32-bit count; finite positive terrain_size and height_scale
// whose derived constants (cells_per_unit, cell_size and its reciprocal,
// slope_scale, cell_to_height) are finite and positive; finite radii with
// min_radius ≥ 0 and max_radius > 0 whose rocks stay below max_rock_scale
// (rock_scale_bound); friction and restitution finite with a speed bound
// after the 1000 steps of at most max_speed (speed_bound). Each refused value
// can give infinite or undefined constants, heights or traces from finite
// terrain.
bool parameters_valid(const Parameters& params) noexcept;

// The largest rock height scale a record can give, in height units:
// max |0.3 − 0.1 size_ratio| × the largest radius in cells × cell_to_height.
double rock_scale_bound(const Parameters& params) noexcept;
inline constexpr double max_rock_scale = 1.0e30;

// A bound on a particle's speed after the 1000 steps of the motion. Per step
// gravity adds at most g dt, a negative friction μ at most g |μ| dt, and an
// impact multiplies the speed by at most max(1, |0.25 + 0.75 e|) and adds at
// most 2 |e| (particle_motion.hpp).
double speed_bound(float friction, float restitution) noexcept;
// At most 1e18, so that squared speeds and their sums stay finite in single
// precision.
inline constexpr double max_speed = 1.0e18;

// ---- The operation ------------------------------------------------------------------

class Debris : public ComputeTask {
 public:
  // Wraps the four N × N host grids (heights read and written, ids, mask and
  // trace written; all shared with the host on a CPU device and copied back
  // when the object is destroyed), allocates the per-particle arrays and the
  // trace log, and fills the two warp-noise tables. `parameters` must pass
  // parameters_valid. Run piece by piece (the tests do), the mask must hold
  // empty claims (bits 0, +0.0f) before a motion or a drawing, and ids no
  // NaN before a drawing.
  Debris(sycl::queue* queue, float* heights, float* ids, float* mask, float* trace, const Parameters* parameters,
         const HostCallbacks* callbacks);

  // The whole scatter: clear ids and mask, every batch, the mask.
  void run();

  Debris(const Debris&) = delete;
  Debris& operator=(const Debris&) = delete;

  sycl::queue* device_queue;
  Parameters params;
  sycl::range<2> grid_range;
  usm_ptr<float, 2> heights;
  usm_ptr<float, 2> ids;
  usm_ptr<float, 2> mask;
  usm_ptr<float, 2> trace;
  usm_ptr<ParticleState, 1> particle_states;
  usm_ptr<sycl::float4, 1> particle_positions;  // x, y (terrain units), z, radius
  usm_ptr<ParticleRenderInfo, 1> render_infos;
  usm_ptr<std::uint64_t, 1> work_offsets;  // inclusive prefix sums of work_count
  usm_ptr<float, 1> rock_ids;               // the id each particle's rock writes
  sycl::range<2> warp_range;
  usm_ptr<float, 2> warpnoise_a;
  usm_ptr<float, 2> warpnoise_b;
  DebrisConstants constants;
  usm_ptr<DebrisConstants, 1> constants_buffer;
  // The trace stores the motion offers (particle_motion.cpp): batch_capacity
  // columns of motion_steps rows, row k holding every particle's k-th store.
  usm_ptr<float, 1> trace_log;

  // The 32-bit claims, one a cell: the bits of the mask grid, 0 when empty.
  device_grid<std::uint32_t> claims() const;
  // The bits of the ids grid, which a rock drawing uses for the payloads of
  // its claims (rock_drawing.hpp).
  device_grid<std::uint32_t> id_bits() const;
  // The bits of the trace grid.
  device_grid<std::uint32_t> trace_bits() const;

  // Drops one batch (particle_drop.cpp).
  void place_particles(std::uint32_t count, std::uint32_t seed);
  // Moves one batch for 1000 steps and writes its trace (particle_motion.cpp).
  void simulation_async(std::uint32_t count);
  // prepare_render, then render_sharp of the whole batch (render_preparation.cpp).
  void render(std::uint32_t count);
  // Work counts, their prefix sums (kept in work_offsets and host_offsets)
  // and the ground fit of one batch.
  void prepare_render(std::uint32_t count);
  // Draws particles first … first + count − 1 as faceted rocks (sharp_rocks.cpp).
  void render_sharp(const usm_ptr<float, 2>& warp_a, const usm_ptr<float, 2>& warp_b, std::uint32_t count,
                    std::uint32_t first);
  // Draws them as displaced domes (rounded_rocks.cpp); nothing in the run
  // calls it. Its tables need at least 8 × their column count rows to be
  // read without clamping; rows beyond the table are clamped to its last row.
  void render_rounded(const usm_ptr<float, 2>& warp_a, const usm_ptr<float, 2>& warp_b, std::uint32_t count,
                      std::uint32_t first);
  // The units owned by particles first … first + count − 1: the first unit
  // number and the count, from the host copy of the prefix sums.
  void calculate_work_amount(std::uint64_t& total, std::uint64_t& start, std::uint32_t count,
                             std::uint32_t first) const;
  // Fills one warp-noise table (warp_noise.cpp).
  void generate_warpnoise(usm_ptr<float, 2>& table, std::uint32_t seed);

  // The inclusive prefix sums of the current batch, kept on the host.
  std::uint64_t host_offsets[batch_capacity];
  // The most units one drawing launch takes (rock_drawing.hpp); a batch with
  // more is drawn in several launches.
  std::uint64_t launch_units;
};

}  // namespace debris
