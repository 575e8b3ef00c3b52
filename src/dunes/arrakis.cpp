// The dune operation: the record's derived values, the base level, the
// iteration loop and the timer.
#include "dunes/arrakis.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "dunes/cell_math.hpp"
#include "dunes/execution_timer.hpp"
#include "dunes/passes.hpp"
#include "kernel/conversions.hpp"

namespace arrakis {

// ---- Derived values ---------------------------------------------------------------

namespace {

// 1/180 in single precision: degrees to half-turns.
constexpr float half_turns_per_degree = 0.0055555557f;

}  // namespace

DerivedValues derive_values(const Parameters& p) {
  DerivedValues v{};
  const float iterations = std::ceil(p.amount * iterations_per_amount);
  v.iterations = iterations > 0.0f ? saturating_cast<std::int32_t>(iterations) : 0;  // NaN → 0
  v.cell_extent = p.terrain_size / (static_cast<float>(p.width) * p.height_scale);
  v.inv_cell_extent = 1.0f / v.cell_extent;
  // The talus drop uses the arctangent (not the tangent) of the angle in
  // radians, in double precision: atan(t π) with t the angle in half-turns.
  const float t = p.talus_angle * half_turns_per_degree;
  const float a = static_cast<float>(std::atan(static_cast<double>(t) * std::numbers::pi));
  v.talus_drop = v.cell_extent * a;
  return v;
}

bool parameters_valid(const Parameters& p) {
  if (p.width < 2 || p.height < 2) return false;
  if (!(std::isfinite(p.terrain_size) && p.terrain_size > 0.0f)) return false;
  if (!(std::isfinite(p.height_scale) && p.height_scale > 0.0f)) return false;
  const DerivedValues v = derive_values(p);
  // A talus drop that is NaN or infinite only switches the talus passes off.
  return std::isfinite(v.cell_extent) && v.cell_extent > 0.0f && std::isfinite(v.inv_cell_extent);
}

// ---- The level -----------------------------------------------------------------------

namespace {

struct initialise_level_kernel {
  float* streaks;
  float* sand_delta;
  float* bedrock;
  float* heights;
  const float* sand;

