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
