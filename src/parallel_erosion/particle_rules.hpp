// The per-particle rules of the erosion: spawning, tracing one pass over the
// heights, and depositing the traced path. Plain functions of a record and
// grid views, called by the kernels of particle_kernels.cpp and directly by
// the tests.
//
// Spawning. A particle of iteration base b (iteration × batch size) and
// index k starts at
//   s1 = xorshift32(seed × 111143 + b + k),  x = cols × U(s1),
//   s2 = xorshift32(s1),                     y = rows × U(s2),
// (U the unit float of a state, in [0, 1]; a 1.0 puts the particle on the far
// border, outside the valid area) with direction_index = (b + k) & 31, the
// surface unset and everything else zero. Weighted spawning accepts the
// candidate when U(xorshift32(seed × 111187 + b + k)) < density at the cell
// under it (the index clamped to the grid).
//
// Tracing (one pass, at most 11 unit steps). The valid area is
// 0.5 ≤ x < cols − 1.5, 0.5 ≤ y < rows − 1.5. The surface is sampled
// bilinearly between cell centres: with fx, fy the fractions of (x − ½, y − ½),
//   h  = (h00 (1 − fx) + h01 fx)(1 − fy) + (h10 (1 − fx) + h11 fx) fy
//   gx = (h01 − h00)(1 − fy) + (h11 − h10) fy
//   gy = (h10 − h00)(1 − fx) + (h11 − h01) fx
// The first step goes straight downhill, w = −g/|g|; after a step, the next
// direction is normalize(¼ d + m w − g/|g|), d the next entry of the
// direction table and m = 15 after a step that did not go down (inertia
// carries it over a rise), ½ after a descending one. Every recorded point
// adds one visit to the flow map. A particle dies when it climbs within its
// first three points of life, on its fifth climb, or when the last sampled
// step of the pass climbed; it stops (for this iteration) when it leaves the
// valid area or reaches a flat spot; otherwise it survives into the next pass.
//
// Deposition (per path point i, with h the recorded heights, w the sediment):
//   avg3 = ((h[i] + h[i−1]) + h[i+1]) / 3, avg5 adds h[i−2] and h[i+2]
//   (neighbours clamped to the path), s = (h[i−1] − h[i+1]) / 2 × k1 the
//   slope (k1 = 1 / cell_to_height), s⁺ = max(s, 0);
//   o = 1 if s⁺ × steep_sensitivity < tan(steep), else 0.5 / (1 + 4 s⁺)
//   A = min(h[i], avg5 if both averages lie below h[i], else avg3)
//   e = max(avg5 − h[i], avg3 − h[i], 0), B = e o             (filling of dips)
//   G = (0.95 h[i+2] + 0.05 h[last] − A) × les × (cap − 1)
//       + 0.15 × cap × strength × cell_to_height               (erosion depth)
//   when G + e < w: B += min(G, ¼ w talus_dep) on slopes within 0.8 … 1.25
//   tan(talus); B += min(G, 0.15 w q flat_dep) below tan(flat), q = 100 below
//   a tenth of it;
//   L = A − G, A′ = L + min(0.9 (surface − L), min(w, B)),
//   surface′ = A′ + min(0.95 (previous − A′), 0)      (a rise moves only 5 %)
//   chg = surface′ − h[i]; w −= chg (eroding) or 1.05 chg (depositing), ≥ 0
//   amount = chg × (½ at the ends, 2 between, 0 if dead), at least the
//   point's rise, added in fixed point (2^23 units) with the weight 1 (ends,
//   dead) or 2 into the cell under the point.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "kernel/conversions.hpp"
#include "kernel/fixed_point.hpp"
#include "kernel/grid_index.hpp"
#include "kernel/random.hpp"
#include "parallel_erosion/particle.hpp"
// smaller and larger: min and max whose NaN first operand gives the second.
#include "thermal/cell_math.hpp"

