// The fast-blur half-pass kernel (the window and the running sum are in
// fastblur.hpp).
//
// One work-item per line: it reads its own line of src and writes one line of
// dst (its own, or the crossing one when transposing), so no two work-items
// write the same cell and the result does not depend on their order.
#include "resampling/fastblur.hpp"

#include "kernel/conversions.hpp"

namespace blur::detail {
namespace {

// ---- Functor ------------------------------------------------------------------

// Members in capture order: n, r, src, R, f, 1 − f, dst, norm.
template <bool AlongRows, bool SameOrientation>
struct fastblur_kernel {
  int n;
  int r;
  const float* src;
  float radius;
  float fraction;
  float one_minus_fraction;
  float* dst;
  float norm;

  void operator()(sycl::item<1> item) const {
    const int l = static_cast<int>(item[0]);
    // Line l of src is row l (stride 1) or column l (stride n).
    const strided_line<const float> in = AlongRows ? strided_line<const float>{src + l * n, 1}
                                                   : strided_line<const float>{src + l, n};
    // Output goes to row l when the lines keep the orientation of rows;
    // otherwise to column l.
    constexpr bool out_is_row = AlongRows == SameOrientation;
    const strided_line<float> out = out_is_row ? strided_line<float>{dst + l * n, 1} : strided_line<float>{dst + l, n};
    fastblur_line(in, n, fastblur_window{r, radius, fraction, one_minus_fraction, norm}, out);
  }
};

}  // namespace

// ---- Host side ------------------------------------------------------------------

fastblur_window fastblur_window_of(float radius) {
  const float R = radius > 0.0f ? radius : 0.0f;  // also NaN → 0
  const float whole = sycl::trunc(R);
  const float fraction = R - whole;
  return fastblur_window{saturating_cast<std::int32_t>(R), R, fraction, 1.0f - fraction,
                         1.0f / sycl::fma(R, 2.0f, 1.0f)};
}

template <bool AlongRows, bool SameOrientation>
void fastblur_half_pass(sycl::queue& q, float* src, float* dst, int n, float radius) {
  if (n <= 0) return;
  check_32bit_extent(static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  const fastblur_window w = fastblur_window_of(radius);
  const fastblur_kernel<AlongRows, SameOrientation> kernel{n, w.r, src, w.radius, w.fraction, w.one_minus_fraction,
                                                           dst, w.norm};
  q.parallel_for(sycl::range<1>(static_cast<std::size_t>(n)), kernel);
}

template void fastblur_half_pass<true, true>(sycl::queue&, float*, float*, int, float);
template void fastblur_half_pass<true, false>(sycl::queue&, float*, float*, int, float);
template void fastblur_half_pass<false, true>(sycl::queue&, float*, float*, int, float);
template void fastblur_half_pass<false, false>(sycl::queue&, float*, float*, int, float);

}  // namespace blur::detail
