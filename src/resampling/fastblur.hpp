// Separable box blur with a fractional radius, one half-pass at a time.
//
// A half-pass blurs each of the n lines of an n × n grid in device memory
// with a box window of total weight 2R + 1: full weight on the 2r + 1 samples
// around the output (r = trunc(R)) and weight f = R − r on the sample just
// beyond each end, samples outside the line repeating its first or last one:
//
//   out[x] = (s[x − r] + … + s[x + r] + f (s[x − r − 1] + s[x + r + 1])) / (2R + 1)
//
//        x−r−1   x−r   …   x   …   x+r   x+r+1
//          f      1    1   1   1    1      f
//
// The window is held in a running sum, so a line costs O(n) whatever the
// radius: moving from x − 1 to x adds (1 − f)(s[x + r] − s[x − r − 1]) and
// f (s[x + r + 1] − s[x − r − 2]), as two fused multiply-adds in that order.
// The line splits into a head whose outgoing samples are both s[0], a middle
// that needs no clamping and a tail whose incoming samples are both s[n − 1];
// lines shorter than 2r + 3 samples, where these ranges would overlap, clamp
// every sample instead, which is the same sum term for term.
//
// fastblur_half_pass<AlongRows, SameOrientation>(q, src, dst, n, radius):
//   AlongRows        lines are the rows of src (true) or its columns (false);
//   SameOrientation  output x of line l goes back into line l of dst (true)
//                    or into the crossing line, so that dst holds the
//                    transpose (false).
// Four half-passes <true, true>, <true, false>, <true, true>, <true, false>
// blur every row twice and then every column twice, and leave the result in
// the source's orientation. src and dst must be different arrays. One kernel,
// one work-item per line; the call does not wait.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"