namespace parallel_erosion {

// ---- Constants ------------------------------------------------------------------

// Multipliers of the seed in the position and acceptance streams.
inline constexpr std::uint32_t position_stream_multiplier = 111143u;
inline constexpr std::uint32_t acceptance_stream_multiplier = 111187u;

// Entries of the direction table; direction_index wraps with this mask.
inline constexpr std::uint32_t direction_count = 32;
inline constexpr std::int32_t direction_mask = 31;

// Steps of one tracing pass (points 0 … 10), the end point being point 11.
inline constexpr int steps_per_pass = 11;
// Distance of the valid area from the grid's low and high borders (cells):
// a bilinear sample needs the next cell centre on both axes.
inline constexpr float valid_area_low = 0.5f;
inline constexpr float valid_area_high_margin = 1.5f;
inline constexpr float cell_centre_offset = 0.5f;
// Weights of the next step direction: the table's random unit vector, and
// the previous direction after a rising step or after a descending one.
inline constexpr float random_turn_weight = 0.25f;
inline constexpr float inertia_after_rise = 15.0f;
inline constexpr float inertia_after_descent = 0.5f;
// A particle dies on its fifth rising step (more than four before it), and on
// any rising step within its first three points of life.
inline constexpr std::int32_t rises_survived = 3;
inline constexpr std::int32_t early_points = 2;

// Deposition.
inline constexpr float units_per_height = 8388608.0f;  // 2^23 fixed-point units per height unit
inline constexpr float height_per_unit = 0x1p-23f;
inline constexpr float one_third = 0.33333334f;
inline constexpr float one_fifth = 0.2f;
inline constexpr float damped_fill_numerator = 0.5f;  // o = 0.5 / (1 + 4 s⁺) on steep points
inline constexpr float damped_fill_slope_gain = 4.0f;
inline constexpr float erosion_ahead_weight = 0.95f;  // weight of h[i + 2] in the erosion depth
inline constexpr float erosion_end_weight = 0.05f;    // weight of the path's last height
inline constexpr float erosion_constant = 0.15f;
inline constexpr float talus_band_low = 0.8f;   // the talus band spans 0.8 … 1.25 tan(talus)
inline constexpr float talus_band_high = 1.25f;
inline constexpr float talus_drop_share = 0.25f;
inline constexpr float flat_drop_share = 0.15f;
inline constexpr float very_flat_fraction = 0.1f;  // below a tenth of tan(flat) the flat rate is 100×
inline constexpr float very_flat_rate = 100.0f;
inline constexpr float surface_follow = 0.9f;     // A′ approaches the carried surface by at most 90 %
inline constexpr float rise_damping = 0.95f;      // a rise of the surface keeps 5 %
inline constexpr float deposit_sediment_cost = 1.05f;
inline constexpr float end_point_factor = 0.5f;
inline constexpr float inner_point_factor = 2.0f;
inline constexpr std::int32_t inner_point_weight = 2;
inline constexpr float flow_scale = 0.001f;  // 1000 visits make a full flow value
// Deposits are kept at least 0; an erosion lowers the deposition by 95 %.
inline constexpr float eroded_deposition_share = 0.95f;

// ---- Small helpers ------------------------------------------------------------------

// The grid cell under a position: floor of each coordinate, NaN-safe and
// clamped to the grid (a coordinate of exactly cols or rows, or anything
// outside, lands on the border cell).
struct cell_index {
  int row;
  int column;
};
inline cell_index cell_under(sycl::float2 position, int rows, int columns) {
  return cell_index{clamp_index(saturating_cast<std::int32_t>(sycl::floor(position.y())), rows),
                    clamp_index(saturating_cast<std::int32_t>(sycl::floor(position.x())), columns)};
}

// ---- Spawning -----------------------------------------------------------------------

struct spawn_draw {
  sycl::float2 position;
  float acceptance;  // U of the acceptance stream
};

// The candidate position and acceptance draw of index k in an iteration of
// base `base`.
inline spawn_draw spawn_candidate(std::int32_t seed, std::uint32_t base, std::uint32_t k, int rows, int columns) {
  const std::uint32_t seed_bits = static_cast<std::uint32_t>(seed);
  std::uint32_t state = xorshift32_seed(seed_bits * position_stream_multiplier + base + k);
  const float x = static_cast<float>(columns) * xorshift32_unit(xorshift32(state));
  const float y = static_cast<float>(rows) * xorshift32_unit(xorshift32(state));
  std::uint32_t acceptance = xorshift32_seed(seed_bits * acceptance_stream_multiplier + base + k);
  return spawn_draw{sycl::float2(x, y), xorshift32_unit(xorshift32(acceptance))};
}

// A fresh record at `position`.
inline Particle fresh_particle(sycl::float2 position, std::uint32_t base, std::uint32_t k) {
  Particle p{};
  p.position = position;
  p.direction_index = static_cast<std::int32_t>((base + k) & static_cast<std::uint32_t>(direction_mask));
  p.surface_height = unset_surface_height;
  return p;
}

// ---- Tracing ------------------------------------------------------------------------

struct surface_sample {
  float height;
  float gx;
  float gy;
  float gradient;  // |(gx, gy)|
};

// The bilinear sample at (x, y); the cell indices are clamped to the grid.
// Forced inline: a tracing step is little more than two of these.
template <typename Grid>
[[gnu::always_inline]] inline surface_sample sample_surface(const Grid& heights, sycl::float2 position) {
  const int rows = heights.rows();
  const int columns = heights.columns();
  const float xs = position.x() - cell_centre_offset;
  const float ys = position.y() - cell_centre_offset;
  const int c0 = clamp_index(saturating_cast<std::int32_t>(xs), columns);
  const int r0 = clamp_index(saturating_cast<std::int32_t>(ys), rows);
  const int c1 = clamp_high(c0 + 1, columns);
  const int r1 = clamp_high(r0 + 1, rows);
  const float fx = xs - sycl::floor(xs);
  const float fy = ys - sycl::floor(ys);
  const float h00 = heights(r0, c0);
  const float h01 = heights(r0, c1);
  const float h10 = heights(r1, c0);
  const float h11 = heights(r1, c1);
  const float height = (h00 * (1.0f - fx) + h01 * fx) * (1.0f - fy) + (h10 * (1.0f - fx) + h11 * fx) * fy;
  const float gx = (h01 - h00) * (1.0f - fy) + (h11 - h10) * fy;
  const float gy = (h10 - h00) * (1.0f - fx) + (h11 - h01) * fx;
  return surface_sample{height, gx, gy, sycl::sqrt(gx * gx + gy * gy)};
}

// The valid area of a level: x_limit = cols − 1.5, y_limit = rows − 1.5.
struct valid_area {
  float x_limit;
  float y_limit;

