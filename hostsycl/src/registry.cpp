// The process-wide device registry: platforms, devices and contexts, the
// default host device, the simulated registries of the tests, device queries,
// execution-mode settings and per-device counters.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "device_impl.hpp"
#include "engine.hpp"

// ---- Constants -------------------------------------------------------------

namespace {

// SIZE_MAX widened to 64 bits. The host device uses it for its global memory, its local memory and
// its vendor number.
constexpr std::uint64_t unlimited = std::numeric_limits<std::size_t>::max();
// The host device's local memory: reported as unlimited, as AdaptiveCpp's
// OpenMP device does, while one launch's per-thread arena is capped at 1 MiB.
constexpr std::uint64_t host_local_mem_limit = std::uint64_t{1} << 20;
// Shared by the host device and every simulated device; no factory here sets another value.
constexpr std::size_t default_max_work_group_size = 1024;

// Vendor identifiers as AdaptiveCpp reports them per back end (PCI vendor
// numbers for HIP and CUDA, Intel's for Level Zero and OpenCL).
constexpr std::uint64_t amd_vendor_id = 1022;
constexpr std::uint64_t nvidia_vendor_id = 4318;
constexpr std::uint64_t intel_vendor_id = 0x8086;

// Simulated GPUs: an RDNA 2 card (72 CUs as 36 work-group processors) with
// 64 KiB of local memory per group and wave32 sub-groups; CUDA cards have
// 48 KiB of static shared memory per block and warps of 32.
constexpr std::uint32_t sim_gpu_compute_units = 36;
constexpr std::uint64_t amd_local_mem = 65536;
constexpr std::uint64_t nvidia_local_mem = 49152;
constexpr std::uint64_t intel_local_mem = 65536;
constexpr std::size_t wave_size = 32;
// Simulated OpenCL CPUs and accelerators report a fixed unit count so that
// tests do not depend on the machine.
constexpr std::uint32_t sim_cpu_compute_units = 8;
constexpr std::uint64_t sim_cpu_local_mem = 32768;

// Every platform reports these two strings, whatever its back end; only the name differs, through
// platform_name.
constexpr const char* platform_version = "AdaptiveCpp 24.10 (host layer)";
constexpr const char* platform_vendor = "The AdaptiveCpp project";

}  // namespace

namespace hostsycl::detail {

// ---- Handles ---------------------------------------------------------------

struct handle_access {
  // The single place where handles are built from impl pointers and their impl_ read back; the
  // free functions below expose this to the rest of the layer.
  static sycl::device device(std::shared_ptr<device_impl> impl) { return sycl::device(std::move(impl)); }
  static sycl::platform platform(std::shared_ptr<platform_impl> impl) { return sycl::platform(std::move(impl)); }
  static sycl::context context(std::shared_ptr<context_impl> impl) { return sycl::context(std::move(impl)); }
  static const std::shared_ptr<device_impl>& impl(const sycl::device& d) { return d.impl_; }
  static const std::shared_ptr<platform_impl>& impl(const sycl::platform& p) { return p.impl_; }
  static const std::shared_ptr<context_impl>& impl(const sycl::context& c) { return c.impl_; }
};

// Returns a reference to the handle's own pointer, so it stays valid only while that handle lives.
const std::shared_ptr<device_impl>& impl_of(const sycl::device& dev) { return handle_access::impl(dev); }
const std::shared_ptr<context_impl>& impl_of(const sycl::context& ctx) { return handle_access::impl(ctx); }
const std::shared_ptr<platform_impl>& impl_of(const sycl::platform& plat) { return handle_access::impl(plat); }
sycl::device make_device(std::shared_ptr<device_impl> impl) { return handle_access::device(std::move(impl)); }
sycl::context make_context(std::shared_ptr<context_impl> impl) { return handle_access::context(std::move(impl)); }

namespace {

// ---- Registry --------------------------------------------------------------

// One device list and the platforms formed from it.
struct registry_list {
  std::vector<std::shared_ptr<platform_impl>> platforms;  // first-appearance order of back ends
  std::vector<std::shared_ptr<device_impl>> devices;      // the order given

