// The Laplacian pyramid mechanism of the multi-resolution operations.
//
// A pyramid holds an operation's grids at the host's resolution (the finest
// level) and at successive halvings (resampling::downsampled_magic). Making a
// coarser level stores, in the finer level, the detail that the halving lost:
//
//   detail = fine − U(coarse),
//
// where U is the upsampling rule below. The operation then works from the
// coarsest level to the finest; each level's result is folded back into the
// next finer level, at least as U(coarse) + detail, which gives back the finer
// grid up to rounding when nothing was done in between.
//
// The upsampling rule U (bilinear interpolation at the quarter offsets): the
// fine cell (i, j) lies a quarter of a coarse cell from the centre of coarse
// cell (I, J) = (i / 2, j / 2), towards (I2, J2):
//
//     I2 = I + 1 for odd i, I − 1 for even i     (J2 likewise from j)
//
//        coarse row I2  ─  3 ─── 1        U = (9 c[I][J] + 3 c[I2][J]
//                          │     │             + 3 c[I][J2] + c[I2][J2]) / 16
//        coarse row I   ─  9 ─── 3
//                          J     J2
//
// Every index is clamped to the coarse grid: I2 and J2 at both ends, so the
// first and last fine rows of an even grid take coarse row I alone; and I, J
// at the high end, so the last row (column) of an odd fine grid, whose I
// would lie one past the coarse grid, takes the last coarse row (column)
// alone too. Even extents never clamp I or J.
//
// What this header gives each operation's own LaplacianLevel type:
//   - max_level_count, the deepest pyramid a grid can hold;
//   - per-cell rules for kernels: laplacian_taps, gather_quad, and the three
//     evaluation orders laplacian_upsample(_sum), laplacian_detail and
//     laplacian_fold, with fixed fused multiply-adds so that every operation
//     rounds the same way;
//   - submit_cells, which runs a per-cell functor over buffers or device
//     arrays alike, and on it the kernels submit_detail,
//     submit_laplacian_upsample, submit_fold and downsample_with_detail (the
//     halving plus the detail, the core of every create_subsequent_level);
//   - LevelChain, the coarse-to-fine driver over any level type with a
//     `previous` link.
// None of these waits on the queue: kernels run in submission order on the
// operation's in-order queue.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

#include <sycl/sycl.hpp>

#include "kernel/grid_index.hpp"
#include "runtime/async_errors.hpp"
#include "runtime/device_grid.hpp"
#include "runtime/messages.hpp"
#include "runtime/usm_ptr.hpp"

namespace pyramid {

// ---- Constants --------------------------------------------------------------

// Weights of the upsampling rule, in sixteenths: own coarse cell 9, the two
// side neighbours 3 each, the diagonal neighbour 1.
inline constexpr float upsample_centre_weight = 9.0f;
inline constexpr float upsample_side_weight = 3.0f;
inline constexpr float upsample_normalisation = 0.0625f;  // 1 / 16, exact

// ---- Depth ------------------------------------------------------------------------

// 1 + ⌊log2 min(width, height)⌋: the most levels a width × height grid can be
// halved into when every level halves both axes (rows >> 1, columns >> 1)
// and keeps at least one row and one column. 1 for extents below 1.
constexpr int max_level_count(std::int32_t width, std::int32_t height) {
  const std::int32_t shorter = width < height ? width : height;
  if (shorter < 1) return 1;
  // bit_width(m) = 1 + ⌊log2 m⌋ for m ≥ 1.
  return static_cast<int>(std::bit_width(static_cast<std::uint32_t>(shorter)));
}

// ---- Per-cell rules -----------------------------------------------------------

// The coarse cells that fine cell (i, j) reads: (row, column) = (I, J) and
// the neighbours (row2, column2) = (I2, J2), all inside the coarse grid.
struct upsample_taps {
  int row;
  int column;
  int row2;
  int column2;
};

// The neighbour index along one axis before clamping: I + 1 for an odd fine
// index, I − 1 for an even one.
constexpr int upsample_neighbour(int fine, int coarse) { return (fine & 1) != 0 ? coarse + 1 : coarse - 1; }

// The taps of fine cell (i, j) over a coarse grid of at least 1 × 1 cells.
constexpr upsample_taps laplacian_taps(int i, int j, int coarse_rows, int coarse_columns) {
  const int row = i >> 1;
  const int column = j >> 1;
  return upsample_taps{clamp_high(row, coarse_rows), clamp_high(column, coarse_columns),
                       clamp_index(upsample_neighbour(i, row), coarse_rows),
                       clamp_index(upsample_neighbour(j, column), coarse_columns)};
}

// The coarse values that enter U, with the two side neighbours summed first
// (one rounding): sides = c[I2][J] + c[I][J2].
struct coarse_quad {
  float centre;    // c[I][J]
  float sides;     // c[I2][J] + c[I][J2]
  float diagonal;  // c[I2][J2]
};

// Gathers the quad at `taps` from a grid view (device_grid or accessor_grid)
// of the extent the taps were made for; several coarse grids of one extent
// share one set of taps.
template <typename Grid>
coarse_quad gather_quad(const Grid& coarse, const upsample_taps& t) {
  return coarse_quad{coarse(t.row, t.column), coarse(t.row2, t.column) + coarse(t.row, t.column2),
                     coarse(t.row2, t.column2)};
}

// Gathers the quad of fine cell (i, j); the clamps use the grid's own extent.
template <typename Grid>
coarse_quad gather_quad(const Grid& coarse, int i, int j) {
  return gather_quad(coarse, laplacian_taps(i, j, coarse.rows(), coarse.columns()));
}

// 16 U = fma(3, sides, fma(9, centre, diagonal)).
inline float laplacian_upsample_sum(const coarse_quad& q) {
  return sycl::fma(upsample_side_weight, q.sides, sycl::fma(upsample_centre_weight, q.centre, q.diagonal));
}

// U = (16 U) × 1/16: the upsampled coarse value.
inline float laplacian_upsample(const coarse_quad& q) { return laplacian_upsample_sum(q) * upsample_normalisation; }

// fine − U, as fma(1/16, fma(sides, −3, −fma(centre, 9, diagonal)), fine).
inline float laplacian_detail(float fine, const coarse_quad& q) {
  const float weighted = sycl::fma(q.sides, -upsample_side_weight, -sycl::fma(q.centre, upsample_centre_weight, q.diagonal));
  return sycl::fma(upsample_normalisation, weighted, fine);
}

// U + gain × detail, as fma(16 U, 1/16, gain × detail); gain 1 undoes
// laplacian_detail up to rounding.
inline float laplacian_fold(const coarse_quad& q, float detail, float gain) {
  return sycl::fma(laplacian_upsample_sum(q), upsample_normalisation, gain * detail);
}

// ---- Per-cell kernels over buffers or device arrays -------------------------------

// The range kernel of a per-cell functor: work-item (i, j) calls cell(i, j),
// row and column as int.
template <typename Cell>
struct cell_kernel {
  Cell cell;

