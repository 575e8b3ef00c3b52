// The rasterizer object and its two rasterizers (overview in
// mesh_rasterizer.hpp, per-pixel maths in raster_math.hpp).
//
// Two-pass rasterizer, device form:
//   pass 1   count_triangle_pixels_kernel: the in-grid candidate count of each
//            triangle (0 for a dropped or non-finite one), 64-bit
//   host     exclusive prefix sum of the counts: each triangle's first
//            candidate, and the total (64-bit, checked)
//   pass 2   rasterize_triangle_pixels_kernel, in chunks of at most 2^30
//            work-items: candidate a finds its triangle t as the last one
//            whose first candidate is at most a (binary search), takes its
//            pixel a − first[t] and draws it.
// Processor form: rasterize_triangles_kernel, one work-item per triangle
// (in the caller's drawing order, if it gives one) walking the same
// candidates; no counts, no host step.
// Both then settle the per-cell winners into the images (settle_*_kernel).
#include "mesh_rasterizer/mesh_rasterizer.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

#include "kernel/max_payload.hpp"
#include "kernel/prefix_sum.hpp"
#include "mesh_rasterizer/raster_math.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/host_mirror.hpp"

using namespace mesh_rasterizer;

namespace {

// ---- Constants ------------------------------------------------------------------

// Work-items of one launch of pass 2: the total may pass 2^32, so the pass
// runs in chunks whose indices stay small.
constexpr std::uint64_t candidate_chunk = std::uint64_t{1} << 30;

// Work-group size of render3 when the device lists no sub-group size.
constexpr std::size_t fallback_group_size = 32;

// ---- Per-cell writers ---------------------------------------------------------------

// keep_max: offers the pixel's height to the cell's max-with-payload word with
// payload t + 1. −0 is offered as +0 so that the two zeros tie, as they do in
// a float comparison; the settle pass writes the winner's own height.
struct offer_maximum {
  std::uint64_t* words;
  std::int32_t width;

  void operator()(const triangle_corners& corners, const coverage_setup& setup, std::uint32_t t, int px,
                  int py) const {
    const float z = corners.height_at(setup, px, py);
    if (!(z > outside_value)) return;
    atomic_max_payload(words[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) +
                             static_cast<std::size_t>(px)],
                       z + 0.0f, t + 1u);
  }
};

// Plain stores: raises the cell's id to t + 1, so the highest covering index
// remains, as when the triangles store in index order.
struct claim_cell {
  std::uint32_t* ids;
  std::int32_t width;

  void operator()(const triangle_corners& corners, const coverage_setup& setup, std::uint32_t t, int px,
                  int py) const {
    if (!(corners.height_at(setup, px, py) > outside_value)) return;
    sycl::atomic_ref<std::uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                     sycl::access::address_space::global_space>
        cell(ids[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)]);
    cell.fetch_max(t + 1u);
  }
};

// ---- Two-pass kernels -------------------------------------------------------------

struct count_triangle_pixels_kernel {
  const uvec3* triangles;
  const vec3* vertices;
  std::uint64_t* counts;
  double limit;
  std::int32_t width;
  std::int32_t height;

  void operator()(sycl::id<1> id) const {
    const std::uint32_t t = static_cast<std::uint32_t>(id[0]);
    const triangle_corners corners = corners_of(triangles, vertices, t);
    counts[t] = corners.finite() ? candidates_of(corners, limit, width, height).count() : 0;
  }
};

template <typename Drawer>
struct rasterize_triangle_pixels_kernel {
  const std::uint64_t* first;  // exclusive prefix sums of the counts
  std::uint32_t triangle_count;
  std::uint64_t base;  // candidate index of work-item 0
  const uvec3* triangles;
  const vec3* vertices;
  double limit;
  std::int32_t width;
  std::int32_t height;
  Drawer drawer;

