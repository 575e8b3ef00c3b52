// Tangent-space normal baking (overview in tangent_normals.hpp).
//
// Vertex basis, per face (P0, P1, P2) with F = (P1 − P0) × (P2 − P0):
//   face normal  n = −F / |F|                 (up for faces the rasterizer draws)
//   face tangent u = (1, 0, −F.x / F.z)       (y constant, x growing by one)
//   corner angle θk = the interior angle at Pk
// normals[ik] += θk n, tangents[ik] += θk u; both normalised at the end.
//
// Global normals at cell (j, k), neighbours clamped:
//   gx = 10 (h[j][r] − h[j][l]) + 3 ((h[U][r] + h[D][r]) − (h[U][l] + h[D][l]))
//   gy = 10 (h[U][k] − h[D][k]) + 3 ((h[U][r] + h[U][l]) − (h[D][l] + h[D][r]))
//   normal = (−gx, gy, f) / |(−gx, gy, f)|,  f = 32 / (W × height_scale)
#include "mesh_rasterizer/tangent_normals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/grid_index.hpp"
#include "kernel/prefix_sum.hpp"
#include "mesh_rasterizer/mesh_rasterizer.hpp"
#include "mesh_rasterizer/raster_math.hpp"
#include "mesh_rasterizer/surface_sampling.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/host_mirror.hpp"

namespace mesh_rasterizer {

namespace {

// ---- Constants ------------------------------------------------------------------

// Halvings of the bracket around a crossing: 2^-32 of a step.
constexpr int bisection_steps = 32;

// Weights of the derivative stencils: centre 10, diagonals 3 (sum 32 × slope).
constexpr float stencil_centre = 10.0f;
constexpr float stencil_side = 3.0f;
constexpr float stencil_gain = 32.0f;

// The encoded normal of a pixel no triangle covers: straight up.
constexpr float flat_x = 0.5f;
constexpr float flat_y = 0.5f;
constexpr float flat_z = 1.0f;

// ---- Host vector helpers -----------------------------------------------------------
// Named apart from sycl::cross and sycl::dot, which argument-dependent lookup
// also finds for vec3.

// Inlined always: g++ otherwise calls unit() out of line from the vertex
// basis kernels, a tenth of the operation's processor time.
[[gnu::always_inline]] inline vec3 cross_product(const vec3& a, const vec3& b) {
  return vec3(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(), a.x() * b.y() - a.y() * b.x());
}
[[gnu::always_inline]] inline float dot_product(const vec3& a, const vec3& b) {
  return a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
}
[[gnu::always_inline]] inline vec3 unit(const vec3& a) { return a / sycl::sqrt(dot_product(a, a)); }

// Interior angle between the unit directions to two corners; the cosine is
// clamped to [−1, 1] so that rounding cannot make it NaN (a NaN cosine stays
// NaN).
float corner_angle(const vec3& from, const vec3& to_1, const vec3& to_2) {
  const float c = dot_product(unit(to_1 - from), unit(to_2 - from));
  return sycl::acos(c < -1.0f ? -1.0f : (1.0f < c ? 1.0f : c));
}

// ---- Global normals -----------------------------------------------------------------

// f of the global normals of a grid of `extent` (rows, columns).
float global_normal_height(const sycl::range<2>& extent, const Parameters& record) {
  return stencil_gain / (static_cast<float>(extent[1]) * record.height_scale);
}

// The global normal of cell (j, k) (stencils above).
inline vec3 global_normal(const device_grid<const float>& g, float f, int j, int k) {
  const int up = clamp_low(j - 1), down = clamp_high(j + 1, g.rows());
  const int left = clamp_low(k - 1), right = clamp_high(k + 1, g.columns());
  const float gx = stencil_centre * (g(j, right) - g(j, left)) +
                   stencil_side * ((g(up, right) + g(down, right)) - (g(up, left) + g(down, left)));
  const float gy = stencil_centre * (g(up, k) - g(down, k)) +
                   stencil_side * ((g(up, right) + g(up, left)) - (g(down, left) + g(down, right)));
  const float length = sycl::sqrt(gx * gx + gy * gy + f * f);
  return vec3(-gx / length, gy / length, f / length);
}

// bilinear_sample over the grid of global normals at (column c, row r), with
// the four corners computed from the heights where they are needed: the
// bake reads four normals a pixel, so a whole grid of them (16 bytes a cell,
// written and read once) costs more than the stencils.
inline vec3 sample_global_normal(const device_grid<const float>& g, float f, float c, float r) {
  return bilinear_blend([g, f](int row, int column) { return global_normal(g, f, row, column); }, g.columns(),
                        g.rows(), c, r);
}

// ---- Kernels ------------------------------------------------------------------------

struct scale_vertices_to_pixels_kernel {
  vec3* vertices;
  vec2 pixels;  // (W, H)
  float inverse_height_scale;

