// The host's callbacks: the 64-byte record of eight function pointers that the
// host passes to CreateSyclQueue and to every operation export, and the
// process-wide callback table of each operation family.
//
// A family's table starts with slots that do nothing (cancel_requested answers
// false) and is overwritten whole by every call that installs a caller's
// record. Messages sent before the first installation are lost. The tables are
// not locked: the host calls one export at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
// Slot signatures, with the platform's default C calling convention. Messages
// are NUL-terminated and valid only during the call. cancel_requested returns
// a one-byte boolean of which only the low 8 bits count.
typedef void (*ProgressCallback)(double percent);
typedef std::uint8_t (*CancelCallback)(void);
typedef void (*MessageCallback)(const char* message);
typedef void (*MemoryCallback)(std::uint64_t bytes);
typedef void (*ReservedCallback)(void);

struct HostCallbacks {
  ProgressCallback progress;          // progress of the running operation, in percent
  CancelCallback cancel_requested;    // nonzero asks the running operation to stop
  MessageCallback info;               // informational message
  MessageCallback spare_message;      // never called by the library
  MessageCallback error;              // error message
  MemoryCallback reserve_memory;      // bytes the operation is about to use
  MemoryCallback release_memory;      // the operation has ended; the count announced
  ReservedCallback reserved;          // never called by the library
};
}

static_assert(sizeof(HostCallbacks) == 64, "HostCallbacks is eight pointers, no padding");
static_assert(offsetof(HostCallbacks, progress) == 0);
static_assert(offsetof(HostCallbacks, cancel_requested) == 8);
static_assert(offsetof(HostCallbacks, info) == 16);
static_assert(offsetof(HostCallbacks, spare_message) == 24);
static_assert(offsetof(HostCallbacks, error) == 32);
static_assert(offsetof(HostCallbacks, reserve_memory) == 40);
static_assert(offsetof(HostCallbacks, release_memory) == 48);
static_assert(offsetof(HostCallbacks, reserved) == 56);

// The operation families that take callbacks (every one but the median
// filter), plus the device exports. Each has its own table.
enum class CallbackFamily {
  debris,
  lighting,
  thermal,
  color_transport,
  flow,
  parallel_erosion,
  mesh_rasterizer,
  dunes,
  stamp_instancer,
  cellular,
  thermal_shaper,
  device_exports,
};
inline constexpr std::size_t callback_family_count = 12;
static_assert(static_cast<std::size_t>(CallbackFamily::device_exports) + 1 == callback_family_count);

// The record whose slots do nothing; cancel_requested answers false.
HostCallbacks default_callbacks() noexcept;

// The family's current table (read-only; install_callbacks replaces it).
const HostCallbacks& family_callbacks(CallbackFamily family) noexcept;

// Copies all 64 bytes of the caller's record over the family's table.
void install_callbacks(CallbackFamily family, const HostCallbacks& callbacks) noexcept;

// Sends message to the error slot of the family's table.
void report_error(CallbackFamily family, const std::string& message);
