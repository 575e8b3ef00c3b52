/*
 * A host replay of the pyramid erosion. run halves the heights, and the density when given, into
 * coarser levels, keeping at each finer level the detail its coarser neighbour's upsample misses.
 * It then erodes from the coarsest level up, folding each eroded level into the next finer one
 * through that detail and the deposition and erosion maps, and finally erodes the finest level and
 * caps its scaled flow at 1. Within a level, each iteration spawns particles and traces them in
 * passes of up to twelve path points. After each pass it deposits along every path through integer
 * accumulators and applies them, and it shapes the terrain at the end of the iteration. RunState
 * carries the run's tangents and direction table, along with the factors erode_level sets per
 * level.
 */
#include "reference/erosion_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "resampling/resampling.hpp"

namespace erosion_reference {
namespace {

using flow_reference::View;

// The value at (r, c) with the row and column clamped onto the grid.
float clamped(const Grid& g, int r, int c) {
  return g.at(std::min(std::max(r, 0), g.rows - 1), std::min(std::max(c, 0), g.cols - 1));
}

struct Vec {
  float x = 0.0f;
  float y = 0.0f;
};

struct Particle {
  // A pass records at most eleven loop points plus the final one. path_rise is non-zero only where
  // a step failed to descend.
  float path_height[12] = {};
  float path_rise[12] = {};
  Vec path_position[12] = {};
  Vec position;
  int path_length = 0;
  int total_steps = 0;
  int uphill_steps = 0;
  bool dead = false;
  bool stopped = false;
  // Starts at a sentinel of about −1e6 that the first pass replaces with the sampled height.
  float surface_height = 0.0f;
  float previous_surface_height = 0.0f;
  float sediment = 0.0f;
  int direction_index = 0;
};

// Everything a level's passes read besides its grids.
struct RunState {
  parallel_erosion::Parameters p;
  std::vector<Vec> directions;
  float fill_tangent = 0.0f;
  float flat_tangent = 0.0f;
  float band_tangent = 0.0f;
  // These three factors are rewritten by erode_level at the start of every level.
  float level_erosion_strength = 0.0f;
  float shaping_factor = 0.0f;
  float curvature_factor = 0.0f;
  bool has_density = false;
};

struct Level {
  // detail is filled only on levels that have a coarser neighbour. mask and mask_next are
  // allocated only when a density grid is given.
  Grid heights, flow, deposition, erosion, detail, density, mask, mask_next;
};

// Takes the fractional part of depth, or of exp(depth − 1) below 1, and maps whole values to 1.
// For example, depth 7.2969818 gives 0.2969818, depth 3 gives 1, and depth 0 gives e⁻¹ ≈ 0.368.
float fraction_of(float depth) {
  const float e = depth >= 1.0f ? depth : std::exp(depth - 1.0f);
  float f = e - std::floor(e);
  if (f == 0.0f) f = 1.0f;
  return f;
}

// d counts the levels already done, with 0 the coarsest. With o = max(f + d − 3.5, 0), the count
// is multiplied by 2^−(o − 4/3 + (4/3)e^(−0.75o)), which is 1 at o = 0. The coarsest level is also
// scaled by f. Example: depth 7.297 and 100 iterations give ceil(29.7) = 30 at d = 0. At d = 4, o
// = 0.797 and the factor is 0.872, giving 88.
int iterations_of(float depth, float iterations, int d) {
  const float f = fraction_of(depth);
  const float o = std::max(f + (static_cast<float>(d) - 3.5f), 0.0f);
  const float x = std::fma(std::exp(o * -0.75f), 1.3333334f, o - 1.3333334f);
  const float g = std::exp(x * -0.6931472f);
  const float s = d > 0 ? 1.0f : f;
  return static_cast<int>(std::ceil((iterations * s) * g));
}

// ---- Direction table ----------------------------------------------------------------

std::uint32_t draw(std::mt19937& twister, std::uint32_t k) {
  // k = 1 returns 0 without drawing from the generator.
  if (k == 1) return 0;
  const std::uint32_t all = 0xffffffffu;
  for (;;) {
    const std::uint32_t r = static_cast<std::uint32_t>(twister());
    // This rejects draws in the incomplete top block so the remainder is uniform in [0, k). When
    // 2³² is a multiple of k, nothing is rejected; for k = 2, for example, the second test always
    // holds.
    if (r / k < all / k || all % k == k - 1) return r % k;
  }
}

// Builds 32 unit vectors at equal angles, then shuffles them by swapping each slot i with a draw
// in [0, i] from an mt19937 seeded with seed.
std::vector<Vec> direction_table(std::int32_t seed) {
  const unsigned n = 32;
  std::vector<Vec> table(n);
  for (unsigned i = 0; i < n; ++i) {
    const float angle = (1.0f / static_cast<float>(n)) * (6.2831855f * static_cast<float>(i));
    table[i] = Vec{std::cos(angle), std::sin(angle)};
  }
  std::mt19937 twister(static_cast<std::uint32_t>(seed));
  for (unsigned i = 1; i < n; ++i) {
    const std::uint32_t j = draw(twister, i + 1);
    if (j != i) std::swap(table[i], table[j]);
  }
  return table;
}

// ---- Tracing -----------------------------------------------------------------------

struct Sample {
  float h, gx, gy, length;
};

// Samples bilinearly with cell centres at half-integers, and computes the gradient from the same
// four cells per unit cell. Example: at (1.5, 1.5), fx = fy = 0, so h is the value at (1, 1) and
// gx is the value at (1, 2) minus it. Indices are clamped at the far edges.
Sample sample(const Grid& g, Vec p) {
  const int c0 = std::max(static_cast<int>(p.x - 0.5f), 0);
  const int r0 = std::max(static_cast<int>(p.y - 0.5f), 0);
  const int c1 = std::min(c0 + 1, g.cols - 1);
  const int r1 = std::min(r0 + 1, g.rows - 1);
  const float fx = (p.x - 0.5f) - std::floor(p.x - 0.5f);
  const float fy = (p.y - 0.5f) - std::floor(p.y - 0.5f);
  const float h00 = g.at(r0, c0), h01 = g.at(r0, c1), h10 = g.at(r1, c0), h11 = g.at(r1, c1);
  Sample s;
  s.h = (h00 * (1.0f - fx) + h01 * fx) * (1.0f - fy) + (h10 * (1.0f - fx) + h11 * fx) * fy;
  s.gx = (h01 - h00) * (1.0f - fy) + (h11 - h10) * fy;
  s.gy = (h10 - h00) * (1.0f - fx) + (h11 - h01) * fx;
  s.length = std::sqrt(s.gx * s.gx + s.gy * s.gy);
  return s;
}

bool inside(Vec p, int rows, int cols) {
  // Points must lie from 0.5 to size − 1.5 on both axes.
  return p.x >= 0.5f && p.x < static_cast<float>(cols) - 1.5f && p.y >= 0.5f && p.y < static_cast<float>(rows) - 1.5f;
}

// Adds one to the count of the cell containing p.
void visit(Grid& flow, Vec p) { flow.at(static_cast<int>(std::floor(p.y)), static_cast<int>(std::floor(p.x))) += 1.0f; }

// One tracing pass; true when the particle survives it.
bool trace(Particle& q, const Grid& heights, Grid& flow, const std::vector<Vec>& directions) {
  const int rows = heights.rows;
  const int cols = heights.cols;
  // Steps of unit length start downhill. Each new direction is 0.25 of the next table vector plus
  // momentum (0.5, or 15 after a climb) minus the unit gradient, renormalised. A step that fails
  // to descend records its rise and kills the particle after more than three climbs, or within its
  // first three steps overall.
  q.path_length = 0;
  int F = 0;
  if (!inside(q.position, rows, cols)) {
    q.stopped = true;
  } else {
    const Sample start = sample(heights, q.position);
    q.stopped = false;
    Vec w;
    if (start.length > 0.0f) {
      w = Vec{-start.gx / start.length, -start.gy / start.length};
    } else {
      q.stopped = true;
    }
    // Only the first pass of a particle replaces the sentinel.
    if (!(q.surface_height > -999999.0f)) q.surface_height = start.h;
    q.previous_surface_height = start.h;
    Vec f = q.position;
    Vec L = q.position;
    float zn = start.h;
    bool up = false;
    bool left = false;
    if (!q.stopped) {
      float z = start.h;
      for (int i = 0; i <= 10; ++i) {
        q.path_position[i] = f;
        q.path_height[i] = z;
        q.path_rise[i] = 0.0f;
        visit(flow, f);
        F = i + 1;
        L = Vec{f.x + w.x, f.y + w.y};
        if (!inside(L, rows, cols)) {
          q.stopped = true;
          left = true;
          break;
        }
        const Sample s = sample(heights, L);
        zn = s.h;
        q.stopped = false;
        // The index advances on every step, cycling through the 32 table entries.
        q.direction_index = (q.direction_index + 1) & 31;
        bool end = false;
        if (s.length > 0.0f) {
          const Vec d = directions[static_cast<std::size_t>(q.direction_index)];
          const float m = up ? 15.0f : 0.5f;
          const float vx = (0.25f * d.x + m * w.x) - s.gx / s.length;
          const float vy = (0.25f * d.y + m * w.y) - s.gy / s.length;
          const float inverse = 1.0f / std::sqrt(vx * vx + vy * vy);
          w = Vec{vx * inverse, vy * inverse};
        } else {
          w = Vec{};
          end = true;
        }
        if (zn >= z) {
          q.path_height[i] = zn;
          q.path_rise[i] = zn - z;
          if (q.uphill_steps > 3 || q.total_steps + i <= 2) {
            q.dead = true;
            end = true;
          }
          q.uphill_steps += 1;
          up = true;
        } else {
          up = false;
        }
        if (end || i == 10) break;
        f = L;
        z = zn;
      }
    }
    // A pass that ended climbing kills the particle at its last recorded point. Leaving the grid
    // keeps that point without adding L. Otherwise L is appended, visited, and becomes the next
    // pass's start.
    if (up) {
      q.dead = true;
      q.position = f;
    } else if (left) {
      q.position = f;
    } else {
      q.path_position[F] = L;
      q.path_height[F] = zn;
      q.path_rise[F] = 0.0f;
      q.position = L;
      visit(flow, L);
      F += 1;
    }
  }
  q.path_length = F;
  q.total_steps += F;
  if (q.dead) q.stopped = true;
  // True only when the particle neither stopped nor died.
  return !q.stopped;
}

// ---- Deposit -------------------------------------------------------------------------

struct Accumulators {
  // Per-cell sums of height changes in fixed point with 2²³ steps per unit, plus per-cell weights.
  std::vector<std::int64_t> sum;
  std::vector<std::int64_t> count;
};

// For each path point, heights are averaged over 3 and 5 points with clamped indices. s is the
// slope as a tangent: half the neighbour difference scaled by cells per height unit. The new
// surface height is set from capacity, smoothing and carried sediment, and the sediment is updated
// from the change.
void deposit(Particle& q, const RunState& st, float k2, float k1, Accumulators& acc, int cols) {
  const int m = q.path_length;
  if (m <= 0) return;
  const int last = m - 1;
  const float* h = q.path_height;
  const float hl = h[last];
  const parallel_erosion::Parameters& p = st.p;
  for (int i = 0; i <= last; ++i) {
    const float w = q.sediment;
    const int a = std::max(i - 1, 0);
    const int b = std::max(i - 2, 0);
    const int c = std::min(i + 1, last);
    const int d = std::min(i + 2, last);
    const float s3 = (h[i] + h[a]) + h[c];
    const float avg3 = s3 * 0.33333334f;
    const float avg5 = (h[d] + (s3 + h[b])) * 0.2f;
    const float s = (h[a] - h[c]) * 0.5f * k1;
    const float sp = std::max(s, 0.0f);
    // The deposit share is 1 on slopes below the fill tangent and falls with slope above it; for
    // example, sp = 1 gives 0.5/5 = 0.1.
    const float o = sp * p.steep_sensitivity < st.fill_tangent ? 1.0f : 0.5f / (1.0f + 4.0f * sp);
    // On a crest, where both averages lie below h[i], the wider average sets the floor.
    const float t = (avg3 - h[i] < 0.0f && avg5 - h[i] < 0.0f) ? avg5 : avg3;
    const float A = std::min(h[i], t);
    const float e = std::max(avg5 - h[i], std::max(avg3 - h[i], 0.0f));
    float B = e * o;
    const float G = (0.95f * h[d] + 0.05f * hl - A) * st.level_erosion_strength * (p.capacity_scale - 1.0f) +
                    0.15f * p.capacity_scale * p.erosion_strength * k2;
    // Extra deposits are made only when the sediment exceeds capacity plus the smoothing fill:
    // within the talus band of 0.8 to 1.25 times its tangent, and on ground flatter than the flat
    // tangent. Near-level ground there gets a 100-fold share.
    if (G + e < w) {
      if (0.8f * st.band_tangent < s && s < 1.25f * st.band_tangent)
        B += std::min(G, 0.25f * w * p.talus_deposition);
      if (s < st.flat_tangent) {
        const float qf = sp < 0.1f * st.flat_tangent ? 100.0f : 1.0f;
        B += std::min(G, 0.15f * w * qf * p.flat_deposition);
      }
    }
    const float low = A - G;
    const float a_next = low + std::min(0.9f * (q.surface_height - low), std::min(w, B));
    // When the previous surface lies below the new one, E pulls the surface down by 0.95 of the
    // gap.
    const float E = std::min(0.95f * (q.previous_surface_height - a_next), 0.0f);
    q.previous_surface_height = q.surface_height;
    q.surface_height = a_next + E;
    const float chg = q.surface_height - h[i];
    // A lowering adds its depth to the sediment, and a raising removes 1.05 times its height;
    // sediment never goes below 0.
    const float r = chg < 0.0f ? chg : 1.05f * chg;
    q.sediment = std::max(w - r, 0.0f);
    float factor = 0.0f;
    int weight = 1;
    // Dead particles write their rises with weight 1 and a change factor of 0. Live ones give path
    // ends half the change at weight 1, and interior points double the change at weight 2.
    if (!q.dead) {
      const bool end = i == 0 || i == last;
      factor = end ? 0.5f : 2.0f;
      weight = end ? 1 : 2;
    }
    float amount = factor * chg;
    if (q.path_rise[i] > 0.0f) amount = std::max(amount, q.path_rise[i]);
    const std::size_t cell = static_cast<std::size_t>(std::floor(q.path_position[i].y)) * cols +
                             static_cast<std::size_t>(std::floor(q.path_position[i].x));
    // For example, an amount of 0.5 adds 4194304.
    acc.sum[cell] += static_cast<std::int32_t>(std::trunc(amount * 8388608.0f));
    acc.count[cell] += weight;
  }
}

// Each cell's change is its weighted mean, found by dividing the fixed-point sum by the weight.
// Example: a sum of 4194304 over weight 2 gives 0.25. Deposition gains a rise but loses 0.95 of a
// fall, never going below 0. Erosion gains the depth of a fall. The accumulators are cleared for
// the next pass.
void apply(Level& level, Accumulators& acc) {
  for (std::size_t k = 0; k < level.heights.cells.size(); ++k) {
    if (acc.count[k] <= 0) continue;
    const float d = (static_cast<float>(static_cast<std::int32_t>(acc.sum[k])) * 0x1p-23f) /
                    static_cast<float>(static_cast<std::int32_t>(acc.count[k]));
    level.heights.cells[k] += d;
    const float v = d > 0.0f ? d : 0.95f * d;
    level.deposition.cells[k] = std::max(level.deposition.cells[k] + v, 0.0f);
    level.erosion.cells[k] -= std::min(d, 0.0f);
    acc.sum[k] = 0;
    acc.count[k] = 0;
  }
}

// ---- Shaping ---------------------------------------------------------------------------

void shape(Level& level, const RunState& st, bool with_mask) {
  // All changes are computed from the unchanged heights into delta and applied afterwards. With a
  // mask, the grown mask is first raised from the flow. Each cell then takes the largest mask of
  // any neighbour lying more than K × 0.3577 (edge) or K × 0.5059 (diagonal) below it. The result
  // is swapped in for the next call.
  Grid& H = level.heights;
  const int rows = H.rows;
  const int cols = H.cols;
  // K is one cell's width in height units.
  const float K = st.p.terrain_size / (static_cast<float>(cols) * st.p.height_scale);
  const float b = st.p.shape_mix;
  if (with_mask)
    for (std::size_t k = 0; k < level.mask.cells.size(); ++k) {
      float m = std::min(0.25f * level.flow.cells[k], 1.0f);
      if (std::isnan(level.flow.cells[k])) m = 1.0f;
      if (m > level.mask.cells[k]) level.mask.cells[k] = m;
    }
  Grid delta(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const auto h = [&](int di, int dj) { return clamped(H, i + di, j + dj); };
      const float h0 = h(0, 0);
      float mask = 0.0f;
      if (with_mask) {
        const float edge = std::fma(K, -0.35773504f, h0);
        const float diagonal = std::fma(K, -0.50591373f, h0);
        mask = level.mask.at(i, j);
        for (int di = -1; di <= 1; ++di)
          for (int dj = -1; dj <= 1; ++dj) {
            if (di == 0 && dj == 0) continue;
            const float threshold = (di != 0 && dj != 0) ? diagonal : edge;
            const float contribution = h(di, dj) < threshold ? clamped(level.mask, i + di, j + dj) : 0.0f;
            mask = std::max(mask, contribution);
          }
        level.mask_next.at(i, j) = mask;
      }
      float q_sum = 0.0f;
      float sq_sum = 0.0f;
      for (int di = -1; di <= 1; ++di)
        for (int dj = -1; dj <= 1; ++dj) {
          if (di == 0 && dj == 0) continue;
          if (!(h(di, dj) < h0)) continue;
          const float dd = h0 - h(di, dj);
          const float q = dd / K;
          q_sum = q_sum + q;
          sq_sum = std::fma(-q, dd, sq_sum);
        }
      // Each lower neighbour is weighted by q = drop/K, so drop is minus the q-weighted mean drop,
      // and 0 with no lower neighbour. Example with K = 1 and drops of 1 and 3: −(1 + 9)/4 = −2.5.
      const float drop = q_sum > 0.0f ? sq_sum / q_sum : sq_sum;
      // Sobel-style differences divided by 8.
      const float gy = std::fma(2.0f, h(1, 0) - h(-1, 0), h(1, 1) + (h(1, -1) - (h(-1, -1) + h(-1, 1)))) * 0.125f;
      const float gx = (h(1, 1) + std::fma(2.0f, h(0, 1) - h(0, -1), h(-1, 1) - (h(-1, -1) + h(1, -1)))) * 0.125f;
      const float grad = std::sqrt(std::fma(gy, gy, gx * gx));
      const float wb = b * b * 0.9f;
      const float slope = std::fma(grad, 1.0f - wb, -(wb * drop)) * b;
      const float edges = (h(-1, 0) + h(0, -1)) + (h(1, 0) + h(0, 1));
      const float diagonals = (h(-1, -1) + h(-1, 1)) + (h(1, 1) + h(1, -1));
      // h0 − 0.1464472 × (edges + 0.7071 × diagonals). The weights sum to about 1, so flat ground
      // gives only a rounding residue.
      const float curv = std::fma(-std::fma(diagonals, 0.7071f, edges), 0.14644720f, h0);
      // The curvature term is scaled by 0.02·(b − 1), which vanishes at b = 1.
      float r = curv * st.curvature_factor * std::fma(b, 0.02f, -0.02f);
      r = std::fma(std::max(slope - K, 0.0f), -30.0f, r);
      r = std::fma(std::max(std::fma(K, -0.3f, slope), 0.0f), -0.7f, r);
      // Taking the larger of r and drop means no cell sinks further than its weighted mean drop.
      const float c = r > drop ? r : drop;
      const float change = with_mask ? (mask * st.shaping_factor) * c : c * st.shaping_factor;
      delta.at(i, j) = change;
      level.erosion.at(i, j) = change + level.erosion.at(i, j);
    }
  for (std::size_t k = 0; k < H.cells.size(); ++k) H.cells[k] = H.cells[k] + delta.cells[k];
  if (with_mask) std::swap(level.mask, level.mask_next);
}

// ---- The level loop --------------------------------------------------------------------

void erode_level(Level& level, RunState& st, float depth, int levels_done, float shaping_offset) {
  const parallel_erosion::Parameters& p = st.p;
  // The level's factors come from f + levels_done. n candidate indices base … base + n − 1 spawn
  // in each iteration. Tracing passes repeat until no particle survives, and every particle traced
  // in a pass deposits, including those that died in it. Shaping follows each iteration when
  // shape_strength > 0, and it is masked only with density.
  const int iterations = iterations_of(depth, p.iterations, levels_done);
  const float f = fraction_of(depth);
  const float d = static_cast<float>(levels_done);
  {
    const float x = std::max(f + (d - 2.0f), 0.0f);
    const float e1 = std::fma(std::exp(x * -1.2f), 0.8333333f, x - 0.8333333f);
    // e^−0.5108256 is 0.6, so the strength is multiplied by 0.6^(x − 5/6 + (5/6)e^(−1.2x)). That
    // is 1 at x = 0; for example, f = 0.297 at levels_done 2 gives 0.976.
    st.level_erosion_strength = p.erosion_strength * std::exp(e1 * -0.5108256f);
  }
  {
    const float x = std::max(f + ((d - 1.0f) - shaping_offset), 0.0f);
    const float e2 = std::fma(std::exp(x * -10.0f), 0.1f, x - 0.1f);
    // e^−0.9162907 is 0.4. An offset of 100 keeps x at 0, so the full shape strength applies.
    st.shaping_factor = p.shape_strength * std::exp(e2 * -0.9162907f);
  }
  {
    const float x = std::max((d - 1.0f) + f, 0.0f);
    const float e3 = std::fma(std::exp(x * -10.0f), 0.1f, x - 0.1f);
    float v = std::exp(e3 * 0.6931472f);
    // The factor is 2^(x − 0.1 + 0.1e^(−10x)), held at 1 or more, which also covers NaN.
    if (!(v > 1.0f)) v = 1.0f;
    st.curvature_factor = v;
  }
  const int rows = level.heights.rows;
  const int cols = level.heights.cols;
  const std::uint32_t n = particle_count(rows, cols);
  std::vector<Particle> particles(n);
  std::vector<std::uint32_t> alive(n);
  Accumulators acc{std::vector<std::int64_t>(level.heights.cells.size()),
                   std::vector<std::int64_t>(level.heights.cells.size())};
  const float k2 = p.terrain_size / (p.height_scale * static_cast<float>(cols));
  const float k1 = 1.0f / k2;

  std::uint32_t base = 0;
  for (int i = 0; i < iterations; ++i) {
    std::uint32_t count = 0;
    const auto fresh = [&](const Spawn& s, std::uint32_t k) {
      Particle q;
      q.position = Vec{s.x, s.y};
      // The first table direction depends on the candidate's index within the run.
      q.direction_index = static_cast<int>((base + k) & 31u);
      q.surface_height = -999999.875f;
      return q;
    };
    for (std::uint32_t k = 0; k < n; ++k) {
      const Spawn s = spawn_candidate(p.seed, base, k, rows, cols);
      if (st.has_density) {
        // The floored position is clamped to the last row and column before the density lookup.
        const int r = std::min(static_cast<int>(std::floor(s.y)), rows - 1);
        const int c = std::min(static_cast<int>(std::floor(s.x)), cols - 1);
        if (!(s.acceptance < level.density.at(r, c))) continue;
      }
      particles[count] = fresh(s, k);
      alive[count] = count;
      ++count;
    }
    while (count != 0) {
      std::vector<std::uint32_t> survivors;
      for (std::uint32_t g = 0; g < count; ++g)
        if (trace(particles[alive[g]], level.heights, level.flow, st.directions)) survivors.push_back(alive[g]);
      for (std::uint32_t g = 0; g < count; ++g) deposit(particles[alive[g]], st, k2, k1, acc, cols);
      apply(level, acc);
      // The survivors move to the front of alive, keeping their order.
      std::copy(survivors.begin(), survivors.end(), alive.begin());
      count = static_cast<std::uint32_t>(survivors.size());
    }
    if (p.shape_strength > 0.0f) shape(level, st, st.has_density);
    base += n;
  }
}

// ---- Pyramid ---------------------------------------------------------------------------

struct Quad {
  float c, c_row, c_col, c_diag;  // c[I][J], c[I2][J], c[I][J2], c[I2][J2]
};

Quad quad(const Grid& coarse, int i, int j) {
  // The parent is coarse cell (i/2, j/2), and the neighbour comes from the side of the parent
  // where the fine cell lies: odd indices take the next cell, even ones the previous. All indices
  // are clamped.
  const int I = i / 2;
  const int J = j / 2;
  const int I2 = std::min(std::max(i % 2 == 1 ? I + 1 : I - 1, 0), coarse.rows - 1);
  const int J2 = std::min(std::max(j % 2 == 1 ? J + 1 : J - 1, 0), coarse.cols - 1);
  return Quad{coarse.at(I, J), coarse.at(I2, J), coarse.at(I, J2), coarse.at(I2, J2)};
}

float upsampled(const Grid& coarse, int i, int j) {
  const Quad q = quad(coarse, i, j);
  // The upsample is 9/16 of the parent, 3/16 of each side neighbour and 1/16 of the diagonal.
  return std::fma(3.0f, q.c_row + q.c_col, std::fma(9.0f, q.c, q.c_diag)) * 0.0625f;
}

Grid halved(const Grid& fine) {
  // Halving rounds down, so an odd last row or column has no coarse parent of its own.
  Grid out(fine.rows >> 1, fine.cols >> 1);
  for (int i = 0; i < out.rows; ++i)
    for (int j = 0; j < out.cols; ++j) out.at(i, j) = resampling::downsample_magic_cell(View{&fine}, i, j);
  return out;
}

void fold(const Level& coarse, Level& fine, const parallel_erosion::Parameters& p) {
  // For each cell, with no deposition the detail is added back. When deposition does not exceed
  // the detail, the difference is added with weight s/u clamped to [0.1, 1] and the deposition
  // clears. When deposition exceeds a positive detail, part of the detail moves from deposition
  // into height. Erosion drops by the detail, floored at 0.
  const float s = p.terrain_size / (static_cast<float>(coarse.heights.cols) * p.height_scale);
  for (int i = 0; i < fine.heights.rows; ++i)
    for (int j = 0; j < fine.heights.cols; ++j) {
      float v = upsampled(coarse.heights, i, j);
      float t = upsampled(coarse.deposition, i, j);
      const float u = upsampled(coarse.erosion, i, j);
      const float g = fine.detail.at(i, j);
      if (!(t > 0.0f)) {
        v = v + g;
      } else if (!(t - g > 0.0f)) {
        const float quotient = s / u;
        // With s and u both zero the quotient is NaN, and the weight becomes 1.
        float w = std::isnan(quotient) ? 1.0f : std::min(quotient, 1.0f);
        w = std::max(w, 0.1f);
        v = std::fma(g - t, w, v);
        t = 0.0f;
      } else if (g > 0.0f) {
        const float w = std::min(2.0f * s / t - 0.25f, 1.0f) * g;
        v = w + v;
        t = t - w;
      }
      fine.deposition.at(i, j) = t;
      fine.erosion.at(i, j) = u - g > 0.0f ? u - g : 0.0f;
      fine.heights.at(i, j) = v;
    }
}

}  // namespace

std::uint32_t xorshift_step(std::uint32_t x) {
  // Zero is a fixed point of xorshift, so it is replaced first.
  if (x == 0) x = 0xa2351342u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The state is multiplied by an odd constant, reduced by one, and scaled by 2⁻³², giving a value
// in [0, 1].
float unit_of(std::uint32_t s) { return static_cast<float>(s * 625341313u - 1u) * 0x1p-32f; }

Spawn spawn_candidate(std::int32_t seed, std::uint32_t base, std::uint32_t k, int rows, int cols) {
  const std::uint32_t seed_bits = static_cast<std::uint32_t>(seed);
  // x and y come from successive states of one stream, and the acceptance from a second stream
  // with its own multiplier. A candidate is therefore fixed by seed, base and k alone.
  const std::uint32_t s1 = xorshift_step(seed_bits * 111143u + base + k);
  const std::uint32_t s2 = xorshift_step(s1);
  const std::uint32_t t = xorshift_step(seed_bits * 111187u + base + k);
  return Spawn{static_cast<float>(cols) * unit_of(s1), static_cast<float>(rows) * unit_of(s2), unit_of(t)};
}

std::uint32_t particle_count(int rows, int cols) {
  const std::uint64_t cells = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
  const std::int32_t n = static_cast<std::int32_t>(static_cast<std::uint32_t>(cells >> 8));
  // One particle per 256 cells, with a minimum of 1: 1024² gives 4096 and 16 × 16 gives 1.
  return n < 2 ? 1u : static_cast<std::uint32_t>(n);
}

Schedule schedule_of(const parallel_erosion::Parameters& p) {
  float r = (1.0f / p.terrain_size) * p.feature_size;
  // Feature/terrain ratios above 0.2 are compressed toward 0.3667, continuously at 0.2. Example:
  // 0.5 gives −0.16667/2.8 + 0.36667 = 0.30714.
  if (r > 0.2f) r = -0.16666667f / std::fma(r, 6.0f, -0.20000005f) + 0.36666667f;
  const float feature_size = r * p.terrain_size;
  Schedule s;
  // Depth is log2 of half the feature size in cells; for example, 307.14 × 0.5 × 1024/1000 gives
  // 7.297, which means 8 levels.
  s.depth = std::log2((feature_size * 0.5f) * (static_cast<float>(p.width) * (1.0f / p.terrain_size)));
  s.level_count = static_cast<int>(std::ceil(s.depth));
  const int levels = std::max(s.level_count, 1);
  int rows = p.height;
  int cols = p.width;
  for (int k = 0; k < levels; ++k) {
    s.rows.push_back(rows);
    s.cols.push_back(cols);
    // Levels are listed finest first, so the finest gets levels_done = level_count − 1.
    s.iterations.push_back(iterations_of(s.depth, p.iterations, s.level_count - 1 - k));
    rows >>= 1;
    cols >>= 1;
  }
  return s;
}

Result run(const parallel_erosion::Parameters& record, const Grid& heights, const Grid* density) {
  RunState st;
  st.p = record;
  const Schedule schedule = schedule_of(record);
  // Degrees to radians.
  const float k = 0.017453294f;
  st.fill_tangent = std::tan(k * record.steep_angle);
  st.flat_tangent = std::tan(k * record.flat_angle);
  st.band_tangent = std::tan(k * record.talus_angle);
  // A one-cell density grid counts as no density.
  st.has_density = density != nullptr && density->rows * density->cols != 1;
  st.directions = direction_table(record.seed);
  // A shape detail of 0.25 gives an offset of 2; zero gives 100, which leaves shaping unfaded.
  const float shaping_offset = record.shape_detail != 0.0f ? std::log2(1.0f / record.shape_detail) : 100.0f;

  std::vector<Level> levels(1);
  levels[0].heights = heights;
  levels[0].flow = levels[0].deposition = levels[0].erosion = Grid(heights.rows, heights.cols);
  if (st.has_density) {
    levels[0].density = *density;
    levels[0].mask = levels[0].mask_next = Grid(heights.rows, heights.cols);
  }
  for (int k = 1; k < schedule.level_count; ++k) {
    Level& fine = levels.back();
    Level coarse;
    coarse.heights = halved(fine.heights);
    const int rows = coarse.heights.rows;
    const int cols = coarse.heights.cols;
    coarse.flow = coarse.deposition = coarse.erosion = Grid(rows, cols);
    if (st.has_density) {
      coarse.density = halved(fine.density);
      coarse.mask = coarse.mask_next = Grid(rows, cols);
    }
    fine.detail = Grid(fine.heights.rows, fine.heights.cols);
    for (int i = 0; i < fine.heights.rows; ++i)
      for (int j = 0; j < fine.heights.cols; ++j) {
        const Quad q = quad(coarse.heights, i, j);
        // Detail is the fine height minus the coarse upsample, with the same weights as upsampled.
        fine.detail.at(i, j) =
            std::fma(0.0625f, std::fma(q.c_row + q.c_col, -3.0f, -std::fma(q.c, 9.0f, q.c_diag)), fine.heights.at(i, j));
      }
    levels.push_back(std::move(coarse));
  }
  int levels_done = 0;
  while (levels.size() > 1) {
    // The coarsest level is eroded first, folded into its finer neighbour, and dropped.
    erode_level(levels.back(), st, schedule.depth, levels_done, shaping_offset);
    fold(levels.back(), levels[levels.size() - 2], record);
    levels.pop_back();
    ++levels_done;
  }
  erode_level(levels[0], st, schedule.depth, levels_done, shaping_offset);
  // Flow counts are scaled by 0.001 and capped at 1.
  for (float& v : levels[0].flow.cells) v = std::min(0.001f * v, 1.0f);
  return Result{levels[0].heights, levels[0].flow, levels[0].deposition, levels[0].erosion};
}

}  // namespace erosion_reference
