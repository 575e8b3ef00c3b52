/*
 * Runs the dune simulation serially on the host. Each iteration derives wind and shelter from the
 * blurred heights, moves lifted sand by saltation into a delta grid and folds it in. It then runs
 * ten avalanche passes, folding after each. The State carries heights, sand, bedrock and the last
 * wind and shelter between passes, so wind_and_shelter must run before saltation. Every fold
 * clears the delta, so each pass starts from an empty accumulator.
 */
#include "reference/dune_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "resampling/fastblur.hpp"

namespace dune_reference {
namespace {

// One xorshift32 step; an input of zero stays zero, which is why zero seeds are replaced before
// stepping.
std::uint32_t step(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// float(s × 625341313 − 1) before any scaling.
float raw(std::uint32_t s) { return static_cast<float>(static_cast<std::uint32_t>(s * 625341313u - 1u)); }

// Row-major index, computed in size_t so y × w cannot overflow int.
std::size_t at(int x, int y, int w) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x; }

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

float maxf(float a, float b) { return std::fmax(a, b); }
float minf(float a, float b) { return std::fmin(a, b); }

// Blurs each of `lines` rows of length `length` of src (row-major) into dst,
// transposed when `transpose`.
void blur_rows(const std::vector<float>& src, std::vector<float>& dst, int lines, int length, bool transpose) {
  // One window is built once and reused for every line.
  const blur::detail::fastblur_window w = blur::detail::fastblur_window_of(12.0f);
  for (int l = 0; l < lines; ++l) {
    const blur::detail::strided_line<const float> in{src.data() + static_cast<std::size_t>(l) * length, 1};
    // When transposing, line l becomes column l of dst with stride `lines`, so dst's rows have
    // length `lines`.
    const blur::detail::strided_line<float> out =
        transpose ? blur::detail::strided_line<float>{dst.data() + l, lines}
                  : blur::detail::strided_line<float>{dst.data() + static_cast<std::size_t>(l) * length, 1};
    blur::detail::fastblur_line(in, length, w, out);
  }
}

void bilinear_add(std::vector<float>& grid, int w, int h, float px, float py, float amount, bool fused) {
  const int x0 = clampi(static_cast<int>(std::floor(px - 0.5f)), 0, w - 2);
  const int y0 = clampi(static_cast<int>(std::floor(py - 0.5f)), 0, h - 2);
  const float fx = minf(maxf(px - 0.5f - static_cast<float>(x0), 0.0f), 1.0f);
  const float fy = minf(maxf(py - 0.5f - static_cast<float>(y0), 0.0f), 1.0f);
  const float left = fused ? std::fma(-fx, amount, amount) : amount * (1.0f - fx);
  grid[at(x0, y0, w)] += left * (1.0f - fy);
  grid[at(x0 + 1, y0, w)] += amount * fx * (1.0f - fy);
  grid[at(x0, y0 + 1, w)] += left * fy;
  grid[at(x0 + 1, y0 + 1, w)] += amount * fx * fy;
}

}  // namespace

void wind_and_shelter(const Settings& s, State& st) {
  const int w = s.width;
  const int h = s.height;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<float> scratch(n);
  std::vector<float> smooth(n);
  // Rows are blurred twice and written transposed, then the former columns (now rows) are blurred
  // twice and transposed back, so smooth ends in the original layout.
  blur_rows(st.heights, scratch, h, w, false);
  blur_rows(scratch, smooth, h, w, true);
  blur_rows(smooth, scratch, w, h, false);
  blur_rows(scratch, smooth, w, h, true);

  // Dividing by the cell extent turns height differences into slope per unit length; neighbours
  // are clamped, so edges repeat their border cells.
  const float inv = 1.0f / s.cell_extent;
  st.wind_x.assign(n, 0.0f);
  st.wind_y.assign(n, 0.0f);
  st.shelter.assign(n, 0.0f);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int xm = std::max(x - 1, 0), xp = std::min(x + 1, w - 1);
      const int ym = std::max(y - 1, 0), yp = std::min(y + 1, h - 1);
      auto S = [&](int r, int c) { return smooth[at(c, r, w)]; };
      const float gx = 10.0f * (S(y, xp) - S(y, xm)) + 3.0f * ((S(ym, xp) - S(ym, xm)) + (S(yp, xp) - S(yp, xm)));
      const float gy = 10.0f * (S(ym, x) - S(yp, x)) + 3.0f * ((S(ym, xp) + S(ym, xm)) - (S(yp, xm) + S(yp, xp)));
      float g0 = inv * (0.03125f * gx);
      float g1 = inv * (-0.03125f * gy);
      const float len = std::sqrt(g0 * g0 + g1 * g1);
      // A slope longer than 6 is rescaled to length 6: slope (100, 0) becomes (6, 0), giving wind
      // (−5, 0), which normalises to (−1, 0).
      if (0.25f * len > 1.5f) {
        const float k = 6.0f / len;
        g0 *= k;
        g1 *= k;
      }
      // Wind is the base direction (1, 0) minus the slope; a zero result, as for slope (1, 0),
      // falls back to (1, 0).
      const float w0 = 1.0f - g0;
      const float w1 = 0.0f - g1;
      const float wl = std::sqrt(w0 * w0 + w1 * w1);
      st.wind_x[at(x, y, w)] = wl == 0.0f ? 1.0f : w0 / wl;
      st.wind_y[at(x, y, w)] = wl == 0.0f ? 0.0f : w1 / wl;
    }
  }
  // Float reciprocals, so step k's rise is divided by its distance k through a multiplication.
  static const float inverse_k[17] = {0,           1,          0.5f,        0.33333334f, 0.25f,       0.2f,
                                      0.16666667f, 0.14285715f, 0.125f,      0.11111111f, 0.1f,        0.09090909f,
                                      0.083333336f, 0.07692308f, 0.071428575f, 0.06666667f, 0.0625f};
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float hc = st.heights[at(x, y, w)];
      float px = x + 0.5f, py = y + 0.5f;
      std::size_t cur = at(x, y, w);
      float rise = 0.0f;
      // Sixteen steps upwind, each against the wind of the cell just reached, wrapping with fmod;
      // rise is the steepest height gain per step, and never below 0 after step 1.
      for (int k = 1; k <= 16; ++k) {
        px = std::fmod(px - st.wind_x[cur] + wf, wf);
        py = std::fmod(py - st.wind_y[cur] + hf, hf);
        cur = at(static_cast<int>(px), static_cast<int>(py), w);
        const float d = st.heights[cur] - hc;
        rise = k == 1 ? maxf(d, 0.0f) : maxf(rise, d * inverse_k[k]);
      }
      // The rise is clamped to [0.1 r, 0.27 r] and mapped linearly from shelter 1 down to 0. For
      // example, with r = 1 and rise 0.185, the shelter is (0.1 − 0.185) / 0.17 + 1 = 0.5.
      const float r = s.cell_extent;
      const float lo = 0.1f * r, hi = 0.27f * r;
      const float c = maxf(minf(rise, hi), lo);
      st.shelter[at(x, y, w)] = (lo - c) / (r * 0.17000002f) + 1.0f;
    }
  }
}

