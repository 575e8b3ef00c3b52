// The fast-blur half-pass kernel (the window and the running sum are in
// fastblur.hpp).
//
// One work-item per line: it reads its own line of src and writes one line of
// dst (its own, or the crossing one when transposing), so no two work-items
// write the same cell and the result does not depend on their order. A grid
// has only a few thousand lines, each a long running sum, so the lines are
// spread over a larger launch (kernel/spread_launch.hpp).
#include "resampling/fastblur.hpp"

#include "kernel/conversions.hpp"
#include "kernel/spread_launch.hpp"
#include "runtime/device_grid.hpp"

namespace blur::detail {
namespace {

// ---- Functor ------------------------------------------------------------------

// Members in capture order: rows, columns, r, src, R, f, 1 − f, dst, norm,
// then the spread of the lines over the launch.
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
  spread_layout lines;

  void operator()(sycl::item<1> item) const {
    std::size_t line = 0;
    if (!lines.unit_of(item[0], line)) return;
    const int l = static_cast<int>(line);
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

// Two half-passes along rows in one kernel, a band of rows per work-item:
// rows l … l + B − 1 of src into the same rows of scratch, then those rows
// into columns l … l + B − 1 of the transposed dst. Each work-item reads back
// only the scratch rows it wrote itself. A last band of fewer rows goes one
// row at a time.
struct fastblur_rows_twice_kernel {
  int rows;
  int columns;
  const float* src;
  float* scratch;
  float* dst;
  fastblur_window window;
  spread_layout bands;

  template <int B>
  void blur_band(int l) const {
    strided_line<const float> in[B], again[B];
    strided_line<float> once[B], out[B];
    for (int j = 0; j < B; ++j) {
      in[j] = strided_line<const float>{src + (l + j) * columns, 1};
      once[j] = strided_line<float>{scratch + (l + j) * columns, 1};
      again[j] = strided_line<const float>{once[j].data, 1};
      out[j] = strided_line<float>{dst + l + j, rows};
    }
    fastblur_lines<B>(in, columns, window, once);
    fastblur_lines<B>(again, columns, window, out);
  }

  void operator()(sycl::item<1> item) const {
    std::size_t band = 0;
    if (!bands.unit_of(item[0], band)) return;
    const int l = static_cast<int>(band) * fastblur_band;
    if (rows - l >= fastblur_band) {
      blur_band<fastblur_band>(l);
      return;
    }
    for (int row = l; row < rows; ++row) blur_band<1>(row);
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
  const spread_layout lines = spread_layout_of(static_cast<std::size_t>(AlongRows ? rows : columns), 1);
  const fastblur_kernel<AlongRows, SameOrientation> kernel{rows,       columns, w.r,   src,  w.radius, w.fraction,
                                                           w.one_minus_fraction, dst, w.norm, lines};
  q.parallel_for(sycl::range<1>(lines.items()), kernel);
}

void fastblur_rows_twice(sycl::queue& q, const float* src, float* scratch, float* dst, int rows, int columns,
                         float radius) {
  if (rows <= 0 || columns <= 0) return;
  check_32bit_extent(static_cast<std::size_t>(rows), static_cast<std::size_t>(columns));
  const std::size_t band_count = (static_cast<std::size_t>(rows) + fastblur_band - 1) / fastblur_band;
  const spread_layout bands = spread_layout_of(band_count, 1);
  q.parallel_for(sycl::range<1>(bands.items()),
                 fastblur_rows_twice_kernel{rows, columns, src, scratch, dst, fastblur_window_of(radius), bands});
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
