// Light composition: the three light grids from the lighting terms.
//
//   sun = sun_color × (intensity × sun_intensity)      per channel, once per call
//   sky = sky_color × (intensity × sky_intensity)
//
//   direct factor D:  0 (diffuse off) · diffuse · diffuse × shadows (both on)
//   ambient factor A: 0 (ambient off) · 1 · ambient_occlusion (ao on)
//
//   without colour planes:  L_c = D × (sun_c × exposure) + A × (sky_c × exposure)
//   with all three planes:  L_c = (D × sun_c + A × sky_c) × C_c   (exposure not applied)
//
// Nothing is clamped or tone-mapped. A term that is switched off adds 0 (its
// factor is not looked at). A grid the flags do not select is not read, and
// the light grids are written without being read.
#pragma once

#include <sycl/sycl.hpp>

#include "lighting/parameters.hpp"

namespace lighting {

// What the composition applies to every cell.
struct composition {
  float sun[3];  // sun radiance per channel (× exposure without colour planes)
  float sky[3];
  bool diffuse;  // diffuse_enabled
  bool shadows;  // diffuse_enabled and shadows_enabled
  bool ambient;  // ambient_enabled
  bool ao;       // ambient_enabled and ao_enabled
};

// The host-side factors; `with_color` leaves exposure out.
composition composition_of(const Parameters& p, bool with_color);

// D of a cell; `shadow` is read only when shadows are composed.
inline float direct_factor(const composition& k, float diffuse, float shadow) {
  if (!k.diffuse) return 0.0f;
  return k.shadows ? diffuse * shadow : diffuse;
}

// A of a cell.
inline float ambient_factor(const composition& k, float occlusion) {
  if (!k.ambient) return 0.0f;
  return k.ao ? occlusion : 1.0f;
}

// L_c before the colour plane: D × sun_c + A × sky_c. A term that is
// switched off adds nothing, whatever its factor.
inline float channel_light(const composition& k, int c, float direct, float ambient) {
  return (k.diffuse ? direct * k.sun[c] : 0.0f) + (k.ambient ? ambient * k.sky[c] : 0.0f);
}

// Submits the composition kernel (colour planes when `with_color`) over the
// extent of light_r. Grids the flags leave out may be any buffer; they are
// not accessed.
void compose_light(const Parameters& p, bool with_color, sycl::buffer<float, 2>& diffuse,
                   sycl::buffer<float, 2>& shadows, sycl::buffer<float, 2>& ambient_occlusion,
                   sycl::buffer<float, 2>* light[3], sycl::buffer<float, 2>* color[3], sycl::queue& queue);

}  // namespace lighting
