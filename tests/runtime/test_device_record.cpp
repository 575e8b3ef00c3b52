// Device records: the string hash, the driver-version parser, the record of
// each kind of device, and copying.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cpu_info.hpp"
#include "runtime/device_record.hpp"
#include "device_api_fixture.hpp"
#include "support/case_name.hpp"

namespace {

using namespace device_api_test;
using hostsycl::sim::device_desc;

// ---- device_spec_hash --------------------------------------------------------------

struct HashCase {
  const char* text;
  // The expected hash as a signed 32-bit value; the last two rows show each step multiplies by 33
  // and adds the byte read as a signed char, so the empty string yields the seed 5385 unchanged.
  std::int32_t hash;
};

// Each row checks the hash of one text; "Cpu" and "cpu" hash differently, so the hash is
// case-sensitive and the kind words must match exactly.
TEST(DeviceSpecHash, MatchesTheHostsKindWordsAndWrapsSigned) {
  const HashCase cases[] = {
      {"", 5385},
      {"Cpu", 193597521},
      {"CpuAccelerated", 1347039006},
      {"GpuIntegrated", 1422089308},
      {"GpuDiscrete", 353179560},
      {"Accelerator", -882847186},  // wraps past 2^31
      {"Native", -120124432},
      {"cpu", 193632369},
      {"\xff", 5385 * 33 - 1},  // bytes above 127 count as negative
      {"\x80", 5385 * 33 - 128},
  };
  for (const HashCase& c : cases) {
    // Tags any failure with the row's input, so a mismatch names the text that produced it.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(device_spec_hash(c.text), c.hash);
  }
}

// ---- parse_driver_version ------------------------------------------------------------

struct ParseCase {
  const char* name;
  const char* text;
  std::int32_t value;      // when it parses
  // Each failing row lists both a zero value and the message what() must return.
  const char* error_text;  // null when it parses
};

// Parameterised over ParseCase: each row either expects a value or one of the two exception types
// carrying error_text.
class ParseDriverVersion : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDriverVersion, ReadsLikeTheStandardConversion) {
  const ParseCase& c = GetParam();
  // A null error_text marks a row that must parse; value is ignored on the error rows.
  if (c.error_text == nullptr) {
    EXPECT_EQ(parse_driver_version(c.text), c.value);
    return;
  }
  // Returning normally reaches ADD_FAILURE; an exception of any type other than the two caught
  // here escapes and gtest reports it as a failure.
  try {
    parse_driver_version(c.text);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.error_text);
    // Pairs the message with the exception type, so a row listing the out-of-range text but
    // throwing invalid_argument fails even if what() matched.
    EXPECT_STREQ(c.error_text, "invalid stoi argument");
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), c.error_text);
    EXPECT_STREQ(c.error_text, "stoi argument out of range");
  }
}

// The what() texts the suite requires for each failure type, shared by the error rows below.
constexpr const char* invalid = "invalid stoi argument";
constexpr const char* out_of_range = "stoi argument out of range";

// Accepted forms cover leading whitespace, one sign, text after the digits and leading zeros,
// where only the first run of digits counts, so "12.4" gives 12; -2147483647 - 1 spells the 32-bit
// minimum without overflowing a literal. Error rows cover a sign with nothing or a space after it,
// two signs, and values one past each 32-bit limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDriverVersion,
    ::testing::Values(ParseCase{"HipMinimum", "60033231", 60033231, nullptr},
                      ParseCase{"LeadingWhiteSpace", " \t\n\v\f\r42", 42, nullptr},
                      ParseCase{"PlusSign", "+17", 17, nullptr}, ParseCase{"MinusSign", "-17", -17, nullptr},
                      ParseCase{"StopsAtFirstNonDigit", "60342134-rc1 (build 7)", 60342134, nullptr},
                      ParseCase{"DottedVersionGivesItsFirstNumber", "12.4", 12, nullptr},
                      ParseCase{"LeadingZeros", "000000000000000000012040", 12040, nullptr},
                      ParseCase{"Maximum", "2147483647", 2147483647, nullptr},
                      ParseCase{"Minimum", "-2147483648", -2147483647 - 1, nullptr},
                      ParseCase{"Empty", "", 0, invalid}, ParseCase{"Letters", "abc", 0, invalid},
                      ParseCase{"SignOnly", "-", 0, invalid}, ParseCase{"SpaceAfterSign", "- 1", 0, invalid},
                      ParseCase{"TwoSigns", "+-1", 0, invalid},
                      ParseCase{"AboveMaximum", "2147483648", 0, out_of_range},
                      ParseCase{"BelowMinimum", "-2147483649", 0, out_of_range},
                      ParseCase{"FarAbove", "99999999999999999999999999", 0, out_of_range}),
    vorn_test::case_name);

