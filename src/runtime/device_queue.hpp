// Queues and device information: CreateSyclQueue, DestroySyclQueue,
// GetDeviceInfo and FreeDeviceInfo.
//
// A queue handle is a heap-allocated in-order sycl::queue carrying
// async_error_handler. It is made on the host processor for the device string
// "cpu", or on the first device whose freshly built record matches a device
// string of five '/'-separated parts:
//
//   kind word / back end / vendor / device name / identifier text
//
// The kind word is compared only through device_spec_hash and must name an
// integrated or a discrete GPU; the other four parts are compared byte for
// byte with the record's strings. Parts after the fifth are ignored. The
// listing filters of GetDevices are not applied: any matching GPU whose driver
// is not outdated gets a queue.
//
// CreateSyclQueue also installs the caller's callbacks as the device exports'
// table (through which GetDevices, DestroySyclQueue, GetDeviceInfo and the
// asynchronous handler of every queue report), and silences std::cerr, on
// which the SYCL runtime writes its warnings, by pointing it at the null
// device. The previous buffer of std::cerr is put back when the library is
// unloaded.
//
// Nothing here raises.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sycl/sycl.hpp>

#include "runtime/callbacks.hpp"
#include "runtime/device_record.hpp"

// CreateSyclQueue: the new queue, or null when no queue was made (no matching
// device, an outdated driver, a device string of fewer than five parts, any
// failure). A null string or null callbacks give null and change nothing.
sycl::queue* create_sycl_queue(const char* device_string, const HostCallbacks* callbacks) noexcept;

// DestroySyclQueue: drops the queue's pinned host pools, then destroys the
// queue. When dropping the pools fails, the failure goes to the error slot and
// the queue is kept. Null does nothing.
void destroy_sycl_queue(sycl::queue* queue) noexcept;

// The same with the pool release step given by the caller; tests use it to
// make that step fail.
using PoolRelease = void (*)(sycl::queue* queue);
void destroy_sycl_queue(sycl::queue* queue, PoolRelease release_pools) noexcept;

// GetDeviceInfo: a new record of the queue's device, or null (after a message
// to the error slot) when it cannot be made. Null gives null.
DeviceRecord* get_device_info(sycl::queue* queue) noexcept;

// FreeDeviceInfo: releases a record from get_device_info; null does nothing.
void free_device_info(DeviceRecord* record) noexcept;

// The parts of a device string: the bytes between '/' separators, empty parts
// included ("" gives one empty part, "a/" gives "a" and "").
std::vector<std::string> split_device_string(std::string_view text);

// The kind a device string's kind word names: one of five hash values, else
// DeviceKind::none.
DeviceKind device_kind_of_word(const std::string& word) noexcept;
