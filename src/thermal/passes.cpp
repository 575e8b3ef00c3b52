// The slope stencil, neighbour pass and transport kernels of thermal
// weathering, in the talus and rest-plane variants.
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
// Work decomposition: one work-item per strip of strip_width cells of a row
// (the last strip of a row may be shorter). A strip whose cells are all
// interior runs the one-cell functions in a loop per stage over its cells,
// which the compiler vectorises (cell_math.hpp); any other cell is computed
// by itself with the border rules. Both give the same bits for a cell. Every work-item
// writes only its own cells and reads neighbours only from grids the kernel
// does not write, so the result does not depend on the order of the
// work-items. Each drop is evaluated alike in the neighbour pass (by the
// sender) and in the transport (by the receiver), and the eight terms are
// always summed in the order NW, N, NE, W, E, SW, S, SE.
//
// Reference: H. Scharr, "Optimale Operatoren in der digitalen
// Bildverarbeitung", dissertation, Universität Heidelberg, 2000,
// doi:10.11588/heidok.00000962 (the 3, 10, 3 derivative weights).
#include "thermal/passes.hpp"

#include <cstddef>

#include "kernel/grid_index.hpp"
#include "runtime/messages.hpp"
#include "thermal/cell_math.hpp"

namespace thermal {
namespace {

// ---- Constants ------------------------------------------------------------------

constexpr float scharr_side = 0.3125f;      // 10/32: Scharr weight of the edge neighbours
constexpr float scharr_corner = 0.09375f;   // 3/32: Scharr weight of the corners
constexpr float peak_factor = 0.7f;         // slope of a peak: 0.7 × its steepest drop
constexpr float edge_curvature_weight = -1.0f / 6.0f;       // κ: edge neighbours' share of the local mean
constexpr float diagonal_curvature_weight = -1.0f / 12.0f;  // κ: diagonal neighbours' share
constexpr float convex_gain = 1.6f;        // m on convex cells at full focus: 1.6 (1 + 20 κ)
constexpr float convex_quadratic = 13.0f;  // curvature gain c1 (13 c1 + 7): 20 at full focus
constexpr float convex_linear = 7.0f;
constexpr float shield_rate = 0.15f;       // loose material shields rock fully at cell_ratio / 0.15
constexpr float talus_weathering = 0.0044f;             // weathering constant k, talus variant
constexpr float rest_plane_weathering = 0.0026399998f;  // k of the rest-plane variant (0x3b2d03d9)
constexpr float talus_transport_rate = 0.2f;            // share of the exchange applied per iteration
constexpr float rest_plane_transport_rate = 0.14f;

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

// ---- Grid access -------------------------------------------------------------------

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using write_accessor = sycl::accessor<float, 2, sycl::access_mode::write, sycl::target::device>;
using update_accessor = sycl::accessor<float, 2, sycl::access_mode::read_write, sycl::target::device>;

template <typename Accessor>
auto* data_of(const Accessor& accessor) {
  return accessor.template get_multi_ptr<sycl::access::decorated::no>().get();
}

// The grids the stencil writes for the two later passes: the slope (talus
// variant) or the two components of the rest gradient (rest-plane variant).
template <Variant V>
struct slope_output;

template <>
struct slope_output<Variant::talus> {
  write_accessor slope;
  float* first() const { return data_of(slope); }
  float* second() const { return nullptr; }
};

template <>
struct slope_output<Variant::rest_plane> {
  write_accessor rest_x;
  write_accessor rest_y;
  float* first() const { return data_of(rest_x); }
  float* second() const { return data_of(rest_y); }
};

// The same grids as the later passes read them.
template <Variant V>
struct slope_input;

template <>
struct slope_input<Variant::talus> {
  read_accessor slope;
  const float* first() const { return data_of(slope); }
  const float* second() const { return nullptr; }
};

template <>
struct slope_input<Variant::rest_plane> {
  read_accessor rest_x;
  read_accessor rest_y;
  const float* first() const { return data_of(rest_x); }
  const float* second() const { return data_of(rest_y); }
};

// ---- Functors ----------------------------------------------------------------------

// The slope stencil, in either variant.
template <Variant V>
struct slope_stencil_kernel {
  read_accessor heights;
  update_accessor sediment;
  update_accessor weathering;
  read_accessor weathering_mask;
  slope_output<V> output;
  stencil_values values;

