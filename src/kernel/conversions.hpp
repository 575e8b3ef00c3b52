// Numeric conversions and byte-count arithmetic that must not overflow.
//
// saturating_cast converts a floating-point value to an integer the way GPU
// conversion instructions do (round toward zero, NaN gives 0, values beyond
// the integer's range give its minimum or maximum), so that host and device
// agree on every input and no conversion is undefined behaviour in C++.
// Every float-to-integer conversion of the library goes through it.
//
// Byte counts come in two flavours:
// - estimates (how much memory an operation will need) saturate at the top of
//   their type: a count too large to represent is too large for any device,
//   and the memory test rejects it;
// - allocation sizes (count × element size) must be exact: checked_multiply
//   says whether the product fits (byte_count in runtime/usm_ptr.hpp raises the
//   memory-allocation error when it does not).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <sycl/sycl.hpp>

// The integer types a floating-point value is ever converted to.
template <typename T>
concept ConversionTarget = std::same_as<T, std::int32_t> || std::same_as<T, std::uint32_t> ||
                           std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t>;

// Float → integer with GPU semantics: truncation toward zero, NaN → 0, and
// saturation at the target's limits (±infinity included).
template <ConversionTarget Int, std::floating_point Float>
constexpr Int saturating_cast(Float value) noexcept {
  // 2^digits is the first value above the range: 2^31, 2^32, 2^63 or 2^64,
  // each exact in float and double. The signed minimum -2^(digits) is exact too.
  constexpr Float upper = static_cast<Float>(std::uint64_t{1} << (std::numeric_limits<Int>::digits - 1)) * 2;
  constexpr Float lower = std::is_signed_v<Int> ? -upper : Float{0};
  if (value != value) return 0;
  if (value >= upper) return std::numeric_limits<Int>::max();
  if (value <= lower) return std::numeric_limits<Int>::min();  // also every value in (-1, 0] for unsigned
  return static_cast<Int>(value);
}

// a × b, or false when the product does not fit in T (the product is then
// unspecified).
template <std::integral T>
constexpr bool checked_multiply(T a, T b, T& product) noexcept {
  return !__builtin_mul_overflow(a, b, &product);
}

// Estimate arithmetic on unsigned or signed 64-bit counts: the exact result,
// or the type's maximum (or minimum) when it does not fit.
template <std::integral T>
constexpr T saturating_multiply(T a, T b) noexcept {
  T product{};
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T saturating_add(T a, T b) noexcept {
  T sum{};
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}
