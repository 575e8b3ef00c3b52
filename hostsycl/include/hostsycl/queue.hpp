// sycl::queue and sycl::event. Commands run synchronously inside submit (or,
// in the deferred test mode, at the next synchronisation point), so every
// queue is in order and every event is complete once it can be observed.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "device.hpp"
#include "handler.hpp"
#include "info.hpp"
#include "property.hpp"

namespace hostsycl::detail {
// Declared ahead of sycl::queue so that queue can name it as a friend before it is defined at the
// end of this file.
struct queue_access;
}

namespace sycl {

// An event holds only a weak pointer to the queue that made it and carries no state of its own
// command, so every event from one queue compares equal to every other.
class HOSTSYCL_EXPORT event {
 public:
  event() = default;

  // In deferred mode, runs the owning queue's pending commands.
  void wait();
  void wait_and_throw();
  static void wait(const std::vector<event>& events);
  static void wait_and_throw(const std::vector<event>& events);

  // The answer needs no lookup, since every command has already run by the time its event is
  // returned or waited on; any other parameter fails at compile time.
  template <class Param>
  typename Param::return_type get_info() const {
    static_assert(std::is_same_v<Param, info::event::command_execution_status>,
                  "only command_execution_status is provided");
    return info::event_command_status::complete;
  }

  // owner_before compares control blocks without locking, so equality is unaffected once the queue
  // has been destroyed; two default-constructed events (both empty) compare equal.
  friend bool operator==(const event& a, const event& b) {
    return !a.queue_.owner_before(b.queue_) && !b.queue_.owner_before(a.queue_);
  }
  friend bool operator!=(const event& a, const event& b) { return !(a == b); }

 private:
  friend class queue;
  // Only queue builds events bound to a queue; the shared_ptr it passes converts to a weak
  // pointer, so an event never keeps its queue alive.
  explicit event(std::weak_ptr<hostsycl::detail::queue_impl> q) : queue_(std::move(q)) {}
  std::weak_ptr<hostsycl::detail::queue_impl> queue_;
};

namespace detail {
// A selector is anything callable on a device that yields an int; device, context and
// property_list are excluded by name so that they never bind to the selector constructors instead
// of their own.
template <class T>
inline constexpr bool is_selector_v =
    std::is_invocable_r_v<int, const T&, const device&> && !std::is_same_v<std::decay_t<T>, device> &&
    !std::is_same_v<std::decay_t<T>, context> && !std::is_same_v<std::decay_t<T>, property_list>;

// Tells shortcut which leading argument is a dependency to drop.
template <class T>
inline constexpr bool is_event_arg_v =
    std::is_same_v<std::decay_t<T>, event> || std::is_same_v<std::decay_t<T>, std::vector<event>>;
}  // namespace detail

class HOSTSYCL_EXPORT queue {
 public:
  explicit queue(const property_list& props = {});
  explicit queue(const async_handler& handler, const property_list& props = {});
  // The selector is applied once, here, and construction continues as for the chosen device.
  template <class Selector, std::enable_if_t<detail::is_selector_v<Selector>, int> = 0>
  explicit queue(const Selector& selector, const property_list& props = {})
      : queue(hostsycl::detail::select_device(selector), props) {}
  template <class Selector, std::enable_if_t<detail::is_selector_v<Selector>, int> = 0>
  queue(const Selector& selector, const async_handler& handler, const property_list& props = {})
      : queue(hostsycl::detail::select_device(selector), handler, props) {}
  explicit queue(const device& dev, const property_list& props = {});
  queue(const device& dev, const async_handler& handler, const property_list& props = {});
  queue(const context& ctx, const device& dev, const property_list& props = {});
  queue(const context& ctx, const device& dev, const async_handler& handler, const property_list& props = {});

  device get_device() const;
  context get_context() const;
  backend get_backend() const;
  bool is_in_order() const;

  template <class CGF>
  event submit(CGF&& cgf) {
    // The handler shares impl_ with the queue; cgf must fill it before submit_command runs or
    // records the command it collected.
    handler h(impl_);
    std::forward<CGF>(cgf)(h);
    submit_command(h);
    return event(impl_);
  }
  // The secondary queue is never needed: the primary cannot fail to run.
  template <class CGF>
  event submit(CGF&& cgf, const queue&) {
    // The secondary queue is discarded unused.
    return submit(std::forward<CGF>(cgf));
  }