  void operator()(sycl::id<1> id) const {
    const std::uint64_t a = base + id[0];
    // The last triangle whose first candidate is at most a; triangles without
    // candidates share their successor's start and are passed over.
    std::uint32_t lo = 0;
    std::uint32_t hi = triangle_count;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (first[mid] <= a)
        lo = mid + 1;
      else
        hi = mid;
    }
    const std::uint32_t t = lo - 1;
    const triangle_corners corners = corners_of(triangles, vertices, t);
    const candidate_span span = candidates_of(corners, limit, width, height);
    int px = 0;
    int py = 0;
    span.pixel(a - first[t], px, py);
    drawer(corners, corners.setup(), t, px, py);
  }
};

template <typename Drawer>
struct rasterize_triangles_kernel {
  const std::uint32_t* order;  // work-item → triangle; null: the identity
  const uvec3* triangles;
  const vec3* vertices;
  double limit;
  std::int32_t width;
  std::int32_t height;
  Drawer drawer;

  void operator()(sycl::id<1> id) const {
    const std::uint32_t t = order != nullptr ? order[id[0]] : static_cast<std::uint32_t>(id[0]);
    const triangle_corners corners = corners_of(triangles, vertices, t);
    if (!corners.finite()) return;
    const candidate_span span = candidates_of(corners, limit, width, height);
    if (span.count() == 0) return;
    const coverage_setup setup = corners.setup();
    // The candidates in their numbering order: whole rows, then the partial row.
    const int x0 = static_cast<int>(span.column0);
    for (std::int64_t r = 0; r < span.rows; ++r)
      for (int x = x0; x < x0 + static_cast<int>(span.columns); ++x)
        drawer(corners, setup, t, x, static_cast<int>(span.row0 + r));
    for (int x = x0; x < x0 + static_cast<int>(span.partial); ++x)
      drawer(corners, setup, t, x, static_cast<int>(span.partial_row));
  }
};

// ---- Work-group kernels -------------------------------------------------------------

// A triangle's pixel box clamped to the grid, for the work-group rasterizer;
// empty (x_lo > x_hi or y_lo > y_hi) for a triangle facing down, a
// non-finite one, or one off the grid.
struct pixel_box {
  int x_lo;
  int x_hi;
  int y_lo;
  int y_hi;
};

inline pixel_box drawn_box(const triangle_corners& t, std::int32_t width, std::int32_t height) {
  pixel_box box{0, -1, 0, -1};
  if (!t.finite()) return box;
  // s > 0: the normal (R − P) × (Q − P) points down.
  const float s = (t.b.x() - t.a.x()) * (t.c.y() - t.a.y()) - (t.b.y() - t.a.y()) * (t.c.x() - t.a.x());
  if (s > 0.0f) return box;
  const float min_x = min3(t.a.x(), t.b.x(), t.c.x());
  const float max_x = max3(t.a.x(), t.b.x(), t.c.x());
  const float min_y = min3(t.a.y(), t.b.y(), t.c.y());
  const float max_y = max3(t.a.y(), t.b.y(), t.c.y());
  box.x_lo = sycl::max(saturating_cast<std::int32_t>(sycl::floor(min_x)), 0);
  box.x_hi = sycl::min(saturating_cast<std::int32_t>(sycl::ceil(max_x)), width - 1);
  box.y_lo = sycl::max(saturating_cast<std::int32_t>(sycl::floor(min_y)), 0);
  box.y_hi = sycl::min(saturating_cast<std::int32_t>(sycl::ceil(max_y)), height - 1);
  return box;
}

// Device form: work-group t draws triangle t, its work-items taking the box
// indices l, l + L, l + 2L, … row by row.
template <typename Drawer>
struct render3_kernel {
  const uvec3* triangles;
  const vec3* vertices;
  std::int32_t width;
  std::int32_t height;
  std::uint32_t group_size;
  Drawer drawer;

