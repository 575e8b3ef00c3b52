// The shaping pass kernels (the rules are in shaping.hpp).
#include "parallel_erosion/shaping.hpp"

#include "kernel/grid_index.hpp"

namespace parallel_erosion {
namespace {

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using write_accessor = sycl::accessor<float, 2, sycl::access_mode::write, sycl::target::device>;
using update_accessor = sycl::accessor<float, 2, sycl::access_mode::read_write, sycl::target::device>;

template <typename T, typename Accessor>
device_grid<T> grid_view(const Accessor& accessor) {
  const sycl::range<2> extent = accessor.get_range();
  return device_grid<T>{accessor.template get_multi_ptr<sycl::access::decorated::no>().get(),
                        static_cast<std::int32_t>(extent[1]), static_cast<std::int32_t>(extent[0])};
}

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

template <bool WithMask>
struct shaping_step_kernel {
  read_accessor heights;
  read_accessor channel_mask;
  write_accessor channel_mask_next;
  write_accessor shape_delta;
  update_accessor erosion_map;
  shaping_constants constants;

  void operator()(sycl::item<2> item) const {
    const int i = static_cast<int>(item[0]);
    const int j = static_cast<int>(item[1]);
    const neighbourhood3 h = gather(grid_view<const float>(heights), i, j);
    const float c = shaping_rate(h, constants);
    float delta = c * constants.shaping_factor;
    if constexpr (WithMask) {
      const float mask =
          dilated_mask(h, gather(grid_view<const float>(channel_mask), i, j), constants.cell_to_height);
      channel_mask_next[item] = mask;
      delta = (mask * constants.shaping_factor) * c;
    }
    shape_delta[item] = delta;
    erosion_map[item] = delta + erosion_map[item];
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
    cgh.parallel_for(heights.get_range(), kernel);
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
