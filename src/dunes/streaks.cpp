// Wind streaks, drawn once after the last iteration.
//
// Streak k (one per 256 cells) starts at a point drawn from xorshift32 seeded
// with k, spread evenly over the grid, and follows the final wind field
// downwind for n = W / 16 steps of one cell each (the wind vectors are unit
// vectors), wrapping around the grid. Step j splats the tent weight
//   b_j = (n/2 − |n/2 − j|) × (2/n × 0.7)
// (0 at the start, 0.7 in the middle) bilinearly about the cell centres,
// clamped at the border. The start point itself is not drawn. A start draw
// that rounds up to W (or H) wraps to 0.
//
// Many streaks cross the same cells. Step j of streak k is splat k n + j
// (ordered_splats.hpp; in rounds of as many streaks as the splats of the
// saltation hold): every cell sums its terms in the order the streaks make
// them one after another, step after step, whatever order the work-items
// run in. A few thousand streaks of many steps each: they are
// spread over a larger launch (kernel/spread_launch.hpp).
#include <algorithm>

#include "dunes/cell_math.hpp"
#include "dunes/passes.hpp"

namespace arrakis {
namespace {

struct render_streaks_kernel {
  const float* wind_x;
  const float* wind_y;
  SplatScratch splats;
  int width;
  int height;
  float wf;
  float hf;
  int steps;
  float tent_centre;
  float tent_scale;
  std::size_t first;  // the streak of unit 0
  spread_layout streak_units;

  void operator()(sycl::item<1> item) const {
    std::size_t unit = 0;
    if (!streak_units.unit_of(item[0], unit)) return;
    const std::size_t k = first + unit;
    std::uint32_t state = xorshift32_seed(static_cast<std::uint32_t>(k));
    const std::uint32_t s1 = xorshift32(state);
    const std::uint32_t s2 = xorshift32(state);
    float x = wrap_coordinate(xorshift32_draw_float(s1) * (wf * xorshift32_unit_scale), wf);
    float y = wrap_coordinate(xorshift32_draw_float(s2) * (hf * xorshift32_unit_scale), hf);
    int current = cell_of(x, y, width);
    for (int j = 0; j < steps; ++j) {
      x = wrap_coordinate(x + wf + wind_x[current], wf);
      y = wrap_coordinate(y + hf + wind_y[current], hf);
      const float b = streak_weight(j, tent_centre, tent_scale);
      record_splat(splats, static_cast<std::uint32_t>(unit * steps + j), splat_of(x, y, width, height), width, b);
      current = cell_of(x, y, width);
    }
  }
};

// The splat terms of a step of tent weight b.
struct tent_rule {
  // Corners 0 … 3: b_left (1 − fy), b_right (1 − fy), b_left fy, b_right fy,
  // with b_left = b (1 − fx) as one fused multiply-add and b_right = b fx.
  static float term(float b, float fx, float fy, unsigned corner) {
    const float b_left = sycl::fma(-fx, b, b);
    const float b_right = b * fx;
    const float bx = stencil::choose((corner & 1u) != 0, b_right, b_left);
    const float wy = stencil::choose((corner & 2u) != 0, fy, 1.0f - fy);
    return bx * wy;
  }
};

}  // namespace

void submit_streaks(sycl::queue& queue, const DuneGrids& g) {
  const std::size_t cells = grid_range_of(g).size();
  const std::size_t count = cells >> streak_cells_shift;
  const int steps = static_cast<int>(static_cast<std::uint32_t>(g.width) >> streak_length_shift);
  if (count == 0 || steps == 0) {
    queue.memset(g.streaks, 0, cells * sizeof(float));
    return;
  }
  const std::size_t total = count * static_cast<std::size_t>(steps);
  if (g.splats.capacity < static_cast<std::size_t>(steps)) {
    DuneGrids own = g;
    const SplatBuffers buffers(queue, g.width, g.height, std::min(total, cells));
    own.splats = buffers.scratch();
    submit_streaks(queue, own);
    queue.wait();
    return;
  }
  // Rounds of as many whole streaks as the splats hold, in streak order, each
  // summing onto the rounds before it: the terms of a cell still come in
  // streak order (a round's splat k n + j is streak first + k, step j).
  const std::size_t per_round = g.splats.capacity / static_cast<std::size_t>(steps);
  const float n = static_cast<float>(steps);
  for (std::size_t first = 0; first < count; first += per_round) {
    const std::size_t streaks = std::min(per_round, count - first);
    const spread_layout streak_units = spread_layout_of(streaks, 1);
    queue.parallel_for(sycl::range<1>(streak_units.items()),
                       render_streaks_kernel{g.wind_x, g.wind_y, g.splats, g.width, g.height,
                                             static_cast<float>(g.width), static_cast<float>(g.height), steps,
                                             n * 0.5f, 2.0f / n, first, streak_units});
    submit_ordered_sums<tent_rule>(queue, g.splats, streaks * static_cast<std::size_t>(steps), g.streaks, g.width,
                                   g.height, false, first == 0);
  }
}

}  // namespace arrakis