  void operator()(sycl::id<1> id) const {
    vec3& v = vertices[id[0]];
    v.x() *= pixels.x();
    v.y() *= pixels.y();
    v.z() *= inverse_height_scale;
  }
};

struct global_normals_kernel {
  std::uint32_t width;
  std::uint32_t height;
  const float* heights;
  float f;
  vec3* normals;

  void operator()(sycl::id<2> id) const {
    const device_grid<const float> g{heights, static_cast<int>(width), static_cast<int>(height)};
    const int j = static_cast<int>(id[0]);
    const int k = static_cast<int>(id[1]);
    normals[static_cast<std::size_t>(j) * width + static_cast<std::size_t>(k)] = global_normal(g, f, j, k);
  }
};

// The fields are TangentBake's (tangent_normals.hpp): triangle_ids holds
// t + 1, 0 where no triangle is drawn; a larger claim than triangle_count (a
// failed draw's) is no triangle; f is the global normals' vertical component
// before normalisation.
struct bake_tangent_normal_kernel : TangentBake {
  void operator()(sycl::id<2> id) const {
    const int r = static_cast<int>(id[0]);
    const int c = static_cast<int>(id[1]);
    const std::size_t m = static_cast<std::size_t>(r) * static_cast<std::size_t>(image_width) +
                          static_cast<std::size_t>(c);
    const float last_x = static_cast<float>(width - 1);
    const float last_y = static_cast<float>(height - 1);
    const vec2 centre(static_cast<float>(c) + 0.5f, static_cast<float>(r) + 0.5f);
    const std::uint32_t claim = triangle_ids[m];
    if (claim == 0 || claim > triangle_count) {
      bake_flat(m, centre, last_x, last_y);
      return;
    }
    const uvec3 index = triangles[claim - 1];
    const vec3 p0 = vertices[index.x()], p1 = vertices[index.y()], p2 = vertices[index.z()];
    const barycentric_weights w =
        enlarged_weights(vec2(p0.x(), p0.y()), vec2(p1.x(), p1.y()), vec2(p2.x(), p2.y()), centre);
    const vec3 n_mesh = w.wa * normals[index.x()] + w.wb * normals[index.y()] + w.wc * normals[index.z()];
    const vec3 t_mesh = w.wa * tangents[index.x()] + w.wb * tangents[index.y()] + w.wc * tangents[index.z()];
    const float z = w.wa * p0.z() + w.wb * p1.z() + w.wc * p2.z();
    vec3 direction = n_mesh;
    const vec3 hit = march_to_heightfield(heights, vec3(centre.x(), centre.y(), z * s), direction,
                                          sycl::int2(width, height), s, range);
    const vec2 q(sycl::clamp(hit.x(), 0.0f, last_x), sycl::clamp(hit.y(), 0.0f, last_y));
    out_hit[m] = q;
    const device_grid<const float> field{heights, width, height};
    const vec3 n = sycl::normalize(sample_global_normal(field, f, q.x() - 0.5f, q.y() - 0.5f));
    const vec3 b = sycl::cross(n_mesh, t_mesh);
    const vec3 v = sycl::normalize(vec3(sycl::dot(n, t_mesh), sycl::dot(n, b), sycl::dot(n, n_mesh)));
    // A unit vector's squared length is 1 within a few ulps. Anything else
    // means the normalisation divided by a length that was zero (the vector
    // vanished or its square underflowed) or not finite: a triangle of zero
    // area gives weights or a vertex basis that are not finite, an upright
    // one a tangent that is not, a thin one lengths that vanish in float.
    // Such a pixel has no frame and bakes as one no triangle covers.
    const float length_squared = sycl::dot(v, v);
    if (!(length_squared > 0.5f && length_squared < 2.0f)) {
      bake_flat(m, centre, last_x, last_y);
      return;
    }
    out_x[m] = 0.5f + 0.5f * v.x();
    out_y[m] = 0.5f - 0.5f * v.y();
    out_z[m] = 0.5f + 0.5f * v.z();
  }