  void store_cell(std::ptrdiff_t cell, const stencil_result& r) const {
    output.first()[cell] = r.first;
    if constexpr (V == Variant::rest_plane) output.second()[cell] = r.second;
    data_of(sediment)[cell] = r.sediment;
    data_of(weathering)[cell] = r.weathering;
  }

  void strip(const strip_position& p) const {
    const std::ptrdiff_t cell = p.cell(p.first);
    const float* h = data_of(heights) + cell;
    const float* loose = data_of(sediment) + cell;
    const float* weathered = data_of(weathering) + cell;
    // Without a mask every factor is 1, which leaves the amount unchanged.
    float ones[strip_width];
    for (int k = 0; k < strip_width; ++k) ones[k] = 1.0f;
    const float* mask = values.weathering_mask_active ? data_of(weathering_mask) + cell : ones;

    // The square roots in a loop of their own: the others become vector code.
    float length[strip_width];
    for (int k = 0; k < strip_width; ++k)
      length[k] = measure_gradient(load_neighbourhood(h + k, p.stride)).squared_gradient;
    for (int k = 0; k < strip_width; ++k) length[k] = sycl::sqrt(length[k]);

    float first[strip_width], second[strip_width], next_loose[strip_width], next_weathered[strip_width];
    for (int k = 0; k < strip_width; ++k) {
      const neighbourhood a = load_neighbourhood(h + k, p.stride);
      const stencil_result r =
          stencil_cell<V>(a, measure_gradient(a), length[k], loose[k], weathered[k], mask[k], values);
      first[k] = r.first;
      second[k] = r.second;
      next_loose[k] = r.sediment;
      next_weathered[k] = r.weathering;
    }
    store_strip(output.first() + cell, first);
    if constexpr (V == Variant::rest_plane) store_strip(output.second() + cell, second);
    store_strip(data_of(sediment) + cell, next_loose);
    store_strip(data_of(weathering) + cell, next_weathered);
  }

  void border_cell(const strip_position& p, int j) const {
    const std::ptrdiff_t cell = p.cell(j);
    const neighbourhood a = clamped_neighbourhood(data_of(heights), p, j);
    const gradient_parts g = measure_gradient(a);
    const float factor = values.weathering_mask_active ? data_of(weathering_mask)[cell] : 1.0f;
    store_cell(cell, stencil_cell<V>(a, g, sycl::sqrt(g.squared_gradient), data_of(sediment)[cell],
                                     data_of(weathering)[cell], factor, values));
  }

  void operator()(sycl::item<2> item) const { run_strip_item(*this, item, heights.get_range()); }
};

// The neighbour pass, in either variant.
template <Variant V>
struct neighbour_pass_kernel {
  read_accessor heights;
  slope_input<V> measure;
  read_accessor sediment;
  write_accessor transfer;
  write_accessor sediment_back;
  float talus_drop;

  VORN_CELL_INLINE float transfer_of(const neighbourhood& h, std::ptrdiff_t cell) const {
    if constexpr (V == Variant::talus)
      return talus_transfer(h, measure.first()[cell], talus_drop);
    else
      return rest_transfer(h, measure.first()[cell], measure.second()[cell]);
  }

  void strip(const strip_position& p) const {
    const std::ptrdiff_t cell = p.cell(p.first);
    const float* h = data_of(heights) + cell;
    const float* loose = data_of(sediment) + cell;
    float t[strip_width], negated_outflow[strip_width];
    for (int k = 0; k < strip_width; ++k) {
      t[k] = transfer_of(load_neighbourhood(h + k, p.stride), cell + k);
      negated_outflow[k] = -smaller(t[k], loose[k]);
    }
    store_strip(data_of(transfer) + cell, t);
    store_strip(data_of(sediment_back) + cell, negated_outflow);
  }

