// The Debris object: its construction, the run driver with its two grid
// kernels, and the parameter range of the export.
#include "debris/debris.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "debris/particle_motion.hpp"
#include "debris/rock_drawing.hpp"
#include "debris/warp_noise.hpp"
#include "kernel/grid_index.hpp"
#include "runtime/device_grid.hpp"
#include "kernel/random.hpp"
#include "runtime/export_frame.hpp"

namespace debris {
namespace {

// ---- Constants ------------------------------------------------------------------

// The constant block's factor of height_scale: the slope averages two
// differences.
constexpr float slope_average = 0.5f;

// Bits kept of a batch seed: 31.
constexpr std::uint32_t batch_seed_bits = 0x7FFFFFFFu;

// ---- Kernels ----------------------------------------------------------------------

// ids = mask = 0 before the first batch: no id, and every claim empty.
struct clear_outputs_kernel {
  // Both fields are written cell by cell; writing +0.0f leaves every bit of a cell 0, which is
  // what the claims kept in the mask's bits read as empty.
  device_grid<float> ids;
  device_grid<float> mask;

  void operator()(sycl::item<2> item) const {
    const int r = static_cast<int>(item[0]);
    const int c = static_cast<int>(item[1]);
    ids(r, c) = 0.0f;
    mask(r, c) = 0.0f;
  }
};

// mask = 1 where ids > 0 (an ordered test: NaN gives 0).
struct mask_kernel {
  device_grid<const float> ids;
  device_grid<float> mask;

