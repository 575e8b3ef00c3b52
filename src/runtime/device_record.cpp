#include "runtime/device_record.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "runtime/cpu_info.hpp"
#include "runtime/messages.hpp"
#include "runtime/export_frame.hpp"
#include "runtime/sycl_compat.hpp"

namespace {

// ---- Constants ----------------------------------------------------------------

// Oldest accepted drivers, as the back ends report their versions: HIP
// 6.0.33231 ("60033231") and CUDA 12.4 ("12040"). Older drivers are listed but
// get no queue.
constexpr std::int32_t minimum_hip_driver = 60033231;
constexpr std::int32_t minimum_cuda_driver = 12040;

// What the SYCL runtime calls its host processor device, and the vendor it
// gives it; records name that device after the processor instead.
constexpr std::string_view runtime_host_device_name = "AdaptiveCpp OpenMP host device";
constexpr std::string_view runtime_host_vendor = "the AdaptiveCpp project";

// A GPU whose name contains this word is taken as integrated.
constexpr std::string_view integrated_gpu_marker = "Graphics";

// The back-end name that makes a processor kind 1.
constexpr const char* native_backend_name = "Native";

// device_spec_hash: h0 and the multiplier of the classic "times 33" string hash.
constexpr std::uint32_t spec_hash_seed = 5385;
constexpr std::uint32_t spec_hash_multiplier = 33;

// The texts the standard string-to-int conversion raises with.
constexpr const char* invalid_number_text = message_c_str(MessageId::invalid_number);
constexpr const char* number_out_of_range_text = message_c_str(MessageId::number_out_of_range);

// ---- Strings ------------------------------------------------------------------

// A heap copy that free releases; null stays null.
char* duplicate(const char* text) {
  if (text == nullptr) return nullptr;
  char* copy = ::strdup(text);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}

char* duplicate(const std::string& text) { return duplicate(text.c_str()); }

// The white space the C locale's isspace accepts.
constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// ---- Classification --------------------------------------------------------------

bool driver_is_outdated(int backend, const std::string& driver) {
  if (backend == hip_backend) return parse_driver_version(driver) < minimum_hip_driver;
  if (backend == cuda_backend) return parse_driver_version(driver) < minimum_cuda_driver;
  return false;
}

// The kind of a device whose back end is named `backend`.
DeviceKind kind_of(const sycl::device& device, const char* backend) {
  if (device.is_cpu())
    return device_spec_hash(backend) == device_spec_hash(native_backend_name) ? DeviceKind::native_processor
                                                                               : DeviceKind::processor;
  if (!device.is_gpu()) return DeviceKind::other;
  return is_discrete_gpu(device) ? DeviceKind::discrete_gpu : DeviceKind::integrated_gpu;
}

}  // namespace

bool is_discrete_gpu(const sycl::device& device) {
  return device.is_gpu() && !shares_host_memory(device) &&
         device.get_info<sycl::info::device::name>().find(integrated_gpu_marker) == std::string::npos;
}

// ---- DeviceRecord ----------------------------------------------------------------

DeviceRecord::DeviceRecord(const DeviceRecord& other) : kind(other.kind), reserved(other.reserved),
                                                        driver_outdated(other.driver_outdated) {
  try {
    label = duplicate(other.label);
    backend = duplicate(other.backend);
    vendor = duplicate(other.vendor);
    name = duplicate(other.name);
    device_id_text = duplicate(other.device_id_text);
  } catch (...) {
    this->~DeviceRecord();  // frees the copies made so far; the rest are null
    throw;
  }
}

DeviceRecord& DeviceRecord::operator=(const DeviceRecord& other) {
  if (this != &other) *this = DeviceRecord(other);
  return *this;
}

DeviceRecord::DeviceRecord(DeviceRecord&& other) noexcept
    : label(std::exchange(other.label, nullptr)),
      kind(other.kind),
      backend(std::exchange(other.backend, nullptr)),
      vendor(std::exchange(other.vendor, nullptr)),
      name(std::exchange(other.name, nullptr)),
      device_id_text(std::exchange(other.device_id_text, nullptr)),
      reserved(other.reserved),
      driver_outdated(other.driver_outdated) {}

DeviceRecord& DeviceRecord::operator=(DeviceRecord&& other) noexcept {
  std::swap(label, other.label);
  std::swap(backend, other.backend);
  std::swap(vendor, other.vendor);
  std::swap(name, other.name);
  std::swap(device_id_text, other.device_id_text);
  kind = other.kind;
  reserved = other.reserved;
  driver_outdated = other.driver_outdated;
  return *this;
}

DeviceRecord::~DeviceRecord() {
  std::free(label);
  std::free(backend);
  std::free(vendor);
  std::free(name);
  std::free(device_id_text);
}

// ---- Free functions -----------------------------------------------------------------

std::int32_t device_spec_hash(const char* text) noexcept {
  // Unsigned arithmetic wraps where the signed 32-bit hash would overflow.
  std::uint32_t h = spec_hash_seed;
  for (const char* p = text; *p != '\0'; ++p)
    h = h * spec_hash_multiplier + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
  return static_cast<std::int32_t>(h);
}

std::int32_t parse_driver_version(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size() || !is_digit(text[at])) throw std::invalid_argument(invalid_number_text);
  // Accumulate the magnitude in 64 bits; past 2^31 the value is out of range
  // whatever digits follow.
  constexpr std::int64_t magnitude_limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  bool too_large = false;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    if (!too_large) magnitude = magnitude * 10 + (text[at] - '0');
    too_large = too_large || magnitude > magnitude_limit;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (too_large || value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
    throw std::out_of_range(number_out_of_range_text);
  return static_cast<std::int32_t>(value);
}

std::string device_identifier_text(const sycl::device& device) { return std::to_string(device_identifier(device)); }

DeviceRecord make_device_record(DeviceKind kind, const std::string& backend, const std::string& vendor,
                                const std::string& name, const std::string& device_id_text, bool driver_outdated) {
  DeviceRecord record;
  record.label = duplicate("");
  record.kind = kind;
  record.backend = duplicate(backend);
  record.vendor = duplicate(vendor);
  record.name = duplicate(name);
  record.device_id_text = duplicate(device_id_text);
  record.reserved = 0;
  record.driver_outdated = driver_outdated ? 1 : 0;
  return record;
}

void build_device_record(DeviceRecord& record, const sycl::device& device) {
  const int backend = backend_number(device);
  const std::string driver = driver_version_text(device);
  const bool outdated = driver_is_outdated(backend, driver);

  const std::string runtime_vendor = device.get_info<sycl::info::device::vendor>();
  const std::string runtime_name = device.get_info<sycl::info::device::name>();
  const std::string id_text = device_identifier_text(device);
  const std::string name = runtime_name == runtime_host_device_name ? processor_brand() : runtime_name;
  const std::string vendor = runtime_vendor == runtime_host_vendor ? processor_vendor() : runtime_vendor;
  const std::string backend_text = backend_name(device);
  const DeviceKind kind = kind_of(device, backend_text.c_str());

  record = make_device_record(kind, backend_text, vendor, name, id_text, outdated);
}
