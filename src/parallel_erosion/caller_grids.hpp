// A copy of the caller's grids taken before a run writes into them, so that a
// run that fails (status 2 or 3) can hand them back exactly as they were
// passed in.
//
// The erosion works in the caller's arrays: on a processor its buffers use
// them as their storage, so every level's fold and every pass of the finest
// level writes there at once, and on a GPU the buffers write back when the
// operation object is destroyed, failed run or not. Neither can be undone
// without a copy. The copy is made by one kernel per grid on the run's queue
// (all threads on a processor) into buffers of the runtime's own, and put
// back on the host only when the run failed.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include <sycl/sycl.hpp>

namespace parallel_erosion {

class CallerGrids {
 public:
  // Copies each grid (rows × columns floats) and waits for the copies. When
  // the device reports an error meanwhile the copy is not trusted and
  // restore() does nothing. Failures to allocate or submit propagate.
  CallerGrids(sycl::queue& queue, const sycl::range<2>& range, std::initializer_list<float*> grids);

  // Writes every copy back into its grid. Never throws: a copy that cannot
  // be read back leaves its grid as the run left it.
  void restore() noexcept;

 private:
  std::vector<float*> grids_;
  std::vector<sycl::buffer<float, 2>> copies_;
  bool valid_ = false;
};

}  // namespace parallel_erosion
