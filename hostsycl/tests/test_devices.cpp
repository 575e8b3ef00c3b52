// Devices, platforms, contexts, selectors, the simulated registry and its
// query and enumeration faults, and property lists.
#include <sched.h>

#include <sycl/sycl.hpp>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using hostsycl::sim::device_desc;
using hostsycl::sim::scoped_registry;

// One GiB, 2^30 bytes, is the unit for every memory size in the tests.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// Device names are collected in enumeration order, so whole lists can be compared at once.
std::vector<std::string> names(const std::vector<sycl::device>& devices) {
  std::vector<std::string> result;
  for (const auto& d : devices) result.push_back(d.get_info<sycl::info::device::name>());
  return result;
}

// Platform names are collected in order, for the same whole-list comparisons.
std::vector<std::string> names(const std::vector<sycl::platform>& platforms) {
  std::vector<std::string> result;
  for (const auto& p : platforms) result.push_back(p.get_info<sycl::info::platform::name>());
  return result;
}

// Runs `f` and checks that it throws a sycl::exception with `code` (and, when
// given, exactly `what`).
template <class F>
void expect_sycl_error(F&& f, sycl::errc code, const char* what = nullptr) {
  try {
    f();
    // Reached only when f returned without throwing.
    ADD_FAILURE() << "no exception";
  } catch (const sycl::exception& e) {
    // Comparing against make_error_code checks the error category as well as the value, and the
    // message is streamed in for diagnosis.
    EXPECT_EQ(e.code(), sycl::make_error_code(code)) << e.what();
    if (what) {
      // When a message is given it must match exactly.
      EXPECT_STREQ(e.what(), what);
    }
  }
}

// Turns the enumeration fault off again even when a check fails.
struct enumeration_fault {
  // The constructor turns enumeration failure on and the destructor turns it off, so a failing
  // assertion or an exception cannot leave later tests with enumeration broken.
  enumeration_fault() { hostsycl::sim::fail_enumeration(true); }
  ~enumeration_fault() { hostsycl::sim::fail_enumeration(false); }
};

// ---- The default host device -------------------------------------------------

