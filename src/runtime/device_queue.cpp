#include "runtime/device_queue.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <utility>

#include "runtime/async_errors.hpp"
#include "runtime/code_pages.hpp"
#include "runtime/messages.hpp"
#include "runtime/pinned_pool.hpp"

namespace {

// ---- Constants ----------------------------------------------------------------

// The device string that asks for a queue on the host processor.
constexpr const char* processor_device_string = "cpu";

// A device string names kind word, back end, vendor, device name and
// identifier text.
constexpr std::size_t device_string_parts = 5;
constexpr char device_string_separator = '/';

// The hashes of the host's kind words and the kinds they name.
struct KindWord {
  std::int32_t hash;
  DeviceKind kind;
};
constexpr std::array<KindWord, 5> kind_words = {{
    {193597521, DeviceKind::native_processor},  // "Cpu"
    {1347039006, DeviceKind::processor},        // "CpuAccelerated"
    {1422089308, DeviceKind::integrated_gpu},   // "GpuIntegrated"
    {353179560, DeviceKind::discrete_gpu},      // "GpuDiscrete"
    {-882847186, DeviceKind::other},            // "Accelerator"
}};

constexpr const char* deactivation_failed_message = message_c_str(MessageId::deactivation_failed);
constexpr const char* deactivation_failed_unknown_message = message_c_str(MessageId::deactivation_failed_unknown);
constexpr const char* device_info_failed_message = message_c_str(MessageId::device_info_failed);
constexpr const char* device_info_failed_unknown_message = message_c_str(MessageId::device_info_failed_unknown);

#ifdef _WIN32
constexpr const char* null_device_path = "nul";
#else
constexpr const char* null_device_path = "/dev/null";
#endif

// ---- Silenced diagnostics ---------------------------------------------------------

// The sink for what the SYCL runtime writes to std::cerr. Made by the first
// CreateSyclQueue and kept until the library is unloaded; at that point
// std::cerr gets back the buffer it had before, so that nothing written to it
// during the rest of the process's exit reaches a destroyed buffer.
class NullStream {
 public:
  NullStream() : stream_(null_device_path), previous_(std::cerr.rdbuf()) {}
  ~NullStream() {
    if (std::cerr.rdbuf() == stream_.rdbuf()) std::cerr.rdbuf(previous_);
  }
  NullStream(const NullStream&) = delete;
  NullStream& operator=(const NullStream&) = delete;

  void install() { std::cerr.rdbuf(stream_.rdbuf()); }

 private:
  std::ofstream stream_;
  std::streambuf* previous_;  // std::cerr's buffer before the first installation
};

void silence_diagnostics() {
  static NullStream null_stream;
  null_stream.install();
}

// ---- Helpers ---------------------------------------------------------------------

// One message to the device exports' error slot; a failure to send it is
// dropped, since these messages are themselves failure reports.
void send_error(const char* message) noexcept {
  try {
    report_error(CallbackFamily::device_exports, message);
  } catch (...) {
  }
}

sycl::queue* new_queue(const sycl::device& device) {
  return new sycl::queue(device, async_error_handler, sycl::property_list{sycl::property::queue::in_order{}});
}

bool same_text(const char* a, const char* b) noexcept { return std::strcmp(a, b) == 0; }

// Equal in every field but driver_outdated, compared in the order label,
// backend, vendor, name, identifier text, reserved, kind. Records made by the
// library have no null strings.
bool same_device(const DeviceRecord& a, const DeviceRecord& b) noexcept {
  return same_text(a.label, b.label) && same_text(a.backend, b.backend) && same_text(a.vendor, b.vendor) &&
         same_text(a.name, b.name) && same_text(a.device_id_text, b.device_id_text) && a.reserved == b.reserved &&
         a.kind == b.kind;
}

// The record a device string describes, or none when the string cannot
// describe a GPU. driver_outdated takes no part in the comparison.
std::optional<DeviceRecord> target_record(const char* device_string) {
  const std::vector<std::string> parts = split_device_string(device_string);
  if (parts.size() < device_string_parts) return std::nullopt;
  const DeviceKind kind = device_kind_of_word(parts[0]);
  if (kind != DeviceKind::integrated_gpu && kind != DeviceKind::discrete_gpu) return std::nullopt;
  return make_device_record(kind, parts[1], parts[2], parts[3], parts[4], false);
}

// The queue on the first device whose record matches `target`: null when that
// device's driver is outdated or no device matches. A device whose record
// cannot be built (its queries fail, its driver version is not a number) is
// passed over, as GetDevices leaves it out.
sycl::queue* queue_for(const DeviceRecord& target) {
  for (const sycl::device& device : sycl::device::get_devices()) {
    DeviceRecord candidate;
    try {
      build_device_record(candidate, device);
    } catch (const std::exception&) {
      continue;
    }
    if (!same_device(candidate, target)) continue;
    return candidate.driver_outdated == 0 ? new_queue(device) : nullptr;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> split_device_string(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash = text.find(device_string_separator); slash != std::string_view::npos;
       slash = text.find(device_string_separator, start)) {
    parts.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

DeviceKind device_kind_of_word(const std::string& word) noexcept {
  if (word.empty()) return DeviceKind::none;
  const std::int32_t hash = device_spec_hash(word.c_str());
  for (const KindWord& entry : kind_words)
    if (entry.hash == hash) return entry.kind;
  return DeviceKind::none;
}

sycl::queue* create_sycl_queue(const char* device_string, const HostCallbacks* callbacks) noexcept {
  if (device_string == nullptr || callbacks == nullptr) return nullptr;
  install_callbacks(CallbackFamily::device_exports, *callbacks);
  try {
    silence_diagnostics();
    map_library_code();
    if (same_text(device_string, processor_device_string))
      return new sycl::queue(sycl::cpu_selector_v, async_error_handler,
                             sycl::property_list{sycl::property::queue::in_order{}});
    const std::optional<DeviceRecord> target = target_record(device_string);
    return target ? queue_for(*target) : nullptr;
  } catch (...) {
    // The runtime's errors (no such device, a failed enumeration, a queue
    // that cannot be made) and allocation failures all mean: no queue.
    return nullptr;
  }
}

void destroy_sycl_queue(sycl::queue* queue) noexcept { destroy_sycl_queue(queue, release_pinned_pools); }

void destroy_sycl_queue(sycl::queue* queue, PoolRelease release_pools) noexcept {
  if (queue == nullptr) return;
  try {
    release_pools(queue);
  } catch (const std::exception& e) {
    // sycl::exception derives from std::exception.
    send_error(deactivation_failed_message);
    send_error(e.what());
    return;  // the queue stays usable; a later call may succeed
  } catch (...) {
    send_error(deactivation_failed_unknown_message);
    return;
  }
  delete queue;
}

DeviceRecord* get_device_info(sycl::queue* queue) noexcept {
  if (queue == nullptr) return nullptr;
  try {
    auto record = std::make_unique<DeviceRecord>();
    build_device_record(*record, queue->get_device());
    return record.release();
  } catch (const std::exception& e) {
    send_error(device_info_failed_message);
    send_error(e.what());
  } catch (...) {
    send_error(device_info_failed_unknown_message);
  }
  return nullptr;
}

void free_device_info(DeviceRecord* record) noexcept { delete record; }
