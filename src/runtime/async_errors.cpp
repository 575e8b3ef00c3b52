#include "runtime/async_errors.hpp"

#include <exception>

#include "runtime/callbacks.hpp"
#include "runtime/export_frame.hpp"

bool async_error_occurred = false;
bool suppress_async_errors = false;

void async_error_handler(sycl::exception_list errors) {
  if (suppress_async_errors) {
    // The batch belongs to a guarded allocation whose failure is reported
    // through its null result.
    suppress_async_errors = false;
    return;
  }
  for (const std::exception_ptr& error : errors) {
    // Anything but a sycl::exception leaves the handler, and the entries
    // after it are lost: the caller that asked for delivery reports it.
    try {
      std::rethrow_exception(error);
    } catch (const sycl::exception& e) {
      report_error(CallbackFamily::device_exports, format_message(MessageId::async_exception, {e.what()}));
      async_error_occurred = true;
    }
  }
}

bool queue_finished_cleanly(sycl::queue& queue) {
  queue.wait_and_throw();
  return !async_error_occurred;
}

void end_run_after_device_error(sycl::queue& queue) {
  if (!queue_finished_cleanly(queue)) throw DeviceErrorEndsRun{};
}

void end_run_after_pending_error(sycl::queue& queue) {
  queue.throw_asynchronous();
  if (async_error_occurred) throw DeviceErrorEndsRun{};
}