// ---- build_device_record ---------------------------------------------------------------

struct BuildCase {
  const char* name;
  device_desc device;
  RecordFields expected;
};

// Marks the copy as sharing host memory, which makes a HIP GPU come out as
// DeviceKind::integrated_gpu in the rows below.
device_desc with_unified_memory(device_desc d) {
  d.host_unified_memory = true;
  return d;
}

// Overrides the raw vendor identifier; the IdentifierAbove32Bits row shows only the low 32 bits
// reach the identifier text, so 2^32 + 7 becomes "7".
device_desc with_vendor_id(device_desc d, std::uint64_t id) {
  d.vendor_id = id;
  return d;
}

// Replaces name and vendor together, used to test the exact-match replacement of the runtime's
// host-device texts.
device_desc renamed(device_desc d, std::string name, std::string vendor) {
  d.name = std::move(name);
  d.vendor = std::move(vendor);
  return d;
}

// Built at run time because the host rows expect the brand and vendor of the processor running the
// tests.
std::vector<BuildCase> build_cases() {
  using namespace hostsycl::sim;
  const std::string brand = processor_brand();
  const std::string vendor = processor_vendor();
  // Each expected row lists kind, backend, vendor, name, identifier text and a last field that is
  // 1 only in the two rows whose driver text is older: HIP 60033230 and CUDA 12039, while CUDA
  // 12040 gives 0. "Graphics" in a HIP name makes the GPU integrated only with a capital G, and
  // the Level Zero row shows its driver text is never parsed, so a non-number there does not
  // throw.
  return {
      {"HostProcessor", host_cpu(), {DeviceKind::native_processor, "Native", vendor, brand, "4294967295", 0}},
      {"ProcessorOnOpenCL", opencl_cpu("Intel(R) Core(TM) i7", 16 * gib),
       {DeviceKind::processor, "OpenCL", "Intel(R) Corporation", "Intel(R) Core(TM) i7", "32902", 0}},
      {"DiscreteHipGpu", hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16 * gib),
       {DeviceKind::discrete_gpu, "HIP", "AMD", "AMD Radeon RX 6800 XT", "1022", 0}},
      {"GpuSharingHostMemory", with_unified_memory(hip_gpu("AMD Radeon 780M", "gfx1103", 2 * gib)),
       {DeviceKind::integrated_gpu, "HIP", "AMD", "AMD Radeon 780M", "1022", 0}},
      {"GpuNamedGraphics", hip_gpu("AMD Radeon(TM) Graphics", "gfx1036", 2 * gib),
       {DeviceKind::integrated_gpu, "HIP", "AMD", "AMD Radeon(TM) Graphics", "1022", 0}},
      {"GraphicsIsCaseSensitive", hip_gpu("AMD Radeon graphics", "gfx1036", 2 * gib),
       {DeviceKind::discrete_gpu, "HIP", "AMD", "AMD Radeon graphics", "1022", 0}},
      {"OutdatedHipDriver", hip_gpu("AMD Radeon RX 6800", "gfx1030", 16 * gib, "60033230"),
       {DeviceKind::discrete_gpu, "HIP", "AMD", "AMD Radeon RX 6800", "1022", 1}},
      {"OutdatedCudaDriver", cuda_gpu("NVIDIA GeForce RTX 3080", "sm_86", 10 * gib, "12039"),
       {DeviceKind::discrete_gpu, "CUDA", "NVIDIA", "NVIDIA GeForce RTX 3080", "4318", 1}},
      {"CurrentCudaDriver", cuda_gpu("NVIDIA GeForce RTX 3080", "sm_86", 10 * gib, "12040"),
       {DeviceKind::discrete_gpu, "CUDA", "NVIDIA", "NVIDIA GeForce RTX 3080", "4318", 0}},
      {"LevelZeroDriverIsNotParsed", level_zero_gpu("Intel(R) Arc(TM) A770", 16 * gib, "not a number"),
       {DeviceKind::discrete_gpu, "Level Zero", "Intel(R) Corporation", "Intel(R) Arc(TM) A770", "32902", 0}},
      {"Accelerator", accelerator("Intel(R) FPGA Emulation Device", 4 * gib),
       {DeviceKind::other, "OpenCL", "Intel(R) Corporation", "Intel(R) FPGA Emulation Device", "32902", 0}},
      {"IdentifierAbove32Bits", with_vendor_id(hip_gpu("Big", "gfx1030", 16 * gib), (std::uint64_t{1} << 32) + 7),
       {DeviceKind::discrete_gpu, "HIP", "AMD", "Big", "7", 0}},
      {"IdentifierZero", with_vendor_id(hip_gpu("Zero", "gfx1030", 16 * gib), 0),
       {DeviceKind::discrete_gpu, "HIP", "AMD", "Zero", "0", 0}},
      // The runtime's host texts are replaced on any device, and only when exact.
      {"HostTextsOnAnotherDevice",
       renamed(opencl_cpu("x", 16 * gib), "AdaptiveCpp OpenMP host device", "the AdaptiveCpp project"),
       {DeviceKind::processor, "OpenCL", vendor, brand, "32902", 0}},
      {"NearlyTheHostTexts",
       renamed(host_cpu(), "AdaptiveCpp OpenMP host device ", "The AdaptiveCpp project"),
       {DeviceKind::native_processor, "Native", "The AdaptiveCpp project", "AdaptiveCpp OpenMP host device ",
        "4294967295", 0}},
  };
}

