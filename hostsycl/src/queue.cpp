// Queues: synchronous command execution, the deferred command list, and the
// per-queue lists of asynchronous errors with their delivery.
#include "queue_impl.hpp"

#include "engine.hpp"
#include "memory.hpp"

#include <algorithm>
#include <iostream>

#include <sycl/sycl.hpp>

namespace hostsycl::detail {
namespace {

// Every live queue, for the synchronisation points that flush them all. Weak
// references: another thread may drop its last handle to a queue at any time.
struct queue_registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<queue_impl>> queues;
};

queue_registry& live_queues() {
  static queue_registry* registry = new queue_registry;  // never destroyed: queues may outlive statics
  return *registry;
}

// Without a handler, errors go to the diagnostics stream and the process
// ends, as a SYCL runtime's default handler does.
void default_async_handler(const sycl::exception_list& errors) {
  std::cerr << "hostsycl: " << errors.size() << " unhandled asynchronous error(s):\n";
  for (const auto& e : errors) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::cerr << "  " << ex.what() << '\n';
    } catch (...) {
      std::cerr << "  (unknown exception)\n";
    }
  }
  std::terminate();
}

}  // namespace

queue_impl::queue_impl(std::shared_ptr<device_impl> dev, std::shared_ptr<context_impl> ctx,
                       sycl::async_handler handler, bool in_order)
    : device_(std::move(dev)), context_(std::move(ctx)), handler_(std::move(handler)), in_order_(in_order) {
  {
    std::lock_guard lock(device_->mutex);
    if (device_->faults.queue_creation_failures > 0) {
      --device_->faults.queue_creation_failures;
      throw_error(sycl::errc::runtime, device_->desc.name + ": queue creation failed");
    }
  }
  if (device_->current_mode() == exec_mode::parallel) {
    pool_start();
    prepare_heap();
  }
}

queue_impl::~queue_impl() {
  {
    auto& registry = live_queues();
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.queues, [](const std::weak_ptr<queue_impl>& q) { return q.expired(); });
  }
  flush();
  // Errors nobody asked for are dropped; tests can see how many.
  device_->counters.discarded_errors += errors_.take().size();
}

void queue_impl::submit(command cmd) {
  if (device_->current_mode() == exec_mode::deferred) {
    std::lock_guard lock(deferred_mutex_);
    deferred_.push_back(std::move(cmd));
    return;
  }
  std::lock_guard lock(run_mutex_);
  try {
    cmd();
  } catch (...) {
    record_error(std::current_exception());
  }
}

void queue_impl::flush() {
  std::lock_guard run(run_mutex_);
  for (;;) {
    std::vector<command> batch;
    {
      std::lock_guard lock(deferred_mutex_);
      batch.swap(deferred_);
    }
    if (batch.empty()) return;
    for (auto& cmd : batch) {
      try {
        cmd();
      } catch (...) {
        record_error(std::current_exception());
      }
    }
  }
}

void queue_impl::record_error(std::exception_ptr e) {
  ++device_->counters.async_errors;
  errors_.push(std::move(e));
}

void queue_impl::throw_asynchronous() {
  auto pending = errors_.take();
  if (context_) {
    auto from_context = context_->errors.take();
    pending.insert(pending.end(), from_context.begin(), from_context.end());
  }
  if (pending.empty()) return;
  sycl::exception_list list(std::move(pending));
  if (handler_)
    handler_(std::move(list));
  else
    default_async_handler(list);
}

void register_queue(const std::shared_ptr<queue_impl>& q) {
  auto& registry = live_queues();
  std::lock_guard lock(registry.mutex);
  registry.queues.push_back(q);
}

void flush_all_queues() {
  std::vector<std::shared_ptr<queue_impl>> queues;
  auto& registry = live_queues();
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& weak : registry.queues)
      if (auto q = weak.lock()) queues.push_back(std::move(q));
  }
  // Only deferred commands are pending anywhere, and those exist only while a
  // test runs in deferred mode. The references are dropped outside the
  // registry's lock, since the last one runs the queue's destructor.
  for (const auto& q : queues) q->flush();
}