  // The flat normal, and the pixel's centre clamped to the heights as its hit.
  void bake_flat(std::size_t m, const vec2& centre, float last_x, float last_y) const {
    out_hit[m] = vec2(sycl::clamp(centre.x(), 0.0f, last_x), sycl::clamp(centre.y(), 0.0f, last_y));
    out_x[m] = flat_x;
    out_y[m] = flat_y;
    out_z[m] = flat_z;
  }
};

}  // namespace

// The range of surface heights a walk can meet (NaN values ignored): the
// extremes of h × s over the cells and over the values the sampling reaches
// past column 0 and row 0, where it continues the slope of the first two
// cells (surface_sampling.hpp). The samples there are bilinear in the two
// fractions, so their extremes lie at the corners of the patches, the
// fractions taken at −1: 2 h[r][0] − h[r][1] along each row,
// 2 h[0][c] − h[1][c] along each column, and 4 h00 − 2 h01 − 2 h10 + h11 at
// the corner (a grid of one column or row continues no slope: the "second"
// cell is the first again). Samples past the last column and row are edge
// values. A work-item per row keeps eight running extremes in registers,
// which the compiler makes one vector min and max per eight cells
// (v < lo ? v : lo is the vector instruction's own rule, and leaves lo where v
// is NaN); row 0 also takes the column terms and the corner; the rows then
// meet in the reductions.
height_range reachable_range(usm_ptr<float, 2>& heights, float s) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr std::size_t lanes = 8;
  float lowest = inf;
  float highest = -inf;
  {
    usm_ptr<float, 1> result(sycl::range<1>(2), heights.queue());
    float* out = result.data();
    const float* h = heights.data();
    const std::size_t width = heights.extent()[1];
    const std::size_t rows = heights.extent()[0];
    heights.queue().submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::range<1>(rows),
                       sycl::reduction(out, inf, sycl::minimum<float>(),
                                       sycl::property::reduction::initialize_to_identity{}),
                       sycl::reduction(out + 1, -inf, sycl::maximum<float>(),
                                       sycl::property::reduction::initialize_to_identity{}),
                       [=](sycl::id<1> row, auto& lo, auto& hi) {
                         const float* line = h + row[0] * width;
                         const std::size_t second_column = width > 1 ? 1 : 0;
                         float row_lo[lanes], row_hi[lanes];
                         for (std::size_t k = 0; k < lanes; ++k) {
                           row_lo[k] = inf;
                           row_hi[k] = -inf;
                         }
                         std::size_t x = 0;
                         for (; x + lanes <= width; x += lanes)
                           for (std::size_t k = 0; k < lanes; ++k) {
                             const float v = line[x + k];
                             row_lo[k] = v < row_lo[k] ? v : row_lo[k];
                             row_hi[k] = v > row_hi[k] ? v : row_hi[k];
                           }
                         for (; x < width; ++x) {
                           const float v = line[x];
                           row_lo[0] = v < row_lo[0] ? v : row_lo[0];
                           row_hi[0] = v > row_hi[0] ? v : row_hi[0];
                         }
                         const float along_row = 2.0f * line[0] - line[second_column];
                         row_lo[1] = along_row < row_lo[1] ? along_row : row_lo[1];
                         row_hi[1] = along_row > row_hi[1] ? along_row : row_hi[1];
                         if (row[0] == 0) {
                           const float* next = h + (rows > 1 ? width : 0);
                           for (std::size_t c = 0; c < width; ++c) {
                             const float v = 2.0f * line[c] - next[c];
                             row_lo[2] = v < row_lo[2] ? v : row_lo[2];
                             row_hi[2] = v > row_hi[2] ? v : row_hi[2];
                           }
                           const float corner =
                               4.0f * line[0] - 2.0f * line[second_column] - 2.0f * next[0] + next[second_column];
                           row_lo[3] = corner < row_lo[3] ? corner : row_lo[3];
                           row_hi[3] = corner > row_hi[3] ? corner : row_hi[3];
                         }
                         for (std::size_t k = 0; k < lanes; ++k) {
                           lo.combine(row_lo[k]);
                           hi.combine(row_hi[k]);
                         }
                       });
    });
    heights.queue().memcpy(&lowest, out, sizeof(float));
    heights.queue().memcpy(&highest, out + 1, sizeof(float));
    // The range bounds every pixel's walk: it is used only when the
    // reduction ran.
    end_run_after_device_error(heights.queue());
  }
  const float a = lowest * s;
  const float b = highest * s;
  return {sycl::fmin(a, b), sycl::fmax(a, b)};
}

