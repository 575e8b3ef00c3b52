// Fixed-point accumulation of float amounts in integer atomics.
//
// Work-items that add float amounts into shared cells in an unknown order
// would get order-dependent rounding. Converting each amount to an integer
// number of units first (units = trunc(amount × units_per_one)) makes every
// cell's sum an integer sum, which is exact and the same in any order.
//
//   fixed_point_units   amount → 32-bit units, saturating: |amount| beyond
//                       the 32-bit range gives ±(2^31 − 1 or 2^31), NaN gives
//                       0 (saturating_cast), never undefined behaviour;
//   atomic_add_units    adds units into a 64-bit cell: even 2^32 additions of
//                       the largest 32-bit amount cannot wrap it;
//   saturated_sum       the 64-bit sum clamped once into the 32-bit range,
//                       when it is read. Wherever a 32-bit accumulator would
//                       not have overflowed this is the same value, and a sum
//                       that would have wrapped and flipped sign stays at the
//                       limit on its own side instead.
#pragma once

#include <cstdint>
#include <limits>

#include <sycl/sycl.hpp>

#include "kernel/conversions.hpp"

// trunc(amount × units_per_one) as a saturated 32-bit integer; the product
// is rounded to float first.
inline std::int32_t fixed_point_units(float amount, float units_per_one) {
  return saturating_cast<std::int32_t>(amount * units_per_one);
}

// sum += units, atomically (relaxed: later kernels on the in-order queue read
// the totals).
inline void atomic_add_units(std::int64_t& sum, std::int32_t units) {
  sycl::atomic_ref<std::int64_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                   sycl::access::address_space::global_space>(sum)
      .fetch_add(static_cast<std::int64_t>(units));
}

// A 64-bit sum clamped to [−2^31, 2^31 − 1].
constexpr std::int32_t saturated_sum(std::int64_t sum) {
  constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(sum < low ? low : (sum > high ? high : sum));
}
