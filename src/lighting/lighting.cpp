// The lighting task's construction and driver (overview in lighting.hpp).
#include "lighting/lighting.hpp"

#include <cmath>
#include <future>
#include <limits>

#include "lighting/compose.hpp"
#include "lighting/hybrid_ao.hpp"
#include "lighting/normals.hpp"
#include "lighting/sample_directions.hpp"
#include "runtime/host_buffer.hpp"

namespace lighting {
namespace {

// Rows come first and columns second, so item index 0 is the row i and index 1 the column j; width
// 4 and height 3 give range (3, 4).
sycl::range<2> range_of(const Parameters& p) {
  return sycl::range<2>(static_cast<std::size_t>(p.height), static_cast<std::size_t>(p.width));
}

// Writes a host vector into a new one-dimensional buffer through host access
// (one element at least, so that an empty set still makes a valid buffer).
template <typename T>
sycl::buffer<T, 1> buffer_of(const std::vector<T>& values) {
  sycl::buffer<T, 1> buffer(sycl::range<1>(values.empty() ? 1 : values.size()));
  // The host accessor holds the buffer on the host until it is destroyed at return; no_init skips
  // bringing in earlier contents.
  sycl::host_accessor access(buffer, sycl::write_only, sycl::no_init);
  for (std::size_t k = 0; k < values.size(); ++k) access[k] = values[k];
  return buffer;
}

}  // namespace

// The shadow sample buffers always take 1024 slots, whatever shadow_samples asks. has_color needs
// all three colour pointers, so one or two colour planes count as none. When normals exist, the
// photon map exists too, because both require traced occlusion.
LightingSYCL::LightingSYCL(sycl::queue* queue, float* heights_, float* diffuse_, float* shadows_,
                           float* ambient_occlusion_, float* light_r_, float* light_g_, float* light_b_,
                           float* color_r_, float* color_g_, float* color_b_, const Parameters& parameters,
                           const HostCallbacks& callbacks)
    : ComputeTask(queue, callbacks, CallbackFamily::lighting),
      queue_ptr(queue),
      params(parameters),
      range(range_of(parameters)),
      heights(make_host_buffer(heights_, range, *queue, true)),
      light_r(make_host_buffer(light_r_, range, *queue, true)),
      light_g(make_host_buffer(light_g_, range, *queue, true)),
      light_b(make_host_buffer(light_b_, range, *queue, true)),
      color_r(make_host_buffer(color_r_, range, *queue, true)),
      color_g(make_host_buffer(color_g_, range, *queue, true)),
      color_b(make_host_buffer(color_b_, range, *queue, true)),
      normals(traces_ao(parameters) ? std::optional<sycl::buffer<sycl::float3, 2>>(range) : std::nullopt),
      diffuse(make_host_buffer(diffuse_, range, *queue, true)),
      shadows(make_host_buffer(shadows_, range, *queue, true)),
      photonmap(traces_shadows(parameters) || traces_ao(parameters)
                    ? std::optional<sycl::buffer<Accumulator, 2>>(range)
                    : std::nullopt),
      ambient_occlusion(make_host_buffer(ambient_occlusion_, range, *queue, true)),
      shadow_directions(sycl::range<1>(shadow_slot_count)),
      shadow_offsets(sycl::range<1>(shadow_slot_count)),
      has_color(color_r_ != nullptr && color_g_ != nullptr && color_b_ != nullptr) {}

void LightingSYCL::process() {
  // 1. and 2. The two host tasks; both end before a failure of either leaves.
  std::future<void> task_a = std::async(std::launch::async, [this] { compute_normals_and_diffuse(); });
  // Task A only submits kernels on normals, photon map and diffuse. Task B fills the shadow and
  // occlusion sample buffers on the host. The two touch separate members, so they may run
  // together.
  std::future<void> task_b = std::async(std::launch::async, [this] { create_sample_directions(); });
  // Both waits come before either get, so task B has ended before a failure of task A is raised;
  // when both fail, only task A's exception reaches the caller.
  task_a.wait();
  task_b.wait();
  task_a.get();
  task_b.get();

  // 3. Shadows.
  if (traces_shadows(params)) raytrace_shadows();

  // 4. Ambient occlusion.
  if (traces_ao(params)) {
    if (params.hybrid_ao != 0) {
      // The directions were already built at hybrid_ao_subdivisions through ao_level; copying that
      // level here makes the record agree with them for the hybrid pass.
      params.ao_subdivisions = params.hybrid_ao_subdivisions;
      compute_hybrid_ao();
    } else {
      // The optionals dereferenced here are engaged because traces_ao held both in the constructor
      // and in task B.
      lighting::raytrace_ao(params, heights, *normals, ambient_occlusion, *photonmap, *ao_directions, *ao_offsets,
                            *queue_ptr, ao_direction_count, ao_direction_total);
    }
  }

  // 5. Composition.
  compose_light();
}

void LightingSYCL::compute_normals_and_diffuse() {
  // A normal grid means occlusion is traced, and the normals kernel then zeroes the photon map in
  // the same pass. With shadows only, a fill clears the map; with neither, no map exists.
  if (normals) {
    compute_normals_and_init_photonmap(params, heights, *photonmap, *normals, *queue_ptr);
  } else if (photonmap) {
    queue_ptr->submit([&](sycl::handler& cgh) {
      sycl::accessor counts(*photonmap, cgh, sycl::write_only, sycl::no_init);
      cgh.fill(counts, Accumulator{0});
    });
  }
  // The diffuse pass reads the normals through a buffer accessor, so the runtime orders it after
  // the kernel that writes them.
  if (params.diffuse_enabled != 0) compute_diffuse_light();
}

void LightingSYCL::create_sample_directions() {
  if (traces_shadows(params)) create_shadow_directions();
  if (traces_ao(params)) create_ao_directions();
}

void LightingSYCL::compute_diffuse_light() {
  // With a normal grid the stored normals are reused; otherwise the fused kernel recomputes them
  // per cell from the heights.
  if (normals)
    compute_diffuse(params, *normals, diffuse, *queue_ptr);
  else
    compute_diffuse_from_heights(params, heights, diffuse, *queue_ptr);
}

void LightingSYCL::create_shadow_directions() {
  sycl::host_accessor directions(shadow_directions, sycl::write_only, sycl::no_init);
  sycl::host_accessor offsets(shadow_offsets, sycl::write_only, sycl::no_init);
  // −4 gives 4 samples, −8 gives 8, other values up to 0 give 1, and n rings give 1 + 3n(n + 1): n
  // = 2 gives 1 + 6 + 12 = 19.
  shadow_sample_count = make_shadow_samples(params, &directions[0], &offsets[0]);
}

void LightingSYCL::create_ao_directions() {
  const OcclusionDirections set = make_ao_directions(ao_level(params));
  // The total counts every sphere direction, and the count only those kept (above
  // occlusion_lowest_z, not straight up or down); every kept direction gets the cell-centre
  // offset.
  ao_direction_total = set.total;
  ao_direction_count = static_cast<std::int32_t>(set.directions.size());
  ao_directions = buffer_of(set.directions);
  ao_offsets = buffer_of(std::vector<sycl::float2>(set.directions.size(), sycl::float2(0.5f, 0.5f)));
}

void LightingSYCL::raytrace_shadows() {
  lighting::raytrace_shadows(params, heights, shadow_directions, shadow_offsets, shadow_sample_count, *photonmap,
                             shadows, *queue_ptr);
}

void LightingSYCL::compute_hybrid_ao() {
  lighting::compute_hybrid_ao(params, heights, *normals, ambient_occlusion, *ao_directions, *ao_offsets,
                              ao_direction_count, ao_direction_total, *queue_ptr);
}

void LightingSYCL::compose_light() {
  // The planes go as three pointers in r, g, b order.
  sycl::buffer<float, 2>* light[3] = {&light_r, &light_g, &light_b};
  sycl::buffer<float, 2>* color[3] = {&color_r, &color_g, &color_b};
  lighting::compose_light(params, has_color, diffuse, shadows, ambient_occlusion, light, color, *queue_ptr);
}

// ---- Accepted ranges ---------------------------------------------------------------------

bool shade_parameters_valid(const Parameters& p, bool with_color) {
  if (traces_shadows(p)) {
    const std::int32_t n = p.shadow_samples;
    // 17 rings fill 919 of the 1024 shadow slots; 18 would need 1027.
    if (!(n == -8 || n == -4 || (n >= 0 && n <= max_shadow_rings))) return false;
  }
  if (traces_ao(p)) {
    const std::int32_t level = ao_level(p);
    // The level is the one ao_level picks, so a bad hybrid level is rejected only when hybrid_ao
    // is set.
    if (level < 0 || level > max_ao_subdivisions) return false;
  }
  // The light of a cell is at most |L| × |sun| + |sky| (diffuse ≤ |L|,
  // shadows and traced occlusion ≤ 1), before the colour planes.
  const composition k = composition_of(p, with_color);
  double bound = 0.0;
  for (int c = 0; c < 3; ++c) {
    // Non-finite factors or light direction are rejected only for the terms that are composed.
    if (k.diffuse && !(std::isfinite(k.sun[c]) && std::isfinite(p.light_direction[c]))) return false;
    if (k.ambient && !std::isfinite(k.sky[c])) return false;
  }
  if (k.diffuse) {
    // The sum is taken in double, so the bound cannot overflow near the float limit. Light (0, 0,
    // 2), sun factors up to 3 and sky up to 1 give 2 × 3 + 1 = 7.
    const double lx = p.light_direction[0], ly = p.light_direction[1], lz = p.light_direction[2];
    bound += std::sqrt(lx * lx + ly * ly + lz * lz) *
             std::fmax(std::fabs(k.sun[0]), std::fmax(std::fabs(k.sun[1]), std::fabs(k.sun[2])));
  }
  if (k.ambient) bound += std::fmax(std::fabs(k.sky[0]), std::fmax(std::fabs(k.sky[1]), std::fabs(k.sky[2])));
  return bound <= static_cast<double>(std::numeric_limits<float>::max());
}

}  // namespace lighting