// ---- Per-pixel walk ------------------------------------------------------------------

namespace {

// The line start + t × d against the scaled height field.
struct surface_walk {
  sample_grid field;
  float s;
  vec3 start;
  vec3 d;
  float side;  // +1: the start is above the surface, −1: on or below it

  float surface(float x, float y) const { return bilinear_sample(field, x - 0.5f, y - 0.5f) * s; }
  bool on_start_side(float t) const {
    return side * (start.z() + t * d.z() - surface(start.x() + t * d.x(), start.y() + t * d.y())) > 0.0f;
  }
};

}  // namespace

vec3 march_to_heightfield(const float* heights, const vec3& start, vec3& direction, sycl::int2 extent, float s,
                          height_range range) {
  surface_walk walk{sample_grid{heights, extent.x(), extent.y()}, s, start, direction, -1.0f};
  const float last_x = static_cast<float>(extent.x() - 1);
  const float last_y = static_cast<float>(extent.y() - 1);
  if (start.z() > walk.surface(start.x(), start.y())) {
    direction = -direction;
    walk.d = direction;
    walk.side = 1.0f;
  }
  const vec3 d = walk.d;
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Exit parameter of the rectangle; an axis the line does not move along
  // sets no bound.
  const float exit_x = d.x() == 0.0f ? inf : sycl::fmax((last_x - start.x()) / d.x(), -start.x() / d.x());
  const float exit_y = d.y() == 0.0f ? inf : sycl::fmax((last_y - start.y()) / d.y(), -start.y() / d.y());
  const float t_max = sycl::fmin(exit_x, exit_y);
  // Past t_range the line is outside the range of heights the samples can
  // reach for good, so its side cannot change any more: either it has crossed
  // the surface by then or it never will. The margin, a 2^-16 part of the
  // magnitudes involved, covers the rounding of the samples and of the line's
  // height, which are compared in float.
  const float margin =
      (sycl::fabs(range.highest) + sycl::fabs(range.lowest) + sycl::fabs(start.z()) + 1.0f) * 0x1p-16f;
  const float reach =
      sycl::fmax(sycl::fabs(range.highest - start.z()), sycl::fabs(range.lowest - start.z())) + margin;
  const float t_range = d.z() == 0.0f ? inf : reach / sycl::fabs(d.z()) + 1.0f;
  const float t_stop = sycl::fmin(sycl::fmin(t_max, t_range), march_step_limit(extent.x(), extent.y()));
  float parameter = t_max;
  float t = 0.0f;
  while (t < t_stop) {
    const float next = t + 1.0f;
    if (walk.on_start_side(next)) {
      t = next;
      continue;
    }
    float lo = t;
    float hi = next;
    for (int i = 0; i < bisection_steps; ++i) {
      const float mid = (lo + hi) * 0.5f;
      if (walk.on_start_side(mid))
        lo = mid;
      else
        hi = mid;
    }
    parameter = (lo + hi) * 0.5f;
    break;
  }
  if (!sycl::isfinite(parameter)) parameter = 0.0f;
  return start + parameter * d;
}

namespace {

// What a triangle adds to each of its corners: angle × normal, angle × tangent.
struct face_terms {
  vec3 normal;
  vec3 tangent;
  vec3 angles;  // of corners x, y, z
};

struct face_terms_kernel {
  const vec3* vertices;
  const uvec3* triangles;
  face_terms* terms;

  void operator()(sycl::id<1> id) const {
    const uvec3 i = triangles[id[0]];
    const vec3 p0 = vertices[i.x()], p1 = vertices[i.y()], p2 = vertices[i.z()];
    const vec3 f = cross_product(p1 - p0, p2 - p0);
    terms[id[0]] = face_terms{-f / sycl::sqrt(dot_product(f, f)), vec3(1.0f, 0.0f, -f.x() / f.z()),
                              vec3(corner_angle(p0, p1, p2), corner_angle(p1, p0, p2), corner_angle(p2, p1, p0))};
  }
};

// The corners of every vertex, listed in a run per vertex: count them, turn
// the counts into offsets, place each corner (3 × triangle + corner) in its
// vertex's run (corner_id, tangent_normals.hpp). Placement order is
// arbitrary; the sums sort each run first.

struct count_corners_kernel {
  const uvec3* triangles;
  std::uint32_t* counts;

