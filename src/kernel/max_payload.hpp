// An order-free maximum with payload: many work-items offer (key, payload)
// pairs for one cell, and the cell must end with the largest key together
// with the payload that came with it (a height and the id of the object that
// drew it), whatever order the work-items run in. Among equal keys the lowest
// payload wins, which is the result of offering the pairs in index order with
// a strict "greater than" test.
//
// Both halves go into one 64-bit word whose unsigned order is the order we
// want, so a single atomic fetch_max decides key and payload together:
//
//   bits 63..32  the key's bits made unsigned-orderable:
//                  sign clear (+0, positive, +inf, +NaN): bits | 0x8000'0000
//                  sign set   (−0, negative, −inf, −NaN): ~bits
//                so −NaN < −inf < … < −0 < +0 < … < +inf < +NaN
//   bits 31..0   ~payload, so that a lower payload is a larger word
//
// −0 and +0 are different keys (+0 wins). The word 0 (a −NaN key with the
// largest payload) is below every pair a caller offers in practice and serves
// as the empty cell: max_payload_empty.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

inline constexpr std::uint64_t max_payload_empty = 0;

// The key's float bits mapped to an unsigned integer with the same order.
inline std::uint32_t orderable_key(float key) {
  const std::uint32_t bits = sycl::bit_cast<std::uint32_t>(key);
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

// The inverse of orderable_key.
inline float key_of_orderable(std::uint32_t ordered) {
  const std::uint32_t bits = (ordered & 0x80000000u) != 0 ? (ordered & 0x7FFFFFFFu) : ~ordered;
  return sycl::bit_cast<float>(bits);
}

inline std::uint64_t pack_max_payload(float key, std::uint32_t payload) {
  return (std::uint64_t{orderable_key(key)} << 32) | std::uint64_t{~payload};
}

inline float unpack_key(std::uint64_t word) { return key_of_orderable(static_cast<std::uint32_t>(word >> 32)); }

inline std::uint32_t unpack_payload(std::uint64_t word) { return ~static_cast<std::uint32_t>(word); }

// Offers (key, payload) to the cell `word` in global memory.
inline void atomic_max_payload(std::uint64_t& word, float key, std::uint32_t payload) {
  sycl::atomic_ref<std::uint64_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                   sycl::access::address_space::global_space>
      cell(word);
  cell.fetch_max(pack_max_payload(key, payload));
}
