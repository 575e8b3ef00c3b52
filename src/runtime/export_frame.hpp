// The frame that the operation exports run in, and the mapping of failures to
// status codes and messages.
//
// A framed export, in order (the export file does steps 1 and 2):
//   1. refuses, with status 3 and no callback at all: a missing queue,
//      parameter record, callbacks record or required array
//      (pointers_present, before the record is read); then, on its copy of
//      the record, a grid that fails grid_extent_valid and parameters that
//      fail the subsystem's own check (e.g. thermal::parameters_valid);
//   2. computes its device-memory estimate (signed 64-bit, saturating):
//      cell_estimate and the helpers of conversions.hpp;
//   then run_framed does the rest:
//   3. clears the asynchronous-error flag (an earlier call's error is not
//      this call's: the probe of step 4 allocates, and an allocation after a
//      device error of the run ends it);
//   4. tests the estimate plus a margin on the device (status 2, no callback
//      at all, when it does not fit);
//   5. installs the caller's callbacks as the family's table and announces
//      the host-memory reservation through the caller's record;
//   6. runs the body (construct, run and destroy the operation object);
//   7. waits for the queue, delivering its asynchronous errors, and drops the
//      queue's pinned host pools;
//   8. reads the status: 3 after an asynchronous error, else 1 when the body
//      reported a cancellation and the frame honours it, else 0;
//   9. turns an exception from 6-8 into status 3 with no message beyond the
//      device's own when the run has met a device error (the queue's pending
//      errors are delivered first; DeviceErrorEndsRun, async_errors.hpp, is
//      thrown only after one), else into one error message and status 2
//      (device memory allocation) or 3;
//  10. releases the reservation through the family's table, on every path;
//  11. returns the status.
// No exception leaves run_framed, run_unframed or run_guarded. Subsystems
// never see ExportStatus.
//
// The export file (src/exports/thermal_export.cpp):
//
//   if (!pointers_present(queue, parameters, callbacks, heights, sediment, weathering))
//     return status_code(ExportStatus::error);
//   const thermal::Parameters record = *parameters;
//   if (!grid_extent_valid(record.width, record.height) || !thermal::parameters_valid(record))
//     return status_code(ExportStatus::error);
//   return status_code(run_framed({CallbackFamily::thermal, StatusRule::cancel}, queue, callbacks,
//                                 cell_estimate(68, record.width, record.height), [&] {
//     thermal::Thermal simulation(queue, heights, ..., &record, callbacks);
//     simulation.run();
//     return simulation.cancelled;
//   }));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <sycl/sycl.hpp>

#include "runtime/async_errors.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/messages.hpp"
#include "kernel/conversions.hpp"

// The result of every operation export (a signed 32-bit integer at the C
// boundary).
enum class ExportStatus : std::int32_t {
  done = 0,
  cancelled = 1,
  out_of_device_memory = 2,
  error = 3,
};

constexpr std::int32_t status_code(ExportStatus status) noexcept { return static_cast<std::int32_t>(status); }

// ---------------------------------------------------------------------------
// Messages

// The message with its placeholders replaced by `values` in order; surplus
// placeholders stay as they are.
std::string format_message(MessageId id, std::initializer_list<std::string_view> values = {});

// ---------------------------------------------------------------------------
// Device naming for messages

// "CUDA", "HIP", "Level Zero", "OpenCL" or "Native" by the runtime's back-end
// number, "Unknown" for any other (or when the device cannot be asked).
std::string backend_name(const sycl::device& device) noexcept;

// The runtime's name of the queue's device; the old name of the processor
// device, "hipSYCL OpenMP host device", becomes the processor's brand string.
// "Unknown" when the device cannot be asked.
std::string device_name(const sycl::queue& queue) noexcept;

// ---------------------------------------------------------------------------
// Memory test and reservation

// Margin the memory test asks for on top of the estimate: 256 MiB.
inline constexpr std::uint64_t device_memory_margin = std::uint64_t{256} << 20;
// The smallest reservation, and the whole reservation on a discrete GPU: 64 MiB.
inline constexpr std::uint64_t minimum_reservation = std::uint64_t{64} << 20;

// Whether the device can hold `bytes` plus the margin right now: a trial
// allocation (whose failure report is dropped) that is freed again. Always
// true on a CPU. The sum saturates instead of wrapping.
bool check_device_memory(sycl::queue& queue, std::uint64_t bytes);

// The host memory announced for an operation: 64 MiB on a discrete GPU (the
// work lives in device memory), otherwise the estimate but at least 64 MiB.
// A GPU is discrete when it does not share memory with the host and its name
// does not contain "Graphics".
std::uint64_t reservation_bytes(std::int64_t estimate, const sycl::device& device);

// Announces `bytes` through the caller's record and, at its end, releases the
// same amount through the family's table. Installing the caller's record as
// the family's table happens in between (the frame's order).
class HostMemoryReservation {
 public:
  HostMemoryReservation(std::int64_t estimate, sycl::queue& queue, const HostCallbacks& caller,
                        CallbackFamily family);
  ~HostMemoryReservation();
  HostMemoryReservation(const HostMemoryReservation&) = delete;
  HostMemoryReservation& operator=(const HostMemoryReservation&) = delete;

  std::uint64_t bytes;

 private:
  CallbackFamily family_;
};

// ---------------------------------------------------------------------------
// Argument checks and estimates (steps 1 and 2, done by the export)

