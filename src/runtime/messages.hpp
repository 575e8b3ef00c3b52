// Every message text of the library, in one table: what the frame and the
// device API send through the host's callbacks, and the texts of the
// exceptions the library raises (which the frame turns into messages).
// "{}" placeholders are filled in order by format_message (export_frame.hpp).
// The header has no dependencies, so kernel-side headers that raise on the
// host can use it too.
#pragma once

#include <string_view>

enum class MessageId {
  // Sent by the export frame.
  memory_allocation_error,  // device name, back-end name, exception text
  runtime_error,            // device name, back-end name, exception text
  error,                    // exception text
  unknown_exception,
  async_exception,  // exception text
  // Sent by the device API.
  scan_started,
  scan_finished,
  deactivation_failed,  // followed by a second message: the exception text
  deactivation_failed_unknown,
  device_info_failed,  // followed by a second message: the exception text
  device_info_failed_unknown,
  // Texts of raised exceptions.
  device_allocation_failed,
  byte_count_too_large,
  grid_too_large,
  invalid_number,
  number_out_of_range,
  pyramid_extent_mismatch,
  pyramid_empty_coarse,
  pyramid_absent_array,
  pyramid_level_unlinked,
  thermal_map_extent,
};

constexpr std::string_view message_text(MessageId id) noexcept {
  switch (id) {
    case MessageId::memory_allocation_error: return "Memory allocation error on device {} ({}): {}";
    case MessageId::runtime_error: return "Runtime error on device {} ({}): {}";
    case MessageId::error: return "Error: {}";
    case MessageId::unknown_exception: return "Unknown exception occurred.";
    case MessageId::async_exception: return "Caught asynchronous SYCL exception: {}";
    case MessageId::scan_started: return "Device scan started (AdaptiveCpp)";
    case MessageId::scan_finished: return "Device scan finished";
    case MessageId::deactivation_failed: return "Exception caught while deactivating device: ";
    case MessageId::deactivation_failed_unknown: return "Unknown exception caught while deactivating device";
    case MessageId::device_info_failed: return "Exception caught while getting device info: ";
    case MessageId::device_info_failed_unknown: return "Unknown exception caught while getting device info";
    case MessageId::device_allocation_failed: return "Failed to allocate memory on device";
    case MessageId::byte_count_too_large: return "Byte count does not fit in 64 bits";
    case MessageId::grid_too_large: return "Grid too large for 32-bit cell indices";
    case MessageId::invalid_number: return "invalid stoi argument";
    case MessageId::number_out_of_range: return "stoi argument out of range";
    case MessageId::pyramid_extent_mismatch: return "Pyramid grids of one level differ in extent";
    case MessageId::pyramid_empty_coarse: return "Coarse pyramid grid is empty";
    case MessageId::pyramid_absent_array: return "Pyramid grid has no data";
    case MessageId::pyramid_level_unlinked: return "A coarser pyramid level must link to the level it was made from";
    case MessageId::thermal_map_extent: return "Thermal map differs in extent from its level";
  }
  return {};
}

// The text as a C string: every text is a literal, so it ends with a NUL.
constexpr const char* message_c_str(MessageId id) noexcept { return message_text(id).data(); }