void saltation(const Settings& s, const State& st, int iteration, std::vector<float>& delta) {
  const int w = s.width, h = s.height;
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t c = at(x, y, w);
      // Lift is half a cell extent scaled by shelter, never negative and never more than the sand
      // present.
      const float lift = minf(maxf(s.cell_extent * 0.5f * st.shelter[c], 0.0f), st.sand[c]);
      // The seed is distinct per cell and iteration, wrapping in uint32 arithmetic.
      std::uint32_t seed = static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(w) * static_cast<std::uint32_t>(y) +
                           static_cast<std::uint32_t>(iteration) * static_cast<std::uint32_t>(w) *
                               static_cast<std::uint32_t>(h);
      if (seed == 0) seed = 0xa2351342u;
      std::uint32_t st_[7];
      st_[0] = seed;
      for (int k = 1; k <= 6; ++k) st_[k] = step(st_[k - 1]);
      // The six draws give, in order, the hop scale m, the jitter's y and x parts, the start
      // offsets in x and y, and the factor f used on cells with shelter 0.
      const float m = std::fma(raw(st_[1]), 1.3969839e-10f, 0.4f);
      const float dx = std::fma(raw(st_[3]), 0x1p-32f, -0.5f);
      const float dy = std::fma(raw(st_[2]), 0x1p-32f, -0.5f);
      const float dl = std::sqrt(dx * dx + dy * dy);
      // A zero-length jitter gives no sideways push; otherwise the push has length 0.25.
      const float tx = dl > 0.0f ? 0.25f * dx / dl : 0.0f;
      const float ty = dl > 0.0f ? 0.25f * dy / dl : 0.0f;
      float px = std::fma(raw(st_[4]), 2.3050234e-10f, static_cast<float>(x));
      float py = std::fma(raw(st_[5]), 2.3050234e-10f, static_cast<float>(y));
      const float f = raw(st_[6]) * 4.656613e-9f;
      delta[c] -= lift;
      std::size_t cur = c;
      // At most 16 hops, each by m × wind plus jitter from the current cell. The loop stops after
      // hopping from any cell whose shelter is below 1.
      for (int hop = 0; hop < 16; ++hop) {
        const float sh = st.shelter[cur];
        const float factor = sh == 0.0f ? f : 1.0f;
        px = std::fmod(px + factor * (m * st.wind_x[cur] + tx) + wf, wf);
        py = std::fmod(py + factor * (m * st.wind_y[cur] + ty) + hf, hf);
        cur = at(static_cast<int>(px), static_cast<int>(py), w);
        if (1.0f > sh) break;
      }
      // The lift taken from the source lands on four cells, so delta's total stays zero up to
      // rounding.
      bilinear_add(delta, w, h, px, py, lift, false);
    }
  }
}

