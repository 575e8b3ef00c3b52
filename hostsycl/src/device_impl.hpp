// Internal state behind sycl::device, sycl::platform and sycl::context, shared
// by the compiled parts of the layer (registry, queues, memory).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <hostsycl/sim.hpp>

namespace hostsycl::detail {

struct platform_impl;
struct context_impl;

// Asynchronous errors waiting for delivery.
class error_list {
 public:
  void push(std::exception_ptr e) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(e));
  }
  std::vector<std::exception_ptr> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::exception_ptr> pending_;
};

struct device_counters {
  std::atomic<std::uint64_t> kernels{0}, transfers{0}, nd_groups{0}, fiber_groups{0}, barriers{0}, allocations{0},
      async_errors{0}, discarded_errors{0};
};

struct device_impl {
  sim::device_desc desc;
  std::shared_ptr<platform_impl> platform;

  std::mutex mutex;  // guards faults' counters, mode and accounting below
  sim::faults faults;
  std::optional<exec_mode> mode;  // set_exec_mode(device, ...); else desc.mode; else the default
  std::uint64_t bytes_in_use = 0;
  std::uint64_t peak_bytes = 0;
  device_counters counters;

  // Called under `mutex` at an injected kernel or copy failure: from here on
  // a device whose faults say it stays failed refuses everything.
  void note_injected_failure() { faults.failed = faults.failed || faults.stays_failed; }

  // Throws errc::runtime when the throw_on_query fault is set.
  void check_query() const;
  // The mode commands on this device run in now.
  exec_mode current_mode();
};

struct platform_impl {
  sycl::backend backend = sycl::backend::omp;
  std::string name, vendor, version;
  std::vector<std::weak_ptr<device_impl>> devices;  // in enumeration order
  std::shared_ptr<context_impl> default_context;    // made on first use
  std::mutex mutex;
  // Set when the platform's registry list is dropped: its default context is
  // released (it holds the devices, which hold the platform) and no longer kept.
  bool retired = false;
};

struct context_impl {
  std::vector<std::shared_ptr<device_impl>> devices;
  std::shared_ptr<platform_impl> platform;
  error_list errors;  // errors of context-based USM allocation
};

const std::shared_ptr<device_impl>& impl_of(const sycl::device& dev);
const std::shared_ptr<context_impl>& impl_of(const sycl::context& ctx);
const std::shared_ptr<platform_impl>& impl_of(const sycl::platform& plat);
sycl::device make_device(std::shared_ptr<device_impl> impl);
sycl::context make_context(std::shared_ptr<context_impl> impl);
// The default context of a device's platform (one per platform).
std::shared_ptr<context_impl> default_context(const std::shared_ptr<device_impl>& dev);

}  // namespace hostsycl::detail
