// A copy of the caller's grids taken before a run writes into them, so that a
// run that fails (status 2 or 3) can hand them back exactly as they were
// passed in.
//
// Operations work in the caller's arrays: on a processor their buffers and
// shared device arrays use them as their storage, so a pass writes there at
// once, and on a GPU they are written back when the operation object is
// destroyed, failed run or not. Neither can be undone without a copy. The
// copy is made by one kernel per grid on the run's queue (all threads on a
// processor) into buffers of the runtime's own, and put back on the host
// only when the run failed. An export takes it inside the frame, before it
// builds its operation, and restores it after run_framed returned 2 or 3:
//
//   std::optional<CallerGrids> before;
//   const ExportStatus status = run_framed(..., [&] {
//     before.emplace(*queue, range, std::initializer_list<float*>{heights, flow_map});
//     if (!before->taken()) return false;
//     ...
//   });
//   restore_after_failure(status, before);
//
// A device error during the copy leaves nothing to restore from, so the run
// does not start: the grids stay as passed in and the error makes the
// status 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include <sycl/sycl.hpp>

#include "runtime/export_frame.hpp"

class CallerGrids {
 public:
  // Copies each grid (rows × columns floats; a null one is skipped) and
  // waits for the copies. When
  // the device reports an error meanwhile the copy is not trusted and
  // restore() does nothing. Failures to allocate or submit propagate.
  CallerGrids(sycl::queue& queue, const sycl::range<2>& range, std::initializer_list<float*> grids);

  // Writes every copy back into its grid. Never throws: a copy that cannot
  // be read back leaves its grid as the run left it.
  void restore() noexcept;

  // Whether the copy was taken cleanly; when not, the run must not start.
  bool taken() const noexcept { return valid_; }

 private:
  std::vector<float*> grids_;
  std::vector<sycl::buffer<float, 2>> copies_;
  bool valid_ = false;
};

// The (rows, columns) range of a width × height grid whose extents passed grid_extent_valid.
inline sycl::range<2> grid_range_of(std::int32_t width, std::int32_t height) {
  return sycl::range<2>(static_cast<std::size_t>(height), static_cast<std::size_t>(width));
}

// Restores the grids when the status is 2 or 3 and the copy was taken.
void restore_after_failure(ExportStatus status, std::optional<CallerGrids>& before) noexcept;
