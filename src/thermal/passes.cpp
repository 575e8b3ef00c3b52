// The slope stencil, neighbour pass and transport kernels of thermal
// weathering, in the talus and rest-plane variants; their per-cell maths,
// with the formulas, is in pass_math.hpp.
//
// Work decomposition: one work-item per strip of strip_width cells of a row
// (the last strip of a row may be shorter). A strip whose cells are all
// interior runs the one-cell functions in a loop per stage over its cells,
// which the compiler vectorises (kernel/strip.hpp); any other cell is
// computed by itself with the border rules. Both give the same bits for a
// cell. Every work-item writes only its own cells and reads neighbours only from grids the kernel
// does not write, so the result does not depend on the order of the
// work-items. Each drop is evaluated alike in the neighbour pass (by the
// sender) and in the transport (by the receiver), and the eight terms are
// always summed in the order NW, N, NE, W, E, SW, S, SE.
#include "thermal/passes.hpp"

#include <cstddef>

#include "kernel/grid_index.hpp"
#include "runtime/messages.hpp"
#include "thermal/cell_math.hpp"
#include "thermal/pass_math.hpp"

namespace thermal {
namespace {

// ---- Grid access -------------------------------------------------------------------

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using write_accessor = sycl::accessor<float, 2, sycl::access_mode::write, sycl::target::device>;
using update_accessor = sycl::accessor<float, 2, sycl::access_mode::read_write, sycl::target::device>;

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
    // Without a mask every factor is 1, which leaves the amount unchanged.
    float ones[strip_width];
    for (int k = 0; k < strip_width; ++k) ones[k] = 1.0f;
    const float* mask = values.weathering_mask_active ? data_of(weathering_mask) + cell : ones;
    float* second = nullptr;
    if constexpr (V == Variant::rest_plane) second = output.second() + cell;
    strip_cells(data_of(heights) + cell, p.stride, data_of(sediment) + cell, data_of(weathering) + cell, mask,
                output.first() + cell, second, values);
  }

  // The cells of a whole interior strip. Every pointer reaches a grid of its
  // own (sediment and weathering are updated in place, each through one
  // pointer), so the results go from vector registers straight to the grids.
  VORN_CELL_INLINE static void strip_cells(const float* __restrict h, std::ptrdiff_t stride, float* __restrict loose,
                                           float* __restrict weathered, const float* __restrict mask,
                                           float* __restrict first, float* __restrict second,
                                           const stencil_values& values) {
    // The square roots in a loop of their own: the others become vector code.
    float length[strip_width];
    for (int k = 0; k < strip_width; ++k)
      length[k] = measure_gradient(load_neighbourhood(h + k, stride)).squared_gradient;
    for (int k = 0; k < strip_width; ++k) length[k] = sycl::sqrt(length[k]);

    for (int k = 0; k < strip_width; ++k) {
      const neighbourhood a = load_neighbourhood(h + k, stride);
      const stencil_result r =
          stencil_cell<V>(a, measure_gradient(a), length[k], loose[k], weathered[k], mask[k], values);
      first[k] = r.first;
      if constexpr (V == Variant::rest_plane) second[k] = r.second;
      loose[k] = r.sediment;
      weathered[k] = r.weathering;
    }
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
    const float* second = nullptr;
    if constexpr (V == Variant::rest_plane) second = measure.second() + cell;
    strip_cells(data_of(heights) + cell, p.stride, measure.first() + cell, second, data_of(sediment) + cell,
                data_of(transfer) + cell, data_of(sediment_back) + cell, talus_drop);
  }

  // The cells of a whole interior strip, every pointer to a grid of its own.
  VORN_CELL_INLINE static void strip_cells(const float* __restrict h, std::ptrdiff_t stride,
                                           const float* __restrict first, const float* __restrict second,
                                           const float* __restrict loose, float* __restrict t,
                                           float* __restrict negated_outflow, float talus_drop) {
    for (int k = 0; k < strip_width; ++k) {
      const neighbourhood a = load_neighbourhood(h + k, stride);
      float transfer_k;
      if constexpr (V == Variant::talus)
        transfer_k = talus_transfer(a, first[k], talus_drop);
      else
        transfer_k = rest_transfer(a, first[k], second[k]);
      t[k] = transfer_k;
      negated_outflow[k] = -smaller(transfer_k, loose[k]);
    }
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
    // Without a removal map every factor is 1: e = removal_strength.
    float ones[strip_width];
    for (int k = 0; k < strip_width; ++k) ones[k] = 1.0f;
    const float* removal = removal_map_active ? data_of(removal_map) + cell : ones;
    const float* second = nullptr;
    if constexpr (V == Variant::rest_plane) second = measure.second() + cell;
    strip_cells(data_of(heights) + cell, data_of(sediment) + cell, data_of(transfer) + cell, measure.first() + cell,
                second, p.stride, removal, data_of(sediment_back) + cell, data_of(heights_back) + cell, talus_drop,
                removal_strength);
  }

  // The cells of a whole interior strip, every pointer to a grid of its own:
  // sediment_back holds the negated outflow and receives the next sediment.
  VORN_CELL_INLINE static void strip_cells(const float* __restrict h, const float* __restrict loose,
                                           const float* __restrict transfer, const float* __restrict first,
                                           const float* __restrict second, std::ptrdiff_t stride,
                                           const float* __restrict removal, float* __restrict sediment_back,
                                           float* __restrict heights_back, float talus_drop, float removal_strength) {
    for (int k = 0; k < strip_width; ++k) {
      const gather_inputs lane{h + k, loose + k, transfer + k, first + k,
                               V == Variant::rest_plane ? second + k : nullptr, stride};
      const float incoming = incoming_of<V>(lane, talus_drop);
      const float change = transport_change(rate, sediment_back[k], incoming, removal_strength, removal[k]);
      heights_back[k] = h[k] + change;
      sediment_back[k] = loose[k] + change;
    }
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
