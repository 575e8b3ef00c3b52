// Point-cloud rendering (overview in point_cloud.hpp).
//
// Attribute selection, per triangle (P0, P1, P2): the 13 candidates
// w0 P0 + w1 P1 + w2 P2 of candidate_weights sample the three maps at their
// pixel (truncated, limited to the grid), giving s_k = (a_k, b_k, c_k). The
// score of candidate k is
//   Σ_j 1 / ((a_k − a_j)² + (b_k − b_j)² + (c_k − c_j)² + 0.001)
// (k itself included, 1000); the first highest score in table order wins, so
// a triangle takes a value of the largest group of agreeing candidates; no
// positive score (a NaN sample) gives (0, 0, 0).
#include "mesh_rasterizer/point_cloud.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <span>
#include <vector>

#include "delaunay/delaunay_triangulation.hpp"
#include "kernel/conversions.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/prefix_sum.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/caller_grids.hpp"
#include "runtime/host_mirror.hpp"
#include "runtime/usm_ptr.hpp"

namespace mesh_rasterizer {

namespace {

// ---- Constants ------------------------------------------------------------------

constexpr int candidate_count = 13;

// Keeps the score of identical samples finite: 1 / 0.001 = 1000.
constexpr float score_softening = 0.001f;

// Weights (w0, w1, w2) of the candidates, in table order; the first is 0.333
// each, not one third.
struct candidate_weight {
  float w0;
  float w1;
  float w2;
};

// ---- Kernel -----------------------------------------------------------------------

struct select_triangle_points_kernel {
  const uvec3* triangles;
  const vec3* vertices;
  std::int32_t width;
  std::int32_t height;
  const float* map_a;
  const float* map_b;
  const float* map_c;
  vec3* triangle_values;

