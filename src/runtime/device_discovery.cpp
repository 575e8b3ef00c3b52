#include "runtime/device_discovery.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/conversions.hpp"
#include "runtime/callbacks.hpp"
#include "runtime/messages.hpp"
#include "runtime/sycl_compat.hpp"
#include "runtime/usm_ptr.hpp"

namespace {

// ---- Constants ----------------------------------------------------------------

constexpr const char* scan_started_message = message_c_str(MessageId::scan_started);
constexpr const char* scan_finished_message = message_c_str(MessageId::scan_finished);

// The architectures the library's device code is built for.
constexpr std::array<std::string_view, 6> supported_architectures = {"gfx1030", "gfx1031", "gfx1032",
                                                                     "gfx1100", "gfx1101", "gfx1102"};

// The least global memory a listed GPU has: 1 GiB.
constexpr std::uint64_t minimum_global_memory = std::uint64_t{1} << 30;

// The accepted list and the rejected set are sized for this many devices up
// front: more than any machine the library runs on carries.
constexpr std::size_t expected_device_count = 20;

// The self-test: at most two attempts, of 1 + 2 in one work-item.
constexpr int self_test_attempts = 2;
constexpr std::int32_t self_test_a = 1;
constexpr std::int32_t self_test_b = 2;
constexpr std::int32_t self_test_sum = 3;

// The array block handed to the host: a signed 64-bit record count, then the
// records; the host holds a pointer to the first record.
using ArrayCount = std::int64_t;
constexpr std::size_t array_header_bytes = sizeof(ArrayCount);
static_assert(array_header_bytes % alignof(DeviceRecord) == 0, "records after the count stay aligned");

// ---- Self-test kernel -------------------------------------------------------------

struct self_test_add_kernel {
  sycl::accessor<std::int32_t, 1, sycl::access_mode::read> a;
  sycl::accessor<std::int32_t, 1, sycl::access_mode::read> b;
  sycl::accessor<std::int32_t, 1, sycl::access_mode::write> c;

  void operator()(sycl::id<1> i) const { c[i] = a[i] + b[i]; }
};

// The self-test queue's asynchronous handler: device errors of the test are
// dropped without a report (a failed kernel shows as a wrong sum); anything
// else leaves the handler and fails the attempt.
void drop_device_errors(sycl::exception_list errors) {
  for (const std::exception_ptr& error : errors) {
    try {
      std::rethrow_exception(error);
    } catch (const sycl::exception&) {
    }
  }
}

bool self_test_attempt(const sycl::device& device) {
  sycl::queue queue(device, drop_device_errors);
  std::vector<std::int32_t> a{self_test_a};
  std::vector<std::int32_t> b{self_test_b};
  std::vector<std::int32_t> c{0};
  {
    sycl::buffer<std::int32_t, 1> a_buffer(a.data(), sycl::range<1>(a.size()));
    sycl::buffer<std::int32_t, 1> b_buffer(b.data(), sycl::range<1>(b.size()));
    sycl::buffer<std::int32_t, 1> c_buffer(c.data(), sycl::range<1>(c.size()));
    queue.submit([&](sycl::handler& cgh) {
      const self_test_add_kernel kernel{{a_buffer, cgh}, {b_buffer, cgh}, {c_buffer, cgh}};
      cgh.parallel_for(sycl::range<1>(a.size()), kernel);
    });
  }  // destroying the buffers waits for the kernel and writes c back
  // Deliver the test's own errors here, where the handler may still throw,
  // rather than in the queue's destructor.
  queue.throw_asynchronous();
  return c[0] == self_test_sum;
}

// ---- Scan -----------------------------------------------------------------------

bool is_supported_architecture(const std::string& arch) {
  for (std::string_view supported : supported_architectures)
    if (arch == supported) return true;
  return false;
}

void send_info(const char* message) { family_callbacks(CallbackFamily::device_exports).info(message); }

struct Scan {
  std::vector<DeviceRecord> accepted;
  std::unordered_set<std::string> rejected;  // keys: runtime name "/" identifier text

  Scan() {
    accepted.reserve(expected_device_count);
    rejected.max_load_factor(1.0f);
    rejected.reserve(expected_device_count);
  }

  // Filters one device, cheapest tests first; the self-test comes last.
  void examine(const sycl::device& device) {
    if (!device.is_gpu()) return;
    if (backend_number(device) != hip_backend) return;
    std::string key = device.get_info<sycl::info::device::name>() + "/" + device_identifier_text(device);
    if (rejected.contains(key)) return;
    if (global_memory_bytes(device) < minimum_global_memory || !supports_device_allocations(device)) {
      rejected.insert(std::move(key));
      return;
    }
    DeviceRecord record;
    build_device_record(record, device);
    // A device with an outdated driver is listed without further tests: the
    // host shows it so that the user can update the driver.
    if (record.driver_outdated == 0 && !(is_supported_architecture(architecture_name(device)) && test_device(device))) {
      rejected.insert(std::move(key));
      return;
    }
    accepted.push_back(std::move(record));
  }
};

// The block handed to the host: the count, then copies of `records`.
DeviceRecord* make_record_array(const std::vector<DeviceRecord>& records) {
  const std::size_t bytes = array_header_bytes + byte_count(records.size(), sizeof(DeviceRecord));
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  ::new (block) ArrayCount(static_cast<ArrayCount>(records.size()));
  auto* first = reinterpret_cast<DeviceRecord*>(static_cast<unsigned char*>(block) + array_header_bytes);
  std::size_t made = 0;
  try {
    for (; made < records.size(); ++made) ::new (first + made) DeviceRecord(records[made]);
  } catch (...) {
    while (made > 0) first[--made].~DeviceRecord();
    std::free(block);
    throw;
  }
  return first;
}

}  // namespace

void get_devices(DeviceRecord** devices, std::int32_t* count) noexcept {
  if (devices == nullptr || count == nullptr) return;
  try {
    send_info(scan_started_message);
    std::vector<sycl::device> all;
    try {
      all = sycl::device::get_devices();
    } catch (...) {
      return;  // no device list: the host's variables keep their contents
    }
    Scan scan;
    for (const sycl::device& device : all) {
      try {
        scan.examine(device);
      } catch (...) {
        // A device that cannot be examined is left out silently; its key is
        // not recorded, so an identical device is still examined.
      }
    }
    DeviceRecord* array = make_record_array(scan.accepted);
    *count = static_cast<std::int32_t>(scan.accepted.size());
    *devices = array;
    send_info(scan_finished_message);
  } catch (...) {
    // Only the scan's own bookkeeping (allocation) or a throwing callback can
    // get here; the outputs are written last, so either both are or neither.
  }
}

void free_devices(DeviceRecord* devices) noexcept {
  if (devices == nullptr) return;
  unsigned char* block = reinterpret_cast<unsigned char*>(devices) - array_header_bytes;
  ArrayCount count = 0;
  std::memcpy(&count, block, sizeof count);
  for (ArrayCount i = count; i > 0; --i) devices[i - 1].~DeviceRecord();
  std::free(block);
}

bool test_device(const sycl::device& device) noexcept {
  for (int attempt = 0; attempt < self_test_attempts; ++attempt) {
    try {
      return self_test_attempt(device);
    } catch (...) {
      // Queue creation, submission or delivery failed: try once more.
    }
  }
  return false;
}
