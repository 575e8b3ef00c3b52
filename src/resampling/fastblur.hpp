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

// Blurs the n samples of `s` into `out` (both strided lines).
template <typename In, typename Out>
void fastblur_line(const In& s, int n, const fastblur_window& w, const Out& out) {
  if (n <= 0) return;
  const int r = w.r;
  const float first = s[0];
  const float last = s[n - 1];

  // Window of output 0: R + 1 copies of s[0] on the left and the centre.
  float inner = 0.0f;
  for (std::int64_t k = 1; k <= r; ++k) inner += s[fastblur_clamp(k, n)];
  float sum = (w.radius + 1.0f) * first + inner;
  sum = sycl::fma(w.fraction, s[fastblur_clamp(static_cast<std::int64_t>(r) + 1, n)], sum);
  out[0] = sum * w.norm;

  if (fastblur_splits(n, r)) {
    int x = 1;
    for (; x <= r + 1; ++x) {  // head: s[x − r − 1] and s[x − r − 2] are s[0]
      sum = fastblur_step(sum, s[x + r], first, s[x + r + 1], first, w);
      out[x] = sum * w.norm;
    }
    for (; x <= n - r - 2; ++x) {  // middle: every index inside the line
      sum = fastblur_step(sum, s[x + r], s[x - r - 1], s[x + r + 1], s[x - r - 2], w);
      out[x] = sum * w.norm;
    }
    for (; x < n; ++x) {  // tail: s[x + r] and s[x + r + 1] are s[n − 1]
      sum = fastblur_step(sum, last, s[x - r - 1], last, s[x - r - 2], w);
      out[x] = sum * w.norm;
    }
    return;
  }
  for (int x = 1; x < n; ++x) {  // short line: clamp every sample
    const std::int64_t at = x;
    sum = fastblur_step(sum, s[fastblur_clamp(at + r, n)], s[fastblur_clamp(at - r - 1, n)],
                        s[fastblur_clamp(at + r + 1, n)], s[fastblur_clamp(at - r - 2, n)], w);
    out[x] = sum * w.norm;
  }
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

}  // namespace blur::detail
