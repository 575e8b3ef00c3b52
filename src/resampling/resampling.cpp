// Halving and doubling kernels and their wrappers (see resampling.hpp for the
// weights and the rules for absent and degenerate grids).
//
// Each kernel runs one work-item per output cell and writes only that cell,
// gathering from the input, so its result does not depend on the order in
// which the work-items run. The buffer form reads through a read accessor
// and writes through a write accessor that discards the output's earlier
// contents; the device-array forms index in signed 32-bit arithmetic with the
// extents captured by value.
#include "resampling/resampling.hpp"
#include "runtime/device_grid.hpp"

namespace resampling {
namespace {

// ---- Functors -----------------------------------------------------------------

// Members in capture order: the output grid (data, width, height), then the
// input grid; for buffers, the two accessors.
template <typename Out, typename In>
struct downsample_magic_kernel {
  Out out;
  In in;

  void operator()(sycl::item<2> item) const {
    const int i = static_cast<int>(item[0]);
    const int j = static_cast<int>(item[1]);
    out(i, j) = downsample_magic_cell(in, i, j);
  }
};

// Deduction guides spelled out: clang before 17 deduces no aggregate's arguments.
template <typename Out, typename In>
downsample_magic_kernel(Out, In) -> downsample_magic_kernel<Out, In>;

template <typename Out, typename In>
struct downsample_box_kernel {
  Out out;
  In in;

  void operator()(sycl::item<2> item) const {
    const int i = static_cast<int>(item[0]);
    const int j = static_cast<int>(item[1]);
    out(i, j) = downsample_box_cell(in, i, j);
  }
};

template <typename Out, typename In>
struct upsample_box_kernel {
  Out out;
  In in;

  void operator()(sycl::item<2> item) const {
    const int y = static_cast<int>(item[0]);
    const int x = static_cast<int>(item[1]);
    out(y, x) = upsample_box_cell(in, y, x);
  }
};

// ---- Host helpers -----------------------------------------------------------------

// The device-array form of a kernel: one work-item per cell of `out`, on the
// queue of `in`. Nothing is submitted for an empty output.
template <template <typename, typename> class Kernel>
void submit_on_arrays(const usm_ptr<float, 2>& in, const usm_ptr<float, 2>& out) {
  const device_grid<float> out_grid = grid_of(out);
  const device_grid<const float> in_grid = grid_of(in);
  if (out.count() == 0) return;
  const Kernel<device_grid<float>, device_grid<const float>> kernel{out_grid, in_grid};
  in.queue().parallel_for(out.extent(), kernel);
}

// The halved extent of a downsample_magic result; an empty one becomes 1 × 1.
sycl::range<2> magic_extent(const sycl::range<2>& extent) {
  const sycl::range<2> half = halved_extent(extent);
  return half.size() == 0 ? sycl::range<2>(1, 1) : half;
}

}  // namespace

// ---- Kernels ------------------------------------------------------------------

void downsample_magic(sycl::buffer<float, 2>& in, sycl::buffer<float, 2>& out, sycl::queue& q) {
  q.submit([&](sycl::handler& cgh) {
    sycl::accessor in_access(in, cgh, sycl::read_only);
    sycl::accessor out_access(out, cgh, sycl::write_only, sycl::no_init);
    const downsample_magic_kernel kernel{accessor_grid{out_access}, accessor_grid{in_access}};
    cgh.parallel_for(out.get_range(), kernel);
  });
}

void downsample_magic(const usm_ptr<float, 2>& in, const usm_ptr<float, 2>& out) {
  submit_on_arrays<downsample_magic_kernel>(in, out);
}

void downsample_box(const usm_ptr<float, 2>& in, const usm_ptr<float, 2>& out) {
  submit_on_arrays<downsample_box_kernel>(in, out);
}

// ---- Wrappers -----------------------------------------------------------------

sycl::buffer<float, 2> downsampled_magic(sycl::buffer<float, 2>& in, sycl::queue& q) {
  if (in.get_range().size() == 1) return in;
  sycl::buffer<float, 2> out(magic_extent(in.get_range()));
  downsample_magic(in, out, q);
  return out;
}

usm_ptr<float, 2> downsampled_magic(const usm_ptr<float, 2>& in) {
  if (in.data() == nullptr || in.count() == 1) return in;
  usm_ptr<float, 2> out(magic_extent(in.extent()), in.queue());
  downsample_magic(in, out);
  return out;
}

usm_ptr<float, 2> downsampled_box(const usm_ptr<float, 2>& in) {
  if (in.data() == nullptr) return in;
  usm_ptr<float, 2> out(halved_extent(in.extent()), in.queue());
  downsample_box(in, out);
  return out;
}

usm_ptr<float, 2> upsample_box(const usm_ptr<float, 2>& in) {
  if (in.data() == nullptr) return in;
  const sycl::range<2>& extent = in.extent();
  check_32bit_extent(2 * extent[0], 2 * extent[1]);
  usm_ptr<float, 2> out(sycl::range<2>(2 * extent[0], 2 * extent[1]), in.queue());
  submit_on_arrays<upsample_box_kernel>(in, out);
  return out;
}

}  // namespace resampling