// Every pointer is present: the queue, the parameter record, the callbacks
// record and the required arrays (step 1, before the record is read).
template <typename... Pointers>
constexpr bool pointers_present(const Pointers*... required) noexcept {
  return ((required != nullptr) && ...);
}

// Grid extents are not negative and every required pointer is present.
template <typename... Pointers>
constexpr bool arguments_valid(std::int32_t width, std::int32_t height, const Pointers*... required) noexcept {
  return width >= 0 && height >= 0 && ((required != nullptr) && ...);
}

// A grid of at least one cell whose cell count fits in a signed 32-bit
// integer (kernels index rows, columns and cells as int).
constexpr bool grid_extent_valid(std::int32_t width, std::int32_t height) noexcept {
  std::int32_t cells = 0;
  return width >= 1 && height >= 1 && checked_multiply(width, height, cells);
}

// The same for a square grid whose edge is unsigned.
constexpr bool grid_extent_valid(std::uint32_t size) noexcept {
  return size <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) &&
         grid_extent_valid(static_cast<std::int32_t>(size), static_cast<std::int32_t>(size));
}

// bytes_per_cell × width × height in 64 bits, saturating.
constexpr std::int64_t cell_estimate(std::int64_t bytes_per_cell, std::int32_t width, std::int32_t height) noexcept {
  return saturating_multiply(saturating_multiply(bytes_per_cell, std::int64_t{width}), std::int64_t{height});
}

// ---------------------------------------------------------------------------
// The frame

// How the status after a completed run is read: `cancel` honours the body's
// cancellation (status 1), `async_only` does not.
enum class StatusRule { cancel, async_only };

// `none` is SunLightIntegral's variant: no reserve/release calls, but the
// caller's callbacks are still installed as the family's table.
enum class Reservation { announce, none };

// `none` skips step 3: the operation needs no more device memory than its
// own allocations ask for, and their failure is reported as status 2.
enum class MemoryTest { check, none };

struct FrameSpec {
  CallbackFamily family;
  StatusRule status_rule;
  Reservation reservation = Reservation::announce;
  MemoryTest memory_test = MemoryTest::check;
};

namespace frame_detail {

// Step 5 at construction, step 10 at destruction.
class FrameScope {
 public:
  FrameScope(const FrameSpec& frame, sycl::queue& queue, const HostCallbacks& caller, std::int64_t estimate);
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

  // Steps 7 and 8.
  ExportStatus finish(bool cancelled) const;

 private:
  StatusRule status_rule_;
  sycl::queue& queue_;
  std::optional<HostMemoryReservation> reservation_;
};

// Step 9: maps the exception being handled to a status and, when `family` is
// given, reports it through that family's table; after a device error of the
// run (the queue's pending errors delivered first), status 3 and no message.
// Call only inside a catch block. Never throws.
ExportStatus map_current_exception(const sycl::queue* queue, std::optional<CallbackFamily> family) noexcept;

// The body's cancellation flag; a body returning nothing never cancels.
template <typename Body>
bool run_body(Body& body) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
    body();
    return false;
  } else {
    return static_cast<bool>(body());
  }
}

}  // namespace frame_detail

// Catch-and-map for code at the boundary: runs body (returning an
// ExportStatus, or nothing for done) and turns any exception into status 2 or
// 3 with one message to `family`'s error slot (no message without a family,
// nor after a device error of the run: map_current_exception).
template <typename Body>
ExportStatus run_guarded(const sycl::queue* queue, std::optional<CallbackFamily> family, Body&& body) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      return ExportStatus::done;
    } else {
      return body();
    }
  } catch (...) {
    return frame_detail::map_current_exception(queue, family);
  }
}

// An export outside the frame (no memory test, reservation or callbacks):
// clears the asynchronous-error flag, runs body (which constructs, runs and
// destroys the operation), waits for the queue and delivers its errors. 3
// after an asynchronous error, 2 or 3 after an exception (no message: there
// is no family), else 0. `queue` must be valid.
template <typename Body>
ExportStatus run_unframed(sycl::queue* queue, Body&& body) noexcept {
  return run_guarded(queue, std::nullopt, [&] {
    async_error_occurred = false;
    body();
    return queue_finished_cleanly(*queue) ? ExportStatus::done : ExportStatus::error;
  });
}

// Steps 3 to 11 of a framed export. `body` constructs, runs and destroys the
// operation and returns whether it was cancelled (or nothing). `queue` and
// `callbacks` must be valid (steps 1 and 2 are the export's).
template <typename Body>
ExportStatus run_framed(const FrameSpec& frame, sycl::queue* queue, const HostCallbacks* callbacks,
                        std::int64_t estimate, Body&& body) noexcept {
  try {
    async_error_occurred = false;
    // A negative estimate becomes a huge unsigned one and fails the test on a GPU.
    if (frame.memory_test == MemoryTest::check && !check_device_memory(*queue, static_cast<std::uint64_t>(estimate)))
      return ExportStatus::out_of_device_memory;
    const frame_detail::FrameScope scope(frame, *queue, *callbacks, estimate);
    return run_guarded(queue, frame.family, [&] { return scope.finish(frame_detail::run_body(body)); });
  } catch (...) {
    // Only the device queries of steps 4 and 5 get here, before anything was
    // announced: no message, since the caller's callbacks are not installed yet.
    return ExportStatus::error;
  }
}
