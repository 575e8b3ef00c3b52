// Detail, upsampling and fold kernels of the Laplacian pyramid (the rule and
// its evaluation orders are in pyramid.hpp).
//
// Each kernel runs one work-item per fine cell, gathers the four coarse cells
// of its quad and writes only its own fine cell, so the result does not depend
// on the order of the work-items. Buffer forms read through read accessors
// and write through a write accessor that discards the old contents (every
// cell is written); device-array forms index in signed 32-bit arithmetic.
#include "resampling/pyramid.hpp"

#include "resampling/resampling.hpp"

namespace pyramid {
namespace {

// ---- Constants ------------------------------------------------------------------

inline constexpr const char* extent_mismatch_message = "Pyramid grids of one level differ in extent";
inline constexpr const char* empty_coarse_message = "Coarse pyramid grid is empty";
inline constexpr const char* absent_array_message = "Pyramid grid has no data";

// ---- Functors -----------------------------------------------------------------

// detail[i][j] = fine[i][j] − U(coarse) at (i, j).
template <typename Fine, typename Coarse, typename Out>
struct detail_kernel {
  Fine fine;
  Coarse coarse;
  Out detail;

  void operator()(sycl::item<2> item) const {
    const int i = static_cast<int>(item[0]);
    const int j = static_cast<int>(item[1]);
    detail(i, j) = laplacian_detail(fine(i, j), gather_quad(coarse, i, j));
  }
};

// Deduction guides spelled out: clang before 17 deduces no aggregate's arguments.
template <typename Fine, typename Coarse, typename Out>
detail_kernel(Fine, Coarse, Out) -> detail_kernel<Fine, Coarse, Out>;

// fine[i][j] = U(coarse) at (i, j).
template <typename Coarse, typename Out>
struct upsample_kernel {
  Coarse coarse;
  Out fine;

  void operator()(sycl::item<2> item) const {
    const int i = static_cast<int>(item[0]);
    const int j = static_cast<int>(item[1]);
    fine(i, j) = laplacian_upsample(gather_quad(coarse, i, j));
  }
};

template <typename Coarse, typename Out>
upsample_kernel(Coarse, Out) -> upsample_kernel<Coarse, Out>;

// fine[i][j] = U(coarse) at (i, j) + gain × detail[i][j].
template <typename Coarse, typename Detail, typename Out>
struct fold_kernel {
  Coarse coarse;
  Detail detail;
  float gain;
  Out fine;

