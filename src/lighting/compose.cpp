// The composition kernel (the rules are in compose.hpp). One work-item per
// cell reads only its own cell of each selected input and writes its own cell
// of the three light grids.
#include "lighting/compose.hpp"

namespace lighting {
namespace {

template <bool WithColor, typename In, typename Out>
struct compose_kernel {
  In diffuse;
  In shadows;
  In occlusion;
  In color_r;
  In color_g;
  In color_b;
  Out light_r;
  Out light_g;
  Out light_b;
  // The flags in `k` decide which inputs are read; an input that is switched off is bound to a
  // one-cell buffer and is never indexed at `cell`.
  composition k;

  void operator()(sycl::item<2> cell) const {
    // The conditionals keep the unselected accessors (one cell only) from being indexed at every
    // cell; a factor of 0 from a switched-off term is then dropped by channel_light.
    const float d = direct_factor(k, k.diffuse ? diffuse[cell] : 0.0f, k.shadows ? shadows[cell] : 0.0f);
    const float a = ambient_factor(k, k.ao ? occlusion[cell] : 0.0f);
    if constexpr (WithColor) {
      light_r[cell] = channel_light(k, 0, d, a) * color_r[cell];
      light_g[cell] = channel_light(k, 1, d, a) * color_g[cell];
      light_b[cell] = channel_light(k, 2, d, a) * color_b[cell];
    } else {
      light_r[cell] = channel_light(k, 0, d, a);
      light_g[cell] = channel_light(k, 1, d, a);
      light_b[cell] = channel_light(k, 2, d, a);
    }
  }
};

template <bool WithColor>
void submit(const composition& k, sycl::buffer<float, 2>& diffuse, sycl::buffer<float, 2>& shadows,
            sycl::buffer<float, 2>& occlusion, sycl::buffer<float, 2>* light[3], sycl::buffer<float, 2>* color[3],
            sycl::queue& queue) {
  // Grids the launch does not select are replaced by a one-cell buffer, so
  // that the caller's array is neither moved to the device nor read.
  sycl::buffer<float, 2> unused{sycl::range<2>(1, 1)};
  queue.submit([&](sycl::handler& cgh) {
    // Each unselected grid gets an accessor on `unused` instead, so the runtime moves no data for
    // the caller's buffer.
    sycl::accessor d(k.diffuse ? diffuse : unused, cgh, sycl::read_only);
    sycl::accessor s(k.shadows ? shadows : unused, cgh, sycl::read_only);
    sycl::accessor a(k.ao ? occlusion : unused, cgh, sycl::read_only);
    sycl::accessor cr(WithColor ? *color[0] : unused, cgh, sycl::read_only);
    sycl::accessor cg(WithColor ? *color[1] : unused, cgh, sycl::read_only);
    sycl::accessor cb(WithColor ? *color[2] : unused, cgh, sycl::read_only);
    // no_init: the light grids are only written, so their previous contents need not reach the
    // device.
    sycl::accessor r(*light[0], cgh, sycl::write_only, sycl::no_init);
    sycl::accessor g(*light[1], cgh, sycl::write_only, sycl::no_init);
    sycl::accessor b(*light[2], cgh, sycl::write_only, sycl::no_init);
    // Every selected input is indexed at each cell of light[0]'s range, so each must be at least
    // that large.
    cgh.parallel_for(light[0]->get_range(),
                     compose_kernel<WithColor, decltype(d), decltype(r)>{d, s, a, cr, cg, cb, r, g, b, k});
  });
}

}  // namespace

composition composition_of(const Parameters& p, bool with_color) {
  composition k{};
  // Example: intensity 2, sun_intensity 3, sun_color 0.5 gives sun 3; without colour planes and
  // with exposure 0.5 this becomes 1.5.
  const float sun_factor = p.intensity * p.sun_intensity;
  const float sky_factor = p.intensity * p.sky_intensity;
  for (int c = 0; c < 3; ++c) {
    k.sun[c] = p.sun_color[c] * sun_factor;
    k.sky[c] = p.sky_color[c] * sky_factor;
    // With colour planes exposure stays out, as the header's formula for L_c requires.
    if (!with_color) {
      k.sun[c] = k.sun[c] * p.exposure;
      k.sky[c] = k.sky[c] * p.exposure;
    }
  }
  k.diffuse = p.diffuse_enabled != 0;
  k.shadows = traces_shadows(p);
  k.ambient = p.ambient_enabled != 0;
  k.ao = composes_ao(p);
  return k;
}

void compose_light(const Parameters& p, bool with_color, sycl::buffer<float, 2>& diffuse,
                   sycl::buffer<float, 2>& shadows, sycl::buffer<float, 2>& ambient_occlusion,
                   sycl::buffer<float, 2>* light[3], sycl::buffer<float, 2>* color[3], sycl::queue& queue) {
  const composition k = composition_of(p, with_color);
  // The runtime flag selects a compile-time instantiation, so the colourless kernel carries no
  // colour reads.
  if (with_color)
    submit<true>(k, diffuse, shadows, ambient_occlusion, light, color, queue);
  else
    submit<false>(k, diffuse, shadows, ambient_occlusion, light, color, queue);
}

}  // namespace lighting