  void operator()(sycl::id<1> id) const {
    const uvec3 i = triangles[id[0]];
    count(i.x());
    count(i.y());
    count(i.z());
  }
  void count(std::uint32_t v) const {
    sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                     sycl::access::address_space::global_space>(counts[v])
        .fetch_add(1u);
  }
};

// Takes the counts down to zero, each corner taking one slot of its run. A
// count or an offset that does not describe a slot of the vertex's run (left
// so by a kernel that failed before it wrote) places nothing.
struct place_corners_kernel : CornerPlacement {
  void operator()(sycl::id<1> id) const {
    const uvec3 i = triangles[id[0]];
    const corner_id first = corner_id{3} * id[0];
    place(i.x(), first);
    place(i.y(), first + 1);
    place(i.z(), first + 2);
  }
  void place(std::uint32_t v, corner_id corner) const {
    const std::uint32_t left = sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                                sycl::access::address_space::global_space>(counts[v])
                                   .fetch_sub(1u);
    const std::uint64_t begin = offsets[v];
    const std::uint64_t end = offsets[v + 1];
    if (left == 0 || begin > end || end > corner_count || left > end - begin) return;
    corners[begin + left - 1u] = corner;
  }
};

// Sorts a[0, n) ascending in place: a heap sort, without recursion and
// n log n steps at worst (a vertex may be a corner of every triangle).
void sift_down(corner_id* a, std::size_t root, std::size_t end) {
  for (;;) {
    std::size_t child = 2 * root + 1;
    if (child >= end) return;
    if (child + 1 < end && a[child] < a[child + 1]) ++child;
    if (!(a[root] < a[child])) return;
    const corner_id held = a[root];
    a[root] = a[child];
    a[child] = held;
    root = child;
  }
}

void sort_ascending(corner_id* a, std::size_t n) {
  for (std::size_t i = n / 2; i-- > 0;) sift_down(a, i, n);
  for (std::size_t end = n; end-- > 1;) {
    const corner_id largest = a[0];
    a[0] = a[end];
    a[end] = largest;
    sift_down(a, 0, end);
  }
}

// A vertex's sums over its corners in triangle order (and corner order within
// a triangle), as one pass over the triangles would add them, made unit
// length. A run outside the corner list, or a corner that is not one of the
// mesh's (what a failed kernel leaves), adds nothing.
struct vertex_basis_kernel {
  const std::uint64_t* offsets;  // a run per vertex, and the end of the last
  corner_id* corners;
  const face_terms* terms;
  vec3* normals;
  vec3* tangents;
  std::uint64_t corner_count;

  void operator()(sycl::id<1> id) const {
    const std::size_t v = id[0];
    const std::uint64_t begin = offsets[v];
    const std::uint64_t end = offsets[v + 1];
    const bool run_inside = begin <= end && end <= corner_count;
    corner_id* run = corners + (run_inside ? begin : 0);
    const std::size_t n = run_inside ? static_cast<std::size_t>(end - begin) : 0;
    sort_ascending(run, n);
    vec3 normal(0.0f);
    vec3 tangent(0.0f);
    for (std::size_t j = 0; j < n; ++j) {
      if (run[j] >= corner_count) continue;
      const face_terms& term = terms[run[j] / 3];
      const corner_id k = run[j] % 3;
      const float angle = k == 0 ? term.angles.x() : (k == 1 ? term.angles.y() : term.angles.z());
      normal += angle * term.normal;
      tangent += angle * term.tangent;
    }
    normals[v] = unit(normal);
    tangents[v] = unit(tangent);
  }
};

}  // namespace

