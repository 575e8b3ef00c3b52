// Test interface of the host SYCL layer (namespace hostsycl): execution modes,
// engine settings, the simulated device registry, fault injection and
// counters. Only tests include this header; library code uses SYCL 2020 names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

namespace hostsycl {

// How a device runs its commands.
enum class exec_mode {
  serial,    // at once; work-items one after another in linear-id order
  parallel,  // at once; on the worker pool (the default)
  deferred,  // as serial, but only at the next synchronisation point
  reverse,   // at once; work-items and groups in descending order
  shuffled,  // at once; a seeded permutation of chunks, groups and items
};

HOSTSYCL_EXPORT void set_exec_mode(exec_mode mode);                            // process default
HOSTSYCL_EXPORT exec_mode get_exec_mode();
HOSTSYCL_EXPORT void set_exec_mode(const sycl::device& dev, exec_mode mode);  // per device
HOSTSYCL_EXPORT void clear_exec_mode(const sycl::device& dev);                // back to the default
HOSTSYCL_EXPORT void set_thread_count(unsigned threads);   // 0: one per processor the process may run on
HOSTSYCL_EXPORT unsigned get_thread_count();
HOSTSYCL_EXPORT void set_pool_spin(std::chrono::microseconds spin);  // workers' busy wait before sleeping
HOSTSYCL_EXPORT void set_shuffle_seed(std::uint64_t seed);
HOSTSYCL_EXPORT std::uint64_t get_shuffle_seed();
HOSTSYCL_EXPORT void set_fiber_stack_size(std::size_t bytes);
HOSTSYCL_EXPORT std::size_t get_fiber_stack_size();
HOSTSYCL_EXPORT void set_strict_barriers(bool on);
HOSTSYCL_EXPORT bool get_strict_barriers();

// Sets the process default mode for the life of a scope, and restores it.
class scoped_exec_mode {
 public:
  explicit scoped_exec_mode(exec_mode mode) : previous_(get_exec_mode()) { set_exec_mode(mode); }
  ~scoped_exec_mode() { set_exec_mode(previous_); }
  scoped_exec_mode(const scoped_exec_mode&) = delete;
  scoped_exec_mode& operator=(const scoped_exec_mode&) = delete;

 private:
  exec_mode previous_;
};

namespace sim {

// Everything a device reports, and how it behaves.
struct device_desc {
  std::string name;
  std::string vendor;
  sycl::backend backend = sycl::backend::omp;
  sycl::info::device_type type = sycl::info::device_type::cpu;
  std::string arch;            // info::device::version
  std::string driver_version;  // free text
  std::uint64_t global_mem_size = 0;
  std::optional<std::uint64_t> available_bytes;  // accounting limit; default global_mem_size
  std::uint64_t max_mem_alloc_size = 0;          // 0: same as global_mem_size
  std::uint64_t vendor_id = 0;
  bool host_unified_memory = false;
  std::vector<sycl::aspect> aspects;
  std::uint32_t max_compute_units = 1;
  std::size_t max_work_group_size = 1024;
  std::uint64_t local_mem_size = 0;          // reported value
  std::uint64_t local_mem_limit = 0;         // enforced per launch; 0: same as local_mem_size
  std::vector<std::size_t> sub_group_sizes;
  bool simulated = false;   // keeps its own memory: staged buffers, accounting
  bool poison = false;      // new device memory filled with faults::poison_pattern
  // Poisoned bytes at the start of each new block: a probe of many GiB then
  // commits almost nothing. A test of small grids lowers it, so that a probe
  // per call costs no more than the call.
  std::size_t poison_bytes = std::size_t{64} << 20;
  // Blocks larger than this are not poisoned at all. A test of small grids
  // sets it between its largest array and the frame's probe (a block of 256
  // MiB or more, freed untouched), so that the probe of each call commits no
  // page: poisoning its start took a page fault per 4 KiB.
  std::size_t poison_max_block = SIZE_MAX;
  std::optional<exec_mode> mode;
};

HOSTSYCL_EXPORT device_desc host_cpu();
HOSTSYCL_EXPORT device_desc hip_gpu(std::string name, std::string arch, std::uint64_t global_mem,
                                    std::string driver = "60342134");
HOSTSYCL_EXPORT device_desc cuda_gpu(std::string name, std::string arch, std::uint64_t global_mem,
                                     std::string driver = "12040");
HOSTSYCL_EXPORT device_desc level_zero_gpu(std::string name, std::uint64_t global_mem,
                                           std::string driver = "1.3.26918");
HOSTSYCL_EXPORT device_desc opencl_cpu(std::string name, std::uint64_t global_mem, std::string driver = "3.0");
HOSTSYCL_EXPORT device_desc accelerator(std::string name, std::uint64_t global_mem, std::string driver = "1.0");

// Replaces the device list for the life of the object and restores the
// previous one on destruction. Devices handed out earlier stay usable.
class HOSTSYCL_EXPORT scoped_registry {
 public:
  explicit scoped_registry(std::vector<device_desc> devices);
  ~scoped_registry();
  scoped_registry(const scoped_registry&) = delete;
  scoped_registry& operator=(const scoped_registry&) = delete;