  void wait();
  void wait_and_throw();
  void throw_asynchronous();

  // ---- Shortcuts: each is one command group. Event dependencies are
  // accepted and ignored, since commands run in order.
  template <class KernelName = void, int D, class... Rest>
  event parallel_for(range<D> r, Rest&&... rest) {
    // The lambda captures r by reference; this holds because submit calls it before returning.
    return shortcut([&](handler& h, auto&&... args) { h.parallel_for<KernelName>(r, std::forward<decltype(args)>(args)...); },
                    std::forward<Rest>(rest)...);
  }
  template <class KernelName = void, int D, class... Rest>
  event parallel_for(nd_range<D> r, Rest&&... rest) {
    return shortcut([&](handler& h, auto&&... args) { h.parallel_for<KernelName>(r, std::forward<decltype(args)>(args)...); },
                    std::forward<Rest>(rest)...);
  }
  template <class KernelName = void, class... Rest>
  event single_task(Rest&&... rest) {
    return shortcut([&](handler& h, auto&&... args) { h.single_task<KernelName>(std::forward<decltype(args)>(args)...); },
                    std::forward<Rest>(rest)...);
  }
  // The dependencies are unnamed and never read; the by-reference captures stay valid since submit
  // invokes the lambda synchronously.
  template <class... Deps>
  event memcpy(void* dst, const void* src, std::size_t bytes, const Deps&...) {
    return submit([&](handler& h) { h.memcpy(dst, src, bytes); });
  }
  template <class... Deps>
  event memset(void* ptr, int value, std::size_t bytes, const Deps&...) {
    return submit([&](handler& h) { h.memset(ptr, value, bytes); });
  }
  template <class T, class... Deps>
  event fill(void* ptr, const T& pattern, std::size_t count, const Deps&...) {
    return submit([&](handler& h) { h.fill(ptr, pattern, count); });
  }
  template <class T, class... Deps>
  event copy(const T* src, T* dst, std::size_t count, const Deps&...) {
    return submit([&](handler& h) { h.copy(src, dst, count); });
  }

  // Equality is identity of the shared implementation, so copies of one queue compare equal.
  friend bool operator==(const queue& a, const queue& b) { return a.impl_ == b.impl_; }
  friend bool operator!=(const queue& a, const queue& b) { return !(a == b); }

 private:
  friend struct hostsycl::detail::queue_access;

  void submit_command(handler& h);

  // Drops a leading event or event list, then records the command group.
  template <class F, class First, class... Rest>
  event shortcut(F&& f, First&& first, Rest&&... rest) {
    // Only the first of the trailing arguments is tested: parallel_for(r, ev, k) calls f(h, k),
    // while parallel_for(r, k) calls f(h, k) unchanged.
    if constexpr (detail::is_event_arg_v<First>) {
      return submit([&](handler& h) { f(h, std::forward<Rest>(rest)...); });
    } else {
      return submit([&](handler& h) { f(h, std::forward<First>(first), std::forward<Rest>(rest)...); });
    }
  }

  // Shared by every copy of the queue and by each handler it creates; events hold it weakly.
  std::shared_ptr<hostsycl::detail::queue_impl> impl_;
};

// reduction(buffer, handler, [identity,] op, props): the result is combined
// into the buffer's single element.
template <class T, class A, class Op>
auto reduction(buffer<T, 1, A>& buf, handler& cgh, Op op, const property_list& props = {}) {
  // The read_write accessor registers the buffer with cgh, and the address of its element 0
  // becomes the reduction's target.
  accessor acc{buf, cgh, read_write};
  return reduction(&acc[0], op, props);
}
// Same as above with an explicit identity, for operators that have no known one.
template <class T, class A, class Op>
auto reduction(buffer<T, 1, A>& buf, handler& cgh, const T& identity, Op op, const property_list& props = {}) {
  accessor acc{buf, cgh, read_write};
  return reduction(&acc[0], identity, op, props);
}

}  // namespace sycl

namespace hostsycl::detail {
struct queue_access {
  // Returns a reference, so the shared pointer is not copied.
  static const std::shared_ptr<queue_impl>& impl(const sycl::queue& q) { return q.impl_; }
};
}  // namespace hostsycl::detail
