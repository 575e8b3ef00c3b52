// Shared set-up of the device API tests: a clean runtime state, std::cerr
// given back after CreateSyclQueue silenced it, and a readable form of device
// records for comparing whole lists.
#pragma once

#include <sycl/sycl.hpp>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include <cstdint>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "runtime/callbacks.hpp"
#include "runtime/device_record.hpp"
#include "runtime/pinned_pool.hpp"
#include "runtime/test_reset.hpp"
#include "support/callback_recorder.hpp"

namespace device_api_test {

inline constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// What a record says, as plain values.
struct RecordFields {
  DeviceKind kind = DeviceKind::none;
  std::string backend;
  std::string vendor;
  std::string name;
  std::string device_id_text;
  int driver_outdated = 0;

  friend bool operator==(const RecordFields&, const RecordFields&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const RecordFields& r) {
  return out << "{kind " << static_cast<int>(r.kind) << ", " << r.backend << ", " << r.vendor << ", " << r.name
             << ", " << r.device_id_text << ", outdated " << r.driver_outdated << "}";
}

// The fields of a record made by the library, after checking what every such
// record holds: all five strings present, label "" and reserved 0.
inline RecordFields fields_of(const DeviceRecord& record) {
  EXPECT_NE(record.label, nullptr);
  EXPECT_NE(record.backend, nullptr);
  EXPECT_NE(record.vendor, nullptr);
  EXPECT_NE(record.name, nullptr);
  EXPECT_NE(record.device_id_text, nullptr);
  if (!record.label || !record.backend || !record.vendor || !record.name || !record.device_id_text) return {};
  EXPECT_STREQ(record.label, "");
  EXPECT_EQ(record.reserved, 0);
  return {record.kind, record.backend, record.vendor, record.name, record.device_id_text, record.driver_outdated};
}

// A simulated device and the faults it starts with.
struct SimDevice {
  hostsycl::sim::device_desc desc;
  hostsycl::sim::faults faults{};
};

// A registry of simulated devices whose faults are set once it is in place.
class FaultyRegistry {
 public:
  explicit FaultyRegistry(const std::vector<SimDevice>& devices) : registry_(descriptions(devices)) {
    const std::vector<sycl::device> live = sycl::device::get_devices();
    for (std::size_t i = 0; i < devices.size() && i < live.size(); ++i)
      hostsycl::sim::faults_of(live[i]) = devices[i].faults;
  }

 private:
  static std::vector<hostsycl::sim::device_desc> descriptions(const std::vector<SimDevice>& devices) {
    std::vector<hostsycl::sim::device_desc> result;
    for (const SimDevice& d : devices) result.push_back(d.desc);
    return result;
  }

  hostsycl::sim::scoped_registry registry_;
};

// Turns the enumeration fault off again even when a check fails.
struct EnumerationFault {
  EnumerationFault() { hostsycl::sim::fail_enumeration(true); }
  ~EnumerationFault() { hostsycl::sim::fail_enumeration(false); }
  EnumerationFault(const EnumerationFault&) = delete;
  EnumerationFault& operator=(const EnumerationFault&) = delete;
};

class DeviceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_state_for_tests();
    cerr_buffer_ = std::cerr.rdbuf();
  }

  void TearDown() override {
    std::cerr.rdbuf(cerr_buffer_);
    pinned_pools.clear();
    reset_runtime_state_for_tests();
  }

  // Installs the recorder as the device exports' callbacks, as CreateSyclQueue
  // would.
  void listen() { install_callbacks(CallbackFamily::device_exports, recorder_.device_callbacks()); }

  std::vector<vorn_test::CallbackEvent> events() const { return recorder_.events(); }
  std::vector<std::string> errors() const { return recorder_.errors(); }

  vorn_test::CallbackRecorder recorder_;
  std::streambuf* cerr_buffer_ = nullptr;
};

inline vorn_test::CallbackEvent device_info(std::string text) {
  return vorn_test::info_event(std::move(text), vorn_test::CallbackSource::device_exports);
}

inline vorn_test::CallbackEvent device_error(std::string text) {
  return vorn_test::error_event(std::move(text), vorn_test::CallbackSource::device_exports);
}

}  // namespace device_api_test