 private:
  std::shared_ptr<void> previous_;
};

// The bytes of `word` in memory order: a pattern of repeated words.
inline std::vector<std::uint8_t> word_bytes(std::uint32_t word) {
  std::vector<std::uint8_t> bytes(sizeof word);
  std::memcpy(bytes.data(), &word, sizeof word);
  return bytes;
}

// Fault knobs of one live device; tests may change them at any time.
struct faults {
  bool throw_on_query = false;            // get_info / has throw errc::runtime
  unsigned queue_creation_failures = 0;   // the next n queue constructions throw errc::runtime
  bool skip_kernels = false;              // kernels do not run; copies still do
  unsigned kernel_failures = 0;           // the next n kernels do not run and record an error
  unsigned fail_kernel_after = 0;         // n > 0: the n-th next kernel runs, then records an error
                                          // (a fault found once the kernel has written)
  unsigned fail_kernel_before = 0;        // n > 0: the n-th next kernel does not run and records an
                                          // error; the kernels after it run (on what it left unwritten)
  unsigned fail_transfer_before = 0;      // n > 0: the n-th next copy, fill or memset does not run and
                                          // records an errc::runtime error; the commands after it run
  // A device that stays failed, as a GPU does after a fault: from the first
  // failure the four knobs above inject on, every allocation (a null result
  // plus an errc::memory_allocation error, as a refused one gives), copy,
  // fill, memset and kernel fails, until the faults are reset (faults = {}).
  // Freeing memory still works.
  bool stays_failed = false;
  bool failed = false;  // set by that first failure while stays_failed
  sycl::errc kernel_failure_code = sycl::errc::kernel;
  std::string kernel_failure_text = "injected kernel failure";
  std::optional<std::uint64_t> available_bytes;  // overrides the description's limit
  unsigned fail_allocation_after = 0;     // n > 0: the n-th next USM allocation fails
  bool host_allocations_fail = false;     // malloc_host returns null
  // What new device memory holds where the description asks for poison: the
  // pattern over and over from each block's start (empty: what the allocator
  // gives). By default words 0x7FC0DEAD, a quiet NaN as a float and far
  // outside any allocation as an index; repeated small bytes (0x01, 0x02)
  // make counts that pass a check of their size and still run over.
  std::vector<std::uint8_t> poison_pattern = word_bytes(0x7FC0DEAD);
};

HOSTSYCL_EXPORT faults& faults_of(const sycl::device& dev);
HOSTSYCL_EXPORT void fail_enumeration(bool on);

struct stats {
  std::uint64_t kernels = 0;
  std::uint64_t transfers = 0;  // copies, fills and memsets
  std::uint64_t nd_groups = 0;
  std::uint64_t fiber_groups = 0;
  std::uint64_t barriers = 0;
  std::uint64_t bytes_in_use = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t allocations = 0;
  std::uint64_t async_errors = 0;
  std::uint64_t discarded_errors = 0;
};

HOSTSYCL_EXPORT stats get_stats(const sycl::device& dev);
HOSTSYCL_EXPORT void reset_stats();

}  // namespace sim
}  // namespace hostsycl
