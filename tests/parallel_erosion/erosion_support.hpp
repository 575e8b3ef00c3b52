// Helpers shared by the erosion tests: parameter records, test terrains and
// running the export on host grids.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include <sycl/sycl.hpp>

#include "parallel_erosion/parameters.hpp"
#include "resampling/resampling_support.hpp"
#include "runtime/callbacks.hpp"

extern "C" std::int32_t ParallelErosionSimulation(sycl::queue* queue, float* heights, const float* spawn_density,
                                                  float* flow_map, float* deposition_map, void* unused,
                                                  float* erosion_map,
                                                  const parallel_erosion::Parameters* parameters,
                                                  const HostCallbacks* callbacks);

namespace erosion_test {

using resampling_test::HostGrid;

// A record for a W × H grid whose pyramid depth is `depth` exactly
// (terrain_size = W, feature_size = 2^(depth + 1)), with moderate erosion
// and the shaping pass on.
inline parallel_erosion::Parameters parameters(std::int32_t width, std::int32_t height, float depth,
                                               float iterations) {
  parallel_erosion::Parameters p{};
  p.width = width;
  p.height = height;
  p.terrain_size = static_cast<float>(width);
  p.height_scale = 1.0f;
  p.feature_size = std::exp2(depth + 1.0f);
  p.iterations = iterations;
  p.seed = 1234;
  p.erosion_strength = 1.0f;
  p.shape_strength = 0.5f;
  p.shape_mix = 0.6f;
  p.shape_detail = 0.25f;
  p.steep_sensitivity = 1.0f;
  p.steep_angle = 40.0f;
  p.flat_deposition = 0.3f;
  p.flat_angle = 5.0f;
  p.talus_deposition = 0.5f;
  p.talus_angle = 30.0f;
  p.capacity_scale = 1.5f;
  return p;
}

// Rolling hills with ridges and cell-scale noise, heights of a few cells'
// width, so that particles run several passes and both erode and deposit.
inline HostGrid terrain(int rows, int cols, std::uint32_t seed, float relief = 6.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
  HostGrid g(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const float x = static_cast<float>(j);
      const float y = static_cast<float>(i);
      g.at(i, j) = relief * (std::sin(0.11f * x) * std::cos(0.07f * y) + 0.02f * (x + y)) + noise(engine);
    }
  return g;
}

struct Outcome {
  HostGrid heights;
  HostGrid flow;
  HostGrid deposition;
  HostGrid erosion;
  HostGrid density;  // after the run (must be unchanged)
  std::int32_t status = -1;
};

// Runs the export on copies of the grids; a 1 × 1 density is passed as a
// null pointer. The outputs start out as garbage.
inline Outcome run_export(sycl::queue& queue, const parallel_erosion::Parameters& p, const HostGrid& heights,
                          const HostGrid& density, const HostCallbacks& callbacks) {
  Outcome r{heights, HostGrid(heights.rows, heights.cols, 7.0f), HostGrid(heights.rows, heights.cols, -3.0f),
            HostGrid(heights.rows, heights.cols, 11.0f), density};
  const float* density_cells = density.rows * density.cols == 1 ? nullptr : r.density.cells.data();
  r.status = ParallelErosionSimulation(&queue, r.heights.cells.data(), density_cells, r.flow.cells.data(),
                                       r.deposition.cells.data(), nullptr, r.erosion.cells.data(), &p, &callbacks);
  return r;
}

}  // namespace erosion_test
