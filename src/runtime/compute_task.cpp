#include "runtime/compute_task.hpp"

#include "runtime/async_errors.hpp"
#include "runtime/pinned_pool.hpp"

namespace {
// Progress is reported at every 5 % of the announced work.
constexpr double progress_interval = 0.05;
}  // namespace

ComputeTask::ComputeTask(sycl::queue* caller, const HostCallbacks& caller_callbacks, CallbackFamily family)
    : callbacks(caller_callbacks),
      work_done(0.0),
      work_total(0.0),
      progress_step(progress_interval),
      next_report(0.0),  // set properly by add_total_work
      progress_fn(callbacks.progress),
      queue(*caller),
      caller_queue(nullptr),
      cancelled(false) {
  // The first report waits for the queue as every later one does: a command
  // the export submitted before building the task (a transform of its input)
  // may have failed, and no report follows a device error.
  end_run_after_device_error(queue);
  progress_fn(0.0);
  caller_queue = caller;
  cancelled = false;
  install_callbacks(family, callbacks);
}

ComputeTask::~ComputeTask() {
  try {
    release_pinned_pools(caller_queue);
  } catch (...) {
    // Nothing may leave a destructor. Pools that could not be dropped stay
    // registered until the next release for this queue (DestroySyclQueue at
    // the latest).
  }
}

void ComputeTask::add_total_work(double w) {
  work_total += w;
  next_report = work_total * progress_step;
}

void ComputeTask::advance(double w) {
  work_done += w;
  // A total that is zero, negative or NaN has no percentage to report, and a
  // NaN count reaches no threshold.
  if (!(work_total > 0.0) || !(work_done >= next_report)) {
    // Between reports the errors already recorded end the run, with no wait.
    end_run_after_pending_error(queue);
    return;
  }
  next_report += work_total * progress_step;
  // A run that has met a device error sends no more reports: it ends here.
  end_run_after_device_error(queue);
  progress_fn(100.0 * work_done / work_total);
  if (callbacks.cancel_requested() != 0) cancelled = true;
}
