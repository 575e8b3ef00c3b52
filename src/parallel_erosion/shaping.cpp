// The shaping pass kernels (the rules are in shaping.hpp).
#include "parallel_erosion/shaping.hpp"

#include "kernel/grid_index.hpp"

namespace parallel_erosion {
namespace {

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using write_accessor = sycl::accessor<float, 2, sycl::access_mode::write, sycl::target::device>;
using update_accessor = sycl::accessor<float, 2, sycl::access_mode::read_write, sycl::target::device>;

// The clamped 3 × 3 neighbourhood of (i, j) in `grid`.
[[gnu::always_inline]] inline neighbourhood3 gather(const device_grid<const float>& grid, int i, int j) {
  const int rows[3] = {clamp_low(i - 1), i, clamp_high(i + 1, grid.rows())};
  const int columns[3] = {clamp_low(j - 1), j, clamp_high(j + 1, grid.columns())};
  neighbourhood3 n{};
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) n.h[a][b] = grid(rows[a], columns[b]);
  return n;
}

struct grow_channel_mask_kernel {
  read_accessor flow_map;
  update_accessor channel_mask;

  void operator()(sycl::item<2> item) const { channel_mask[item] = grown_mask(channel_mask[item], flow_map[item]); }
};

// Cells per strip of the shaping step: eight floats fill one 256-bit vector.
constexpr int strip_width = 8;

// The step for cell (i, j) one at a time (border strips): the rate, the mask
// and the outputs.
template <bool WithMask>
[[gnu::always_inline]] inline void shape_cell(const device_grid<const float>& heights,
                                              const device_grid<const float>& mask, const device_grid<float>& mask_next,
                                              const device_grid<float>& delta, const device_grid<float>& erosion,
                                              const shaping_constants& k, int i, int j) {
  const neighbourhood3 h = gather(heights, i, j);
  const float c = shaping_rate(h, k);
  float change = c * k.shaping_factor;
  if constexpr (WithMask) {
    const float m = dilated_mask(h, gather(mask, i, j), k.cell_to_height);
    mask_next(i, j) = m;
    change = (m * k.shaping_factor) * c;
  }
  delta(i, j) = change;
  erosion(i, j) = change + erosion(i, j);
}

// The neighbourhood of lane l of a strip from its three rows (columns
// j0 − 1 … j0 + 8), written out so that the lane loop has no inner loop.
[[gnu::always_inline]] inline neighbourhood3 lane_neighbourhood(const float (&r)[3][strip_width + 2], int l) {
  return neighbourhood3{{{r[0][l], r[0][l + 1], r[0][l + 2]},
                         {r[1][l], r[1][l + 1], r[1][l + 2]},
                         {r[2][l], r[2][l + 1], r[2][l + 2]}}};
}

// One work-item per strip of 8 cells of a row. A strip whose neighbourhoods
// all lie inside the grid loads its three rows once and runs the per-cell
// rules lane by lane in a loop without branches or calls, which the compiler
// turns into vector instructions (each lane computes exactly what the
// one-cell code computes); the border strips take the cells one at a time.
template <bool WithMask>
struct shaping_step_kernel {
  read_accessor heights;
  read_accessor channel_mask;
  write_accessor channel_mask_next;
  write_accessor shape_delta;
  update_accessor erosion_map;
  shaping_constants constants;

