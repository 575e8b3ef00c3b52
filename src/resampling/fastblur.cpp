// The fast-blur half-pass kernel (the window and the running sum are in
// fastblur.hpp).
//
// One work-item per line: it reads its own line of src and writes one line of
// dst (its own, or the crossing one when transposing), so no two work-items
// write the same cell and the result does not depend on their order.
#include "resampling/fastblur.hpp"

#include "kernel/conversions.hpp"
#include "runtime/device_grid.hpp"

namespace blur::detail {
namespace {

// ---- Functor ------------------------------------------------------------------

// Members in capture order: rows, columns, r, src, R, f, 1 − f, dst, norm.
// src is a rows × columns grid; the transposed dst is columns × rows.
template <bool AlongRows, bool SameOrientation>
struct fastblur_kernel {
  int rows;
  int columns;
  int r;
  const float* src;
  float radius;
  float fraction;
  float one_minus_fraction;
  float* dst;
  float norm;

  void operator()(sycl::item<1> item) const {
    const int l = static_cast<int>(item[0]);
    // Line l of src is row l (stride 1) or column l (stride columns).
    const int length = AlongRows ? columns : rows;
    const strided_line<const float> in = AlongRows ? strided_line<const float>{src + l * columns, 1}
                                                   : strided_line<const float>{src + l, columns};
    // Output goes to row l when the lines keep the orientation of rows;
    // otherwise to column l. Rows of dst are `columns` long when dst keeps
    // src's shape and `rows` long when it holds the transpose.
    constexpr bool out_is_row = AlongRows == SameOrientation;
    const int out_row_length = SameOrientation ? columns : rows;
    const strided_line<float> out = out_is_row ? strided_line<float>{dst + l * out_row_length, 1}
                                               : strided_line<float>{dst + l, out_row_length};
    fastblur_line(in, length, fastblur_window{r, radius, fraction, one_minus_fraction, norm}, out);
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
void fastblur_half_pass(sycl::queue& q, float* src, float* dst, int rows, int columns, float radius) {
  if (rows <= 0 || columns <= 0) return;
  check_32bit_extent(static_cast<std::size_t>(rows), static_cast<std::size_t>(columns));
  const fastblur_window w = fastblur_window_of(radius);
  const fastblur_kernel<AlongRows, SameOrientation> kernel{rows,       columns,      w.r, src, w.radius,
                                                           w.fraction, w.one_minus_fraction, dst, w.norm};
  const int lines = AlongRows ? rows : columns;
  q.parallel_for(sycl::range<1>(static_cast<std::size_t>(lines)), kernel);
}

template <bool AlongRows, bool SameOrientation>
void fastblur_half_pass(sycl::queue& q, float* src, float* dst, int n, float radius) {
  fastblur_half_pass<AlongRows, SameOrientation>(q, src, dst, n, n, radius);
}

template void fastblur_half_pass<true, true>(sycl::queue&, float*, float*, int, float);
template void fastblur_half_pass<true, true>(sycl::queue&, float*, float*, int, int, float);
template void fastblur_half_pass<true, false>(sycl::queue&, float*, float*, int, int, float);
template void fastblur_half_pass<false, true>(sycl::queue&, float*, float*, int, int, float);
template void fastblur_half_pass<false, false>(sycl::queue&, float*, float*, int, int, float);
template void fastblur_half_pass<true, false>(sycl::queue&, float*, float*, int, float);
template void fastblur_half_pass<false, true>(sycl::queue&, float*, float*, int, float);
template void fastblur_half_pass<false, false>(sycl::queue&, float*, float*, int, float);

}  // namespace blur::detail
