// Back ends, aspects and the information descriptors of devices, platforms
// and events. Each descriptor names the type its query returns; the queries
// themselves are answered by the compiled registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config.hpp"

namespace sycl {

class platform;

// The order matters: code that numbers back ends by static_cast<int> gets
// 0 to 4 here exactly as with AdaptiveCpp.
enum class backend { cuda, hip, level_zero, ocl, omp };

enum class aspect {
  cpu,
  gpu,
  accelerator,
  custom,
  emulated,
  host_debuggable,
  fp16,
  fp64,
  atomic64,
  image,
  online_compiler,
  online_linker,
  queue_profiling,
  usm_device_allocations,
  usm_host_allocations,
  usm_atomic_host_allocations,
  usm_shared_allocations,
  usm_atomic_shared_allocations,
  usm_system_allocations,
};

namespace info {

enum class device_type { cpu, gpu, accelerator, custom, automatic, host, all };

enum class event_command_status { submitted, running, complete };

// The descriptor types carry default visibility: device::get_info<D> is
// instantiated inside the shared library, and a hidden template argument
// would hide the instantiation from every other object.
namespace device {
#define HOSTSYCL_DESCRIPTOR(NAME, TYPE) \
  struct HOSTSYCL_EXPORT NAME {         \
    using return_type = TYPE;           \
  };
HOSTSYCL_DESCRIPTOR(name, std::string)
HOSTSYCL_DESCRIPTOR(vendor, std::string)
HOSTSYCL_DESCRIPTOR(driver_version, std::string)
HOSTSYCL_DESCRIPTOR(version, std::string)
HOSTSYCL_DESCRIPTOR(device_type, sycl::info::device_type)
HOSTSYCL_DESCRIPTOR(global_mem_size, std::uint64_t)
HOSTSYCL_DESCRIPTOR(max_mem_alloc_size, std::uint64_t)
HOSTSYCL_DESCRIPTOR(local_mem_size, std::uint64_t)
HOSTSYCL_DESCRIPTOR(vendor_id, std::uint32_t)
HOSTSYCL_DESCRIPTOR(max_compute_units, std::uint32_t)
HOSTSYCL_DESCRIPTOR(max_work_group_size, std::size_t)
HOSTSYCL_DESCRIPTOR(sub_group_sizes, std::vector<std::size_t>)
HOSTSYCL_DESCRIPTOR(host_unified_memory, bool)
HOSTSYCL_DESCRIPTOR(is_available, bool)
HOSTSYCL_DESCRIPTOR(platform, sycl::platform)
}  // namespace device

namespace platform {
HOSTSYCL_DESCRIPTOR(name, std::string)
HOSTSYCL_DESCRIPTOR(vendor, std::string)
HOSTSYCL_DESCRIPTOR(version, std::string)
}  // namespace platform

namespace event {
HOSTSYCL_DESCRIPTOR(command_execution_status, sycl::info::event_command_status)
#undef HOSTSYCL_DESCRIPTOR
}  // namespace event

}  // namespace info
}  // namespace sycl
