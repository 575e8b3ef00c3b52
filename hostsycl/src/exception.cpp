// The "sycl" error category and the exception type.
#include <sycl/sycl.hpp>

#include <cstdio>
#include <iostream>

namespace sycl {
namespace {

// Error category for sycl::errc values; message() turns each enumerator into fixed English text.
class sycl_error_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sycl"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::success: return "success";
      case errc::runtime: return "runtime error";
      case errc::kernel: return "kernel error";
      case errc::accessor: return "accessor error";
      case errc::nd_range: return "invalid nd_range";
      case errc::event: return "event error";
      case errc::kernel_argument: return "invalid kernel argument";
      case errc::build: return "build error";
      case errc::invalid: return "invalid object";
      case errc::memory_allocation: return "memory allocation error";
      case errc::platform: return "platform error";
      case errc::profiling: return "profiling error";
      case errc::feature_not_supported: return "feature not supported";
      case errc::kernel_not_supported: return "kernel not supported";
      case errc::backend_mismatch: return "backend mismatch";
    }
    // Reached for any integer that matches no enumerator above, so message() always returns some
    // text.
    return "unknown sycl error";
  }
};

}  // namespace

// A function-local static gives one category object per process; std::error_category compares
// categories by address, so every code from make_error_code lands in the same category.
const std::error_category& sycl_category() noexcept {
  static const sycl_error_category category;
  return category;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), sycl_category()}; }

// The message lives behind a shared_ptr; what() returns its c_str(), valid while this exception
// (or a copy sharing the string) lives.
exception::exception(std::error_code ec, const std::string& what_arg)
    : code_(ec), what_(std::make_shared<std::string>(what_arg)) {}
exception::exception(std::error_code ec, const char* what_arg) : exception(ec, std::string(what_arg)) {}
// Without a message, what() returns an empty string.
exception::exception(std::error_code ec) : exception(ec, std::string()) {}
exception::exception(int ev, const std::error_category& cat, const std::string& what_arg)
    : exception(std::error_code(ev, cat), what_arg) {}
exception::exception(int ev, const std::error_category& cat, const char* what_arg)
    : exception(std::error_code(ev, cat), std::string(what_arg)) {}
exception::exception(int ev, const std::error_category& cat) : exception(std::error_code(ev, cat)) {}
// The context argument is ignored: these build the same exception as the overloads without it.
exception::exception(context, std::error_code ec, const std::string& what_arg) : exception(ec, what_arg) {}
exception::exception(context, std::error_code ec) : exception(ec) {}
exception::~exception() = default;

const char* exception::what() const noexcept { return what_->c_str(); }

}  // namespace sycl

namespace hostsycl::detail {

void throw_error(sycl::errc code, const std::string& message) { throw sycl::exception(code, message); }

// Builds the exception without throwing it, for errors stored and delivered later, such as
// failures recorded by the group executor.
std::exception_ptr make_error(sycl::errc code, const std::string& message) {
  return std::make_exception_ptr(sycl::exception(code, message));
}

}  // namespace hostsycl::detail