  // A platform's default context holds its devices, which hold the platform:
  // a cycle. A list that leaves the registry for good breaks it, so that its
  // entries go once the last outside handle does. A device still in use
  // afterwards gets a context of its own for each new queue.
  ~registry_list() {
    // Marking each platform retired stops default_context from caching a new context in it, which
    // would otherwise rebuild the cycle that this destructor breaks.
    for (auto& plat : platforms) {
      std::lock_guard lock(plat->mutex);
      plat->retired = true;
      plat->default_context.reset();
    }
  }
};

// The mutex guards current and all_devices. The two atomics are read and written without it, so
// tests can flip them at any time.
struct registry {
  std::mutex mutex;
  std::shared_ptr<registry_list> current;
  // Weak pointers, so recording a device never keeps it alive; expired entries are pruned each
  // time a list is built.
  std::vector<std::weak_ptr<device_impl>> all_devices;  // every entry ever made, for reset_stats
  std::atomic<bool> fail_enumeration{false};
  // The lowest-priority source of a device's execution mode; see device_impl::current_mode.
  std::atomic<exec_mode> default_mode{exec_mode::parallel};
};

// Covers every back end; "unknown" appears only for a value outside the enumeration.
const char* platform_name(sycl::backend b) {
  switch (b) {
    case sycl::backend::cuda: return "CUDA";
    case sycl::backend::hip: return "HIP";
    case sycl::backend::level_zero: return "Level Zero";
    case sycl::backend::ocl: return "OpenCL";
    case sycl::backend::omp: return "OpenMP";
  }
  return "unknown";
}

// Fills in the values a description leaves to defaults, so that the rest of
// the layer reads final numbers.
sim::device_desc resolve(sim::device_desc desc) {
  // A zero or unset field falls back to the device's own total. For example, a GPU of 8 GiB with
  // max_mem_alloc_size 0 can allocate 8 GiB in one block, and a GPU with 65536 bytes of local
  // memory and no limit gets a 65536-byte limit.
  if (desc.max_mem_alloc_size == 0) desc.max_mem_alloc_size = desc.global_mem_size;
  if (desc.local_mem_limit == 0) desc.local_mem_limit = desc.local_mem_size;
  if (!desc.available_bytes) desc.available_bytes = desc.global_mem_size;
  return desc;
}

// Called with the registry's mutex held.
std::shared_ptr<registry_list> build_list(registry& reg, std::vector<sim::device_desc> descs) {
  auto list = std::make_shared<registry_list>();
  // Pruned here, under the registry mutex, so that repeated scoped registries do not grow the list
  // without bound.
  std::erase_if(reg.all_devices, [](const auto& w) { return w.expired(); });
  for (auto& desc : descs) {
    auto plat_it = std::find_if(list->platforms.begin(), list->platforms.end(),
                                [&](const auto& p) { return p->backend == desc.backend; });
    if (plat_it == list->platforms.end()) {
      auto plat = std::make_shared<platform_impl>();
      plat->backend = desc.backend;
      plat->name = platform_name(desc.backend);
      plat->vendor = platform_vendor;
      plat->version = platform_version;
      list->platforms.push_back(plat);
      plat_it = std::prev(list->platforms.end());
    }
    auto dev = std::make_shared<device_impl>();
    dev->desc = resolve(std::move(desc));
    // The device holds its platform strongly while the platform's device list is read through weak
    // pointers in live_devices, so only the default context closes a cycle.
    dev->platform = *plat_it;
    (*plat_it)->devices.push_back(dev);
    list->devices.push_back(dev);
    reg.all_devices.push_back(dev);
  }
  return list;
}

// Never destroyed: handles held by static objects of other libraries may
// outlive this library's static destructors.
registry& the_registry() {
  // Static initialisation runs once, even with concurrent first calls. The registry starts with
  // the host CPU as its only device, until a scoped_registry replaces the list.
  static registry* reg = [] {
    auto* r = new registry;
    r->current = build_list(*r, {sim::host_cpu()});
    return r;
  }();
  return *reg;
}

std::shared_ptr<registry_list> current_list() {
  registry& reg = the_registry();
  // Checked before taking the lock, so a test can make every enumeration through this path throw
  // without touching the list.
  if (reg.fail_enumeration.load()) throw_error(sycl::errc::runtime, "device registry: enumeration failed (injected fault)");
  std::lock_guard lock(reg.mutex);
  // Returns a copy of the pointer: the caller keeps this list, and its devices, alive even if a
  // scoped registry replaces it meanwhile.
  return reg.current;
}

bool matches(const device_impl& dev, sycl::info::device_type type) {
  using sycl::info::device_type;
  switch (type) {
    case device_type::all: return true;
    // The host type is never matched, because the host CPU is registered as a cpu device.
    case device_type::host: return false;
    case device_type::automatic: return true;  // filtered by the caller
    // Any other type needs an exact match on the description's type, whatever its aspects say.
    default: return dev.desc.type == type;
  }
}

std::vector<sycl::device> filter(const std::vector<std::shared_ptr<device_impl>>& devices,
                                 sycl::info::device_type type) {
  std::vector<sycl::device> result;
  for (const auto& d : devices)
    if (matches(*d, type)) result.push_back(make_device(d));
  if (type == sycl::info::device_type::automatic && !result.empty()) {
    // The one device the default selector would take.
    auto best = std::max_element(result.begin(), result.end(), [](const auto& a, const auto& b) {
      // The selector's scores are compared, and max_element keeps the first of equal maxima. So
      // with scores 5, 9, 9 the second device is the result, and an empty result stays empty.
      return sycl::default_selector_v(a) < sycl::default_selector_v(b);
    });
    result = {*best};
  }
  return result;
}

// Skips devices whose last handle is gone; the lock guards the platform's device list.
std::vector<std::shared_ptr<device_impl>> live_devices(platform_impl& plat) {
  std::lock_guard lock(plat.mutex);
  std::vector<std::shared_ptr<device_impl>> result;
  for (const auto& w : plat.devices)
    if (auto d = w.lock()) result.push_back(std::move(d));
  return result;
}

}  // namespace

std::shared_ptr<context_impl> default_context(const std::shared_ptr<device_impl>& dev) {
  platform_impl& plat = *dev->platform;
  // Collected before the lock below, since live_devices takes the same non-recursive mutex itself
  // and would deadlock if called under it.
  auto devices = live_devices(plat);
  std::lock_guard lock(plat.mutex);
  // The first caller's context is shared by all devices of the platform from then on.
  if (plat.default_context) return plat.default_context;
  auto ctx = std::make_shared<context_impl>();
  ctx->devices = std::move(devices);
  ctx->platform = dev->platform;
  // A retired platform gets a fresh, uncached context on each call, so every new queue on it has a
  // context of its own.
  if (!plat.retired) plat.default_context = ctx;
  return ctx;
}

// ---- device_impl -----------------------------------------------------------

void device_impl::check_query() const {
  // Lets tests make any query on this device throw, through the faults flags of faults_of.
  if (faults.throw_on_query) throw_error(sycl::errc::runtime, "device: query failed on '" + desc.name + "' (injected fault)");
}

// Precedence: a per-device override set by set_exec_mode, then the mode in the description, then
// the process-wide default.
exec_mode device_impl::current_mode() {
  {
    std::lock_guard lock(mutex);
    // Only the override needs the lock; the description is fixed once the device is built.
    if (mode) return *mode;
  }
  if (desc.mode) return *desc.mode;
  return the_registry().default_mode.load(std::memory_order_relaxed);
}

}  // namespace hostsycl::detail

