// The base fixture of tests that run exports or operations: it puts the
// runtime's process-wide state (family callback tables, asynchronous-error
// flags, pinned pools) back to its state at load before each test, and owns
// the test's callback recorder.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace vorn_test
