// Device discovery: the list of GPUs the library accepts (GetDevices /
// FreeDevices) and the self-test a GPU passes before it is listed.
//
// A device is listed when it is a HIP GPU with at least 1 GiB of global memory
// and USM device allocations, and either its driver is outdated (it is then
// listed at once, flagged, and CreateSyclQueue refuses it) or its architecture
// is one the library's device code is built for and it adds 1 + 2 correctly in
// a kernel. A device that fails a filter has its key (runtime name and
// identifier text) recorded, so an identical device later in the same scan is
// skipped untested; an accepted device's key is not recorded, so two
// identical devices may both be listed.
//
// The scan reports "Device scan started (AdaptiveCpp)" and "Device scan
// finished" through the info slot of the device exports' callback table (the
// callbacks of the latest CreateSyclQueue). Nothing here raises.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "runtime/device_record.hpp"

// GetDevices: lists the accepted devices. On success `*devices` receives the
// first record of a new array and `*count` the number of records (0 with a
// valid, empty array); the array goes back through free_devices. When the
// runtime cannot enumerate its devices, or the array cannot be made, neither
// output is written. With a null output nothing happens at all.
void get_devices(DeviceRecord** devices, std::int32_t* count) noexcept;

// FreeDevices: releases an array from get_devices; null does nothing.
void free_devices(DeviceRecord* devices) noexcept;

// Adds 1 and 2 in a kernel on `device`; true when the result is 3. An attempt
// that fails with an exception is made once more; a wrong result is final.
bool test_device(const sycl::device& device) noexcept;