  void operator()(sycl::nd_item<1> item) const {
    const std::uint32_t t = static_cast<std::uint32_t>(item.get_group(0));
    const triangle_corners corners = corners_of(triangles, vertices, t);
    const pixel_box box = drawn_box(corners, width, height);
    if (box.x_lo > box.x_hi || box.y_lo > box.y_hi) return;
    const coverage_setup setup = corners.setup();
    const std::uint64_t box_width = static_cast<std::uint64_t>(box.x_hi - box.x_lo + 1);
    const std::uint64_t n = box_width * static_cast<std::uint64_t>(box.y_hi - box.y_lo + 1);
    for (std::uint64_t i = item.get_local_id(0); i < n; i += group_size)
      drawer(corners, setup, t, box.x_lo + static_cast<int>(i % box_width),
             box.y_lo + static_cast<int>(i / box_width));
  }
};

// Processor form: one work-item per triangle, rows then columns.
template <typename Drawer>
struct render3_cpu_kernel {
  const uvec3* triangles;
  const vec3* vertices;
  std::int32_t width;
  std::int32_t height;
  Drawer drawer;

  void operator()(sycl::id<1> id) const {
    const std::uint32_t t = static_cast<std::uint32_t>(id[0]);
    const triangle_corners corners = corners_of(triangles, vertices, t);
    const pixel_box box = drawn_box(corners, width, height);
    if (box.x_lo > box.x_hi || box.y_lo > box.y_hi) return;
    const coverage_setup setup = corners.setup();
    for (int y = box.y_lo; y <= box.y_hi; ++y)
      for (int x = box.x_lo; x <= box.x_hi; ++x) drawer(corners, setup, t, x, y);
  }
};

// ---- Settling kernels -----------------------------------------------------------------

// Each cell's word starts as (starting height, payload 0); payload 0 wins
// ties, so a triangle must be strictly higher to replace the start. A NaN
// start is offered as +inf with payload 0, which nothing replaces.
struct start_maximum_kernel {
  const float* heights;
  std::uint64_t* words;

  void operator()(sycl::id<1> id) const {
    const float h = heights[id[0]];
    words[id[0]] = pack_max_payload(sycl::isnan(h) ? sycl::bit_cast<float>(0x7f800000u) : h + 0.0f, 0u);
  }
};

// Writes the winning triangle's own height (and random value) into each cell
// a triangle won. The word's key is that height, but with −0 offered as +0:
// a zero is recomputed to get its sign.
template <bool WriteRandom>
struct settle_maximum_kernel {
  const std::uint64_t* words;
  float* heights;
  float* randoms;
  const uvec3* triangles;
  const vec3* vertices;
  std::int32_t width;

  void operator()(sycl::id<2> id) const {
    const int y = static_cast<int>(id[0]);
    const int x = static_cast<int>(id[1]);
    const std::size_t m = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    const std::uint32_t payload = unpack_payload(words[m]);
    if (payload == 0) return;
    const std::uint32_t t = payload - 1;
    const float key = unpack_key(words[m]);
    heights[m] = key != 0.0f ? key : corners_of(triangles, vertices, t).height_at(x, y);
    if constexpr (WriteRandom) randoms[m] = triangle_random_value(t);
  }
};

// Point-cloud settling: the claiming triangle's height, random value and
// selected triple.
struct settle_claims_kernel {
  const std::uint32_t* ids;
  float* heights;
  float* randoms;
  float* map_a;
  float* map_b;
  float* map_c;
  const vec3* triangle_values;  // null without maps
  const uvec3* triangles;
  const vec3* vertices;
  std::int32_t width;

  void operator()(sycl::id<2> id) const {
    const int y = static_cast<int>(id[0]);
    const int x = static_cast<int>(id[1]);
    const std::size_t m = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
    const std::uint32_t claim = ids[m];
    if (claim == 0) return;
    const std::uint32_t t = claim - 1;
    heights[m] = corners_of(triangles, vertices, t).height_at(x, y);
    randoms[m] = triangle_random_value(t);
    if (triangle_values != nullptr) {
      const vec3 v = triangle_values[t];
      map_a[m] = v.x();
      map_b[m] = v.y();
      map_c[m] = v.z();
    }
  }
};

