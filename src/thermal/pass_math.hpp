// The per-cell maths of the thermal weathering passes (the slope stencil,
// the neighbour pass and the transport, in the talus and rest-plane
// variants): plain-value functions the kernels of passes.cpp run for every
// cell, and that tests call without a queue.
//
// Neighbourhood of cell c = (i, j), row i − 1 above ("north"):
//
//          j−1   j   j+1
//   i−1    NW    N    NE        dx = column offset, dy = row offset
//   i       W    c    E         edge neighbours weigh 1,
//   i+1    SW    S    SE        diagonal ones 0.7071
//
// 1. Slope stencil (heights read with clamp-to-edge):
//      gx = 10/32 (E − W) + 3/32 ((NE + SE) − (NW + SW))      Scharr 2000 derivative
//      gy = 10/32 (S − N) + 3/32 ((SW + SE) − (NW + NE))
//      slope = max(√(gx² + gy²), 0.7 max(0.7071 diag_drop, max(edge_drop, 0)))
//    edge_drop / diag_drop are the largest drops from c to an edge / diagonal
//    neighbour, so a one-cell peak, which the gradient misses, still has a
//    slope. With s = slope / cell_ratio (rise over run) the weathering
//    response is r = (1 − c2)(1 − c1) + c2 · s · m above the talus slope and 0
//    below, where m rewards convex cells (curvature κ > 0):
//      κ = (c − (N + S + W + E) / 6 − (NW + NE + SW + SE) / 12) / cell_ratio
//      m = (1.6 c1 + 1 − c1)(1 + κ c1 (13 c1 + 7)) where κ > 0, else 1 − c1.
//    The weathered amount
//      min(r · rate · cell_ratio · k · max(1 − 0.15 sediment / cell_ratio, 0), s · cell_ratio)
//    (times the mask) turns rock into loose material: it is added to sediment
//    and to weathering. Loose material shields the rock beneath it, and one
//    step never exceeds the slope in height units per cell. The talus variant
//    stores the slope; the rest-plane variant stores the rest gradient
//    (gx, gy) · a, with a = q³ above the talus slope and a = q between half
//    the talus slope and the talus slope (q = talus_slope / s), else 0.
//
// 2. Neighbour pass: transfer(c) = Σ_n max(w_n · drop(c → n), 0), the measure
//    by which c's outflow min(transfer, sediment) is shared among its lower
//    neighbours; sediment_back(c) = −outflow. Talus variant: drop = h_c − h_n,
//    only where slope > talus_drop, neighbours outside the grid left out.
//    Rest-plane variant: drop = depth of n below the plane through c with the
//    rest gradient, h_c − h_n + dx rx + dy ry; the outer ring sends nothing.
//
// 3. Transport: every interior cell gathers from each neighbour n that sends
//    (transfer(n) > 0, and in the talus variant slope(n) > talus_drop) the
//    share max(w · drop(n → c), 0) · outflow(n) / transfer(n): the term n
//    counted for c, so every unit of outflow lands somewhere; the outer ring
//    gathers nothing (an open border). With removal e (strength, times the
//    removal map when active):
//      F = rate · (−outflow(c) + (1 − e) · incoming),  rate 0.2 (talus) / 0.14 (rest plane)
//      heights_back = heights + F,  sediment_back = sediment + F.
//    Heights include the loose layer, so both change by F.
//
//
// Reference: H. Scharr, "Optimale Operatoren in der digitalen
// Bildverarbeitung", dissertation, Universität Heidelberg, 2000,
// doi:10.11588/heidok.00000962 (the 3, 10, 3 derivative weights).
#pragma once

#include <cstddef>

#include <sycl/sycl.hpp>

#include "thermal/cell_math.hpp"
#include "thermal/passes.hpp"