VertexBasis compute_vertex_basis(sycl::queue& queue, usm_ptr<vec3, 1>& vertices, usm_ptr<uvec3, 1>& triangles) {
  const std::size_t vertex_count = vertices.count();
  const std::size_t triangle_count = triangles.count();
  VertexBasis basis{usm_ptr<vec3, 1>(sycl::range<1>(vertex_count), queue),
                    usm_ptr<vec3, 1>(sycl::range<1>(vertex_count), queue)};
  if (vertex_count == 0) return basis;
  usm_ptr<face_terms, 1> terms(sycl::range<1>(triangle_count), queue);
  usm_ptr<std::uint32_t, 1> counts(sycl::range<1>(vertex_count), queue);
  queue.fill(counts.data(), std::uint32_t{0}, vertex_count);
  if (triangle_count != 0) {
    queue.parallel_for(sycl::range<1>(triangle_count), face_terms_kernel{vertices.data(), triangles.data(), terms.data()});
    queue.parallel_for(sycl::range<1>(triangle_count), count_corners_kernel{triangles.data(), counts.data()});
  }
  usm_ptr<std::uint64_t, 1> offsets(sycl::range<1>(vertex_count + 1), queue);
  // After a device error the counts may be what no kernel wrote (a failed
  // fill or count): the mirror ends the run before they are read.
  {
    const HostMirror<std::uint32_t> counts_view(counts, mirror_read);
    const HostMirror<std::uint64_t> offsets_view(offsets, mirror_write);
    offsets_view.view()[vertex_count] =
        exclusive_prefix_sum(std::span<const std::uint32_t>(counts_view.view(), vertex_count),
                             std::span<std::uint64_t>(offsets_view.view(), vertex_count));
  }
  // The offsets reached the device through a copy, which may have failed.
  end_run_after_device_error(queue);
  usm_ptr<corner_id, 1> corners(sycl::range<1>(std::size_t{3} * triangle_count), queue);
  if (triangle_count != 0)
    place_corners(queue, triangle_count,
                  CornerPlacement{triangles.data(), offsets.data(), counts.data(), corners.data(), corners.count()});
  queue.parallel_for(sycl::range<1>(vertex_count),
                     vertex_basis_kernel{offsets.data(), corners.data(), terms.data(), basis.normals.data(),
                                         basis.tangents.data(), corners.count()});
  return basis;
}

void place_corners(sycl::queue& queue, std::size_t triangle_count, const CornerPlacement& placement) {
  queue.parallel_for(sycl::range<1>(triangle_count), place_corners_kernel{placement});
}

void bake_tangent_normals(sycl::queue& queue, const sycl::range<2>& image, const TangentBake& bake) {
  queue.parallel_for(image, bake_tangent_normal_kernel{bake});
}

usm_ptr<vec3, 2> compute_global_normals(usm_ptr<float, 2>& heights, Parameters record) {
  const sycl::range<2> extent = heights.extent();
  usm_ptr<vec3, 2> normals(extent, heights.queue());
  heights.queue().parallel_for(extent, global_normals_kernel{static_cast<std::uint32_t>(extent[1]),
                                                             static_cast<std::uint32_t>(extent[0]), heights.data(),
                                                             global_normal_height(extent, record), normals.data()});
  return normals;
}

vec3 sample_global_normal(const float* heights, sycl::int2 extent, Parameters record, float c, float r) {
  const device_grid<const float> g{heights, extent.x(), extent.y()};
  return sample_global_normal(g, global_normal_height(sycl::range<2>(extent.y(), extent.x()), record), c, r);
}

}  // namespace mesh_rasterizer

using namespace mesh_rasterizer;

void MeshRasterizer::compute_tangent_space_normals(float* out_x, float* out_y, float* out_z, vec2* out_hit) {
  sycl::queue& q = *queue_ptr;
  const std::int32_t w = params->width;
  const std::int32_t h = params->height;
  // From the vertices in the unit frame, before they are scaled to pixels.
  VertexBasis basis = compute_vertex_basis(q, vertices, triangles);
  q.parallel_for(sycl::range<1>(vertices.count()),
                 scale_vertices_to_pixels_kernel{vertices.data(), vec2(static_cast<float>(w), static_cast<float>(h)),
                                                 1.0f / params->height_scale});
  render3_for_device<false, false, false, true>();
  usm_ptr<float, 2> x_image(range, q, out_x, true, true);
  usm_ptr<float, 2> y_image(range, q, out_y, true, true);
  usm_ptr<float, 2> z_image(range, q, out_z, true, true);
  usm_ptr<vec2, 2> hit_image(range, q, out_hit, true, true);
  const float s = static_cast<float>(w) * params->height_scale;
  const height_range bounds = reachable_range(height_image, s);
  bake_tangent_normals(q, range,
                       TangentBake{static_cast<std::int32_t>(range[1]), triangle_ids.data(), triangles.data(),
                                   static_cast<std::uint32_t>(triangles.count()), basis.tangents.data(),
                                   basis.normals.data(), vertices.data(), height_image.data(), s, w, h, bounds,
                                   global_normal_height(height_image.extent(), *params), hit_image.data(),
                                   x_image.data(), y_image.data(), z_image.data()});
  // Releases in reverse order: hit, z, y, x (copied back), normals, tangents.
}
