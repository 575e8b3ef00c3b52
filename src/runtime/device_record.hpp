// Device records: the library's description of one device, as the device
// exports hand it to the host.
//
// A record names a device by five strings (label, back end, vendor, name,
// identifier text) and a kind number. The host turns the kind and the four
// last strings into the device string of CreateSyclQueue, which rebuilds the
// records of all devices with build_device_record and compares them field by
// field, so everything here must be deterministic for a given device.
//
// The record's layout is shared with the host (56 bytes); its strings are
// separate heap blocks made with strdup and released with free. A record made
// inside the library owns them: copying duplicates them, destruction frees
// them. Records handed to the host are released by FreeDevices or
// FreeDeviceInfo, which run the same destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sycl/sycl.hpp>

// What kind of device a record describes. `none` comes only from parsing the
// kind word of a device string that names no kind.
enum class DeviceKind : std::int32_t {
  none = 0,
  native_processor = 1,  // the processor on the host back end ("Native")
  processor = 2,         // a processor on any other back end
  integrated_gpu = 3,    // shares memory with the host, or named "...Graphics..."
  discrete_gpu = 4,      // any other GPU
  other = 5,             // neither processor nor GPU
};

// The layout the host sees; the members below only manage the strings.
struct DeviceRecord {
  char* label = nullptr;  // always "" in records the library makes
  DeviceKind kind = DeviceKind::none;
  char* backend = nullptr;
  char* vendor = nullptr;
  char* name = nullptr;
  char* device_id_text = nullptr;  // the vendor identifier as unsigned decimal digits
  std::uint8_t reserved = 0;       // always 0
  std::uint8_t driver_outdated = 0;  // 1: the driver is older than the back end's minimum

  DeviceRecord() = default;
  // Duplicates the five strings; a null string stays null. Raises
  // std::bad_alloc when a copy cannot be made.
  DeviceRecord(const DeviceRecord& other);
  DeviceRecord& operator=(const DeviceRecord& other);
  DeviceRecord(DeviceRecord&& other) noexcept;
  DeviceRecord& operator=(DeviceRecord&& other) noexcept;
  // Frees label, backend, vendor, name and device_id_text, in that order.
  ~DeviceRecord();
};

static_assert(sizeof(DeviceRecord) == 56, "DeviceRecord crosses the C boundary: 56 bytes");
static_assert(alignof(DeviceRecord) == 8);
static_assert(offsetof(DeviceRecord, label) == 0);
static_assert(offsetof(DeviceRecord, kind) == 8);
static_assert(offsetof(DeviceRecord, backend) == 16);
static_assert(offsetof(DeviceRecord, vendor) == 24);
static_assert(offsetof(DeviceRecord, name) == 32);
static_assert(offsetof(DeviceRecord, device_id_text) == 40);
static_assert(offsetof(DeviceRecord, reserved) == 48);
static_assert(offsetof(DeviceRecord, driver_outdated) == 49);
static_assert(sizeof(DeviceKind) == 4);

// The string hash that classifies back-end names and the kind words of device
// strings: h = 5385, then h = h × 33 + c for each byte c taken as a signed
// char, wrapping in 32 bits.
std::int32_t device_spec_hash(const char* text) noexcept;

// A driver version as a decimal integer, read the way the standard
// string-to-int conversion reads it: optional leading white space, an
// optional sign, then digits up to the first other character. Raises
// std::invalid_argument("invalid stoi argument") when no digit comes and
// std::out_of_range("stoi argument out of range") when the value does not
// fit in 32 signed bits.
std::int32_t parse_driver_version(std::string_view text);

// The device's identifier text: the low 32 bits of its vendor identifier in
// unsigned decimal, "0" for zero. Raises the runtime's query errors.
std::string device_identifier_text(const sycl::device& device);

// A GPU that neither shares memory with the host nor has "Graphics" in its
// runtime name (which marks an integrated GPU): kind 4, where kind 3 is any
// other GPU. Raises the runtime's query errors.
bool is_discrete_gpu(const sycl::device& device);

// A record with label "", reserved 0 and copies of the given strings.
DeviceRecord make_device_record(DeviceKind kind, const std::string& backend, const std::string& vendor,
                                const std::string& name, const std::string& device_id_text, bool driver_outdated);

// The record of `device`. On success `record` is replaced whole; on failure it
// is left as it was. Raises the runtime's sycl::exception from any query,
// parse_driver_version's errors for a HIP or CUDA driver version that is not
// a 32-bit decimal number, and std::bad_alloc.
void build_device_record(DeviceRecord& record, const sycl::device& device);
