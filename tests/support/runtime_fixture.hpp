// The base fixture of tests that run exports or operations: it puts the
// runtime's process-wide state (family callback tables, asynchronous-error
// flags, pinned pools) back to its state at load before each test, and owns
// the test's callback recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#ifdef VORN_HOST_SYCL
#include <hostsycl/sim.hpp>
#endif
#include <sycl/sycl.hpp>

#include "runtime/async_errors.hpp"
#include "runtime/pinned_pool.hpp"
#include "runtime/test_reset.hpp"
#include "support/callback_recorder.hpp"

namespace vorn_test {

// An in-order queue with the library's asynchronous handler, as
// CreateSyclQueue makes them.
inline sycl::queue make_library_queue(const sycl::device& device) {
  return sycl::queue(device, async_error_handler, sycl::property_list{sycl::property::queue::in_order{}});
}

class RuntimeStateTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_state_for_tests();
    pinned_pools.clear();
  }
  void TearDown() override { pinned_pools.clear(); }

  CallbackRecorder recorder;
};

#ifdef VORN_HOST_SYCL
enum class Device { cpu, gpu };

// A registry of the host processor and one discrete 16 GiB GPU, with the
// runtime's state reset around each test.
class CpuAndGpuTest : public RuntimeStateTest {
 protected:
  static constexpr std::uint64_t gpu_memory = 16ull << 30;

  // An in-order queue with the library's asynchronous handler on either device.
  static sycl::queue make_queue(Device device) {
    return make_library_queue(device == Device::cpu ? sycl::device(sycl::cpu_selector_v)
                                                    : sycl::device(sycl::gpu_selector_v));
  }

  hostsycl::sim::scoped_registry registry_{std::vector<hostsycl::sim::device_desc>{
      hostsycl::sim::host_cpu(), hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", gpu_memory)}};
};
#endif

}  // namespace vorn_test
