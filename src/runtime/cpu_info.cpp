#include "runtime/cpu_info.hpp"

#include <cpuid.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "kernel/wide_vectors.hpp"

namespace {

constexpr unsigned vendor_leaf = 0;
constexpr unsigned extended_leaf_query = 0x80000000u;
constexpr unsigned first_brand_leaf = 0x80000002u;
constexpr unsigned brand_leaf_count = 3;  // 0x80000002..0x80000004, 16 bytes each

using Registers = std::array<std::uint32_t, 4>;  // EAX, EBX, ECX, EDX

// One CPUID leaf, or all zeros when the processor does not have it.
Registers cpuid(unsigned leaf) {
  Registers r{};
  if (__get_cpuid(leaf, &r[0], &r[1], &r[2], &r[3]) == 0) r = {};
  return r;
}

}  // namespace

std::string processor_vendor() {
  const Registers r = cpuid(vendor_leaf);
  char text[12];
  std::memcpy(text, &r[1], 4);      // EBX
  std::memcpy(text + 4, &r[3], 4);  // EDX
  std::memcpy(text + 8, &r[2], 4);  // ECX
  return std::string(text, sizeof text);
}

std::string processor_brand() {
  if (__get_cpuid_max(extended_leaf_query, nullptr) < first_brand_leaf + brand_leaf_count - 1) return {};
  char text[16 * brand_leaf_count + 1] = {};
  for (unsigned i = 0; i < brand_leaf_count; ++i) {
    const Registers r = cpuid(first_brand_leaf + i);
    std::memcpy(text + 16 * i, r.data(), 16);  // EAX, EBX, ECX, EDX in order
  }
  return std::string(text);  // up to the first NUL; the extra byte terminates a full 48
}

namespace {
std::atomic<bool> wide_vectors_wanted{true};
}  // namespace

bool wide_vectors_available() {
#ifdef VORN_WIDE_VECTORS
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  }();
  return available;
#else
  return false;
#endif
}

bool wide_vectors_in_use() { return wide_vectors_available() && wide_vectors_wanted.load(std::memory_order_relaxed); }

void use_wide_vectors(bool use) { wide_vectors_wanted.store(use, std::memory_order_relaxed); }