TEST(HostDevice, ReportsTheOpenMpHostDeviceValues) {
  namespace dev = sycl::info::device;
  // Outside any scoped registry the default registry holds exactly one host device.
  auto devices = sycl::device::get_devices();
  ASSERT_EQ(devices.size(), 1u);
  const sycl::device& d = devices[0];

  EXPECT_EQ(d.get_info<dev::name>(), "AdaptiveCpp OpenMP host device");
  EXPECT_EQ(d.get_info<dev::vendor>(), "the AdaptiveCpp project");
  EXPECT_EQ(d.get_backend(), sycl::backend::omp);
  EXPECT_EQ(d.get_info<dev::device_type>(), sycl::info::device_type::cpu);
  EXPECT_TRUE(d.is_cpu());
  EXPECT_FALSE(d.is_gpu());
  EXPECT_FALSE(d.is_accelerator());
  EXPECT_EQ(d.get_info<dev::driver_version>(), "1.2");
  EXPECT_EQ(d.get_info<dev::version>(), "<native-cpu>");
  EXPECT_EQ(d.get_info<dev::vendor_id>(), 4294967295u);
  // All three memory sizes report SIZE_MAX.
  EXPECT_EQ(d.get_info<dev::global_mem_size>(), SIZE_MAX);
  EXPECT_EQ(d.get_info<dev::max_mem_alloc_size>(), SIZE_MAX);
  EXPECT_EQ(d.get_info<dev::local_mem_size>(), SIZE_MAX);
  EXPECT_TRUE(d.get_info<dev::host_unified_memory>());
  EXPECT_TRUE(d.get_info<dev::is_available>());
  // The expected compute-unit count comes from this process's affinity mask, not from the
  // machine's total processor count.
  cpu_set_t allowed;  // the processors this process may run on
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(d.get_info<dev::max_compute_units>(), static_cast<unsigned>(CPU_COUNT(&allowed)));
  EXPECT_EQ(d.get_info<dev::max_work_group_size>(), 1024u);
  // The host device's only sub-group size is 1.
  EXPECT_EQ(d.get_info<dev::sub_group_sizes>(), std::vector<std::size_t>{1});

  struct aspect_case {
    sycl::aspect aspect;
    bool expected;
  };
  // Expected aspects: CPU kind, USM device, host and shared allocations, fp64 and atomic64 are
  // present; GPU, accelerator, system USM and fp16 are absent.
  const aspect_case aspects[] = {
      {sycl::aspect::cpu, true},
      {sycl::aspect::gpu, false},
      {sycl::aspect::accelerator, false},
      {sycl::aspect::usm_device_allocations, true},
      {sycl::aspect::usm_host_allocations, true},
      {sycl::aspect::usm_shared_allocations, true},
      {sycl::aspect::usm_system_allocations, false},
      {sycl::aspect::fp64, true},
      {sycl::aspect::atomic64, true},
      {sycl::aspect::fp16, false},
  };
  for (const auto& c : aspects) {
    // The aspect's integer value identifies a failing row.
    SCOPED_TRACE(static_cast<int>(c.aspect));
    EXPECT_EQ(d.has(c.aspect), c.expected);
  }

  sycl::platform p = d.get_platform();
  // get_platform() and the info::device::platform query must give equal handles.
  EXPECT_EQ(p, d.get_info<dev::platform>());
  EXPECT_EQ(p.get_info<sycl::info::platform::name>(), "OpenMP");
  EXPECT_EQ(p.get_info<sycl::info::platform::vendor>(), "The AdaptiveCpp project");
  EXPECT_FALSE(p.get_info<sycl::info::platform::version>().empty());
  EXPECT_EQ(p.get_backend(), sycl::backend::omp);
  // There is exactly one platform, and it holds exactly the enumerated devices.
  EXPECT_EQ(sycl::platform::get_platforms(), std::vector<sycl::platform>{p});
  EXPECT_EQ(p.get_devices(), devices);
}

// The backend enumerators must keep the fixed numbers 0 to 4.
TEST(Backend, NumbersFollowAdaptiveCpp) {
  EXPECT_EQ(static_cast<int>(sycl::backend::cuda), 0);
  EXPECT_EQ(static_cast<int>(sycl::backend::hip), 1);
  EXPECT_EQ(static_cast<int>(sycl::backend::level_zero), 2);
  EXPECT_EQ(static_cast<int>(sycl::backend::ocl), 3);
  EXPECT_EQ(static_cast<int>(sycl::backend::omp), 4);
}

// ---- Simulated device factories ----------------------------------------------

struct factory_case {
  // label is both the device name passed to the factory and the test name.
  const char* label;
  // make builds a fresh description for each run; the remaining fields are the values that
  // description must report.
  std::function<device_desc()> make;
  sycl::backend backend;
  sycl::info::device_type type;
  const char* vendor;
  std::uint32_t vendor_id;
  const char* platform;
  const char* driver;
  std::vector<std::size_t> sub_groups;
};

// Parameters print as their label instead of as raw struct bytes.
void PrintTo(const factory_case& c, std::ostream* os) { *os << c.label; }

class Factory : public testing::TestWithParam<factory_case> {};