  void border_cell(const strip_position& p, int j) const {
    const float* h = data_of(heights);
    const std::ptrdiff_t cell = p.cell(j);
    float t = 0.0f;
    if constexpr (V == Variant::talus)
      t = transfer_of(inside_neighbourhood(h, p, j), cell);
    else if (!p.on_ring(j))
      t = transfer_of(load_neighbourhood(h + cell, p.stride), cell);
    data_of(transfer)[cell] = t;
    data_of(sediment_back)[cell] = -smaller(t, data_of(sediment)[cell]);
  }

  void operator()(sycl::item<2> item) const { run_strip_item(*this, item, heights.get_range()); }
};

// The transport, in either variant.
template <Variant V>
struct transport_kernel {
  read_accessor heights;
  read_accessor sediment;
  read_accessor transfer;
  slope_input<V> measure;
  read_accessor removal_map;
  update_accessor sediment_back;
  write_accessor heights_back;
  float talus_drop;
  bool removal_map_active;
  float removal_strength;

  static constexpr float rate = V == Variant::talus ? talus_transport_rate : rest_plane_transport_rate;

  gather_inputs inputs_at(std::ptrdiff_t cell, std::ptrdiff_t stride) const {
    const float* second = V == Variant::rest_plane ? measure.second() + cell : nullptr;
    return {data_of(heights) + cell, data_of(sediment) + cell, data_of(transfer) + cell, measure.first() + cell,
            second, stride};
  }

  void strip(const strip_position& p) const {
    const std::ptrdiff_t cell = p.cell(p.first);
    const gather_inputs in = inputs_at(cell, p.stride);
    const float* negated_outflow = data_of(sediment_back) + cell;
    // Without a removal map every factor is 1: e = removal_strength.
    float ones[strip_width];
    for (int k = 0; k < strip_width; ++k) ones[k] = 1.0f;
    const float* removal = removal_map_active ? data_of(removal_map) + cell : ones;

    float next_heights[strip_width], next_loose[strip_width];
    for (int k = 0; k < strip_width; ++k) {
      gather_inputs lane = in;
      lane.heights += k;
      lane.sediment += k;
      lane.transfer += k;
      lane.first += k;
      if constexpr (V == Variant::rest_plane) lane.second += k;
      const float incoming = incoming_of<V>(lane, talus_drop);
      const float change = transport_change(rate, negated_outflow[k], incoming, removal_strength, removal[k]);
      next_heights[k] = in.heights[k] + change;
      next_loose[k] = in.sediment[k] + change;
    }
    store_strip(data_of(heights_back) + cell, next_heights);
    store_strip(data_of(sediment_back) + cell, next_loose);
  }

  void border_cell(const strip_position& p, int j) const {
    const std::ptrdiff_t cell = p.cell(j);
    const float incoming = p.on_ring(j) ? 0.0f : incoming_of<V>(inputs_at(cell, p.stride), talus_drop);
    const float factor = removal_map_active ? data_of(removal_map)[cell] : 1.0f;
    const float change = transport_change(rate, data_of(sediment_back)[cell], incoming, removal_strength, factor);
    data_of(heights_back)[cell] = data_of(heights)[cell] + change;
    data_of(sediment_back)[cell] = data_of(sediment)[cell] + change;
  }

  void operator()(sycl::item<2> item) const { run_strip_item(*this, item, heights.get_range()); }
};

// ---- Host helpers -------------------------------------------------------------------

[[noreturn]] void throw_invalid(const char* message) {
  throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), message);
}

// A map the kernels read must have the level's extent.
void check_map(const sycl::buffer<float, 2>& map, bool active, const sycl::range<2>& range) {
  if (active && map.get_range() != range) throw_invalid(message_c_str(MessageId::thermal_map_extent));
}

stencil_values stencil_values_of(const PassValues& v) {
  return {v.cell_ratio,  v.inv_cell_ratio,  v.talus_slope, v.focus_convexity,
          v.focus_blend, v.weathering_rate, v.weathering_mask_active};
}

template <Variant V>
slope_output<V> make_slope_output(IterationGrids& g, sycl::handler& cgh) {
  if constexpr (V == Variant::talus)
    return {write_accessor(g.slope, cgh, sycl::write_only)};
  else
    return {write_accessor(g.rest_gradient_x, cgh, sycl::write_only),
            write_accessor(g.rest_gradient_y, cgh, sycl::write_only)};
}