  void operator()(sycl::id<1> id) const {
    constexpr candidate_weight weights[candidate_count] = {
        {0.333f, 0.333f, 0.333f}, {0.6f, 0.2f, 0.2f},   {0.2f, 0.6f, 0.2f},   {0.2f, 0.2f, 0.6f},
        {0.4f, 0.4f, 0.2f},       {0.4f, 0.2f, 0.4f},   {0.2f, 0.4f, 0.4f},   {0.7f, 0.15f, 0.15f},
        {0.15f, 0.7f, 0.15f},     {0.15f, 0.15f, 0.7f}, {0.5f, 0.25f, 0.25f}, {0.25f, 0.5f, 0.25f},
        {0.25f, 0.25f, 0.5f}};
    const uvec3 index = triangles[id[0]];
    const vec3 p0 = vertices[index.x()], p1 = vertices[index.y()], p2 = vertices[index.z()];
    vec3 samples[candidate_count];
    for (int k = 0; k < candidate_count; ++k) {
      const candidate_weight w = weights[k];
      const float x = w.w0 * p0.x() + w.w1 * p1.x() + w.w2 * p2.x();
      const float y = w.w0 * p0.y() + w.w1 * p1.y() + w.w2 * p2.y();
      const int px = clamp_index(saturating_cast<std::int32_t>(x), width);
      const int py = clamp_index(saturating_cast<std::int32_t>(y), height);
      const std::size_t m = static_cast<std::size_t>(py) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(px);
      samples[k] = vec3(map_a[m], map_b[m], map_c[m]);
    }
    float best_score = 0.0f;
    vec3 best(0.0f, 0.0f, 0.0f);
    for (int k = 0; k < candidate_count; ++k) {
      float score = 0.0f;
      for (int j = 0; j < candidate_count; ++j) {
        const float da = samples[k].x() - samples[j].x();
        const float db = samples[k].y() - samples[j].y();
        const float dc = samples[k].z() - samples[j].z();
        score += 1.0f / (da * da + db * db + dc * dc + score_softening);
      }
      if (score > best_score) {
        best_score = score;
        best = samples[k];
      }
    }
    triangle_values[id[0]] = best;
  }
};

// Frees a host block of the queue's.
struct host_block_deleter {
  sycl::queue queue;
  void operator()(void* block) const noexcept { sycl::free(block, queue); }
};

// Rows per band of the drawing order.
constexpr int band_rows = 16;

// Writes the drawing order into `order`: the triangles grouped into bands of
// rows by their first corner, in index order within a band (a counting sort).
// The triangulation numbers its triangles in the order it builds them, around
// a front sweeping outwards from the middle, so that consecutive triangles lie
// far apart; drawn by band they meet the cells of the images mostly in cache
// (a sixth faster on a 2048 × 2048 grid of 100 000 points, eight threads).
void band_order(std::span<const std::uint64_t> corners, std::span<const double> coordinates, std::int32_t height,
                std::span<std::uint32_t> order, std::pmr::memory_resource* memory) {
  const std::size_t count = corners.size() / 3;
  const std::size_t bands = static_cast<std::size_t>(height) / band_rows + 1;
  std::pmr::vector<std::uint32_t> band_of(count, memory);
  std::pmr::vector<std::uint32_t> next(bands, 0, memory);
  for (std::size_t t = 0; t < count; ++t) {
    const double band = std::floor(coordinates[2 * corners[3 * t] + 1] / band_rows);
    band_of[t] = band > 0.0 ? static_cast<std::uint32_t>(std::min(band, static_cast<double>(bands - 1))) : 0;
    ++next[band_of[t]];
  }
  exclusive_prefix_sum(std::span<const std::uint32_t>(next), std::span<std::uint32_t>(next));
  for (std::size_t t = 0; t < count; ++t) order[next[band_of[t]]++] = static_cast<std::uint32_t>(t);
}

}  // namespace

void render_point_cloud(sycl::queue* queue, const float* points, float* out_height, float* out_random, float* map_a,
                        float* map_b, float* map_c, const Parameters& record, const HostCallbacks& callbacks) {
  sycl::queue& q = *queue;
  const std::int32_t w = record.width;
  const std::int32_t h = record.height;
  const std::size_t given = record.point_count > 0 ? static_cast<std::size_t>(record.point_count) : 0;

  std::size_t usable = 0;
  for (std::size_t k = 0; k < given; ++k)
    if (std::isfinite(points[3 * k + 2])) ++usable;

  // On a processor the host's working arrays (coordinates, triangulation,
  // drawing order) are carved from one host block of the queue's: a block that
  // size is reused by the next call of the same size rather than mapped and
  // faulted in afresh. On other devices such a block would be pinned memory,
  // slow to make and of no use to work on the host, so the arrays come from the
  // heap there, as they do should the estimate fall short.
  const bool on_cpu = q.get_device().is_cpu();
  const std::size_t max_triangles = 2 * usable;
  const std::size_t block_bytes = 2 * usable * sizeof(double) + delaunay::DelaunayTriangulation::working_bytes(usable) +
                                  max_triangles * sizeof(std::uint32_t) +
                                  (static_cast<std::size_t>(h) / band_rows + 2) * sizeof(std::uint32_t);
  const std::unique_ptr<std::byte, host_block_deleter> block(
      on_cpu ? static_cast<std::byte*>(allocate_quietly(block_bytes, q, sycl::usm::alloc::host)) : nullptr,
      host_block_deleter{q});
  std::pmr::monotonic_buffer_resource working(block.get(), block ? block_bytes : 0);

  // Points with a non-finite height are left out (such a height would spoil
  // every pixel of its triangles); the rest are moved off the border rows and
  // columns and numbered in input order. A non-finite x or y is moved like any
  // other: NaN and +∞ beyond the far edge (extent + 9), −∞ before the near
  // one (−10).
  std::pmr::vector<double> coordinates(&working);
  coordinates.reserve(2 * usable);
  usm_ptr<vec3, 1> vertices(sycl::range<1>(usable), q);
  {
    HostMirror<vec3> view(vertices, mirror_write);
    std::size_t v = 0;
    for (std::size_t k = 0; k < given; ++k) {
      const float x = points[3 * k], y = points[3 * k + 1], z = points[3 * k + 2];
      if (!std::isfinite(z)) continue;
      const float px = border_moved(x, w);
      const float py = border_moved(y, h);
      coordinates.push_back(px);
      coordinates.push_back(py);
      view.view()[v++] = vec3(px, py, z);
    }
  }

  const delaunay::DelaunayTriangulation triangulation(coordinates, &working);
  const std::size_t triangle_count = triangulation.corner_vertices.size() / 3;
  usm_ptr<uvec3, 1> triangles(sycl::range<1>(triangle_count), q);
  {
    HostMirror<uvec3> view(triangles, mirror_write);
    const std::pmr::vector<std::uint64_t>& corners = triangulation.corner_vertices;
    for (std::size_t t = 0; t < triangle_count; ++t)
      view.view()[t] = uvec3(static_cast<std::uint32_t>(corners[3 * t]), static_cast<std::uint32_t>(corners[3 * t + 1]),
                             static_cast<std::uint32_t>(corners[3 * t + 2]));
  }

  // Only the processor form draws triangle by triangle.
  usm_ptr<std::uint32_t, 1> order(sycl::range<1>(on_cpu ? triangle_count : 0), q);
  if (order.count() != 0) {
    const HostMirror<std::uint32_t> view(order, mirror_write);
    band_order(triangulation.corner_vertices, coordinates, h, std::span<std::uint32_t>(view.view(), triangle_count),
               &working);
  }
  // The mirrors copied the vertices and triangles to the device as they
  // went: after a failed copy the kernels would index by unwritten memory.
  end_run_after_device_error(q);

  Parameters copy = record;
  HostCallbacks callbacks_copy = callbacks;
  // The grids reach the caller when their last handles go, unless the device
  // reported an error.
  const sycl::range<2> extent(static_cast<std::size_t>(h), static_cast<std::size_t>(w));
  usm_ptr<float, 2> heights(extent, q, out_height, /*copy_back=*/true, /*share_on_cpu=*/true);
  usm_ptr<float, 2> randoms(extent, q, out_random, /*copy_back=*/true, /*share_on_cpu=*/true);
  if (map_a != nullptr && map_b != nullptr && map_c != nullptr) {
    usm_ptr<float, 2> a(extent, q, map_a, /*copy_back=*/true, /*share_on_cpu=*/true);
    usm_ptr<float, 2> b(extent, q, map_b, /*copy_back=*/true, /*share_on_cpu=*/true);
    usm_ptr<float, 2> c(extent, q, map_c, /*copy_back=*/true, /*share_on_cpu=*/true);
    usm_ptr<vec3, 1> triangle_values(sycl::range<1>(triangle_count), q);
    q.parallel_for(sycl::range<1>(triangle_count),
                   select_triangle_points_kernel{triangles.data(), vertices.data(), w, h, a.data(), b.data(), c.data(),
                                                 triangle_values.data()});
    MeshRasterizer rasterizer(queue, heights, randoms, &copy, &vertices, &triangles, false, &callbacks_copy);
    rasterizer.draw_order = order.data();
    rasterizer.render(a.data(), b.data(), c.data(), triangle_values.data());
    write_back_together(q, {&heights, &randoms, &a, &b, &c});
  } else {
    MeshRasterizer rasterizer(queue, heights, randoms, &copy, &vertices, &triangles, false, &callbacks_copy);
    rasterizer.draw_order = order.data();
    rasterizer.render<false, true, true, false>(render_limit);
    write_back_together(q, {&heights, &randoms});
  }
}

}  // namespace mesh_rasterizer
