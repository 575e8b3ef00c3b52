// sycl::device, sycl::platform and sycl::context: thin handles over entries
// of the process-wide device registry (src/registry.cpp), and the standard
// device selectors.
//
// Copies of a handle share one entry. An entry lives as long as a handle
// refers to it, so a device stays usable after a test replaces the registry.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "config.hpp"
#include "exception.hpp"
#include "info.hpp"
#include "property.hpp"

namespace hostsycl::detail {
struct device_impl;
struct platform_impl;
struct context_impl;
// Makes handles from entries and reads them back; defined in the library.
struct handle_access;
}  // namespace hostsycl::detail

namespace sycl {

class device;
class platform;
class context;

class HOSTSYCL_EXPORT device {
 public:
  // The device default_selector_v chooses.
  device();
  template <class Selector,
            std::enable_if_t<std::is_invocable_r_v<int, const Selector&, const device&> &&
                                 !std::is_same_v<std::decay_t<Selector>, device>,
                             int> = 0>
  explicit device(const Selector& selector);

  // Every query throws errc::runtime while the device's throw_on_query
  // fault is set.
  template <class Param>
  typename Param::return_type get_info() const;
  bool has(aspect a) const;

  bool is_cpu() const;
  bool is_gpu() const;
  bool is_accelerator() const;
  backend get_backend() const;
  platform get_platform() const;

  // The devices of the registry in enumeration order, filtered by type.
  static std::vector<device> get_devices(info::device_type type = info::device_type::all);

  friend bool operator==(const device& a, const device& b) { return a.impl_ == b.impl_; }
  friend bool operator!=(const device& a, const device& b) { return !(a == b); }

 private:
  friend struct hostsycl::detail::handle_access;
  friend struct std::hash<device>;
  explicit device(std::shared_ptr<hostsycl::detail::device_impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<hostsycl::detail::device_impl> impl_;
};

class HOSTSYCL_EXPORT platform {
 public:
  // The platform of the device default_selector_v chooses.
  platform();
  template <class Selector,
            std::enable_if_t<std::is_invocable_r_v<int, const Selector&, const device&> &&
                                 !std::is_same_v<std::decay_t<Selector>, platform>,
                             int> = 0>
  explicit platform(const Selector& selector) : platform(device(selector).get_platform()) {}

  template <class Param>
  typename Param::return_type get_info() const;
  // True when every device of the platform has the aspect.
  bool has(aspect a) const;
  backend get_backend() const;
  std::vector<device> get_devices(info::device_type type = info::device_type::all) const;

  // One platform per back end present in the registry, in the order the
  // back ends first appear among the devices.
  static std::vector<platform> get_platforms();

  friend bool operator==(const platform& a, const platform& b) { return a.impl_ == b.impl_; }
  friend bool operator!=(const platform& a, const platform& b) { return !(a == b); }

 private:
  friend struct hostsycl::detail::handle_access;
  friend struct std::hash<platform>;
  explicit platform(std::shared_ptr<hostsycl::detail::platform_impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<hostsycl::detail::platform_impl> impl_;
};

class HOSTSYCL_EXPORT context {
 public:
  // A new context holding the device default_selector_v chooses.
  explicit context(const property_list& props = {});
  explicit context(const device& dev, const property_list& props = {});
  explicit context(const platform& plat, const property_list& props = {});
  // The devices must belong to one platform (errc::invalid otherwise).
  explicit context(const std::vector<device>& devices, const property_list& props = {});

  std::vector<device> get_devices() const;
  platform get_platform() const;
  backend get_backend() const;

  friend bool operator==(const context& a, const context& b) { return a.impl_ == b.impl_; }
  friend bool operator!=(const context& a, const context& b) { return !(a == b); }

 private:
  friend struct hostsycl::detail::handle_access;
  friend struct std::hash<context>;
  explicit context(std::shared_ptr<hostsycl::detail::context_impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<hostsycl::detail::context_impl> impl_;
};

// ---- Selectors: a score per device; the highest non-negative score wins.

inline int cpu_selector_v(const device& dev) { return dev.is_cpu() ? 1 : -1; }
inline int gpu_selector_v(const device& dev) { return dev.is_gpu() ? 1 : -1; }
inline int accelerator_selector_v(const device& dev) { return dev.is_accelerator() ? 1 : -1; }
// GPUs first, then CPUs, then anything else.
inline int default_selector_v(const device& dev) {
  constexpr int gpu_score = 3;
  if (dev.is_gpu()) return gpu_score;
  if (dev.is_cpu()) return 2;
  return 1;
}

namespace property::buffer {
// Binds a buffer to a context; accepted and otherwise ignored.
class context_bound {
 public:
  explicit context_bound(context ctx) : context_(std::move(ctx)) {}
  context get_context() const { return context_; }

 private:
  context context_;
};
}  // namespace property::buffer

template <>
struct is_property<property::buffer::context_bound> : std::true_type {};

}  // namespace sycl

namespace hostsycl::detail {

// The device a selector chooses among the registry's devices: the highest
// non-negative score, the first enumerated one on a tie.
template <class Selector>
sycl::device select_device(const Selector& selector) {
  std::vector<sycl::device> devices = sycl::device::get_devices();
  const sycl::device* best = nullptr;
  int best_score = -1;
  for (const auto& dev : devices) {
    int score = selector(dev);
    if (score >= 0 && score > best_score) {
      best = &dev;
      best_score = score;
    }
  }
  if (!best) throw_error(sycl::errc::runtime, "No matching device");
  return *best;
}

}  // namespace hostsycl::detail

namespace sycl {

template <class Selector,
          std::enable_if_t<std::is_invocable_r_v<int, const Selector&, const device&> &&
                               !std::is_same_v<std::decay_t<Selector>, device>,
                           int>>
device::device(const Selector& selector) : device(hostsycl::detail::select_device(selector)) {}

inline device::device() : device(hostsycl::detail::select_device(default_selector_v)) {}

inline platform::platform() : platform(device().get_platform()) {}

inline context::context(const property_list& props) : context(device(), props) {}

}  // namespace sycl

template <>
struct std::hash<sycl::device> {
  std::size_t operator()(const sycl::device& d) const noexcept { return std::hash<const void*>{}(d.impl_.get()); }
};
template <>
struct std::hash<sycl::platform> {
  std::size_t operator()(const sycl::platform& p) const noexcept { return std::hash<const void*>{}(p.impl_.get()); }
};
template <>
struct std::hash<sycl::context> {
  std::size_t operator()(const sycl::context& c) const noexcept { return std::hash<const void*>{}(c.impl_.get()); }
};