  void operator()(sycl::item<2> item) const {
    const device_grid<const float> h = grid_of<const float>(heights);
    const device_grid<const float> mask = WithMask ? grid_of<const float>(channel_mask) : h;
    const device_grid<float> mask_next = grid_of<float>(channel_mask_next);
    const device_grid<float> delta = grid_of<float>(shape_delta);
    const device_grid<float> erosion = grid_of<float>(erosion_map);
    const int i = static_cast<int>(item[0]);
    const int j0 = static_cast<int>(item[1]) * strip_width;
    const int rows = h.rows();
    const int columns = h.columns();
    if (i < 1 || i + 1 >= rows || j0 < 1 || j0 + strip_width + 1 > columns) {
      const int end = j0 + strip_width < columns ? j0 + strip_width : columns;
      for (int j = j0; j < end; ++j) shape_cell<WithMask>(h, mask, mask_next, delta, erosion, constants, i, j);
      return;
    }
    float rows3[3][strip_width + 2];
    float masks3[3][strip_width + 2];
    for (int a = 0; a < 3; ++a)
      for (int l = 0; l < strip_width + 2; ++l) {
        rows3[a][l] = h(i - 1 + a, j0 - 1 + l);
        masks3[a][l] = WithMask ? mask(i - 1 + a, j0 - 1 + l) : 0.0f;
      }
    float change[strip_width];
    float next_mask[strip_width];
    for (int l = 0; l < strip_width; ++l) {
      const neighbourhood3 n = lane_neighbourhood(rows3, l);
      const float c = shaping_rate(n, constants);
      if constexpr (WithMask) {
        next_mask[l] = dilated_mask(n, lane_neighbourhood(masks3, l), constants.cell_to_height);
        change[l] = (next_mask[l] * constants.shaping_factor) * c;
      } else {
        next_mask[l] = 0.0f;
        change[l] = c * constants.shaping_factor;
      }
    }
    for (int l = 0; l < strip_width; ++l) {
      const int j = j0 + l;
      if constexpr (WithMask) mask_next(i, j) = next_mask[l];
      delta(i, j) = change[l];
      erosion(i, j) = change[l] + erosion(i, j);
    }
  }
};

struct apply_shape_delta_kernel {
  update_accessor shape_delta;
  update_accessor heights;

  void operator()(sycl::item<2> item) const {
    heights[item] = heights[item] + shape_delta[item];
    shape_delta[item] = 0.0f;
  }
};

}  // namespace

template <bool WithMask>
void submit_shaping(sycl::queue& queue, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map,
                    sycl::buffer<float, 2>& shape_delta, sycl::buffer<float, 2>& channel_mask,
                    sycl::buffer<float, 2>& channel_mask_next, sycl::buffer<float, 2>& erosion_map,
                    const shaping_constants& constants) {
  if constexpr (WithMask) {
    queue.submit([&](sycl::handler& cgh) {
      const grow_channel_mask_kernel kernel{read_accessor(flow_map, cgh, sycl::read_only),
                                            update_accessor(channel_mask, cgh, sycl::read_write)};
      cgh.parallel_for(flow_map.get_range(), kernel);
    });
  }
  queue.submit([&](sycl::handler& cgh) {
    // Without the mask the mask accessors are bound (possibly to 1 × 1
    // placeholders) but never read or written.
    const shaping_step_kernel<WithMask> kernel{read_accessor(heights, cgh, sycl::read_only),
                                               read_accessor(channel_mask, cgh, sycl::read_only),
                                               write_accessor(channel_mask_next, cgh, sycl::write_only),
                                               write_accessor(shape_delta, cgh, sycl::write_only),
                                               update_accessor(erosion_map, cgh, sycl::read_write),
                                               constants};
    const sycl::range<2> extent = heights.get_range();
    cgh.parallel_for(sycl::range<2>(extent[0], (extent[1] + strip_width - 1) / strip_width), kernel);
  });
  queue.submit([&](sycl::handler& cgh) {
    const apply_shape_delta_kernel kernel{update_accessor(shape_delta, cgh, sycl::read_write),
                                          update_accessor(heights, cgh, sycl::read_write)};
    cgh.parallel_for(heights.get_range(), kernel);
  });
}

template void submit_shaping<true>(sycl::queue&, sycl::buffer<float, 2>&, sycl::buffer<float, 2>&,
                                   sycl::buffer<float, 2>&, sycl::buffer<float, 2>&, sycl::buffer<float, 2>&,
                                   sycl::buffer<float, 2>&, const shaping_constants&);
template void submit_shaping<false>(sycl::queue&, sycl::buffer<float, 2>&, sycl::buffer<float, 2>&,
                                    sycl::buffer<float, 2>&, sycl::buffer<float, 2>&, sycl::buffer<float, 2>&,
                                    sycl::buffer<float, 2>&, const shaping_constants&);

}  // namespace parallel_erosion