  void operator()(sycl::item<2> item) const { cell(static_cast<int>(item[0]), static_cast<int>(item[1])); }
};

namespace cells_detail {

// The view a functor receives of an input grid and of the output grid: an
// accessor opened in the command group for a buffer (the output discarding
// its old contents), the device_grid of a device array.
inline auto input_view(sycl::buffer<float, 2>& grid, sycl::handler& cgh) {
  return accessor_grid{sycl::accessor(grid, cgh, sycl::read_only)};
}
inline auto output_view(sycl::buffer<float, 2>& grid, sycl::handler& cgh) {
  return accessor_grid{sycl::accessor(grid, cgh, sycl::write_only, sycl::no_init)};
}
inline device_grid<const float> input_view(const usm_ptr<float, 2>& grid, sycl::handler&) { return grid_of(grid); }
inline device_grid<float> output_view(const usm_ptr<float, 2>& grid, sycl::handler&) { return grid_of(grid); }

template <std::size_t Index, std::size_t Count, typename Grid>
auto view(Grid& grid, sycl::handler& cgh) {
  if constexpr (Index + 1 == Count)
    return output_view(grid, cgh);
  else
    return input_view(grid, cgh);
}

template <template <typename...> class Cell, typename Values, typename... Grids, std::size_t... Index>
void submit(sycl::queue& q, const sycl::range<2>& extent, const Values& values, std::index_sequence<Index...>,
            Grids&... grids) {
  q.submit([&](sycl::handler& cgh) {
    using Views = Cell<Values, decltype(view<Index, sizeof...(Grids)>(grids, cgh))...>;
    const cell_kernel<Views> kernel{Views{values, view<Index, sizeof...(Grids)>(grids, cgh)...}};
    cgh.parallel_for(extent, kernel);
  });
}

}  // namespace cells_detail

// No values: what a per-cell functor without parameters receives.
struct no_values {};

// Submits one work-item per cell of `extent` on q, running
// Cell<Values, View...>{values, view...}(i, j), where each view is a grid
// view of the matching grid: every grid but the last is read, the last is
// written (all of its cells within `extent`; a buffer's old contents are
// discarded). The grids are buffers (accessors are opened in the command
// group) or device arrays (their device_grid views), in any mix. Nothing
// waits. Example, with a functor
//
//   template <typename Values, typename Coarse, typename Out>
//   struct upsample_kernel {
//     Values values; Coarse coarse; Out fine;
//     void operator()(int i, int j) const { fine(i, j) = laplacian_upsample(gather_quad(coarse, i, j)); }
//   };
//
//   submit_cells<upsample_kernel>(q, fine.get_range(), no_values{}, coarse, fine);
template <template <typename...> class Cell, typename Values, typename... Grids>
void submit_cells(sycl::queue& q, const sycl::range<2>& extent, const Values& values, Grids&... grids) {
  cells_detail::submit<Cell>(q, extent, values, std::index_sequence_for<Grids...>{}, grids...);
}

// ---- Kernels on buffers (on queue q) and on device arrays -------------------------
//
// Each runs one work-item per fine cell and writes only that cell. The coarse
// grid may be any extent of at least 1 × 1 (a one-cell coarse grid may be the
// fine grid itself); the fine-extent grids must share one extent. Grids that
// break this raise sycl::exception(errc::invalid) before anything is submitted.

// detail = fine − U(coarse). The device-array form runs on fine's queue.
void submit_detail(sycl::queue& q, sycl::buffer<float, 2>& fine, sycl::buffer<float, 2>& coarse,
                   sycl::buffer<float, 2>& detail);
void submit_detail(const usm_ptr<float, 2>& fine, const usm_ptr<float, 2>& coarse, const usm_ptr<float, 2>& detail);

// fine = U(coarse), over fine's extent. The device-array form runs on coarse's queue.
void submit_laplacian_upsample(sycl::queue& q, sycl::buffer<float, 2>& coarse, sycl::buffer<float, 2>& fine);
void submit_laplacian_upsample(const usm_ptr<float, 2>& coarse, const usm_ptr<float, 2>& fine);

// fine = U(coarse) + gain × detail. The device-array form runs on coarse's queue.
void submit_fold(sycl::queue& q, sycl::buffer<float, 2>& coarse, sycl::buffer<float, 2>& detail,
                 sycl::buffer<float, 2>& fine, float gain = 1.0f);
void submit_fold(const usm_ptr<float, 2>& coarse, const usm_ptr<float, 2>& detail, const usm_ptr<float, 2>& fine,
                 float gain = 1.0f);

// The halving step of create_subsequent_level: returns
// resampling::downsampled_magic(fine) and submits detail = fine − U(result)
// after it. The device-array form runs on fine's queue.
sycl::buffer<float, 2> downsample_with_detail(sycl::queue& q, sycl::buffer<float, 2>& fine,
                                              sycl::buffer<float, 2>& detail);
usm_ptr<float, 2> downsample_with_detail(const usm_ptr<float, 2>& fine, const usm_ptr<float, 2>& detail);

// ---- The level chain --------------------------------------------------------------

// A level type of the pyramid: any class with a `previous` pointer to the next
// finer level of its own type (null on the finest level) and the `queue`
// its kernels run on.
template <typename Level>
concept PyramidLevel = requires(Level& level) {
  { level.previous } -> std::convertible_to<const Level*>;
  { level.queue } -> std::convertible_to<sycl::queue*>;
};

// The levels of one pyramid during a run: the finest level, owned by the
// operation object, and the coarser levels, owned here (the coarsest at the
// back). Levels are made finest to coarsest and folded coarsest to finest;
// each coarser level is destroyed right after its fold. At every level
// boundary (before a level is made, worked on or folded) a device error the
// level's queue has recorded ends the run (end_run_after_pending_error, no
// wait), so that a failed run does not go on through the other levels.
template <PyramidLevel Level>
class LevelChain {
 public:
  explicit LevelChain(Level& finest) : finest_(&finest) {}

