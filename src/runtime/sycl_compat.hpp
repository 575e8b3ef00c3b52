// The device queries of device discovery, in SYCL 2020 terms.
//
// AdaptiveCpp's device layer names these queries by internal numbers (device
// properties 41 and 47, support aspects 2 and 9, back-end ids 0 to 4). Each
// function here is the standard query that AdaptiveCpp answers from exactly
// that internal value, so discovery behaves the same on AdaptiveCpp and on any
// other SYCL 2020 runtime.
//
// Every query may raise the runtime's sycl::exception.
#pragma once

#include <cstdint>
#include <string>

#include <sycl/sycl.hpp>

// The runtime's back-end number: 0 CUDA, 1 HIP, 2 Level Zero, 3 OpenCL,
// 4 the host (OpenMP) back end. sycl::backend lists AdaptiveCpp's back ends in
// this order.
inline int backend_number(const sycl::device& device) { return static_cast<int>(device.get_backend()); }

inline constexpr int cuda_backend = 0;
inline constexpr int hip_backend = 1;

// Device property 41: global memory in bytes.
inline std::uint64_t global_memory_bytes(const sycl::device& device) {
  return device.get_info<sycl::info::device::global_mem_size>();
}

// Device property 47, low 32 bits: the vendor identifier (1022 on HIP; the
// host device reports all ones).
inline std::uint32_t device_identifier(const sycl::device& device) {
  return static_cast<std::uint32_t>(device.get_info<sycl::info::device::vendor_id>());
}

// Device aspect 2: the device shares its memory with the host. The query is
// deprecated in SYCL 2020 but still provided, and it is the one AdaptiveCpp
// answers from that aspect.
inline bool shares_host_memory(const sycl::device& device) {
  return device.get_info<sycl::info::device::host_unified_memory>();
}

// Device aspect 9: the device can allocate USM device memory.
inline bool supports_device_allocations(const sycl::device& device) {
  return device.has(sycl::aspect::usm_device_allocations);
}

// The device's architecture name ("gfx1030", ...): AdaptiveCpp reports it as
// the device version.
inline std::string architecture_name(const sycl::device& device) {
  return device.get_info<sycl::info::device::version>();
}

// The driver version as text (decimal on HIP and CUDA).
inline std::string driver_version_text(const sycl::device& device) {
  return device.get_info<sycl::info::device::driver_version>();
}