  void operator()(sycl::item<2> item) const {
    const int i = static_cast<int>(item[0]);
    const int j = static_cast<int>(item[1]);
    fine(i, j) = laplacian_fold(gather_quad(coarse, i, j), detail(i, j), gain);
  }
};

template <typename Coarse, typename Detail, typename Out>
fold_kernel(Coarse, Detail, float, Out) -> fold_kernel<Coarse, Detail, Out>;

// ---- Host helpers -------------------------------------------------------------------

[[noreturn]] void throw_invalid(const char* message) {
  throw sycl::exception(sycl::make_error_code(sycl::errc::invalid), message);
}

// A coarse grid must have a cell for every tap, and the fine-extent grids
// (fine, detail) one extent.
void check_extents(const sycl::range<2>& coarse, const sycl::range<2>& fine, const sycl::range<2>& other) {
  if (coarse.size() == 0) throw_invalid(empty_coarse_message);
  if (fine != other) throw_invalid(extent_mismatch_message);
}

// Device arrays must also hold data: an absent array (null data) has none.
void check_arrays(const usm_ptr<float, 2>& coarse, const usm_ptr<float, 2>& fine, const usm_ptr<float, 2>& other) {
  check_extents(coarse.extent(), fine.extent(), other.extent());
  if (coarse.data() == nullptr || (fine.count() != 0 && (fine.data() == nullptr || other.data() == nullptr)))
    throw_invalid(absent_array_message);
}

}  // namespace

// ---- Buffer forms -----------------------------------------------------------------

void submit_detail(sycl::queue& q, sycl::buffer<float, 2>& fine, sycl::buffer<float, 2>& coarse,
                   sycl::buffer<float, 2>& detail) {
  check_extents(coarse.get_range(), fine.get_range(), detail.get_range());
  q.submit([&](sycl::handler& cgh) {
    sycl::accessor fine_access(fine, cgh, sycl::read_only);
    sycl::accessor coarse_access(coarse, cgh, sycl::read_only);
    sycl::accessor detail_access(detail, cgh, sycl::write_only, sycl::no_init);
    const detail_kernel kernel{accessor_grid{fine_access}, accessor_grid{coarse_access}, accessor_grid{detail_access}};
    cgh.parallel_for(fine.get_range(), kernel);
  });
}

void submit_laplacian_upsample(sycl::queue& q, sycl::buffer<float, 2>& coarse, sycl::buffer<float, 2>& fine) {
  check_extents(coarse.get_range(), fine.get_range(), fine.get_range());
  q.submit([&](sycl::handler& cgh) {
    sycl::accessor coarse_access(coarse, cgh, sycl::read_only);
    sycl::accessor fine_access(fine, cgh, sycl::write_only, sycl::no_init);
    const upsample_kernel kernel{accessor_grid{coarse_access}, accessor_grid{fine_access}};
    cgh.parallel_for(fine.get_range(), kernel);
  });
}

void submit_fold(sycl::queue& q, sycl::buffer<float, 2>& coarse, sycl::buffer<float, 2>& detail,
                 sycl::buffer<float, 2>& fine, float gain) {
  check_extents(coarse.get_range(), fine.get_range(), detail.get_range());
  q.submit([&](sycl::handler& cgh) {
    sycl::accessor coarse_access(coarse, cgh, sycl::read_only);
    sycl::accessor detail_access(detail, cgh, sycl::read_only);
    sycl::accessor fine_access(fine, cgh, sycl::write_only, sycl::no_init);
    const fold_kernel kernel{accessor_grid{coarse_access}, accessor_grid{detail_access}, gain,
                             accessor_grid{fine_access}};
    cgh.parallel_for(fine.get_range(), kernel);
  });
}

sycl::buffer<float, 2> downsample_with_detail(sycl::queue& q, sycl::buffer<float, 2>& fine,
                                              sycl::buffer<float, 2>& detail) {
  sycl::buffer<float, 2> coarse = resampling::downsampled_magic(fine, q);
  submit_detail(q, fine, coarse, detail);
  return coarse;
}

// ---- Device-array forms -----------------------------------------------------------

void submit_detail(const usm_ptr<float, 2>& fine, const usm_ptr<float, 2>& coarse, const usm_ptr<float, 2>& detail) {
  check_arrays(coarse, fine, detail);
  const detail_kernel<device_grid<const float>, device_grid<const float>, device_grid<float>> kernel{
      grid_of(fine), grid_of(coarse), grid_of(detail)};
  if (fine.count() != 0) fine.queue().parallel_for(fine.extent(), kernel);
}

void submit_laplacian_upsample(const usm_ptr<float, 2>& coarse, const usm_ptr<float, 2>& fine) {
  check_arrays(coarse, fine, fine);
  const upsample_kernel<device_grid<const float>, device_grid<float>> kernel{grid_of(coarse), grid_of(fine)};
  if (fine.count() != 0) coarse.queue().parallel_for(fine.extent(), kernel);
}

void submit_fold(const usm_ptr<float, 2>& coarse, const usm_ptr<float, 2>& detail, const usm_ptr<float, 2>& fine,
                 float gain) {
  check_arrays(coarse, fine, detail);
  const fold_kernel<device_grid<const float>, device_grid<const float>, device_grid<float>> kernel{
      grid_of(coarse), grid_of(detail), gain, grid_of(fine)};
  if (fine.count() != 0) coarse.queue().parallel_for(fine.extent(), kernel);
}

usm_ptr<float, 2> downsample_with_detail(const usm_ptr<float, 2>& fine, const usm_ptr<float, 2>& detail) {
  usm_ptr<float, 2> coarse = resampling::downsampled_magic(fine);
  submit_detail(fine, coarse, detail);
  return coarse;
}

}  // namespace pyramid