  void operator()(sycl::item<1> item) const {
    const std::size_t c = item[0];
    streaks[c] = 0.0f;
    sand_delta[c] = 0.0f;
    bedrock[c] = heights[c];
    heights[c] = heights[c] + sand[c];
  }
};

sycl::range<2> range_of(const Parameters& p) {
  return sycl::range<2>(static_cast<std::size_t>(static_cast<std::int64_t>(p.height)),
                        static_cast<std::size_t>(static_cast<std::int64_t>(p.width)));
}

}  // namespace

LaplacianLevel::LaplacianLevel(usm_ptr<float, 2>&& heights_grid, usm_ptr<float, 2>&& sand_grid,
                               usm_ptr<float, 2>&& streaks_grid, sycl::queue& level_queue)
    : queue(&level_queue),
      grid_range(heights_grid.extent()),
      previous(nullptr),
      heights(std::move(heights_grid)),
      sand(std::move(sand_grid)),
      bedrock(grid_range, level_queue),
      streaks(std::move(streaks_grid)),
      heights_back(grid_range, level_queue),
      sand_delta(grid_range, level_queue),
      sand_back(grid_range, level_queue) {
  queue->parallel_for(sycl::range<1>(grid_range.size()),
                      initialise_level_kernel{streaks.data(), sand_delta.data(), bedrock.data(), heights.data(),
                                              sand.data()});
}

// ---- The operation ---------------------------------------------------------------------

namespace {

// A caller's grid as a device array: copied back, and the host array itself
// on a processor queue.
usm_ptr<float, 2> caller_grid(sycl::queue& queue, const sycl::range<2>& range, float* host) {
  return usm_ptr<float, 2>(range, queue, host, true, true);
}

// The base level, its caller grids made in the order streaks, sand, heights.
LaplacianLevel make_base_level(sycl::queue& queue, const sycl::range<2>& range, float* heights, float* sand,
                               float* streaks) {
  usm_ptr<float, 2> streaks_grid = caller_grid(queue, range, streaks);
  usm_ptr<float, 2> sand_grid = caller_grid(queue, range, sand);
  usm_ptr<float, 2> heights_grid = caller_grid(queue, range, heights);
  return LaplacianLevel(std::move(heights_grid), std::move(sand_grid), std::move(streaks_grid), queue);
}

}  // namespace

Arrakis::Arrakis(sycl::queue* queue, float* heights, float* sand, float* streaks, const Parameters* parameters,
                 const HostCallbacks* callbacks)
    : ComputeTask(queue, *callbacks, CallbackFamily::dunes),
      kernel_queue(*queue),
      grid_range(range_of(*parameters)),
      base_level(make_base_level(*queue, grid_range, heights, sand, streaks)),
      params(*parameters) {}

void Arrakis::process() {
  const std::int32_t iterations = derive_values(params).iterations;
  add_total_work(static_cast<double>(std::int64_t{iterations} * static_cast<std::int64_t>(grid_range.size())));
  if (!cancelled) simulation(iterations, base_level);
}

void Arrakis::simulation(std::int32_t iterations, LaplacianLevel& level) {
  const DerivedValues values = derive_values(params);
  const sycl::range<2> range = level.grid_range;
  usm_ptr<float, 2> blur_scratch(range, kernel_queue);
  usm_ptr<float, 2> smoothed_heights(range, kernel_queue);
  usm_ptr<float, 2> shelter(range, kernel_queue);
  usm_ptr<float, 2> wind_x(range, kernel_queue);
  usm_ptr<float, 2> wind_y(range, kernel_queue);
  const std::int32_t width = static_cast<std::int32_t>(range[1]);
  const std::int32_t height = static_cast<std::int32_t>(range[0]);
  usm_ptr<float, 1> avalanche_rows(sycl::range<1>(avalanche_ring_floats(width, height)), kernel_queue);
  const SplatBuffers splats(kernel_queue, width, height, saltation_splats(width, height));
  DuneGrids grids{level.heights.data(),      level.sand.data(),      level.bedrock.data(),
                  level.streaks.data(),      level.sand_delta.data(), level.heights_back.data(),
                  level.sand_back.data(),    blur_scratch.data(),    smoothed_heights.data(),
                  shelter.data(),            wind_x.data(),          wind_y.data(),
                  avalanche_rows.data(),     width,                  height,
                  splats.scratch()};
  const double cells = static_cast<double>(range.size());

  std::int32_t completed = 0;
  for (std::int32_t i = 0; i < iterations; ++i) {
    submit_smoothing(kernel_queue, grids);
    submit_wind_field(kernel_queue, grids, values.inv_cell_extent);
    submit_shelter(kernel_queue, grids, values.cell_extent);
    submit_saltation(kernel_queue, grids, values.cell_extent, i);
    submit_apply_sand_delta(kernel_queue, grids);
    // An even number of passes, each swapping the grid pairs: the state ends
    // in the level's own heights and sand.
    for (int pass = 0; pass < avalanche_passes; ++pass) {
      const bool talus_pass = pass < talus_passes;
      submit_avalanche_pass(kernel_queue, grids, talus_pass ? values.talus_drop : 0.0f, !talus_pass);
      std::swap(grids.heights, grids.heights_back);
      std::swap(grids.sand, grids.sand_back);
    }
    ++completed;
    advance(cells);
    if (cancelled) return;
  }
  // The streaks follow the wind of the last iteration; without one there is
  // no wind field and the streaks keep the zeros of the initialisation.
  if (completed > 0) submit_streaks(kernel_queue, grids);
}

// ---- Timer ------------------------------------------------------------------------------

void ExecutionTimer::start() { start_ticks_ = std::chrono::steady_clock::now(); }

void ExecutionTimer::stop() {
  stop_ticks_ = std::chrono::steady_clock::now();
  samples_.push_back((stop_ticks_ - start_ticks_).count());
}

double ExecutionTimer::fastest_ms() {
  if (samples_.size() != sorted_count_) {
    std::sort(samples_.begin(), samples_.end());
    sorted_count_ = samples_.size();
  }
  if (samples_.empty()) throw std::runtime_error("No measurements is done");
  using tick = std::chrono::steady_clock::duration;
  return std::chrono::duration<double, std::milli>(tick(samples_.front())).count();
}

std::string execution_time_message(double milliseconds) {
  char number[64];
  const std::to_chars_result end = std::to_chars(number, number + sizeof number, milliseconds);
  return "Execution time: " + std::string(number, end.ptr) + " ms";
}

}  // namespace arrakis
