#include "runtime/export_frame.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "runtime/async_errors.hpp"
#include "runtime/cpu_info.hpp"
#include "runtime/device_record.hpp"
#include "runtime/pinned_pool.hpp"
#include "runtime/sycl_compat.hpp"
#include "runtime/usm_ptr.hpp"

namespace {

// The runtime's name of the processor device in its older releases; such a
// device is named by the processor's brand string instead.
constexpr std::string_view legacy_host_device_name = "hipSYCL OpenMP host device";
constexpr std::string_view unknown_name = "Unknown";

std::string backend_name_of(const sycl::queue* queue) noexcept {
  if (queue == nullptr) return std::string(unknown_name);
  try {
    return backend_name(queue->get_device());
  } catch (...) {
    return std::string(unknown_name);
  }
}

std::string device_name_of(const sycl::queue* queue) noexcept {
  return queue == nullptr ? std::string(unknown_name) : device_name(*queue);
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

std::string format_message(MessageId id, std::initializer_list<std::string_view> values) {
  const std::string_view text = message_text(id);
  std::string out;
  out.reserve(text.size());
  const std::string_view* next = values.begin();
  std::size_t start = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos && next != values.end();
       at = text.find("{}", start)) {
    out.append(text.substr(start, at - start)).append(*next++);
    start = at + 2;
  }
  out.append(text.substr(start));
  return out;
}

// ---------------------------------------------------------------------------
// Device naming

std::string backend_name(const sycl::device& device) noexcept {
  // Indexed by the runtime's back-end number: cuda, hip, level_zero, ocl, omp.
  constexpr std::array<std::string_view, 5> names = {"CUDA", "HIP", "Level Zero", "OpenCL", "Native"};
  try {
    const int number = backend_number(device);
    return std::string(number >= 0 && number < static_cast<int>(names.size()) ? names[number] : unknown_name);
  } catch (...) {
    return std::string(unknown_name);
  }
}

std::string device_name(const sycl::queue& queue) noexcept {
  try {
    std::string name = queue.get_device().get_info<sycl::info::device::name>();
    if (name == legacy_host_device_name) return processor_brand();
    return name;
  } catch (...) {
    return std::string(unknown_name);
  }
}

// ---------------------------------------------------------------------------
// Memory test and reservation

bool check_device_memory(sycl::queue& queue, std::uint64_t bytes) {
  if (queue.get_device().is_cpu()) return true;
  // A guarded allocation: its own failure report is dropped, the null result
  // (or the exception) says enough.
  try {
    void* block = allocate_quietly(saturating_add(bytes, device_memory_margin), queue, sycl::usm::alloc::device);
    if (block == nullptr) return false;
    sycl::free(block, queue);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::uint64_t reservation_bytes(std::int64_t estimate, const sycl::device& device) {
  if (!device.is_cpu() && is_discrete_gpu(device)) return minimum_reservation;
  return static_cast<std::uint64_t>(std::max(estimate, static_cast<std::int64_t>(minimum_reservation)));
}

HostMemoryReservation::HostMemoryReservation(std::int64_t estimate, sycl::queue& queue, const HostCallbacks& caller,
                                             CallbackFamily family)
    : bytes(reservation_bytes(estimate, queue.get_device())), family_(family) {
  install_callbacks(family, caller);
  caller.reserve_memory(bytes);
}

HostMemoryReservation::~HostMemoryReservation() { family_callbacks(family_).release_memory(bytes); }

// ---------------------------------------------------------------------------
// The frame

namespace frame_detail {

FrameScope::FrameScope(const FrameSpec& frame, sycl::queue& queue, const HostCallbacks& caller, std::int64_t estimate)
    : status_rule_(frame.status_rule), queue_(queue) {
  if (frame.reservation == Reservation::announce)
    reservation_.emplace(estimate, queue, caller, frame.family);
  else
    install_callbacks(frame.family, caller);
}

ExportStatus FrameScope::finish(bool cancelled) const {
  queue_.wait_and_throw();
  release_pinned_pools(&queue_);
  if (async_error_occurred) return ExportStatus::error;
  if (status_rule_ == StatusRule::cancel && cancelled) return ExportStatus::cancelled;
  return ExportStatus::done;
}

ExportStatus map_current_exception(const sycl::queue* queue, std::optional<CallbackFamily> family) noexcept {
  // The queue's errors are delivered before the exception is read (after a
  // wait, so that an error the device reports late is heard too): once the
  // run has met a device error, whatever failed after it (a failed device
  // refuses allocations too, so that failure is no lack of memory) ends the
  // call with status 3 and the device's message alone, which the handler
  // reported when the error was delivered.
  try {
    if (queue != nullptr) sycl::queue(*queue).wait_and_throw();
  } catch (...) {
    // What the handler lets through is not a device error of the run.
  }
  if (async_error_occurred) return ExportStatus::error;
  try {
    const auto report = [&](MessageId id, std::initializer_list<std::string_view> values) {
      if (family) report_error(*family, format_message(id, values));
    };
    try {
      throw;
    } catch (const DeviceErrorEndsRun&) {
      // Thrown only once the handler has reported the device's error.
      return ExportStatus::error;
    } catch (const sycl::exception& e) {
      const bool allocation = e.code() == sycl::make_error_code(sycl::errc::memory_allocation);
      report(allocation ? MessageId::memory_allocation_error : MessageId::runtime_error,
             {device_name_of(queue), backend_name_of(queue), e.what()});
      return allocation ? ExportStatus::out_of_device_memory : ExportStatus::error;
    } catch (const std::exception& e) {
      report(MessageId::error, {e.what()});
      return ExportStatus::error;
    } catch (...) {
      report(MessageId::unknown_exception, {});
      return ExportStatus::error;
    }
  } catch (...) {
    // Building or sending the message failed (host memory exhausted): the
    // status still says error.
    return ExportStatus::error;
  }
}

}  // namespace frame_detail