std::uint32_t triangle_count_of(const usm_ptr<uvec3, 1>& triangles) {
  return static_cast<std::uint32_t>(triangles.count());
}

// limit² of the caller's float limit, as the pixel count a box must stay below.
double squared_limit(float limit) {
  const double l = static_cast<double>(saturating_cast<std::int32_t>(limit));
  return l * l;
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------

namespace {

sycl::range<2> range_of(const Parameters* params) {
  return {static_cast<std::size_t>(static_cast<std::int64_t>(params->height)),
          static_cast<std::size_t>(static_cast<std::int64_t>(params->width))};
}

usm_ptr<std::uint32_t, 2> id_image(bool with_ids, const sycl::range<2>& range, sycl::queue& queue) {
  return usm_ptr<std::uint32_t, 2>(with_ids ? range : sycl::range<2>(0, 0), queue);
}

}  // namespace

MeshRasterizer::MeshRasterizer(sycl::queue* queue, usm_ptr<float, 2>& height_image, usm_ptr<float, 2>& random_image,
                               Parameters* params, usm_ptr<vec3, 1>* vertices, usm_ptr<uvec3, 1>* triangles,
                               bool with_triangle_ids, const HostCallbacks* callbacks)
    : ComputeTask(queue, *callbacks, CallbackFamily::mesh_rasterizer),
      queue_ptr(queue),
      params(params),
      range(range_of(params)),
      height_image(height_image),
      random_image(random_image),
      vertices(*vertices),
      triangles(*triangles),
      triangle_ids(id_image(with_triangle_ids, range, *queue)) {}

MeshRasterizer::MeshRasterizer(sycl::queue* queue, float* heights, float* randoms, Parameters* params,
                               usm_ptr<vec3, 1>* vertices, usm_ptr<uvec3, 1>* triangles, bool with_triangle_ids,
                               const HostCallbacks* callbacks)
    : ComputeTask(queue, *callbacks, CallbackFamily::mesh_rasterizer),
      queue_ptr(queue),
      params(params),
      range(range_of(params)),
      height_image(range, *queue, heights, /*copy_back=*/true, /*share_on_cpu=*/true),
      random_image(range, *queue, randoms, /*copy_back=*/true, /*share_on_cpu=*/true),
      vertices(*vertices),
      triangles(*triangles),
      triangle_ids(id_image(with_triangle_ids, range, *queue)) {}

// ---- Two-pass rasterizer -------------------------------------------------------------------

std::uint64_t MeshRasterizer::count_candidates(double limit, usm_ptr<std::uint64_t, 1>& offsets) {
  const std::uint32_t n = triangle_count_of(triangles);
  usm_ptr<std::uint64_t, 1> counts(sycl::range<1>(n), *queue_ptr);
  queue_ptr->parallel_for(sycl::range<1>(n),
                          count_triangle_pixels_kernel{triangles.data(), vertices.data(), counts.data(), limit,
                                                       params->width, params->height});
  // Counts a failed kernel left unwritten would set the number of launches:
  // after a device error the mirror ends the run before they are read.
  const HostMirror<std::uint64_t> counts_view(counts, mirror_read);
  const HostMirror<std::uint64_t> offsets_view(offsets, mirror_write);
  return exclusive_prefix_sum(std::span<const std::uint64_t>(counts_view.view(), n),
                              std::span<std::uint64_t>(offsets_view.view(), n));
}

template <typename Drawer>
void MeshRasterizer::draw_candidates(double limit, const Drawer& drawer) {
  const std::uint32_t n = triangle_count_of(triangles);
  if (n == 0) return;
  const std::int32_t width = params->width;
  const std::int32_t height = params->height;
  if (queue_ptr->get_device().is_cpu()) {
    queue_ptr->parallel_for(sycl::range<1>(n), rasterize_triangles_kernel<Drawer>{draw_order, triangles.data(),
                                                                                  vertices.data(), limit, width,
                                                                                  height, drawer});
    return;
  }
  usm_ptr<std::uint64_t, 1> first(sycl::range<1>(n), *queue_ptr);
  const std::uint64_t total = count_candidates(limit, first);
  // The offsets reached the device through a copy: after a failed one the
  // draws would find their triangles by unwritten memory.
  end_run_after_device_error(*queue_ptr);
  for (std::uint64_t base = 0; base < total; base += candidate_chunk) {
    const std::uint64_t items = std::min(candidate_chunk, total - base);
    queue_ptr->parallel_for(sycl::range<1>(static_cast<std::size_t>(items)),
                            rasterize_triangle_pixels_kernel<Drawer>{first.data(), n, base, triangles.data(),
                                                                     vertices.data(), limit, width, height, drawer});
  }
  queue_ptr->wait();
}

template <bool KeepMax, bool WriteRandom, bool WriteHeight, bool WriteTriangleId>
void MeshRasterizer::render(float limit) {
  static_assert(WriteHeight && !WriteTriangleId && (KeepMax || WriteRandom), "the flags the exports use");
  if constexpr (!KeepMax) {
    render_claims(squared_limit(limit), nullptr, nullptr, nullptr, nullptr);
  } else {
    if (height_image.data() == nullptr || range.size() == 0) return;
    const bool randoms = WriteRandom && random_image.data() != nullptr;
    usm_ptr<std::uint64_t, 2> words(range, *queue_ptr);
    queue_ptr->parallel_for(sycl::range<1>(range.size()), start_maximum_kernel{height_image.data(), words.data()});
    draw_candidates(squared_limit(limit), offer_maximum{words.data(), params->width});
    end_run_after_device_error(*queue_ptr);
    if (randoms)
      queue_ptr->parallel_for(range,
                              settle_maximum_kernel<true>{words.data(), height_image.data(), random_image.data(),
                                                          triangles.data(), vertices.data(), params->width});
    else
      queue_ptr->parallel_for(range, settle_maximum_kernel<false>{words.data(), height_image.data(), nullptr,
                                                                  triangles.data(), vertices.data(), params->width});
    queue_ptr->wait();
  }
}

template void MeshRasterizer::render<true, true, true, false>(float);
template void MeshRasterizer::render<true, false, true, false>(float);
template void MeshRasterizer::render<false, true, true, false>(float);

void MeshRasterizer::render(float* map_a, float* map_b, float* map_c, vec3* triangle_values) {
  render_claims(no_candidate_limit, map_a, map_b, map_c, triangle_values);
}

void MeshRasterizer::render_claims(double limit, float* map_a, float* map_b, float* map_c, vec3* triangle_values) {
  if (height_image.data() == nullptr || random_image.data() == nullptr || range.size() == 0) return;
  usm_ptr<std::uint32_t, 2> claims(range, *queue_ptr);
  queue_ptr->fill(claims.data(), std::uint32_t{0}, range.size());
  draw_candidates(limit, claim_cell{claims.data(), params->width});
  // The claims are triangle numbers: after a failed kernel they may hold
  // anything, and nothing may be looked up by them.
  end_run_after_device_error(*queue_ptr);
  queue_ptr->parallel_for(range, settle_claims_kernel{claims.data(), height_image.data(), random_image.data(), map_a,
                                                      map_b, map_c, triangle_values, triangles.data(),
                                                      vertices.data(), params->width});
  queue_ptr->wait();
}

// ---- Work-group rasterizer --------------------------------------------------------------------

template <bool KeepMax, bool WriteRandom, bool WriteHeight, bool WriteTriangleId>
void MeshRasterizer::render3() {
  static_assert(!WriteRandom && KeepMax == WriteHeight && KeepMax != WriteTriangleId);
  const std::uint32_t n = triangle_count_of(triangles);
  const std::vector<std::size_t> sizes = queue_ptr->get_device().get_info<sycl::info::device::sub_group_sizes>();
  const std::size_t group = sizes.empty() || sizes.back() == 0 ? fallback_group_size : sizes.back();
  const std::uint32_t group_size = static_cast<std::uint32_t>(group);
  const sycl::nd_range<1> launch(sycl::range<1>(static_cast<std::size_t>(std::uint64_t{n} * group)),
                                 sycl::range<1>(group));
  if constexpr (KeepMax) {
    if (height_image.data() == nullptr || range.size() == 0) return;
    usm_ptr<std::uint64_t, 2> words(range, *queue_ptr);
    queue_ptr->parallel_for(sycl::range<1>(range.size()), start_maximum_kernel{height_image.data(), words.data()});
    if (n != 0)
      queue_ptr->parallel_for(launch, render3_kernel<offer_maximum>{triangles.data(), vertices.data(), params->width,
                                                                    params->height, group_size,
                                                                    offer_maximum{words.data(), params->width}});
    end_run_after_device_error(*queue_ptr);
    queue_ptr->parallel_for(range, settle_maximum_kernel<false>{words.data(), height_image.data(), nullptr,
                                                                triangles.data(), vertices.data(), params->width});
    queue_ptr->wait();
  } else {
    if (triangle_ids.data() == nullptr) return;
    queue_ptr->fill(triangle_ids.data(), std::uint32_t{0}, triangle_ids.count());
    if (n != 0)
      queue_ptr->parallel_for(launch, render3_kernel<claim_cell>{triangles.data(), vertices.data(), params->width,
                                                                 params->height, group_size,
                                                                 claim_cell{triangle_ids.data(), params->width}});
  }
}

template <bool KeepMax, bool WriteRandom, bool WriteHeight, bool WriteTriangleId>
void MeshRasterizer::render3_cpu() {
  static_assert(!WriteRandom && KeepMax == WriteHeight && KeepMax != WriteTriangleId);
  const std::uint32_t n = triangle_count_of(triangles);
  if constexpr (KeepMax) {
    if (height_image.data() == nullptr || range.size() == 0) return;
    usm_ptr<std::uint64_t, 2> words(range, *queue_ptr);
    queue_ptr->parallel_for(sycl::range<1>(range.size()), start_maximum_kernel{height_image.data(), words.data()});
    queue_ptr->parallel_for(sycl::range<1>(n),
                            render3_cpu_kernel<offer_maximum>{triangles.data(), vertices.data(), params->width,
                                                              params->height,
                                                              offer_maximum{words.data(), params->width}});
    end_run_after_device_error(*queue_ptr);
    queue_ptr->parallel_for(range, settle_maximum_kernel<false>{words.data(), height_image.data(), nullptr,
                                                                triangles.data(), vertices.data(), params->width});
    queue_ptr->wait();
  } else {
    if (triangle_ids.data() == nullptr) return;
    queue_ptr->fill(triangle_ids.data(), std::uint32_t{0}, triangle_ids.count());
    queue_ptr->parallel_for(sycl::range<1>(n),
                            render3_cpu_kernel<claim_cell>{triangles.data(), vertices.data(), params->width,
                                                           params->height, claim_cell{triangle_ids.data(),
                                                                                      params->width}});
  }
}

template <bool KeepMax, bool WriteRandom, bool WriteHeight, bool WriteTriangleId>
void MeshRasterizer::render3_for_device() {
  if (queue_ptr->get_device().is_cpu())
    render3_cpu<KeepMax, WriteRandom, WriteHeight, WriteTriangleId>();
  else
    render3<KeepMax, WriteRandom, WriteHeight, WriteTriangleId>();
}

template void MeshRasterizer::render3<true, false, true, false>();
template void MeshRasterizer::render3<false, false, false, true>();
template void MeshRasterizer::render3_cpu<true, false, true, false>();
template void MeshRasterizer::render3_cpu<false, false, false, true>();
template void MeshRasterizer::render3_for_device<true, false, true, false>();
template void MeshRasterizer::render3_for_device<false, false, false, true>();