TEST_P(Factory, DeviceReportsItsDescription) {
  const factory_case& c = GetParam();
  // For the test's scope, the registry holds only the one device the factory built.
  scoped_registry reg({c.make()});
  namespace dev = sycl::info::device;
  sycl::device d = sycl::device::get_devices().at(0);

  EXPECT_EQ(d.get_info<dev::name>(), c.label);
  EXPECT_EQ(d.get_backend(), c.backend);
  EXPECT_EQ(d.get_info<dev::device_type>(), c.type);
  EXPECT_EQ(d.get_info<dev::vendor>(), c.vendor);
  EXPECT_EQ(d.get_info<dev::vendor_id>(), c.vendor_id);
  EXPECT_EQ(d.get_info<dev::driver_version>(), c.driver);
  EXPECT_EQ(d.get_info<dev::sub_group_sizes>(), c.sub_groups);
  // Every factory received 8 GiB, so both sizes read 8 × 2^30.
  EXPECT_EQ(d.get_info<dev::global_mem_size>(), 8 * gib);
  EXPECT_EQ(d.get_info<dev::max_mem_alloc_size>(), 8 * gib) << "0 in the description means the global size";
  EXPECT_EQ(d.get_platform().get_info<sycl::info::platform::name>(), c.platform);
  EXPECT_EQ(d.get_platform().get_backend(), c.backend);

  // The kind aspects follow the device type; every simulated device offers USM.
  EXPECT_EQ(d.has(sycl::aspect::gpu), c.type == sycl::info::device_type::gpu);
  EXPECT_EQ(d.has(sycl::aspect::cpu), c.type == sycl::info::device_type::cpu);
  EXPECT_EQ(d.has(sycl::aspect::accelerator), c.type == sycl::info::device_type::accelerator);
  EXPECT_EQ(d.is_gpu(), c.type == sycl::info::device_type::gpu);
  EXPECT_TRUE(d.has(sycl::aspect::usm_device_allocations));
  // The platform also reports the USM aspect that its device has.
  EXPECT_TRUE(d.get_platform().has(sycl::aspect::usm_device_allocations));
}

// The name generator uses the label, so labels must be distinct and valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Sim, Factory,
    testing::Values(
        factory_case{"hip", [] { return hostsycl::sim::hip_gpu("hip", "gfx1030", 8 * gib); }, sycl::backend::hip,
                     sycl::info::device_type::gpu, "AMD", 1022, "HIP", "60342134", {32}},
        factory_case{"cuda", [] { return hostsycl::sim::cuda_gpu("cuda", "sm_86", 8 * gib); }, sycl::backend::cuda,
                     sycl::info::device_type::gpu, "NVIDIA", 4318, "CUDA", "12040", {32}},
        factory_case{"level_zero", [] { return hostsycl::sim::level_zero_gpu("level_zero", 8 * gib, "1.6"); },
                     sycl::backend::level_zero, sycl::info::device_type::gpu, "Intel(R) Corporation", 0x8086,
                     "Level Zero", "1.6", {8, 16, 32}},
        factory_case{"opencl_cpu", [] { return hostsycl::sim::opencl_cpu("opencl_cpu", 8 * gib); },
                     sycl::backend::ocl, sycl::info::device_type::cpu, "Intel(R) Corporation", 0x8086, "OpenCL",
                     "3.0", {4, 8, 16}},
        factory_case{"accelerator", [] { return hostsycl::sim::accelerator("accelerator", 8 * gib); },
                     sycl::backend::ocl, sycl::info::device_type::accelerator, "Intel(R) Corporation", 0x8086,
                     "OpenCL", "1.0", {1}}),
    [](const testing::TestParamInfo<factory_case>& info) { return std::string(info.param.label); });

TEST(SimDevice, HipDefaultsMatchTheRdna2Card) {
  // Given gfx1030, the hip_gpu factory fills in the version string, 36 compute units, a work-group
  // limit of 1024, 65536 bytes of local memory, and no host-unified memory.
  scoped_registry reg({hostsycl::sim::hip_gpu("AMD Radeon RX 6800 XT", "gfx1030", 16 * gib)});
  namespace dev = sycl::info::device;
  sycl::device d = sycl::device::get_devices().at(0);
  EXPECT_EQ(d.get_info<dev::version>(), "gfx1030");
  EXPECT_EQ(d.get_info<dev::max_compute_units>(), 36u);
  EXPECT_EQ(d.get_info<dev::max_work_group_size>(), 1024u);
  EXPECT_EQ(d.get_info<dev::local_mem_size>(), 65536u);
  EXPECT_FALSE(d.get_info<dev::host_unified_memory>());
  EXPECT_TRUE(d.has(sycl::aspect::fp64));
  EXPECT_TRUE(d.has(sycl::aspect::atomic64));
  EXPECT_TRUE(d.has(sycl::aspect::usm_host_allocations));
  EXPECT_TRUE(d.has(sycl::aspect::usm_shared_allocations));
}

