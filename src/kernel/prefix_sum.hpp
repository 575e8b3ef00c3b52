// Exclusive prefix sums on the host: the middle step of count → prefix sum →
// expand, where a first kernel counts the work of each item (the pixels a
// triangle covers, the cells a rock touches), the host turns the counts into
// offsets, and a second kernel runs one work-item per unit of work, finding
// its item by the offsets.
//
//   offsets[i] = counts[0] + … + counts[i − 1],  total = the sum of all counts
//
// The sum is formed in the offsets' type; a total that does not fit raises
// sycl::exception(errc::memory_allocation), since the expanded work could not
// be allocated either and the caller fails as an allocation would.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>

#include <sycl/sycl.hpp>

#include "kernel/conversions.hpp"

// Writes the exclusive prefix sums of `counts` into `offsets` (the same
// length) and returns the total. `offsets` may alias `counts` when the two
// types are the same.
template <std::integral Count, std::integral Offset>
Offset exclusive_prefix_sum(std::span<const Count> counts, std::span<Offset> offsets) {
  Offset total{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const Offset count = static_cast<Offset>(counts[i]);
    offsets[i] = total;
    if (count < 0 || __builtin_add_overflow(total, count, &total))
      throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                            "Prefix sum does not fit in its offset type");
  }
  return total;
}