namespace blur::detail {

// ---- Per-line rules -----------------------------------------------------------

// The window of a radius, computed once on the host.
struct fastblur_window {
  int r;                     // trunc(R)
  float radius;              // R
  float fraction;            // f = R − trunc(R)
  float one_minus_fraction;  // 1 − f
  float norm;                // 1 / (R × 2 + 1), the denominator one fused multiply-add
};

// The window of `radius`; a negative or NaN radius counts as 0 (no blur).
fastblur_window fastblur_window_of(float radius);

// Whether a line of n samples takes the head / middle / tail split: its head
// (x ≤ r + 1) and tail (x ≥ n − r − 1) must not meet.
constexpr bool fastblur_splits(int n, int r) { return static_cast<std::int64_t>(n) >= 2 * static_cast<std::int64_t>(r) + 3; }

// Sample index k clamped into a line of n samples (k may lie far outside).
constexpr int fastblur_clamp(std::int64_t k, int n) { return k < 0 ? 0 : (k > n - 1 ? n - 1 : static_cast<int>(k)); }

// One step of the running sum.
inline float fastblur_step(float sum, float incoming, float outgoing, float incoming_far, float outgoing_far,
                           const fastblur_window& w) {
  sum = sycl::fma(w.one_minus_fraction, incoming - outgoing, sum);
  return sycl::fma(w.fraction, incoming_far - outgoing_far, sum);
}

// A line of a row-major n × n grid: every `stride`-th element from `data`.
template <typename T>
struct strided_line {
  T* data;
  int stride;
  T& operator[](int k) const { return data[k * stride]; }
};

// Blurs L lines of n samples each in lockstep: line j from s[j] into out[j]
// (strided lines). Every line takes the same steps as alone, so the bits are
// those of L single-line blurs; the L running sums are independent chains
// that the processor overlaps, and outputs x of the L lines are stored one
// after another (adjacent elements when the lines are adjacent columns).
template <int L, typename In, typename Out>
void fastblur_lines(const In (&s)[L], int n, const fastblur_window& w, const Out (&out)[L]) {
  if (n <= 0) return;
  const int r = w.r;
  float first[L], last[L], sum[L];
  for (int j = 0; j < L; ++j) {
    first[j] = s[j][0];
    last[j] = s[j][n - 1];
  }

  // Window of output 0: R + 1 copies of s[0] on the left and the centre.
  for (int j = 0; j < L; ++j) {
    float inner = 0.0f;
    for (std::int64_t k = 1; k <= r; ++k) inner += s[j][fastblur_clamp(k, n)];
    sum[j] = (w.radius + 1.0f) * first[j] + inner;
    sum[j] = sycl::fma(w.fraction, s[j][fastblur_clamp(static_cast<std::int64_t>(r) + 1, n)], sum[j]);
    out[j][0] = sum[j] * w.norm;
  }

  if (fastblur_splits(n, r)) {
    int x = 1;
    for (; x <= r + 1; ++x)  // head: s[x − r − 1] and s[x − r − 2] are s[0]
      for (int j = 0; j < L; ++j) {
        sum[j] = fastblur_step(sum[j], s[j][x + r], first[j], s[j][x + r + 1], first[j], w);
        out[j][x] = sum[j] * w.norm;
      }
    for (; x <= n - r - 2; ++x)  // middle: every index inside the line
      for (int j = 0; j < L; ++j) {
        sum[j] = fastblur_step(sum[j], s[j][x + r], s[j][x - r - 1], s[j][x + r + 1], s[j][x - r - 2], w);
        out[j][x] = sum[j] * w.norm;
      }
    for (; x < n; ++x)  // tail: s[x + r] and s[x + r + 1] are s[n − 1]
      for (int j = 0; j < L; ++j) {
        sum[j] = fastblur_step(sum[j], last[j], s[j][x - r - 1], last[j], s[j][x - r - 2], w);
        out[j][x] = sum[j] * w.norm;
      }
    return;
  }
  for (int x = 1; x < n; ++x) {  // short line: clamp every sample
    const std::int64_t at = x;
    for (int j = 0; j < L; ++j) {
      sum[j] = fastblur_step(sum[j], s[j][fastblur_clamp(at + r, n)], s[j][fastblur_clamp(at - r - 1, n)],
                             s[j][fastblur_clamp(at + r + 1, n)], s[j][fastblur_clamp(at - r - 2, n)], w);
      out[j][x] = sum[j] * w.norm;
    }
  }
}

// Blurs the n samples of `s` into `out` (both strided lines).
template <typename In, typename Out>
void fastblur_line(const In& s, int n, const fastblur_window& w, const Out& out) {
  const In lines[1] = {s};
  const Out outputs[1] = {out};
  fastblur_lines<1>(lines, n, w, outputs);
}

// ---- Half-pass ------------------------------------------------------------------

// Submits one half-pass over the n × n grid src into dst; n × n must stay
// below 2^31 (else sycl::exception with errc::invalid, nothing submitted).
// Instances exist for all four flag pairs.
template <bool AlongRows, bool SameOrientation>
void fastblur_half_pass(sycl::queue& q, float* src, float* dst, int n, float radius);

// The same over a rows × columns grid src: lines of `columns` samples along
// rows, of `rows` samples along columns; a transposing pass leaves dst as a
// columns × rows grid. Four half-passes <true, true>, <true, false> over
// (rows, columns) and then <true, true>, <true, false> over (columns, rows)
// blur a rectangle twice along each axis; with rows = columns = n this is the
// square form above, bit for bit.
template <bool AlongRows, bool SameOrientation>
void fastblur_half_pass(sycl::queue& q, float* src, float* dst, int rows, int columns, float radius);

// Half-passes <true, true> over src into scratch and <true, false> over
// scratch into dst (columns × rows), as one kernel: each work-item blurs a
// band of fastblur_band adjacent rows twice, in lockstep, through its own
// rows of scratch, and stores the band's outputs for one column together
// (one cache line of dst rather than one per row). The same bits as the two
// half-passes; src, scratch and dst must be different arrays.
inline constexpr int fastblur_band = 8;

void fastblur_rows_twice(sycl::queue& q, const float* src, float* scratch, float* dst, int rows, int columns,
                         float radius);

}  // namespace blur::detail
