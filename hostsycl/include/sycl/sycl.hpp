// The host SYCL layer: the subset of SYCL 2020 that the project uses, running
// every kernel on the processor. Project code includes only this header.
#pragma once

#include "../hostsycl/config.hpp"
#include "../hostsycl/exception.hpp"
#include "../hostsycl/types.hpp"
#include "../hostsycl/property.hpp"
#include "../hostsycl/info.hpp"
#include "../hostsycl/vec.hpp"
#include "../hostsycl/math.hpp"
#include "../hostsycl/atomic.hpp"
#include "../hostsycl/device.hpp"
#include "../hostsycl/detail/hooks.hpp"
#include "../hostsycl/buffer.hpp"
#include "../hostsycl/accessor.hpp"
#include "../hostsycl/usm.hpp"
#include "../hostsycl/reduction.hpp"
#include "../hostsycl/handler.hpp"
#include "../hostsycl/queue.hpp"
