// Internal state behind sycl::queue: device, context, pending asynchronous
// errors, and the deferred command list.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "device_impl.hpp"

namespace hostsycl::detail {

// One recorded command, owning copies of everything it needs.
using command = std::function<void()>;

class HOSTSYCL_EXPORT queue_impl {
 public:
  queue_impl(std::shared_ptr<device_impl> dev, std::shared_ptr<context_impl> ctx, sycl::async_handler handler,
             bool in_order);
  ~queue_impl();

  const std::shared_ptr<device_impl>& device() const { return device_; }
  const std::shared_ptr<context_impl>& context() const { return context_; }
  bool in_order() const { return in_order_; }

  // Runs `cmd` now, or appends it to the deferred list in deferred mode.
  // Exceptions escaping the command become asynchronous errors.
  void submit(command cmd);
  // Runs the deferred commands, in order.
  void flush();
  // Appends an asynchronous error for the next delivery.
  void record_error(std::exception_ptr e);
  // Hands the pending errors (this queue's and its context's) to the handler.
  void throw_asynchronous();

 private:
  std::shared_ptr<device_impl> device_;
  std::shared_ptr<context_impl> context_;
  sycl::async_handler handler_;
  bool in_order_;
  std::recursive_mutex run_mutex_;  // one command at a time on this queue
  std::mutex deferred_mutex_;
  std::vector<command> deferred_;
  error_list errors_;
};

const std::shared_ptr<queue_impl>& impl_of(const sycl::queue& q);

// Adds a new queue to the list of live queues.
void register_queue(const std::shared_ptr<queue_impl>& q);

// Synchronisation points other than a queue's own wait (host accessors, the
// last handle of a buffer, sycl::free) run the deferred commands of every
// live queue, since memory may be shared between queues.
HOSTSYCL_EXPORT void flush_all_queues();

}  // namespace hostsycl::detail
