// The device API: the host lists the accepted GPUs, makes and ends compute
// queues, and describes a queue's device. Each export is a plain call into the
// runtime, which catches everything: no exception leaves these functions.
#include <cstdint>

#include "exports/export.hpp"
#include "runtime/device_discovery.hpp"
#include "runtime/device_queue.hpp"

VORN_EXPORT void GetDevices(DeviceRecord** devices, std::int32_t* count) { get_devices(devices, count); }

VORN_EXPORT void FreeDevices(DeviceRecord* devices) { free_devices(devices); }

VORN_EXPORT sycl::queue* CreateSyclQueue(const char* device_string, const HostCallbacks* callbacks) {
  return create_sycl_queue(device_string, callbacks);
}

VORN_EXPORT void DestroySyclQueue(sycl::queue* queue) { destroy_sycl_queue(queue); }

VORN_EXPORT DeviceRecord* GetDeviceInfo(sycl::queue* queue) { return get_device_info(queue); }

VORN_EXPORT void FreeDeviceInfo(DeviceRecord* record) { free_device_info(record); }