// The description stores a 64-bit vendor id and the query keeps its low 32 bits: SIZE_MAX gives
// 0xffffffff, 0x1'0000'1022 gives 0x1022, and a high-only value gives 0.
TEST(SimDevice, VendorIdReportsTheLow32Bits) {
  struct id_case {
    std::uint64_t described;
    std::uint32_t reported;
  };
  const id_case cases[] = {
      {SIZE_MAX, 4294967295u}, {0x1'0000'1022, 0x1022}, {0xFFFF'FFFF'0000'0000, 0}, {4318, 4318}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.described);
    // Each case builds its own description and registry, and the registry is restored at the end
    // of the iteration.
    device_desc desc = hostsycl::sim::hip_gpu("gpu", "gfx1030", gib);
    desc.vendor_id = c.described;
    scoped_registry reg({desc});
    EXPECT_EQ(sycl::device::get_devices().at(0).get_info<sycl::info::device::vendor_id>(), c.reported);
  }
}

// A nonzero max_mem_alloc_size is reported as given (4 GiB), while the global size stays at its
// own 16 GiB.
TEST(SimDevice, MaxAllocationSizeIsKeptWhenGiven) {
  device_desc desc = hostsycl::sim::hip_gpu("gpu", "gfx1030", 16 * gib);
  desc.max_mem_alloc_size = 4 * gib;
  scoped_registry reg({desc});
  sycl::device d = sycl::device::get_devices().at(0);
  EXPECT_EQ(d.get_info<sycl::info::device::max_mem_alloc_size>(), 4 * gib);
  EXPECT_EQ(d.get_info<sycl::info::device::global_mem_size>(), 16 * gib);
}

// ---- Selectors ---------------------------------------------------------------

using selector_fn = std::function<int(const sycl::device&)>;

struct selector_case {
  const char* label;
  std::vector<device_desc> devices;
  selector_fn selector;
  // For the null case, construction must throw errc::runtime with exactly that message.
  const char* expected;  // name of the chosen device; null: "No matching device"
};

void PrintTo(const selector_case& c, std::ostream* os) { *os << c.label; }

class Selector : public testing::TestWithParam<selector_case> {};

// When a name is expected, the device constructed from the selector must carry it, and
// detail::select_device must pick the same entry. Otherwise construction must fail.
TEST_P(Selector, ChoosesTheHighestScoreFirstOnTies) {
  const selector_case& c = GetParam();
  scoped_registry reg(c.devices);
  if (c.expected) {
    sycl::device d(c.selector);
    EXPECT_EQ(d.get_info<sycl::info::device::name>(), c.expected);
    EXPECT_EQ(hostsycl::detail::select_device(c.selector), d);
  } else {
    expect_sycl_error([&] { sycl::device d(c.selector); }, sycl::errc::runtime, "No matching device");
  }
}

// hip() builds a gfx1030 GPU description with 8 GiB unless another size is given.
device_desc hip(const char* name, std::uint64_t mem = 8 * gib) { return hostsycl::sim::hip_gpu(name, "gfx1030", mem); }
// host_named() renames the host CPU description so tests can tell hosts apart.
device_desc host_named(const char* name) {
  device_desc d = hostsycl::sim::host_cpu();
  d.name = name;
  return d;
}

// Wrapping the standard selectors in std::function gives every case the same selector type.
const selector_fn cpu = sycl::cpu_selector_v;
const selector_fn gpu = sycl::gpu_selector_v;
const selector_fn fallback = sycl::default_selector_v;
const selector_fn accel = sycl::accelerator_selector_v;
// A user selector: more memory scores higher.
const selector_fn most_memory = [](const sycl::device& d) {
  // The score is the number of whole GiB of global memory: 8 GiB scores 8 and 16 GiB scores 16.
  return static_cast<int>(d.get_info<sycl::info::device::global_mem_size>() / gib);
};
// A negative score for every device leaves nothing acceptable, so selection fails.
const selector_fn rejects_all = [](const sycl::device&) { return -1; };

// The cases cover the built-in selectors on registries with and without a matching kind, ties (the
// first listed wins), the default order gpu, then cpu, then accelerator, an empty registry, and
// user scores where "big" and "same" tie at 16 and "big" comes first.
INSTANTIATE_TEST_SUITE_P(
    Registry, Selector,
    testing::Values(
        selector_case{"cpu_on_host", {host_named("host")}, cpu, "host"},
        selector_case{"gpu_on_host", {host_named("host")}, gpu, nullptr},
        selector_case{"accelerator_on_host", {host_named("host")}, accel, nullptr},
        selector_case{"default_prefers_gpu", {host_named("host"), hip("gpu")}, fallback, "gpu"},
        selector_case{"cpu_among_gpus", {hip("gpu0"), host_named("host"), hip("gpu1")}, cpu, "host"},
        selector_case{"cpu_without_cpu", {hip("gpu0"), hip("gpu1")}, cpu, nullptr},
        selector_case{"gpu_tie_takes_first", {hip("gpu0"), hip("gpu1")}, gpu, "gpu0"},
        selector_case{"cpu_tie_takes_first",
                      {hostsycl::sim::opencl_cpu("ocl", gib), host_named("host")},
                      cpu,
                      "ocl"},
        selector_case{"default_prefers_cpu_to_accelerator",
                      {hostsycl::sim::accelerator("acc", gib), hostsycl::sim::opencl_cpu("ocl", gib)},
                      fallback,
                      "ocl"},
        selector_case{"accelerator", {host_named("host"), hostsycl::sim::accelerator("acc", gib)}, accel, "acc"},
        selector_case{"default_on_empty_registry", {}, fallback, nullptr},
        selector_case{"user_score", {hip("small", 8 * gib), hip("big", 16 * gib), hip("same", 16 * gib)},
                      most_memory, "big"},
        selector_case{"user_rejects_all", {hip("gpu0"), host_named("host")}, rejects_all, nullptr}),
    [](const testing::TestParamInfo<selector_case>& info) { return std::string(info.param.label); });

TEST(Selector, DefaultConstructedHandlesUseTheDefaultSelector) {
  // A default-constructed device uses the default selector and picks the GPU over the host. The
  // default platform and default context follow from that device.
  scoped_registry reg({host_named("host"), hip("gpu")});
  sycl::device d;
  EXPECT_EQ(d.get_info<sycl::info::device::name>(), "gpu");
  EXPECT_EQ(sycl::platform(), d.get_platform());
  // cpu_selector_v picks the host, whose platform uses the omp backend.
  EXPECT_EQ(sycl::platform(sycl::cpu_selector_v).get_backend(), sycl::backend::omp);
  EXPECT_EQ(sycl::context().get_devices(), std::vector<sycl::device>{d});
}

// ---- Registry ----------------------------------------------------------------

TEST(Registry, PlatformsFormPerBackendInFirstAppearanceOrder) {
  // Six devices span five backends, with HIP appearing twice and not next to each other.
  scoped_registry reg({hip("A"), hostsycl::sim::cuda_gpu("B", "sm_86", gib), hip("C"), host_named("host"),
                       hostsycl::sim::level_zero_gpu("D", gib), hostsycl::sim::opencl_cpu("E", gib)});

  EXPECT_EQ(names(sycl::device::get_devices()), (std::vector<std::string>{"A", "B", "C", "host", "D", "E"}));
  EXPECT_EQ(names(sycl::device::get_devices(sycl::info::device_type::gpu)),
            (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(names(sycl::device::get_devices(sycl::info::device_type::cpu)), (std::vector<std::string>{"host", "E"}));
  EXPECT_TRUE(sycl::device::get_devices(sycl::info::device_type::accelerator).empty());

  auto platforms = sycl::platform::get_platforms();
  // There is one platform per backend, ordered by first appearance: HIP (from A, later joined by
  // C), CUDA, OpenMP, Level Zero, then OpenCL.
  EXPECT_EQ(names(platforms), (std::vector<std::string>{"HIP", "CUDA", "OpenMP", "Level Zero", "OpenCL"}));
  ASSERT_EQ(platforms.size(), 5u);
  EXPECT_EQ(names(platforms[0].get_devices()), (std::vector<std::string>{"A", "C"}));
  // Platform-level enumeration also filters by type; the HIP platform has no CPU devices.
  EXPECT_TRUE(platforms[0].get_devices(sycl::info::device_type::cpu).empty());
  EXPECT_EQ(names(platforms[2].get_devices()), std::vector<std::string>{"host"});

  // Each device's platform must share its backend and list it among its devices.
  for (const auto& d : sycl::device::get_devices()) {
    SCOPED_TRACE(d.get_info<sycl::info::device::name>());
    sycl::platform p = d.get_platform();
    EXPECT_EQ(p.get_backend(), d.get_backend());
    auto members = p.get_devices();
    EXPECT_NE(std::find(members.begin(), members.end(), d), members.end());
  }
}

// Handles are equal when they refer to the same registry entry: two enumerations give equal lists,
// distinct devices differ, and devices of one backend share a platform.
TEST(Registry, HandlesCompareByEntry) {
  scoped_registry reg({hip("A"), hip("B")});
  auto first = sycl::device::get_devices();
  auto second = sycl::device::get_devices();
  EXPECT_EQ(first, second);
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(first[0].get_platform(), first[1].get_platform());

  // Hashing agrees with equality, so inserting both lists leaves only two elements.
  std::unordered_set<sycl::device> set(first.begin(), first.end());
  set.insert(second.begin(), second.end());
  EXPECT_EQ(set.size(), 2u);
}

// Each scoped_registry replaces the current list, and its destructor restores the previous one
// with the same entries, so handles taken earlier still compare equal.
TEST(Registry, ScopedRegistriesNestAndRestore) {
  // The default host device is taken before any scope begins, for the final comparison.
  const sycl::device host = sycl::device::get_devices().at(0);
  {
    scoped_registry outer({hip("outer")});
    EXPECT_EQ(names(sycl::device::get_devices()), std::vector<std::string>{"outer"});
    const sycl::device outer_dev = sycl::device::get_devices().at(0);
    {
      scoped_registry inner({hostsycl::sim::cuda_gpu("inner", "sm_86", gib)});
      EXPECT_EQ(names(sycl::device::get_devices()), std::vector<std::string>{"inner"});
      EXPECT_EQ(names(sycl::platform::get_platforms()), std::vector<std::string>{"CUDA"});
    }
    EXPECT_EQ(sycl::device::get_devices(), std::vector<sycl::device>{outer_dev}) << "same entry, not a copy";
    EXPECT_EQ(names(sycl::platform::get_platforms()), std::vector<std::string>{"HIP"});
  }
  EXPECT_EQ(sycl::device::get_devices(), std::vector<sycl::device>{host});
  EXPECT_EQ(names(sycl::platform::get_platforms()), std::vector<std::string>{"OpenMP"});
}

TEST(Registry, DevicesOutliveTheirRegistry) {
  // These default-constructed handles are reassigned inside the scope and keep their entries alive
  // after the registry is gone.
  sycl::device kept;
  sycl::context ctx;
  {
    scoped_registry reg({hip("kept"), hip("sibling")});
    kept = sycl::device::get_devices().at(0);
    ctx = sycl::context(kept);
    // Fault settings belong to the entry and survive with it.
    hostsycl::sim::faults_of(kept).queue_creation_failures = 3;
  }
  auto current = sycl::device::get_devices();
  // Once its registry has ended, the device is no longer enumerated.
  EXPECT_EQ(std::find(current.begin(), current.end(), kept), current.end());

  EXPECT_EQ(kept.get_info<sycl::info::device::name>(), "kept");
  EXPECT_EQ(kept.get_platform().get_info<sycl::info::platform::name>(), "HIP");
  EXPECT_EQ(names(kept.get_platform().get_devices()), std::vector<std::string>{"kept"})
      << "the sibling went with the registry";
  EXPECT_EQ(ctx.get_devices(), std::vector<sycl::device>{kept});
  EXPECT_EQ(hostsycl::sim::faults_of(kept).queue_creation_failures, 3u);
  // Statistics can still be read after the registry is gone; no kernel ran, so the count is 0.
  EXPECT_EQ(hostsycl::sim::get_stats(kept).kernels, 0u);
}

// ---- Faults ------------------------------------------------------------------

TEST(Faults, ThrowOnQueryFailsEveryQueryOfThatDeviceOnly) {
  scoped_registry reg({hip("faulty"), hip("healthy")});
  auto devices = sycl::device::get_devices();
  const sycl::device& faulty = devices[0];
  const sycl::device& healthy = devices[1];
  // throw_on_query is set on one device only; its neighbour must keep answering.
  hostsycl::sim::faults_of(faulty).throw_on_query = true;

  namespace dev = sycl::info::device;
  expect_sycl_error([&] { (void)faulty.get_info<dev::name>(); }, sycl::errc::runtime);
  expect_sycl_error([&] { (void)faulty.get_info<dev::global_mem_size>(); }, sycl::errc::runtime);
  expect_sycl_error([&] { (void)faulty.get_info<dev::vendor_id>(); }, sycl::errc::runtime);
  expect_sycl_error([&] { (void)faulty.get_info<dev::sub_group_sizes>(); }, sycl::errc::runtime);
  expect_sycl_error([&] { (void)faulty.has(sycl::aspect::usm_device_allocations); }, sycl::errc::runtime);
  // The fault also reaches aspect queries made through the faulty device's platform.
  expect_sycl_error([&] { (void)faulty.get_platform().has(sycl::aspect::gpu); }, sycl::errc::runtime);
  EXPECT_EQ(healthy.get_info<dev::name>(), "healthy");

  // Clearing the flag makes the same handle answer normally again.
  hostsycl::sim::faults_of(faulty).throw_on_query = false;
  EXPECT_EQ(faulty.get_info<dev::name>(), "faulty");
}

TEST(Faults, FailedEnumerationThrowsRuntimeErrors) {
  scoped_registry reg({hip("gpu"), host_named("host")});
  // These handles are obtained before the fault is switched on.
  sycl::platform plat = sycl::platform::get_platforms().at(0);
  sycl::device known = sycl::device::get_devices().at(0);
  {
    enumeration_fault fault;
    expect_sycl_error([] { (void)sycl::platform::get_platforms(); }, sycl::errc::runtime);
    expect_sycl_error([] { (void)sycl::device::get_devices(); }, sycl::errc::runtime);
    expect_sycl_error([&] { (void)plat.get_devices(); }, sycl::errc::runtime);
    // Selecting a device also enumerates, so it fails as well.
    expect_sycl_error([] { sycl::device d(sycl::cpu_selector_v); }, sycl::errc::runtime);
    EXPECT_EQ(known.get_info<sycl::info::device::name>(), "gpu") << "devices already found still answer";
  }
  // After the guard's destructor, enumeration works again and lists both devices.
  EXPECT_EQ(sycl::device::get_devices().size(), 2u);
}

// ---- Contexts ----------------------------------------------------------------

TEST(Context, HoldsDevicesOfOnePlatform) {
  scoped_registry reg({hip("A"), hip("B"), host_named("host")});
  auto devices = sycl::device::get_devices();

  sycl::context one(devices[0]);
  EXPECT_EQ(one.get_devices(), std::vector<sycl::device>{devices[0]});
  EXPECT_EQ(one.get_platform(), devices[0].get_platform());
  EXPECT_EQ(one.get_backend(), sycl::backend::hip);

  // A context can hold several devices of one platform, in the order given.
  sycl::context both({devices[0], devices[1]});
  EXPECT_EQ(both.get_devices(), (std::vector<sycl::device>{devices[0], devices[1]}));
  // A context built from a platform holds all of that platform's devices, here A and B.
  EXPECT_EQ(sycl::context(devices[0].get_platform()).get_devices(), both.get_devices());

  sycl::context copy = one;
  EXPECT_EQ(copy, one);
  EXPECT_NE(sycl::context(devices[0]), one) << "each construction makes a new context";

  // Devices from the HIP and host platforms cannot share a context, and an empty device list is
  // rejected as well.
  expect_sycl_error([&] { sycl::context mixed({devices[0], devices[2]}); }, sycl::errc::invalid);
  expect_sycl_error([] { sycl::context none(std::vector<sycl::device>{}); }, sycl::errc::invalid);
}

// ---- Execution mode settings ---------------------------------------------------

TEST(ExecMode, ScopedDefaultRestoresThePreviousMode) {
  // scoped_exec_mode sets a mode, and its destructor restores whichever mode was active before,
  // which is compared against the saved value.
  const hostsycl::exec_mode before = hostsycl::get_exec_mode();
  {
    hostsycl::scoped_exec_mode mode(hostsycl::exec_mode::reverse);
    EXPECT_EQ(hostsycl::get_exec_mode(), hostsycl::exec_mode::reverse);
  }
  EXPECT_EQ(hostsycl::get_exec_mode(), before);
}

// ---- Property lists ------------------------------------------------------------

TEST(PropertyList, ReportsExactlyThePropertiesItHolds) {
  namespace prop = sycl::property;
  const sycl::property_list empty;
  const sycl::property_list queue_props{prop::queue::in_order{}, prop::queue::enable_profiling{}};
  const sycl::property_list buffer_props = {prop::buffer::use_host_ptr{}};
  // no_init is a ready-made property object, so it is listed without braces.
  const sycl::property_list accessor_props{sycl::no_init};

  EXPECT_FALSE(empty.has_property<prop::queue::in_order>());
  EXPECT_TRUE(queue_props.has_property<prop::queue::in_order>());
  EXPECT_TRUE(queue_props.has_property<prop::queue::enable_profiling>());
  EXPECT_FALSE(queue_props.has_property<prop::buffer::use_host_ptr>());
  EXPECT_TRUE(buffer_props.has_property<prop::buffer::use_host_ptr>());
  EXPECT_FALSE(buffer_props.has_property<prop::no_init>());
  EXPECT_TRUE(accessor_props.has_property<prop::no_init>());

  const sycl::property_list copy = queue_props;
  EXPECT_TRUE(copy.has_property<prop::queue::enable_profiling>());

  (void)queue_props.get_property<prop::queue::in_order>();
  expect_sycl_error([&] { (void)empty.get_property<prop::queue::in_order>(); }, sycl::errc::invalid);
  expect_sycl_error([&] { (void)queue_props.get_property<prop::no_init>(); }, sycl::errc::invalid);
}

TEST(PropertyList, KeepsTheValueOfAStatefulProperty) {
  // The context is built on the default registry's host device.
  sycl::context ctx(sycl::device::get_devices().at(0));
  // context_bound carries a context value, which must come back equal through get_property.
  const sycl::property_list props{sycl::no_init, sycl::property::buffer::context_bound(ctx)};
  ASSERT_TRUE(props.has_property<sycl::property::buffer::context_bound>());
  EXPECT_EQ(props.get_property<sycl::property::buffer::context_bound>().get_context(), ctx);
}

TEST(PropertyList, AcceptsOnlyPropertiesAsElements) {
  // Callables must not convert to a list, or async handlers and selectors
  // would make queue constructors ambiguous.
  auto handler = [](sycl::exception_list) {};
  // A lambda taking exception_list and an async_handler both fail to convert, as does an int,
  // while a real property converts.
  EXPECT_FALSE((std::is_convertible_v<decltype(handler), sycl::property_list>));
  EXPECT_FALSE((std::is_convertible_v<sycl::async_handler, sycl::property_list>));
  EXPECT_FALSE((std::is_convertible_v<int, sycl::property_list>));
  EXPECT_TRUE((std::is_convertible_v<sycl::property::queue::in_order, sycl::property_list>));
}

}  // namespace