// ---- sycl::device, platform, context -----------------------------------------

namespace sycl {

using hostsycl::detail::handle_access;

template <class Param>
typename Param::return_type device::get_info() const {
  impl_->check_query();
  const auto& d = impl_->desc;
  namespace dev = info::device;
  // Each branch is chosen at compile time, and a descriptor with no branch fails to compile
  // through the static_assert.
  if constexpr (std::is_same_v<Param, dev::name>) return d.name;
  else if constexpr (std::is_same_v<Param, dev::vendor>) return d.vendor;
  else if constexpr (std::is_same_v<Param, dev::driver_version>) return d.driver_version;
  else if constexpr (std::is_same_v<Param, dev::version>) return d.arch;
  else if constexpr (std::is_same_v<Param, dev::device_type>) return d.type;
  else if constexpr (std::is_same_v<Param, dev::global_mem_size>) return d.global_mem_size;
  else if constexpr (std::is_same_v<Param, dev::max_mem_alloc_size>) return d.max_mem_alloc_size;
  else if constexpr (std::is_same_v<Param, dev::local_mem_size>) return d.local_mem_size;
  // The descriptor's number is 64 bits wide (the host device reports
  // SIZE_MAX); SYCL's query returns its low 32 bits.
  else if constexpr (std::is_same_v<Param, dev::vendor_id>) return static_cast<std::uint32_t>(d.vendor_id);
  else if constexpr (std::is_same_v<Param, dev::max_compute_units>) return d.max_compute_units;
  else if constexpr (std::is_same_v<Param, dev::max_work_group_size>) return d.max_work_group_size;
  else if constexpr (std::is_same_v<Param, dev::sub_group_sizes>) return d.sub_group_sizes;
  else if constexpr (std::is_same_v<Param, dev::host_unified_memory>) return d.host_unified_memory;
  else if constexpr (std::is_same_v<Param, dev::is_available>) return true;
  else if constexpr (std::is_same_v<Param, dev::platform>) return get_platform();
  else static_assert(!sizeof(Param), "unknown device descriptor");
}

// The template is defined only in this file, so only these instantiations are exported. A new
// descriptor needs both a branch above and a line here.
template HOSTSYCL_EXPORT std::string device::get_info<info::device::name>() const;
template HOSTSYCL_EXPORT std::string device::get_info<info::device::vendor>() const;
template HOSTSYCL_EXPORT std::string device::get_info<info::device::driver_version>() const;
template HOSTSYCL_EXPORT std::string device::get_info<info::device::version>() const;
template HOSTSYCL_EXPORT info::device_type device::get_info<info::device::device_type>() const;
template HOSTSYCL_EXPORT std::uint64_t device::get_info<info::device::global_mem_size>() const;
template HOSTSYCL_EXPORT std::uint64_t device::get_info<info::device::max_mem_alloc_size>() const;
template HOSTSYCL_EXPORT std::uint64_t device::get_info<info::device::local_mem_size>() const;
template HOSTSYCL_EXPORT std::uint32_t device::get_info<info::device::vendor_id>() const;
template HOSTSYCL_EXPORT std::uint32_t device::get_info<info::device::max_compute_units>() const;
template HOSTSYCL_EXPORT std::size_t device::get_info<info::device::max_work_group_size>() const;
template HOSTSYCL_EXPORT std::vector<std::size_t> device::get_info<info::device::sub_group_sizes>() const;
template HOSTSYCL_EXPORT bool device::get_info<info::device::host_unified_memory>() const;
template HOSTSYCL_EXPORT bool device::get_info<info::device::is_available>() const;
template HOSTSYCL_EXPORT platform device::get_info<info::device::platform>() const;

bool device::has(aspect a) const {
  // Runs the query check first, so a device set to fail queries throws here as well as in
  // get_info.
  impl_->check_query();
  const auto& d = impl_->desc;
  switch (a) {
    // The kind of a device follows its type, whatever the aspect list says.
    case aspect::cpu: return d.type == info::device_type::cpu;
    case aspect::gpu: return d.type == info::device_type::gpu;
    case aspect::accelerator: return d.type == info::device_type::accelerator;
    case aspect::custom: return d.type == info::device_type::custom;
    // Every other aspect is a plain search of the description's list.
    default: return std::find(d.aspects.begin(), d.aspects.end(), a) != d.aspects.end();
  }
}

// These read the type directly without calling check_query, so they still answer when queries are
// set to fail.
bool device::is_cpu() const { return impl_->desc.type == info::device_type::cpu; }
bool device::is_gpu() const { return impl_->desc.type == info::device_type::gpu; }
bool device::is_accelerator() const { return impl_->desc.type == info::device_type::accelerator; }
backend device::get_backend() const { return impl_->desc.backend; }
platform device::get_platform() const { return handle_access::platform(impl_->platform); }

std::vector<device> device::get_devices(info::device_type type) {
  // Goes through current_list, so it throws when enumeration is set to fail and only sees the
  // devices of the current registry.
  auto list = hostsycl::detail::current_list();
  return hostsycl::detail::filter(list->devices, type);
}

template <class Param>
typename Param::return_type platform::get_info() const {
  if constexpr (std::is_same_v<Param, info::platform::name>) return impl_->name;
  else if constexpr (std::is_same_v<Param, info::platform::vendor>) return impl_->vendor;
  else if constexpr (std::is_same_v<Param, info::platform::version>) return impl_->version;
  else static_assert(!sizeof(Param), "unknown platform descriptor");
}

template HOSTSYCL_EXPORT std::string platform::get_info<info::platform::name>() const;
template HOSTSYCL_EXPORT std::string platform::get_info<info::platform::vendor>() const;
template HOSTSYCL_EXPORT std::string platform::get_info<info::platform::version>() const;

bool platform::has(aspect a) const {
  // All of the platform's live devices must have the aspect; with no live device left, all_of
  // yields true for every aspect.
  auto devices = hostsycl::detail::live_devices(*impl_);
  return std::all_of(devices.begin(), devices.end(),
                     [&](const auto& d) { return handle_access::device(d).has(a); });
}

backend platform::get_backend() const { return impl_->backend; }

std::vector<device> platform::get_devices(info::device_type type) const {
  // Repeats current_list's check, because this path reads the platform's own devices instead of
  // the registry list.
  if (hostsycl::detail::the_registry().fail_enumeration.load())
    hostsycl::detail::throw_error(errc::runtime, "device registry: enumeration failed (injected fault)");
  // Uses the platform's devices even after its list has left the registry, as long as they are
  // still alive.
  return hostsycl::detail::filter(hostsycl::detail::live_devices(*impl_), type);
}

std::vector<platform> platform::get_platforms() {
  auto list = hostsycl::detail::current_list();
  std::vector<platform> result;
  // Platforms come in the order their back ends first appeared in the current list.
  for (const auto& p : list->platforms) result.push_back(handle_access::platform(p));
  return result;
}

context::context(const device& dev, const property_list& props) : context(std::vector<device>{dev}, props) {}

// Enumerates through platform::get_devices, so it throws when enumeration is set to fail.
context::context(const platform& plat, const property_list& props) : context(plat.get_devices(), props) {}

// The property list is ignored. Duplicate devices are kept as given.
context::context(const std::vector<device>& devices, const property_list&) {
  if (devices.empty()) hostsycl::detail::throw_error(errc::invalid, "context: no devices");
  auto impl = std::make_shared<hostsycl::detail::context_impl>();
  // The first device fixes the platform, and every device, the first included, must share it.
  impl->platform = handle_access::impl(devices.front())->platform;
  for (const auto& d : devices) {
    const auto& di = handle_access::impl(d);
    if (di->platform != impl->platform)
      hostsycl::detail::throw_error(errc::invalid, "context: devices belong to different platforms");
    impl->devices.push_back(di);
  }
  impl_ = std::move(impl);
}

std::vector<device> context::get_devices() const {
  std::vector<device> result;
  for (const auto& d : impl_->devices) result.push_back(handle_access::device(d));
  return result;
}

platform context::get_platform() const { return handle_access::platform(impl_->platform); }
backend context::get_backend() const { return impl_->platform->backend; }

}  // namespace sycl

