// SYCL 2020 errors: errc, the "sycl" error category, exception, exception_list
// and async_handler.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "config.hpp"

namespace sycl {

enum class errc {
  success = 0,
  runtime = 1,
  kernel = 2,
  accessor = 3,
  nd_range = 4,
  event = 5,
  kernel_argument = 6,
  build = 7,
  invalid = 8,
  memory_allocation = 9,
  platform = 10,
  profiling = 11,
  feature_not_supported = 12,
  kernel_not_supported = 13,
  backend_mismatch = 14,
};

HOSTSYCL_EXPORT const std::error_category& sycl_category() noexcept;
HOSTSYCL_EXPORT std::error_code make_error_code(errc e) noexcept;

class context;

class HOSTSYCL_EXPORT exception : public virtual std::exception {
 public:
  exception(std::error_code ec, const std::string& what_arg);
  exception(std::error_code ec, const char* what_arg);
  exception(std::error_code ec);
  exception(int ev, const std::error_category& cat, const std::string& what_arg);
  exception(int ev, const std::error_category& cat, const char* what_arg);
  exception(int ev, const std::error_category& cat);
  // Context forms are accepted; the context is not kept.
  exception(context ctx, std::error_code ec, const std::string& what_arg);
  exception(context ctx, std::error_code ec);
  ~exception() override;

  const std::error_code& code() const noexcept { return code_; }
  const std::error_category& category() const noexcept { return code_.category(); }
  const char* what() const noexcept override;
  bool has_context() const noexcept { return false; }

 private:
  std::error_code code_;
  std::shared_ptr<std::string> what_;  // shared so that copies never throw
};

class exception_list {
 public:
  using value_type = std::exception_ptr;
  using reference = value_type&;
  using const_reference = const value_type&;
  using size_type = std::size_t;
  using iterator = std::vector<std::exception_ptr>::const_iterator;
  using const_iterator = iterator;

  size_type size() const { return list_.size(); }
  iterator begin() const { return list_.begin(); }
  iterator end() const { return list_.end(); }

  // Only the layer makes lists; the constructor is public so that the
  // layer's compiled part can reach it without friendship games.
  explicit exception_list(std::vector<std::exception_ptr> list) : list_(std::move(list)) {}

 private:
  std::vector<std::exception_ptr> list_;
};

using async_handler = std::function<void(sycl::exception_list)>;

}  // namespace sycl

template <>
struct std::is_error_code_enum<sycl::errc> : std::true_type {};

namespace hostsycl::detail {
// The one place where the layer turns an internal failure into a
// sycl::exception: a message prefixed with the component that failed.
[[noreturn]] HOSTSYCL_EXPORT void throw_error(sycl::errc code, const std::string& message);
HOSTSYCL_EXPORT std::exception_ptr make_error(sycl::errc code, const std::string& message);
}  // namespace hostsycl::detail
