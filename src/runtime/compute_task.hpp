// ComputeTask: the base part of every operation object. It keeps the caller's
// callbacks and a copy of the queue, reports progress as a percentage of the
// work counted against an announced total (0 at the start, then one report
// per 5 % step, each after draining the queue), asks the host whether to
// stop, ends the run at a device error when it counts work, and drops the
// queue's pinned host pools when the operation is destroyed.
#pragma once

#include <sycl/sycl.hpp>

#include "runtime/callbacks.hpp"

struct ComputeTask {
  // Reports progress 0 and installs callbacks as the family's table.
  // `caller_queue` is the queue handle the export received; it is borrowed
  // for the life of the task. Like every report, the first waits for the
  // queue and delivers its asynchronous errors first: after a device error in
  // a command submitted before the task, it throws DeviceErrorEndsRun
  // instead of reporting (end_run_after_device_error).
  ComputeTask(sycl::queue* caller_queue, const HostCallbacks& callbacks, CallbackFamily family);

  // Runs after the derived members are gone, so the operation's results have
  // already reached the host's arrays. Drops the queue's pinned pools; lets
  // no exception escape.
  ~ComputeTask();

  ComputeTask(const ComputeTask&) = delete;
  ComputeTask& operator=(const ComputeTask&) = delete;

  // Adds w units to the announced total and moves the first report to 5 % of
  // the new total.
  void add_total_work(double w);

  // Counts w finished units; a run calls it at the end of each iteration.
  // When the count reaches the next 5 % threshold (at most once per call),
  // waits for the queue and delivers its asynchronous errors, reports the
  // percentage and asks cancel_requested; an answer of true sets
  // `cancelled`. The caller tests `cancelled` right after and leaves its
  // work loop when it is set. With no positive total nothing is reported.
  // Once a device error has been reported, throws DeviceErrorEndsRun instead
  // of reporting (end_run_after_device_error), and between reports delivers
  // the errors already recorded without a wait (end_run_after_pending_error):
  // a failed run stops at its next iteration, within one report's stretch of
  // work at most, and sends no report after the error.
  void advance(double w);

  HostCallbacks callbacks;
  double work_done;
  double work_total;
  double progress_step;  // report interval as a fraction of work_total
  double next_report;    // work_done at which the next report is due
  ProgressCallback progress_fn;
  sycl::queue queue;
  sycl::queue* caller_queue;
  bool cancelled;
};
