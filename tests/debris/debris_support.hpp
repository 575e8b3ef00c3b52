// Helpers shared by the debris tests: records, terrains, a run of the export
// and the reference's view of the same record.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <sycl/sycl.hpp>

#include "debris/debris.hpp"
#include "reference/debris_reference.hpp"
#include "resampling/resampling_support.hpp"

extern "C" std::int32_t DebrisSimulation(sycl::queue* queue, float* heights, float* ids, float* mask, float* trace,
                                        const debris::Parameters* parameters, const HostCallbacks* callbacks);

namespace debris_test {

using resampling_test::HostGrid;

// A record for an N × N grid of extent T with moderate motion settings.
inline debris::Parameters parameters(std::uint32_t n, float terrain_size, std::uint32_t count, float max_radius,
                                     float min_radius, std::uint32_t seed) {
  debris::Parameters p{};
  p.resolution = n;
  p.terrain_size = terrain_size;
  p.height_scale = 1.0f;
  p.particle_count = count;
  p.max_radius = max_radius;
  p.min_radius = min_radius;
  p.friction = 0.3f;
  p.restitution = 0.5f;
  p.seed = seed;
  return p;
}

inline debris_reference::Record record_of(const debris::Parameters& p) {
  debris_reference::Record r;
  r.resolution = p.resolution;
  r.terrain_size = p.terrain_size;
  r.height_scale = p.height_scale;
  r.particle_count = p.particle_count;
  r.max_radius = p.max_radius;
  r.min_radius = p.min_radius;
  r.friction = p.friction;
  r.restitution = p.restitution;
  r.render_unmoved = p.render_unmoved != 0;
  r.size_bias = p.size_bias;
  r.seed = p.seed;
  return r;
}

// Hills and valleys with noise: slopes steep enough for particles to run,
// pits to stop them.
inline HostGrid terrain(int n, std::uint32_t seed, float relief = 4.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  HostGrid g(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      g.at(i, j) = relief * std::sin(0.35f * i) * std::cos(0.27f * j) + 0.2f * (i + j) + noise(engine);
  return g;
}

// The four grids of a run.
struct Outputs {
  std::int32_t status = -1;
  HostGrid heights;
  HostGrid ids;
  HostGrid mask;
  HostGrid trace;

  std::vector<HostGrid> grids() const { return {heights, ids, mask, trace}; }
};

// Runs the export over copies of `heights` and `trace` (ids and mask start at
// -7, which the run must overwrite).
inline Outputs run_export(sycl::queue& queue, const HostGrid& heights, const HostGrid& trace,
                          const debris::Parameters& p, const HostCallbacks& callbacks) {
  Outputs out;
  out.heights = heights;
  out.trace = trace;
  out.ids = HostGrid(heights.rows, heights.cols);
  out.mask = HostGrid(heights.rows, heights.cols);
  for (float& v : out.ids.cells) v = -7.0f;
  for (float& v : out.mask.cells) v = -7.0f;
  out.status = DebrisSimulation(&queue, out.heights.cells.data(), out.ids.cells.data(), out.mask.cells.data(),
                                out.trace.cells.data(), &p, &callbacks);
  return out;
}

// The reference's grids for the same inputs.
inline Outputs run_reference(const HostGrid& heights, const HostGrid& trace, const debris::Parameters& p) {
  debris_reference::Grids g;
  g.heights = heights.cells;
  g.trace = trace.cells;
  g.ids.assign(heights.cells.size(), -7.0f);
  g.mask.assign(heights.cells.size(), -7.0f);
  debris_reference::run(record_of(p), g);
  Outputs out;
  out.status = 0;
  out.heights = heights;
  out.heights.cells = g.heights;
  out.ids = heights;
  out.ids.cells = g.ids;
  out.mask = heights;
  out.mask.cells = g.mask;
  out.trace = trace;
  out.trace.cells = g.trace;
  return out;
}

}  // namespace debris_test