  void operator()(sycl::item<2> item) const {
    const int r = static_cast<int>(item[0]);
    const int c = static_cast<int>(item[1]);
    mask(r, c) = ids(r, c) > 0.0f ? 1.0f : 0.0f;
  }
};

// NaN fails both tests and an infinity fails the first, so only ordinary positive floats pass.
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// The bits of a float grid, for the claims kept in it.
device_grid<std::uint32_t> bits_of(const usm_ptr<float, 2>& grid) {
  // The result points at the same storage as the float grid, with the same width and height, so a
  // claim written through it changes that grid's floats.
  const device_grid<float> cells = grid_of(grid);
  return device_grid<std::uint32_t>{reinterpret_cast<std::uint32_t*>(cells.data), cells.width, cells.height};
}

usm_ptr<float, 2> host_grid(const sycl::range<2>& range, sycl::queue& queue, float* host) {
  return usm_ptr<float, 2>(range, queue, host, /*copy_back=*/true, /*share_on_cpu=*/true);
}

}  // namespace

// ---- Constants of a record ---------------------------------------------------------------

DebrisConstants make_constants(const Parameters& params) {
  // Example: resolution 512 and terrain_size 1024 give cells_per_unit 0.5, cell_size 2 and
  // slope_scale 512 × 0.5 × height_scale / 1024 = 0.25 × height_scale.
  const float n = static_cast<float>(params.resolution);
  DebrisConstants c{};
  c.params = params;
  c.cells_per_unit = n / params.terrain_size;
  c.cell_size = params.terrain_size / n;
  c.slope_scale = n * slope_average * params.height_scale / params.terrain_size;
  c.gravity = gravity_acceleration;
  c.time_step = motion_time_step;
  return c;
}

float cell_to_height(const Parameters& params) {
  // Example: terrain_size 1024, resolution 512 and height_scale 4 give 1024 / 2048 = 0.5 height
  // units per cell.
  return params.terrain_size / (static_cast<float>(params.resolution) * params.height_scale);
}

double rock_scale_bound(const Parameters& params) noexcept {
  // The larger of the two radii is taken, so a min_radius above max_radius still bounds the rock;
  // the product runs in double so it can exceed float range before being compared with
  // max_rock_scale.
  const double largest_radius = std::max(params.max_radius, params.min_radius);
  const double smallest_ratio = static_cast<double>(params.min_radius) / params.max_radius;
  // For a ratio in [0, 1] the factor lies between 0.2 and 0.3; a ratio of 0.5 gives |0.3 − 0.05| =
  // 0.25.
  const double size_factor = std::max(std::fabs(0.3 - 0.1 * smallest_ratio), 0.2);
  const DebrisConstants c = make_constants(params);
  return size_factor * largest_radius * c.cells_per_unit * cell_to_height(params);
}

double speed_bound(float friction, float restitution) noexcept {
  const double e = restitution;
  const double growth = std::max(1.0, std::fabs(0.25 + 0.75 * e));
  const double pull = static_cast<double>(gravity_acceleration) * motion_time_step *
                      (1.0 + std::max(0.0, -static_cast<double>(friction)));
  const double push = 2.0 * std::fabs(e);
  double speed = 0.0;
  // Example: friction 0 and restitution 0 give growth 1, pull 9.81 × 0.03 = 0.2943 and push 0, so
  // the speed after 1000 steps is 294.3; the loop stops early once the speed passes max_speed,
  // since only that comparison is used.
  for (std::uint32_t step = 0; step < motion_steps && speed <= max_speed; ++step) speed = growth * (speed + pull) + push;
  return speed;
}

bool parameters_valid(const Parameters& params) noexcept {
  // The unsigned resolution is checked before the cast, so a value above the int32 range is
  // refused instead of turning negative.
  if (params.resolution > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;
  const std::int32_t n = static_cast<std::int32_t>(params.resolution);
  if (!grid_extent_valid(n, n)) return false;
  if (!finite_positive(params.terrain_size) || !finite_positive(params.height_scale)) return false;
  const DebrisConstants c = make_constants(params);
  // Finite positive inputs can still give overflowing or vanishing constants in single precision
  // (a tiny terrain_size, say), so each derived value is tested again.
  if (!finite_positive(c.cells_per_unit) || !finite_positive(c.cell_size) || !finite_positive(1.0f / c.cell_size) ||
      !finite_positive(c.slope_scale) || !finite_positive(cell_to_height(params)))
    return false;
  if (!std::isfinite(params.min_radius) || !(params.min_radius >= 0.0f) || !finite_positive(params.max_radius))
    return false;
  // Written as !(x <= bound) so that a NaN bound is refused too.
  if (!(rock_scale_bound(params) <= max_rock_scale)) return false;
  if (!std::isfinite(params.friction) || !std::isfinite(params.restitution)) return false;
  return speed_bound(params.friction, params.restitution) <= max_speed;
}

// ---- The object --------------------------------------------------------------------

Debris::Debris(sycl::queue* queue, float* heights_host, float* ids_host, float* mask_host, float* trace_host,
               const Parameters* parameters, const HostCallbacks* caller_callbacks)
    : ComputeTask(queue, *caller_callbacks, CallbackFamily::debris),
      device_queue(queue),
      params(*parameters),
      grid_range(params.resolution, params.resolution),
      heights(host_grid(grid_range, *queue, heights_host)),
      ids(host_grid(grid_range, *queue, ids_host)),
      mask(host_grid(grid_range, *queue, mask_host)),
      trace(host_grid(grid_range, *queue, trace_host)),
      particle_states(sycl::range<1>(batch_capacity), *queue),
      particle_positions(sycl::range<1>(batch_capacity), *queue),
      render_infos(sycl::range<1>(batch_capacity), *queue),
      work_offsets(sycl::range<1>(batch_capacity), *queue),
      rock_ids(sycl::range<1>(batch_capacity), *queue),
      warp_range(warp_rows, warp_columns),
      warpnoise_a(warp_range, *queue),
      warpnoise_b(warp_range, *queue),
      constants(make_constants(params)),
      constants_buffer(sycl::range<1>(1), *queue, &constants, /*copy_back=*/false, /*share_on_cpu=*/true),
      trace_log(sycl::range<1>(std::size_t{batch_capacity} * motion_steps), *queue),
      host_offsets{},
      launch_units(max_units_per_launch) {
  // Both tables are filled once here, so every batch of every run of this object reads the same
  // roughening.
  generate_warpnoise(warpnoise_a, warp_seed_a(params.seed));
  generate_warpnoise(warpnoise_b, warp_seed_b(params.seed));
}

device_grid<std::uint32_t> Debris::claims() const { return bits_of(mask); }

device_grid<std::uint32_t> Debris::id_bits() const { return bits_of(ids); }

device_grid<std::uint32_t> Debris::trace_bits() const { return bits_of(trace); }

void Debris::run() {
  // w is the state that yields each batch's seed; seeding it from params.seed makes the sequence
  // of batch seeds repeat from run to run.
  std::uint32_t w = xorshift32_seed(params.seed);
  device_queue->parallel_for(grid_range, clear_outputs_kernel{grid_of(ids), grid_of(mask)});
  const std::uint64_t particles = params.particle_count;
  // Example: 2500 particles run as batches of 1024, 1024 and 452.
  for (std::uint64_t start = 0; start < particles; start += batch_capacity) {
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(particles - start, batch_capacity));
    // Each batch takes the next draw from w, masked to 31 bits.
    const std::uint32_t batch_seed = xorshift32_draw(xorshift32(w)) & batch_seed_bits;
    place_particles(count, batch_seed);
    simulation_async(count);
    render(count);
  }
  // Written once all batches are done, this overwrites the claim bits the batches kept in the mask
  // grid.
  device_queue->parallel_for(grid_range, mask_kernel{grid_of(ids), grid_of(mask)});
}

}  // namespace debris