const std::shared_ptr<queue_impl>& impl_of(const sycl::queue& q) { return queue_access::impl(q); }

// ---- handler_access ---------------------------------------------------------

void handler_access::require(sycl::handler& h, std::shared_ptr<buffer_impl> buffer) {
  h.requirements_.push_back(std::move(buffer));
}

void handler_access::add_local_memory(sycl::handler& h, std::size_t bytes, std::size_t align) {
  h.local_bytes_ = (h.local_bytes_ + align - 1) / align * align + bytes;
  h.local_align_ = std::max(h.local_align_, align);
  ++h.local_count_;
}

const std::shared_ptr<queue_impl>& handler_access::queue_of(const sycl::handler& h) { return h.queue_; }

}  // namespace hostsycl::detail

namespace sycl {

using hostsycl::detail::queue_impl;

// ---- handler ----------------------------------------------------------------

handler::handler(std::shared_ptr<queue_impl> q) : queue_(std::move(q)) {}

void handler::set_command(std::function<void()> cmd) {
  if (command_) hostsycl::detail::throw_error(errc::invalid, "handler: a command group holds exactly one command");
  command_ = std::move(cmd);
}

// ---- queue ------------------------------------------------------------------

namespace {
bool in_order(const property_list& props) { return props.has_property<property::queue::in_order>(); }
}  // namespace

queue::queue(const property_list& props) : queue(hostsycl::detail::select_device(default_selector_v), props) {}
queue::queue(const async_handler& handler, const property_list& props)
    : queue(hostsycl::detail::select_device(default_selector_v), handler, props) {}
queue::queue(const device& dev, const property_list& props) : queue(dev, async_handler{}, props) {}
queue::queue(const device& dev, const async_handler& handler, const property_list& props) {
  auto impl = hostsycl::detail::impl_of(dev);
  impl_ = std::make_shared<queue_impl>(impl, hostsycl::detail::default_context(impl), handler, in_order(props));
  hostsycl::detail::register_queue(impl_);
}
queue::queue(const context& ctx, const device& dev, const property_list& props)
    : queue(ctx, dev, async_handler{}, props) {}
queue::queue(const context& ctx, const device& dev, const async_handler& handler, const property_list& props) {
  impl_ = std::make_shared<queue_impl>(hostsycl::detail::impl_of(dev), hostsycl::detail::impl_of(ctx), handler,
                                       in_order(props));
  hostsycl::detail::register_queue(impl_);
}

device queue::get_device() const { return hostsycl::detail::make_device(impl_->device()); }
context queue::get_context() const { return hostsycl::detail::make_context(impl_->context()); }
backend queue::get_backend() const { return impl_->device()->desc.backend; }
bool queue::is_in_order() const { return impl_->in_order(); }

void queue::submit_command(handler& h) {
  if (!h.command_) return;  // an empty command group is allowed and does nothing
  if (h.requirements_.empty()) {
    impl_->submit(std::move(h.command_));
  } else {
    // The command keeps the buffers it uses alive until it has run.
    impl_->submit([cmd = std::move(h.command_), keep = std::move(h.requirements_)] { cmd(); });
  }
}

void queue::wait() { impl_->flush(); }
void queue::wait_and_throw() {
  impl_->flush();
  impl_->throw_asynchronous();
}
void queue::throw_asynchronous() { impl_->throw_asynchronous(); }

// ---- event ------------------------------------------------------------------

void event::wait() {
  if (auto q = queue_.lock()) q->flush();
}
void event::wait_and_throw() {
  if (auto q = queue_.lock()) {
    q->flush();
    q->throw_asynchronous();
  }
}
void event::wait(const std::vector<event>& events) {
  for (auto e : events) e.wait();
}
void event::wait_and_throw(const std::vector<event>& events) {
  for (auto e : events) e.wait_and_throw();
}

}  // namespace sycl
