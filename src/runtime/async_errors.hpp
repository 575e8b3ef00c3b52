// The process-wide flags through which asynchronous device errors reach an
// export's status, and the asynchronous handler installed on every queue the
// library makes.
#pragma once

#include <sycl/sycl.hpp>

// Set by async_error_handler when it reports an error; cleared by every
// framed export before its run and read at its end.
extern bool async_error_occurred;

// Set just before a guarded device allocation and cleared once that
// allocation's asynchronous errors have been delivered; while set, the
// handler drops the next batch of errors.
extern bool suppress_async_errors;

// Reports each SYCL error of a batch through the device-export family's error
// callback and sets async_error_occurred; other exception types propagate to
// whoever asked for delivery.
void async_error_handler(sycl::exception_list errors);

// Waits for the queue and delivers its asynchronous errors: true when no error
// has been reported since async_error_occurred was last cleared. An operation
// calls it before it writes a result into the host's arrays, so that a device
// failure leaves them as they were.
bool queue_finished_cleanly(sycl::queue& queue);

// What ends a run at a device error the handler has already reported: the
// frame turns it into status 3 with no further message. It is no
// std::exception, so that only the frame's catch-all takes it.
struct DeviceErrorEndsRun {};

// Waits for the queue and delivers its asynchronous errors; after an error
// (queue_finished_cleanly false) ends the run with DeviceErrorEndsRun, so
// that nothing more is launched or allocated. The host calls it before it
// acts on a value read back from device memory (a count, a size, an offset or
// a total that decides what to allocate or how much to launch): a kernel that
// failed may never have written it, and memory nobody wrote holds anything.
// The run's arrays then end as after any failed run: device arrays write
// nothing back (finish_device_array), and the grids an export keeps are
// restored from its copy (caller_grids).
void end_run_after_device_error(sycl::queue& queue);

// Delivers the queue's pending asynchronous errors without waiting for it
// (throw_asynchronous) and, once an error has been reported, ends the run
// with DeviceErrorEndsRun, as end_run_after_device_error does. A run calls it
// at the boundaries of its levels and iterations where no progress report
// waits for the queue, so that it launches little after a failed command: a
// command still running is not waited for, its error is found at a later
// check or at the end of the run. Costs no wait; read nothing back on the
// strength of it.
void end_run_after_pending_error(sycl::queue& queue);
