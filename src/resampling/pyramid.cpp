// Detail, upsampling and fold kernels of the Laplacian pyramid (the rule and
// its evaluation orders are in pyramid.hpp).
//
// Each kernel runs one work-item per fine cell (submit_cells), gathers the
// four coarse cells of its quad and writes only its own fine cell, so the
// result does not depend on the order of the work-items. Buffer forms read
// through read accessors and write through a write accessor that discards the
// old contents (every cell is written); device-array forms index in signed
// 32-bit arithmetic.
#include "resampling/pyramid.hpp"

#include "resampling/resampling.hpp"

namespace pyramid {
namespace {

// ---- Constants ------------------------------------------------------------------

inline constexpr const char* extent_mismatch_message = message_c_str(MessageId::pyramid_extent_mismatch);
inline constexpr const char* empty_coarse_message = message_c_str(MessageId::pyramid_empty_coarse);
inline constexpr const char* absent_array_message = message_c_str(MessageId::pyramid_absent_array);

// ---- Functors -----------------------------------------------------------------
//
// Per-cell functors for submit_cells: the views of the grids in the order
// they are passed, the output last.

// detail[i][j] = fine[i][j] − U(coarse) at (i, j).
template <typename Values, typename Fine, typename Coarse, typename Out>
struct detail_kernel {
  Values values;
  Fine fine;
  Coarse coarse;
  Out detail;

  void operator()(int i, int j) const { detail(i, j) = laplacian_detail(fine(i, j), gather_quad(coarse, i, j)); }
};

// fine[i][j] = U(coarse) at (i, j).
template <typename Values, typename Coarse, typename Out>
struct upsample_kernel {
  Values values;
  Coarse coarse;
  Out fine;

  void operator()(int i, int j) const { fine(i, j) = laplacian_upsample(gather_quad(coarse, i, j)); }
};

// The fold's one parameter.
struct fold_values {
  float gain;
};

// fine[i][j] = U(coarse) at (i, j) + gain × detail[i][j].
template <typename Values, typename Coarse, typename Detail, typename Out>
struct fold_kernel {
  Values values;
  Coarse coarse;
  Detail detail;
  Out fine;

  void operator()(int i, int j) const {
    fine(i, j) = laplacian_fold(gather_quad(coarse, i, j), detail(i, j), values.gain);
  }
};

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
  submit_cells<detail_kernel>(q, fine.get_range(), no_values{}, fine, coarse, detail);
}

void submit_laplacian_upsample(sycl::queue& q, sycl::buffer<float, 2>& coarse, sycl::buffer<float, 2>& fine) {
  check_extents(coarse.get_range(), fine.get_range(), fine.get_range());
  submit_cells<upsample_kernel>(q, fine.get_range(), no_values{}, coarse, fine);
}

void submit_fold(sycl::queue& q, sycl::buffer<float, 2>& coarse, sycl::buffer<float, 2>& detail,
                 sycl::buffer<float, 2>& fine, float gain) {
  check_extents(coarse.get_range(), fine.get_range(), detail.get_range());
  submit_cells<fold_kernel>(q, fine.get_range(), fold_values{gain}, coarse, detail, fine);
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
  if (fine.count() != 0) submit_cells<detail_kernel>(fine.queue(), fine.extent(), no_values{}, fine, coarse, detail);
}

void submit_laplacian_upsample(const usm_ptr<float, 2>& coarse, const usm_ptr<float, 2>& fine) {
  check_arrays(coarse, fine, fine);
  if (fine.count() != 0) submit_cells<upsample_kernel>(coarse.queue(), fine.extent(), no_values{}, coarse, fine);
}

void submit_fold(const usm_ptr<float, 2>& coarse, const usm_ptr<float, 2>& detail, const usm_ptr<float, 2>& fine,
                 float gain) {
  check_arrays(coarse, fine, detail);
  if (fine.count() != 0)
    submit_cells<fold_kernel>(coarse.queue(), fine.extent(), fold_values{gain}, coarse, detail, fine);
}

usm_ptr<float, 2> downsample_with_detail(const usm_ptr<float, 2>& fine, const usm_ptr<float, 2>& detail) {
  usm_ptr<float, 2> coarse = resampling::downsampled_magic(fine);
  submit_detail(fine, coarse, detail);
  return coarse;
}

}  // namespace pyramid