// ---- Test interface ----------------------------------------------------------

namespace hostsycl {

using detail::impl_of;
using detail::the_registry;

// Changes the fallback for every device without an override or a mode in its description.
void set_exec_mode(exec_mode mode) { the_registry().default_mode.store(mode); }
exec_mode get_exec_mode() { return the_registry().default_mode.load(); }

void set_exec_mode(const sycl::device& dev, exec_mode mode) {
  auto& d = *impl_of(dev);
  std::lock_guard lock(d.mutex);
  // Takes precedence over the description's mode until clear_exec_mode removes it.
  d.mode = mode;
}

void clear_exec_mode(const sycl::device& dev) {
  auto& d = *impl_of(dev);
  std::lock_guard lock(d.mutex);
  d.mode.reset();
}

namespace sim {

// max_mem_alloc_size and available_bytes are left unset here, so resolve sets both to the
// unlimited global size.
device_desc host_cpu() {
  device_desc d;
  d.name = "AdaptiveCpp OpenMP host device";
  d.vendor = "the AdaptiveCpp project";
  d.backend = sycl::backend::omp;
  d.type = sycl::info::device_type::cpu;
  d.arch = "<native-cpu>";
  d.driver_version = "1.2";
  d.global_mem_size = unlimited;
  // get_info returns this through a 32-bit cast.
  d.vendor_id = unlimited;
  d.host_unified_memory = true;
  d.aspects = {sycl::aspect::cpu,
               sycl::aspect::usm_device_allocations,
               sycl::aspect::usm_host_allocations,
               sycl::aspect::usm_shared_allocations,
               sycl::aspect::fp64,
               sycl::aspect::atomic64};
  // Follows the machine's thread count, unlike the fixed count of the simulated CPUs.
  d.max_compute_units = hostsycl::detail::hardware_threads();
  d.max_work_group_size = default_max_work_group_size;
  d.local_mem_size = unlimited;
  // Unlike the GPUs, the host's limit is set apart from its reported size; see the constant.
  d.local_mem_limit = host_local_mem_limit;
  d.sub_group_sizes = {1};
  d.simulated = false;
  d.poison = false;
  return d;
}

namespace {

// What every simulated GPU shares; the factories set the vendor's values.
device_desc sim_gpu(std::string name, std::string arch, std::uint64_t global_mem, std::string driver) {
  device_desc d;
  d.name = std::move(name);
  d.type = sycl::info::device_type::gpu;
  d.arch = std::move(arch);
  d.driver_version = std::move(driver);
  d.global_mem_size = global_mem;
  d.host_unified_memory = false;
  d.aspects = {sycl::aspect::gpu,
               sycl::aspect::usm_device_allocations,
               sycl::aspect::usm_host_allocations,
               sycl::aspect::usm_shared_allocations,
               sycl::aspect::fp64,
               sycl::aspect::atomic64};
  d.max_compute_units = sim_gpu_compute_units;
  d.max_work_group_size = default_max_work_group_size;
  d.sub_group_sizes = {wave_size};
  d.simulated = true;
  d.poison = true;
  return d;
}

// A simulated OpenCL device of the given type with memory of its own.
device_desc sim_ocl(std::string name, sycl::info::device_type type, sycl::aspect kind, std::uint64_t global_mem,
                    std::string driver) {
  // Poison and sub-group sizes are not set here; opencl_cpu and accelerator fill them in.
  device_desc d;
  d.name = std::move(name);
  d.vendor = "Intel(R) Corporation";
  d.backend = sycl::backend::ocl;
  d.type = type;
  d.driver_version = std::move(driver);
  d.global_mem_size = global_mem;
  d.vendor_id = intel_vendor_id;
  d.aspects = {kind,
               sycl::aspect::usm_device_allocations,
               sycl::aspect::usm_host_allocations,
               sycl::aspect::usm_shared_allocations,
               sycl::aspect::fp64,
               sycl::aspect::atomic64};
  d.max_compute_units = sim_cpu_compute_units;
  d.max_work_group_size = default_max_work_group_size;
  d.local_mem_size = sim_cpu_local_mem;
  d.simulated = true;
  return d;
}

}  // namespace

device_desc hip_gpu(std::string name, std::string arch, std::uint64_t global_mem, std::string driver) {
  device_desc d = sim_gpu(std::move(name), std::move(arch), global_mem, std::move(driver));
  d.vendor = "AMD";
  d.backend = sycl::backend::hip;
  d.vendor_id = amd_vendor_id;
  d.local_mem_size = amd_local_mem;
  return d;
}

device_desc cuda_gpu(std::string name, std::string arch, std::uint64_t global_mem, std::string driver) {
  device_desc d = sim_gpu(std::move(name), std::move(arch), global_mem, std::move(driver));
  d.vendor = "NVIDIA";
  d.backend = sycl::backend::cuda;
  d.vendor_id = nvidia_vendor_id;
  d.local_mem_size = nvidia_local_mem;
  return d;
}

// The architecture is always "intel_gpu"; unlike the other GPUs, several sub-group sizes are
// reported.
device_desc level_zero_gpu(std::string name, std::uint64_t global_mem, std::string driver) {
  device_desc d = sim_gpu(std::move(name), "intel_gpu", global_mem, std::move(driver));
  d.vendor = "Intel(R) Corporation";
  d.backend = sycl::backend::level_zero;
  d.vendor_id = intel_vendor_id;
  d.local_mem_size = intel_local_mem;
  d.sub_group_sizes = {8, 16, wave_size};
  return d;
}

device_desc opencl_cpu(std::string name, std::uint64_t global_mem, std::string driver) {
  device_desc d = sim_ocl(std::move(name), sycl::info::device_type::cpu, sycl::aspect::cpu, global_mem,
                          std::move(driver));
  d.arch = "x86_64";
  d.host_unified_memory = true;
  d.sub_group_sizes = {4, 8, 16};
  return d;
}

device_desc accelerator(std::string name, std::uint64_t global_mem, std::string driver) {
  device_desc d = sim_ocl(std::move(name), sycl::info::device_type::accelerator, sycl::aspect::accelerator,
                          global_mem, std::move(driver));
  d.arch = "fpga_emu";
  d.sub_group_sizes = {1};
  d.poison = true;
  return d;
}

// The list is built and swapped in under one lock, so no enumeration sees a half-built list. The
// old list is kept alive in previous_.
scoped_registry::scoped_registry(std::vector<device_desc> devices) {
  auto& reg = the_registry();
  std::lock_guard lock(reg.mutex);
  auto list = detail::build_list(reg, std::move(devices));
  previous_ = std::exchange(reg.current, std::move(list));
}

// The destructor restores whichever list this scope replaced, so nested scopes must end in reverse
// order for each to restore its predecessor.
scoped_registry::~scoped_registry() {
  auto& reg = the_registry();
  std::shared_ptr<detail::registry_list> replaced;
  {
    std::lock_guard lock(reg.mutex);
    // Converts the stored pointer back to the list type before it becomes current again.
    replaced = std::exchange(reg.current, std::static_pointer_cast<detail::registry_list>(previous_));
  }
  // `replaced` dies here, outside the lock, and with it (unless a handle
  // still holds them) the devices of this scope.
}

// The reference points into the device's state, so it is valid only while some handle to the
// device lives.
faults& faults_of(const sycl::device& dev) { return impl_of(dev)->faults; }

void fail_enumeration(bool on) { the_registry().fail_enumeration.store(on); }

stats get_stats(const sycl::device& dev) {
  auto& d = *impl_of(dev);
  stats s;
  // Each counter is loaded on its own, so counts taken during running work need not agree with
  // each other.
  s.kernels = d.counters.kernels.load();
  s.transfers = d.counters.transfers.load();
  s.nd_groups = d.counters.nd_groups.load();
  s.fiber_groups = d.counters.fiber_groups.load();
  s.barriers = d.counters.barriers.load();
  s.allocations = d.counters.allocations.load();
  s.async_errors = d.counters.async_errors.load();
  s.discarded_errors = d.counters.discarded_errors.load();
  // Memory figures change together under the device mutex, so they are read as a consistent pair.
  std::lock_guard lock(d.mutex);
  s.bytes_in_use = d.bytes_in_use;
  s.peak_bytes = d.peak_bytes;
  return s;
}

// Zeroes the counters of every device still alive, in the registry or not.
// Memory in use is state, not a count: it stays, and the peak restarts from it.
void reset_stats() {
  std::vector<std::shared_ptr<detail::device_impl>> devices;
  {
    auto& reg = the_registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& w : reg.all_devices)
      if (auto d = w.lock()) devices.push_back(std::move(d));
  }
  for (const auto& d : devices) {
    auto& c = d->counters;
    for (auto* counter : {&c.kernels, &c.transfers, &c.nd_groups, &c.fiber_groups, &c.barriers, &c.allocations,
                          &c.async_errors, &c.discarded_errors})
      counter->store(0);
    std::lock_guard lock(d->mutex);
    // For example, with 4096 bytes in use and a peak of 10000, the peak becomes 4096.
    d->peak_bytes = d->bytes_in_use;
  }
}

}  // namespace sim
}  // namespace hostsycl