namespace thermal {

// ---- Constants ------------------------------------------------------------------

// 10/32 and 3/32 (both exact): the Scharr weights of the edge neighbours and the corners.
inline constexpr float scharr_side = stencil::scharr_axis_weight * stencil::scharr_normalisation;
inline constexpr float scharr_corner = stencil::scharr_diagonal_weight * stencil::scharr_normalisation;
static_assert(scharr_side == 0.3125f && scharr_corner == 0.09375f);
inline constexpr float peak_factor = 0.7f;         // slope of a peak: 0.7 × its steepest drop
inline constexpr float edge_curvature_weight = -1.0f / 6.0f;       // κ: edge neighbours' share of the local mean
inline constexpr float diagonal_curvature_weight = -1.0f / 12.0f;  // κ: diagonal neighbours' share
inline constexpr float convex_gain = 1.6f;        // m on convex cells at full focus: 1.6 (1 + 20 κ)
inline constexpr float convex_quadratic = 13.0f;  // curvature gain c1 (13 c1 + 7): 20 at full focus
inline constexpr float convex_linear = 7.0f;
inline constexpr float shield_rate = 0.15f;       // loose material shields rock fully at cell_ratio / 0.15
inline constexpr float talus_weathering = 0.0044f;             // weathering constant k, talus variant
inline constexpr float rest_plane_weathering = 0.0026399998f;  // k of the rest-plane variant (0x3b2d03d9)
inline constexpr float talus_transport_rate = 0.2f;            // share of the exchange applied per iteration
inline constexpr float rest_plane_transport_rate = 0.14f;

// ---- Neighbour terms -----------------------------------------------------------------

// w × drop.
template <class D>
VORN_CELL_INLINE float weighted(float drop) {
  if constexpr (D::diagonal)
    return diagonal_weight * drop;
  else
    return drop;
}

// Depth of the receiver, at offset D from the sender, below the plane through
// the sender with gradient (rx, ry): sender − receiver + dx rx + dy ry.
template <class D>
VORN_CELL_INLINE float rest_depth(float sender, float receiver, float rx, float ry) {
  float d = sender - receiver;
  if constexpr (D::dx > 0) d = d + rx;
  if constexpr (D::dx < 0) d = d - rx;
  if constexpr (D::dy > 0) d = d + ry;
  if constexpr (D::dy < 0) d = d - ry;
  return d;
}

// ---- Slope stencil (one cell) --------------------------------------------------------

// The gradient and the peak term of the slope; the slope itself is
// max(√squared_gradient, peak).
struct gradient_parts {
  float gx;                // rises towards higher column index
  float gy;                // rises towards higher row index
  float squared_gradient;  // gx² + gy²
  float peak;              // 0.7 × the steepest drop to a neighbour (diagonals weighted)
};

VORN_CELL_INLINE gradient_parts measure_gradient(const neighbourhood& a) {
  const float gx = scharr_side * (a.e - a.w) + scharr_corner * ((a.ne + a.se) - (a.nw + a.sw));
  const float gy = scharr_side * (a.s - a.n) + scharr_corner * ((a.sw + a.se) - (a.nw + a.ne));
  const float edge_drop = larger(larger(a.c - a.n, a.c - a.s), larger(a.c - a.w, a.c - a.e));
  const float diagonal_drop = larger(larger(a.c - a.nw, a.c - a.ne), larger(a.c - a.sw, a.c - a.se));
  const float peak = peak_factor * larger(diagonal_weight * diagonal_drop, positive_part(edge_drop));
  return {gx, gy, gx * gx + gy * gy, peak};
}

// The stencil's share of the pass values.
struct stencil_values {
  float cell_ratio;
  float inv_cell_ratio;
  float talus_slope;
  float focus_convexity;  // c1
  float focus_blend;      // c2
  float weathering_rate;
  bool weathering_mask_active;
};

// The weathering response r at rise-over-run slope s, for slopes above the talus.
VORN_CELL_INLINE float weathering_response(const neighbourhood& a, float s, const stencil_values& v) {
  const float c1 = v.focus_convexity;
  const float c2 = v.focus_blend;
  const float edges = ((a.n + a.s) + a.w) + a.e;
  const float diagonals = ((a.nw + a.ne) + a.sw) + a.se;
  const float curvature =
      ((a.c + edges * edge_curvature_weight) + diagonals * diagonal_curvature_weight) * v.inv_cell_ratio;
  const float flat = 1.0f - c1;
  const float gain = convex_gain * c1 + flat;
  const float curvature_gain = c1 * (convex_quadratic * c1 + convex_linear);
  const float convex = gain * (1.0f + curvature * curvature_gain);
  const float m = choose(curvature > 0.0f, convex, flat);
  return flat - c2 * (flat - s * m);
}

// The amount weathered at a cell of rise-over-run slope s holding `sediment`
// loose material, before the mask; k is the variant's weathering constant.
VORN_CELL_INLINE float weathered_amount(const neighbourhood& a, float s, float sediment, const stencil_values& v,
                                        float k) {
  const float response = weathering_response(a, s, v);
  const float r = choose(s > v.talus_slope, response, 0.0f);
  const float shield = positive_part(1.0f - sediment * (v.inv_cell_ratio * shield_rate));
  return smaller(((r * v.weathering_rate) * (v.cell_ratio * k)) * shield, s * v.cell_ratio);
}

struct rest_gradient {
  float x;
  float y;
};

// The gradient of the plane against which the rest-plane variant measures
// drops: along the surface gradient, with a rise over one cell of one talus
// step between half the talus slope and the talus slope (where the gradient
// sets the slope), shrinking with (talus / s)² above it.
VORN_CELL_INLINE rest_gradient rest_gradient_of(float gx, float gy, float s, float talus_slope) {
  const float q = talus_slope / s;
  const float a = choose(talus_slope < s, (q * q) * q, q);
  const bool active = s > 0.5f * talus_slope;
  return {choose(active, gx * a, 0.0f), choose(active, gy * a, 0.0f)};
}

// What one cell's stencil produces.
struct stencil_result {
  float first;       // talus variant: the slope; rest-plane variant: rest_gradient_x
  float second;      // rest-plane variant: rest_gradient_y
  float sediment;    // the new loose layer
  float weathering;  // the new accumulated weathering
};

// The stencil of one cell: its neighbourhood, √(gx² + gy²) taken apart (so
// that a strip can take the square roots in a loop of their own), its loose
// layer, weathering and mask factor (1 when no mask applies).
template <Variant V>
VORN_CELL_INLINE stencil_result stencil_cell(const neighbourhood& a, const gradient_parts& g, float gradient_length,
                                             float sediment, float weathering, float mask_factor,
                                             const stencil_values& v) {
  constexpr float k = V == Variant::talus ? talus_weathering : rest_plane_weathering;
  const float slope = larger(gradient_length, g.peak);
  const float s = slope * v.inv_cell_ratio;
  const float amount = weathered_amount(a, s, sediment, v, k) * mask_factor;
  if constexpr (V == Variant::talus) {
    return {slope, 0.0f, sediment + amount, weathering + amount};
  } else {
    const rest_gradient r = rest_gradient_of(g.gx, g.gy, s, v.talus_slope);
    return {r.x, r.y, sediment + amount, weathering + amount};
  }
}

// ---- Neighbour pass and transport terms (one cell) -----------------------------------

// Sender c's term for neighbour D, talus variant.
template <class D>
struct talus_send_term {
  VORN_CELL_INLINE static float of(const neighbourhood& h) {
    return positive_part(weighted<D>(h.c - h.at<D>()));
  }
};

// Sender c's term for neighbour D, rest-plane variant.
template <class D>
struct rest_send_term {
  VORN_CELL_INLINE static float of(const neighbourhood& h, float rx, float ry) {
    return positive_part(weighted<D>(rest_depth<D>(h.c, h.at<D>(), rx, ry)));
  }
};

// The transfer of one cell from its heights (talus variant: 0 at or below
// the talus; neighbours outside the grid already replaced by the cell).
VORN_CELL_INLINE float talus_transfer(const neighbourhood& h, float slope, float talus_drop) {
  const float t = sum_over_neighbours<talus_send_term>(h);
  return choose(talus_drop >= slope, 0.0f, t);
}

VORN_CELL_INLINE float rest_transfer(const neighbourhood& h, float rx, float ry) {
  return sum_over_neighbours<rest_send_term>(h, rx, ry);
}

// The part of a sender's outflow that reaches one receiver: the term the
// sender counted for it, times the outflow min(transfer, sediment), over the
// transfer.
VORN_CELL_INLINE float share_of(float term, float transfer, float sediment) {
  return (term * smaller(transfer, sediment)) / transfer;
}

// The grids a receiver gathers from, around the receiver.
struct gather_inputs {
  const float* heights;
  const float* sediment;
  const float* transfer;
  const float* first;   // talus: slope; rest plane: rest_gradient_x
  const float* second;  // rest plane: rest_gradient_y
  std::ptrdiff_t stride;

