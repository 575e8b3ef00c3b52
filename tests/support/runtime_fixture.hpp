// The base fixture of tests that run exports or operations: it puts the
// runtime's process-wide state (family callback tables, asynchronous-error
// flags, pinned pools) back to its state at load before each test, and owns
// the test's callback recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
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
// runtime's state reset around each test. A fixture that passes
// `poison_bytes` has both devices fill the first poison_bytes of each new
// device block with their poison pattern (hostsycl::sim::faults), so that
// memory a failed kernel or copy left unwritten holds a value the test
// chooses.
class CpuAndGpuTest : public RuntimeStateTest {
 protected:
  static constexpr std::uint64_t gpu_memory = 16ull << 30;

  CpuAndGpuTest() : CpuAndGpuTest(0) {}
  explicit CpuAndGpuTest(std::size_t poison_bytes) : registry_(devices(poison_bytes)) {}

  // An in-order queue with the library's asynchronous handler on either device.
  static sycl::queue make_queue(Device device) {
    return make_library_queue(device == Device::cpu ? sycl::device(sycl::cpu_selector_v)
                                                    : sycl::device(sycl::gpu_selector_v));
  }

 private:
  static std::vector<hostsycl::sim::device_desc> devices(std::size_t poison_bytes) {
    std::vector<hostsycl::sim::device_desc> list{hostsycl::sim::host_cpu(),
                                                 hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", gpu_memory)};
    if (poison_bytes != 0)
      for (hostsycl::sim::device_desc& desc : list) {
        desc.poison = true;
        desc.poison_bytes = poison_bytes;
      }
    return list;
  }

  hostsycl::sim::scoped_registry registry_;
};
#endif

}  // namespace vorn_test