// Combines the device-API fixture with a BuildCase row per instantiated test.
class BuildDeviceRecord : public DeviceApiTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildDeviceRecord, DescribesTheDevice) {
  // The registry holds only the row's device for the test's scope, so get_devices().at(0) is that
  // device.
  const hostsycl::sim::scoped_registry registry({GetParam().device});
  DeviceRecord record;
  build_device_record(record, sycl::device::get_devices().at(0));
  EXPECT_EQ(fields_of(record), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Devices, BuildDeviceRecord, ::testing::ValuesIn(build_cases()),
                         vorn_test::case_name);

TEST_F(DeviceApiTest, BuildingARecordFailsWithoutTouchingTheRecord) {
  using namespace hostsycl::sim;
  // Three devices that each fail differently: a driver text with no leading digits, one one past
  // 32-bit range, and one whose queries throw.
  const scoped_registry registry({hip_gpu("Beta", "gfx1030", 16 * gib, "beta-3"),
                                  hip_gpu("Huge", "gfx1030", 16 * gib, "4294967296"),
                                  hip_gpu("Broken", "gfx1030", 16 * gib)});
  const std::vector<sycl::device> devices = sycl::device::get_devices();
  faults_of(devices[2]).throw_on_query = true;

  // Filled beforehand, so any partial write by a failed build would show as a change in fields_of.
  DeviceRecord record = make_device_record(DeviceKind::other, "b", "v", "n", "i", false);
  const RecordFields before = fields_of(record);
  EXPECT_THROW(build_device_record(record, devices[0]), std::invalid_argument);
  EXPECT_THROW(build_device_record(record, devices[1]), std::out_of_range);
  EXPECT_THROW(build_device_record(record, devices[2]), sycl::exception);
  // After all three failures every field is still as before, so a failing build leaves the
  // caller's record exactly as it was.
  EXPECT_EQ(fields_of(record), before);
}

// ---- Copies ------------------------------------------------------------------------------

TEST(DeviceRecordCopy, DuplicatesEveryStringAndKeepsNullsNull) {
  const DeviceRecord original = make_device_record(DeviceKind::discrete_gpu, "HIP", "AMD", "Radeon", "1022", true);
  const DeviceRecord copy(original);
  EXPECT_EQ(fields_of(copy), fields_of(original));
  // Compares pointers, not text: the copy must hold its own allocations with equal contents rather
  // than sharing the original's.
  for (auto field : {&DeviceRecord::label, &DeviceRecord::backend, &DeviceRecord::vendor, &DeviceRecord::name,
                     &DeviceRecord::device_id_text})
    EXPECT_NE(copy.*field, original.*field) << "a copy owns its own strings";

  // Default-constructed, so every string but name stays null.
  DeviceRecord partial;
  partial.name = ::strdup("only a name");
  DeviceRecord assigned = original;
  // Assigning over a fully populated record must drop its old strings and take null wherever the
  // source is null, as the next two checks show.
  assigned = partial;
  EXPECT_EQ(assigned.label, nullptr);
  EXPECT_EQ(assigned.backend, nullptr);
  EXPECT_STREQ(assigned.name, "only a name");
  // The name is duplicated on assignment too, not shared with partial.
  EXPECT_NE(assigned.name, partial.name);
}

}  // namespace
