// The lighting task of Shade: normals and diffuse light, ray-traced soft
// shadows, ambient occlusion (on the full grid or on a pyramid) and the
// composition into red, green and blue light.
//
// The run (process):
//   1. two host tasks at once: A submits the normals (clearing the photon
//      map) and the diffuse term; B makes the shadow samples and the
//      occlusion directions on the host;
//   2. both are joined (a failure in either is raised after both have ended);
//   3. shadows, when diffuse and shadows are on;
//   4. ambient occlusion, when ambient and ao are on and keep_ao is off: the
//      pyramid method when hybrid_ao is set, else the full-grid sweep;
//   5. the composition.
// Every pass submits to the caller's in-order queue; the results reach the
// caller's arrays when the task is destroyed. The task counts no work: it
// reports progress 0 once and is never cancelled.
#pragma once

#include <cstdint>
#include <optional>

#include <sycl/sycl.hpp>

#include "lighting/parameters.hpp"
#include "lighting/sweeps.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/compute_task.hpp"

namespace lighting {

class LightingSYCL : public ComputeTask {
 public:
  // Buffers over the caller's arrays (W × H each; null where not given) and
  // the device scratch grids. The record must satisfy shade_parameters_valid
  // and describe a grid of at least one cell and fewer than 2^31 cells.
  LightingSYCL(sycl::queue* queue, float* heights, float* diffuse, float* shadows, float* ambient_occlusion,
               float* light_r, float* light_g, float* light_b, float* color_r, float* color_g, float* color_b,
               const Parameters& parameters, const HostCallbacks& callbacks);

  // The whole run; returns once every pass is submitted.
  void process();

  sycl::queue* queue_ptr;
  Parameters params;
  sycl::range<2> range;
  sycl::buffer<float, 2> heights;
  sycl::buffer<float, 2> light_r;
  sycl::buffer<float, 2> light_g;
  sycl::buffer<float, 2> light_b;
  sycl::buffer<float, 2> color_r;
  sycl::buffer<float, 2> color_g;
  sycl::buffer<float, 2> color_b;
  // Made only when a pass needs them: normals when occlusion is traced (the
  // diffuse term alone is computed straight from the heights), the photon
  // map when shadows or occlusion are traced.
  std::optional<sycl::buffer<sycl::float3, 2>> normals;
  sycl::buffer<float, 2> diffuse;
  sycl::buffer<float, 2> shadows;
  std::optional<sycl::buffer<Accumulator, 2>> photonmap;
  sycl::buffer<float, 2> ambient_occlusion;
  sycl::buffer<sycl::float3, 1> shadow_directions;
  sycl::buffer<sycl::float2, 1> shadow_offsets;
  // Made by create_ao_directions, only when occlusion is traced.
  std::optional<sycl::buffer<sycl::float3, 1>> ao_directions;
  std::optional<sycl::buffer<sycl::float2, 1>> ao_offsets;
  bool has_color;
  std::int32_t ao_direction_count = 0;
  std::int32_t shadow_sample_count = 0;
  std::int32_t ao_direction_total = 0;

 private:
  void compute_normals_and_diffuse();  // host task A
  void create_sample_directions();     // host task B
  void compute_diffuse_light();
  void create_shadow_directions();
  void create_ao_directions();
  void raytrace_shadows();
  void compute_hybrid_ao();
  void compose_light();
};

}  // namespace lighting
