/*
 * Copies the caller's non-null grids into runtime buffers, one device kernel each, and trusts the
 * copy only when the wait after them reports no asynchronous error. restore puts each copy back
 * through a host accessor. write_back_together hands device results to the host arrays all or
 * nothing. restore_after_failure restores only on the out-of-memory and error statuses.
 */
#include "runtime/caller_grids.hpp"

#include <cstring>

#include "runtime/async_errors.hpp"
#include "runtime/host_buffer.hpp"

namespace {

struct copy_grid_kernel {
  sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device> from;
  sycl::accessor<float, 2, sycl::access_mode::write, sycl::target::device> to;

  void operator()(sycl::id<2> id) const { to[id] = from[id]; }
};

}  // namespace

CallerGrids::CallerGrids(sycl::queue& queue, const sycl::range<2>& range, std::initializer_list<float*> grids) {
  // Nulls are dropped first, so grids_[g] and copies_[g] always belong together.
  for (float* grid : grids)
    if (grid != nullptr) grids_.push_back(grid);
  copies_.reserve(grids_.size());
  for (float* grid : grids_) {
    copies_.push_back(make_scratch_buffer<float, 2>(range));
    // Read only: the wrapper never writes back.
    sycl::buffer<float, 2> source = make_host_buffer(grid, range, queue, false);
    queue.submit([&](sycl::handler& cgh) {
      const copy_grid_kernel kernel{
          sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>(source, cgh, sycl::read_only),
          sycl::accessor<float, 2, sycl::access_mode::write, sycl::target::device>(copies_.back(), cgh,
                                                                                  sycl::write_only)};
      cgh.parallel_for(range, kernel);
    });
  }
  // A single wait covers every copy kernel; an error in any one leaves the whole set untaken, so
  // restore writes no grid.
  valid_ = queue_finished_cleanly(queue);
}

void CallerGrids::restore() noexcept {
  if (!valid_) return;
  for (std::size_t g = 0; g < grids_.size(); ++g) {
    try {
      const sycl::host_accessor copy(copies_[g], sycl::read_only);
      // byte_size is rows × columns × 4 bytes, the same range the grid was read with.
      std::memcpy(grids_[g], copy.get_pointer(), copies_[g].byte_size());
    } catch (...) {
      // The grid keeps what the run left in it; the status already says the run failed.
    }
  }
}

void write_back_together(sycl::queue& queue, std::initializer_list<usm_ptr<float, 2>*> arrays) {
  const auto has_copy = [](const usm_ptr<float, 2>* a) {
    // Only an array with a host target, non-empty device data and data distinct from that target
    // is copied; a processor's shared array has data equal to host.
    return a->host() != nullptr && a->data() != nullptr && a->data() != a->host() && a->count() != 0;
  };
  std::vector<usm_ptr<float, 2>*> copied;
  for (usm_ptr<float, 2>* array : arrays)
    if (has_copy(array)) copied.push_back(array);
  if (queue_finished_cleanly(queue) && !copied.empty()) {
    if (copied.size() == 1) {
      // A single copy fails before it writes anything: nothing to stage.
      queue.memcpy(copied[0]->host(), copied[0]->data(), copied[0]->byte_size());
    } else {
      std::vector<std::vector<float>> staged(copied.size());
      for (std::size_t k = 0; k < copied.size(); ++k) {
        staged[k].resize(copied[k]->count());
        queue.memcpy(staged[k].data(), copied[k]->data(), copied[k]->byte_size());
      }
      // This second wait catches a staging copy that failed partway; only then are the host arrays
      // left untouched.
      if (queue_finished_cleanly(queue))
        for (std::size_t k = 0; k < copied.size(); ++k)
          std::memcpy(copied[k]->host(), staged[k].data(), copied[k]->byte_size());
    }
  }
  for (usm_ptr<float, 2>* array : arrays) array->set_host(nullptr);
}

void restore_after_failure(ExportStatus status, std::optional<CallerGrids>& before) noexcept {
  if ((status == ExportStatus::out_of_device_memory || status == ExportStatus::error) && before.has_value())
    before->restore();
}