  static valid_area of(int rows, int columns) {
    return valid_area{static_cast<float>(columns) - valid_area_high_margin,
                      static_cast<float>(rows) - valid_area_high_margin};
  }
  // False for NaN coordinates.
  bool contains(sycl::float2 p) const {
    return p.x() >= valid_area_low && p.x() < x_limit && p.y() >= valid_area_low && p.y() < y_limit;
  }
};

// One tracing pass of `p` over `heights` (a grid view). visit(position) is
// called once per recorded point. Returns true when the particle survives
// the pass (neither stopped nor dead). Forced inline, as the deposit rule:
// the kernels that call both stay one loop body each.
template <typename Grid, typename Directions, typename Visit>
[[gnu::always_inline]] inline bool trace_particle(Particle& p, const Grid& heights, const Directions& directions,
                                                  Visit&& visit) {
  const valid_area area = valid_area::of(heights.rows(), heights.columns());
  p.path_length = 0;
  int points = 0;
  if (!area.contains(p.position)) {
    p.stopped = 1;
  } else {
    const surface_sample start = sample_surface(heights, p.position);
    p.stopped = 0;
    sycl::float2 w(0.0f, 0.0f);
    if (start.gradient > 0.0f)
      w = sycl::float2(-start.gx / start.gradient, -start.gy / start.gradient);
    else
      p.stopped = 1;
    if (!(p.surface_height > surface_height_set_above)) p.surface_height = start.height;
    p.previous_surface_height = start.height;

    sycl::float2 f = p.position;  // the current (last recorded) point
    sycl::float2 next = p.position;
    float next_height = start.height;
    bool up = false;
    bool left = false;
    if (p.stopped == 0) {
      float z = start.height;
      for (int i = 0; i < steps_per_pass; ++i) {
        p.path_position[i] = f;
        p.path_height[i] = z;
        p.path_rise[i] = 0.0f;
        visit(f);
        points = i + 1;
        next = f + w;
        if (!area.contains(next)) {
          p.stopped = 1;
          left = true;
          break;
        }
        const surface_sample s = sample_surface(heights, next);
        next_height = s.height;
        p.stopped = 0;
        p.direction_index = (p.direction_index + 1) & direction_mask;
        bool last_step = false;
        if (s.gradient > 0.0f) {
          const sycl::float2 turn = directions[p.direction_index];
          const float m = up ? inertia_after_rise : inertia_after_descent;
          const sycl::float2 mixed =
              (turn * random_turn_weight + w * m) - sycl::float2(s.gx / s.gradient, s.gy / s.gradient);
          // A zero vector gives NaN components, so the next step leaves the area.
          const float inverse_length = 1.0f / sycl::sqrt(mixed.x() * mixed.x() + mixed.y() * mixed.y());
          w = mixed * inverse_length;
        } else {
          w = sycl::float2(0.0f, 0.0f);
          last_step = true;
        }
        if (next_height >= z) {
          p.path_height[i] = next_height;
          p.path_rise[i] = next_height - z;
          if (p.uphill_steps > rises_survived || p.total_steps + i <= early_points) {
            p.dead = 1;
            last_step = true;
          }
          p.uphill_steps += 1;
          up = true;
        } else {
          up = false;
        }
        if (last_step || i == steps_per_pass - 1) break;
        f = next;
        z = next_height;
      }
    }
    if (up) {
      p.dead = 1;
      p.position = f;
    } else if (left) {
      p.position = f;
    } else {
      p.path_position[points] = next;
      p.path_height[points] = next_height;
      p.path_rise[points] = 0.0f;
      p.position = next;
      visit(next);
      points += 1;
    }
  }
  p.path_length = points;
  p.total_steps += points;
  if (p.dead != 0) p.stopped = 1;
  return p.stopped == 0;
}

// ---- Deposition -----------------------------------------------------------------------

// What the deposit rule reads besides the record.
struct deposit_constants {
  float slope_factor;      // k1 = 1 / cell_to_height
  float cell_to_height;    // k2
  float level_erosion_strength;
  float erosion_strength;
  float capacity_scale;
  float steep_sensitivity;
  float fill_tangent;      // tan(steep_angle)
  float flat_tangent;
  float band_tangent;      // tan(talus_angle)
  float flat_deposition;
  float band_deposition;   // talus_deposition
};

// Walks the path of the current pass and calls add(position, units, weight)
// for every point: the point's height change in fixed-point units and its
// weight. Updates the sediment and the carried surfaces. A length beyond the
// path's points (a record a failed kernel left unwritten) walks all of them.
template <typename Add>
[[gnu::always_inline]] inline void deposit_path(Particle& p, const deposit_constants& k, Add&& add) {
  const int m = p.path_length < max_path_points ? p.path_length : max_path_points;
  if (m <= 0) return;
  const int last = m - 1;
  const float* h = p.path_height;
  const float hl = h[last];
  for (int i = 0; i <= last; ++i) {
    const float w = p.sediment;
    const int a = i - 1 > 0 ? i - 1 : 0;
    const int b = i - 2 > 0 ? i - 2 : 0;
    const int c = i + 1 < last ? i + 1 : last;
    const int d = i + 2 < last ? i + 2 : last;
    const float hi = h[i];
    const float s3 = (hi + h[a]) + h[c];
    const float avg3 = s3 * one_third;
    const float avg5 = (h[d] + (s3 + h[b])) * one_fifth;
    const float s = (h[a] - h[c]) * 0.5f * k.slope_factor;
    const float s_plus = thermal::larger(s, 0.0f);
    const float o = s_plus * k.steep_sensitivity < k.fill_tangent
                        ? 1.0f
                        : damped_fill_numerator / (1.0f + damped_fill_slope_gain * s_plus);
    const float t = (avg3 - hi < 0.0f && avg5 - hi < 0.0f) ? avg5 : avg3;
    const float big_a = thermal::smaller(hi, t);
    const float e = thermal::larger(avg5 - hi, thermal::larger(avg3 - hi, 0.0f));
    float big_b = e * o;
    const float g = (erosion_ahead_weight * h[d] + erosion_end_weight * hl - big_a) * k.level_erosion_strength *
                        (k.capacity_scale - 1.0f) +
                    erosion_constant * k.capacity_scale * k.erosion_strength * k.cell_to_height;
    if (g + e < w) {
      if (talus_band_low * k.band_tangent < s && s < talus_band_high * k.band_tangent)
        big_b += thermal::smaller(g, talus_drop_share * w * k.band_deposition);
      if (s < k.flat_tangent) {
        const float q = s_plus < very_flat_fraction * k.flat_tangent ? very_flat_rate : 1.0f;
        big_b += thermal::smaller(g, flat_drop_share * w * q * k.flat_deposition);
      }
    }
    const float low = big_a - g;
    const float a_next = low + thermal::smaller(surface_follow * (p.surface_height - low), thermal::smaller(w, big_b));
    const float damped = thermal::smaller(rise_damping * (p.previous_surface_height - a_next), 0.0f);
    p.previous_surface_height = p.surface_height;
    p.surface_height = a_next + damped;
    const float chg = p.surface_height - hi;
    const float r = chg < 0.0f ? chg : deposit_sediment_cost * chg;
    p.sediment = thermal::larger(w - r, 0.0f);

    float factor = 0.0f;
    std::int32_t weight = 1;
    if (p.dead == 0) {
      const bool end = i == 0 || i == last;
      factor = end ? end_point_factor : inner_point_factor;
      weight = end ? 1 : inner_point_weight;
    }
    float amount = factor * chg;
    if (p.path_rise[i] > 0.0f) amount = thermal::larger(amount, p.path_rise[i]);
    add(p.path_position[i], fixed_point_units(amount, units_per_height), weight);
  }
}

// ---- Per-cell rules of the deposit and flow passes -------------------------------------------

// The mean change of a cell from its saturated fixed-point sum and weight.
inline float mean_change(std::int32_t sum, std::int32_t weight) {
  return (static_cast<float>(sum) * height_per_unit) / static_cast<float>(weight);
}

// The deposition map after a change d: deposits add, erosion removes 95 %, never below 0.
inline float deposition_after(float deposition, float d) {
  const float v = d > 0.0f ? d : eroded_deposition_share * d;
  return thermal::larger(deposition + v, 0.0f);
}

// The flow value of a visit count: min(0.001 v, 1); NaN gives 1.
inline float scaled_flow(float visits) {
  const float scaled = flow_scale * visits;
  return scaled < 1.0f ? scaled : 1.0f;
}

}  // namespace parallel_erosion
