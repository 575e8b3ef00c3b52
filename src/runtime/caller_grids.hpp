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
// only when the run failed. An export calls run_framed_keeping in place of
// run_framed, naming the grids its run writes:
//
//   return status_code(run_framed_keeping(frame, queue, callbacks, estimate, range,
//                                         {heights, flow_map}, [&] { ... }));
//
// which takes the copy inside the frame, before the body builds its
// operation, and restores it when the frame returns 2 or 3. A device error
// during the copy leaves nothing to restore from, so the run does not start:
// the grids stay as passed in and the error makes the status 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include <sycl/sycl.hpp>

#include "runtime/export_frame.hpp"
#include "runtime/usm_ptr.hpp"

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

// A caller's grid that run_framed_keeping needs to copy on this queue: on a
// processor the run works in the grid itself, elsewhere on a device copy that
// is not written back after a device error (write_back_together), so there is
// nothing to copy (null).
inline float* kept_on_processor(const sycl::queue& queue, float* grid) {
  return queue.get_device().is_cpu() ? grid : nullptr;
}

// Hands the device's results of `arrays` back into their host arrays all
// together or not at all, so that a failed run leaves every one as passed
// in: after a device error (queue_finished_cleanly) nothing is copied, and
// when several arrays have something to copy they are first copied into
// host memory of the runtime's own, and put into the host arrays only when
// every copy has succeeded. Arrays that share the host's memory (a
// processor) have nothing to copy: the run wrote there already. Each array
// is left with no copy-back target. An operation calls it last, in place of
// its arrays' own copies back (finish_device_array), which copy one array at
// a time.
void write_back_together(sycl::queue& queue, std::initializer_list<usm_ptr<float, 2>*> arrays);

// Restores the grids when the status is 2 or 3 and the copy was taken.
void restore_after_failure(ExportStatus status, std::optional<CallerGrids>& before) noexcept;

// run_framed for a run that writes into `grids` (rows × columns floats each;
// null ones are skipped): they are copied first inside the frame and handed
// back as passed in when the run ends in status 2 or 3. A cancelled run
// keeps what it wrote.
template <typename Body>
ExportStatus run_framed_keeping(const FrameSpec& frame, sycl::queue* queue, const HostCallbacks* callbacks,
                                std::int64_t estimate, const sycl::range<2>& range,
                                std::initializer_list<float*> grids, Body&& body) noexcept {
  std::optional<CallerGrids> before;
  const ExportStatus status = run_framed(frame, queue, callbacks, estimate, [&] {
    before.emplace(*queue, range, grids);
    if (!before->taken()) return false;
    return frame_detail::run_body(body);
  });
  restore_after_failure(status, before);
  return status;
}