void avalanche(const Settings& s, const State& st, float talus, bool halve, std::vector<float>& delta) {
  static const int ox[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  static const int oy[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  const int w = s.width, h = s.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float hc = st.heights[at(x, y, w)];
      float m[8] = {};
      bool inside[8] = {};
      float S = 0.0f, M = 0.0f;
      // Neighbours off the grid are skipped; avalanching does not wrap, unlike saltation.
      for (int k = 0; k < 8; ++k) {
        const int nx = x + ox[k], ny = y + oy[k];
        inside[k] = nx >= 0 && nx < w && ny >= 0 && ny < h;
        if (!inside[k]) continue;
        float d = hc - st.heights[at(nx, ny, w)];
        if (ox[k] != 0 && oy[k] != 0) d *= 0.7071f;
        // Only drops strictly above the talus count, so a drop equal to it gives 0. The share is
        // 0.6 d + 0.4 (d − T) = d − 0.4 T, so d = 2 and T = 0.5 give 1.8.
        const float dd = talus < d ? d : 0.0f;
        m[k] = std::fma(0.4f, maxf(dd - talus, 0.0f), 0.6f * maxf(dd, 0.0f));
        S += m[k];
        M = maxf(M, m[k]);
      }
      // This also skips NaN sums.
      if (!(S > 0.0f)) continue;
      // q = M·S / (M + S); a single lower neighbour with share 2 gives q = 1, half the drop,
      // levelling the pair. q is capped by the sand, then shared out in proportion m[k] / S.
      float q = M / (M / S + 1.0f);
      q = minf(q, st.sand[at(x, y, w)]);
      if (halve) q = 0.5f * q;
      for (int k = 0; k < 8; ++k)
        if (inside[k] && m[k] > 0.0f) delta[at(x + ox[k], y + oy[k], w)] += (q * m[k]) / S;
      delta[at(x, y, w)] -= q;
    }
  }
}

// Rebuilds heights from bedrock plus the updated sand and zeroes delta for the next pass.
void fold(State& st, std::vector<float>& delta) {
  for (std::size_t c = 0; c < delta.size(); ++c) {
    const float v = delta[c] + st.sand[c];
    st.sand[c] = v;
    st.heights[c] = v + st.bedrock[c];
    delta[c] = 0.0f;
  }
}

void streaks(const Settings& s, State& st) {
  const int w = s.width, h = s.height;
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  st.streaks.assign(static_cast<std::size_t>(w) * h, 0.0f);
  // One particle per 256 cells, each taking w / 16 steps. Grids under 256 cells or narrower than
  // 16 get no streaks.
  const std::uint64_t count = (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h)) >> 8;
  const int n = w / 16;
  const float cc = static_cast<float>(n) * 0.5f;
  const float ts = 2.0f / static_cast<float>(n);
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint32_t seed = static_cast<std::uint32_t>(k);
    if (seed == 0) seed = 0xa2351342u;
    const std::uint32_t s1 = step(seed), s2 = step(s1);
    // Rounding can lift a start to exactly the extent, so such starts are reset to 0.
    float x = raw(s1) * (wf * 0x1p-32f);
    float y = raw(s2) * (hf * 0x1p-32f);
    if (x >= wf) x = 0.0f;
    if (y >= hf) y = 0.0f;
    std::size_t cur = at(static_cast<int>(x), static_cast<int>(y), w);
    for (int j = 0; j < n; ++j) {
      // Particles move downwind here, while the shelter walk moves upwind.
      x = std::fmod(x + wf + st.wind_x[cur], wf);
      y = std::fmod(y + hf + st.wind_y[cur], hf);
      // The tent weight peaks at the walk's middle step. With n = 16, cc = 8 and ts = 0.125, j = 8
      // gives 0.7 and j = 0 gives 0.
      const float b = (cc - std::fabs(cc - static_cast<float>(j))) * (ts * 0.7f);
      bilinear_add(st.streaks, w, h, x, y, b, true);
      cur = at(static_cast<int>(x), static_cast<int>(y), w);
    }
  }
}

State run(const Settings& s, const std::vector<float>& terrain, const std::vector<float>& sand) {
  State st;
  st.bedrock = terrain;
  st.sand = sand;
  st.heights.resize(terrain.size());
  for (std::size_t c = 0; c < terrain.size(); ++c) st.heights[c] = terrain[c] + sand[c];
  st.streaks.assign(terrain.size(), 0.0f);
  std::vector<float> delta(terrain.size(), 0.0f);
  for (int i = 0; i < s.iterations; ++i) {
    wind_and_shelter(s, st);
    saltation(s, st, i, delta);
    fold(st, delta);
    for (int p = 0; p < 10; ++p) {
      // The first eight passes use the talus drop; the last two use talus 0 with halved outflow.
      avalanche(s, st, p < 8 ? s.talus_drop : 0.0f, p >= 8, delta);
      fold(st, delta);
    }
  }
  // Streaks need the last iteration's wind, so with zero iterations they stay all zero.
  if (s.iterations > 0) streaks(s, st);
  return st;
}

}  // namespace dune_reference