template <Variant V>
slope_input<V> make_slope_input(IterationGrids& g, sycl::handler& cgh) {
  if constexpr (V == Variant::talus)
    return {read_accessor(g.slope, cgh, sycl::read_only)};
  else
    return {read_accessor(g.rest_gradient_x, cgh, sycl::read_only),
            read_accessor(g.rest_gradient_y, cgh, sycl::read_only)};
}

template <Variant V>
void submit_slope_stencil(sycl::queue& queue, IterationGrids& g, const PassValues& v) {
  check_map(g.weathering_mask, v.weathering_mask_active, g.heights.get_range());
  queue.submit([&](sycl::handler& cgh) {
    const slope_stencil_kernel<V> kernel{read_accessor(g.heights, cgh, sycl::read_only),
                                         update_accessor(g.sediment, cgh, sycl::read_write),
                                         update_accessor(g.weathering, cgh, sycl::read_write),
                                         read_accessor(g.weathering_mask, cgh, sycl::read_only),
                                         make_slope_output<V>(g, cgh),
                                         stencil_values_of(v)};
    cgh.parallel_for(strip_range(g.heights.get_range()), kernel);
  });
}

template <Variant V>
void submit_neighbour_pass(sycl::queue& queue, IterationGrids& g, const PassValues& v) {
  queue.submit([&](sycl::handler& cgh) {
    const neighbour_pass_kernel<V> kernel{read_accessor(g.heights, cgh, sycl::read_only),
                                          make_slope_input<V>(g, cgh),
                                          read_accessor(g.sediment, cgh, sycl::read_only),
                                          write_accessor(g.transfer, cgh, sycl::write_only),
                                          write_accessor(g.sediment_back, cgh, sycl::write_only),
                                          v.talus_drop};
    cgh.parallel_for(strip_range(g.heights.get_range()), kernel);
  });
}

template <Variant V>
void submit_transport(sycl::queue& queue, IterationGrids& g, const PassValues& v) {
  check_map(g.removal_map, v.removal_map_active, g.heights.get_range());
  queue.submit([&](sycl::handler& cgh) {
    const transport_kernel<V> kernel{read_accessor(g.heights, cgh, sycl::read_only),
                                     read_accessor(g.sediment, cgh, sycl::read_only),
                                     read_accessor(g.transfer, cgh, sycl::read_only),
                                     make_slope_input<V>(g, cgh),
                                     read_accessor(g.removal_map, cgh, sycl::read_only),
                                     update_accessor(g.sediment_back, cgh, sycl::read_write),
                                     write_accessor(g.heights_back, cgh, sycl::write_only),
                                     v.talus_drop,
                                     v.removal_map_active,
                                     v.removal_strength};
    cgh.parallel_for(strip_range(g.heights.get_range()), kernel);
  });
}

}  // namespace

// ---- Submission ------------------------------------------------------------------------

void submit_slope_stencil(sycl::queue& queue, Variant variant, IterationGrids& grids, const PassValues& values) {
  if (variant == Variant::talus)
    submit_slope_stencil<Variant::talus>(queue, grids, values);
  else
    submit_slope_stencil<Variant::rest_plane>(queue, grids, values);
}

void submit_neighbour_pass(sycl::queue& queue, Variant variant, IterationGrids& grids, const PassValues& values) {
  if (variant == Variant::talus)
    submit_neighbour_pass<Variant::talus>(queue, grids, values);
  else
    submit_neighbour_pass<Variant::rest_plane>(queue, grids, values);
}

void submit_transport(sycl::queue& queue, Variant variant, IterationGrids& grids, const PassValues& values) {
  if (variant == Variant::talus)
    submit_transport<Variant::talus>(queue, grids, values);
  else
    submit_transport<Variant::rest_plane>(queue, grids, values);
}

void submit_iteration(sycl::queue& queue, Variant variant, IterationGrids& grids, const PassValues& values) {
  submit_slope_stencil(queue, variant, grids, values);
  submit_neighbour_pass(queue, variant, grids, values);
  submit_transport(queue, variant, grids, values);
}

}  // namespace thermal