  template <class D>
  VORN_CELL_INLINE float at(const float* grid) const {
    return grid[D::dy * stride + D::dx];
  }
};

// What receiver c gathers from neighbour D, talus variant.
template <class D>
struct talus_gather_term {
  VORN_CELL_INLINE static float of(const gather_inputs& in, const float& talus_drop) {
    const float t = in.at<D>(in.transfer);
    const float term = positive_part(weighted<D>(in.at<D>(in.heights) - in.heights[0]));
    const float share = share_of(term, t, in.at<D>(in.sediment));
    return choose((in.at<D>(in.first) > talus_drop) & (t > 0.0f), share, 0.0f);
  }
};

// What receiver c gathers from neighbour D, rest-plane variant: the depth of
// c below the plane through D with D's rest gradient.
template <class D>
struct rest_gather_term {
  VORN_CELL_INLINE static float of(const gather_inputs& in) {
    const float t = in.at<D>(in.transfer);
    const float depth =
        rest_depth<typename D::opposite>(in.at<D>(in.heights), in.heights[0], in.at<D>(in.first), in.at<D>(in.second));
    const float share = share_of(positive_part(weighted<D>(depth)), t, in.at<D>(in.sediment));
    return choose(t > 0.0f, share, 0.0f);
  }
};

// What an interior cell gathers from its eight neighbours.
template <Variant V>
VORN_CELL_INLINE float incoming_of(const gather_inputs& in, float talus_drop) {
  if constexpr (V == Variant::talus)
    return sum_over_neighbours<talus_gather_term>(in, talus_drop);
  else
    return sum_over_neighbours<rest_gather_term>(in);
}

// F = rate (−outflow + (1 − e) incoming), with e = strength × removal factor.
VORN_CELL_INLINE float transport_change(float rate, float negated_outflow, float incoming, float removal_strength,
                                        float removal_factor) {
  const float e = removal_strength * removal_factor;
  return rate * (negated_outflow + (1.0f - e) * incoming);
}

}  // namespace thermal