  // Makes levels until the chain holds `level_count` (at least the finest):
  // make_coarser(Level& finer) returns a std::unique_ptr<Level> to the next
  // coarser level, whose `previous` must be that finer level.
  template <typename MakeCoarser>
  void build(int level_count, MakeCoarser&& make_coarser) {
    while (static_cast<int>(size()) < level_count) {
      Level& finer = coarsest();
      end_run_after_pending_error(*finer.queue);
      std::unique_ptr<Level> coarser = make_coarser(finer);
      if (coarser == nullptr || coarser->previous != &finer)
        throw std::logic_error(message_c_str(MessageId::pyramid_level_unlinked));
      coarser_.push_back(std::move(coarser));
    }
  }

  // Levels in the chain, the finest included.
  std::size_t size() const { return coarser_.size() + 1; }
  bool has_coarser() const { return !coarser_.empty(); }
  Level& finest() const { return *finest_; }
  Level& coarsest() const { return coarser_.empty() ? *finest_ : *coarser_.back(); }

  // fold(Level& coarse) folds the coarsest level into its `previous`; the
  // level is then destroyed. Requires has_coarser().
  template <typename Fold>
  void fold_coarsest(Fold&& fold) {
    end_run_after_pending_error(*coarser_.back()->queue);
    fold(*coarser_.back());
    coarser_.pop_back();
  }

  // The driver loop: work(level, depth) on every level from the coarsest
  // (depth size() − 1) to the finest (depth 0), each coarser level folded
  // into its finer one between the two works. Work that must be skipped (a
  // cancelled run, a level with no work) is the work function's choice; the
  // folds always run, so the finest level receives a complete reconstruction.
  template <typename Work, typename Fold>
  void run(Work&& work, Fold&& fold) {
    while (has_coarser()) {
      end_run_after_pending_error(*coarsest().queue);
      work(coarsest(), static_cast<int>(coarser_.size()));
      fold_coarsest(fold);
    }
    end_run_after_pending_error(*finest_->queue);
    work(*finest_, 0);
  }

 private:
  Level* finest_;
  std::deque<std::unique_ptr<Level>> coarser_;
};

}  // namespace pyramid
