// Random draws and cell hashing for kernels and host loops.
//
// Every draw of the library derives from a seed in a parameter record or from
// a cell or item index, so one input gives the same draws in every run, on the
// device and on the host. Two primitives serve all operations:
//
//   xorshift32   Marsaglia's 32-bit xorshift generator with the shift triple
//                (13, 17, 5): x ^= x << 13; x ^= x >> 17; x ^= x << 5.
//                Callers step before every use, so the first value drawn from
//                a seed is the state after one step.
//   fnv1a        FNV-1a over whole 32-bit words (one XOR and one multiply per
//                word, not per byte), which turns an index tuple and a seed
//                into a generator seed.
//
// Both are constexpr functions of plain unsigned 32-bit values with no state
// outside the caller's variable, so kernels call them directly. All arithmetic
// is modulo 2^32; signed inputs (such as coordinates minus 2) enter as their
// two's-complement bits.
//
// References:
//   G. Marsaglia, "Xorshift RNGs", Journal of Statistical Software 8(14), 2003,
//   doi:10.18637/jss.v008.i14 (the triple (13, 17, 5) is one of its 32-bit
//   full-period triples).
//   G. Fowler, L. C. Noll, K.-P. Vo, D. Eastlake, "The FNV Non-Cryptographic
//   Hash Algorithm", IETF Internet-Draft draft-eastlake-fnv (offset basis and
//   prime of the 32-bit variant).
#pragma once

#include <concepts>
#include <cstdint>

// ---- Constants ----------------------------------------------------------------

// State that replaces a zero seed: xorshift32 maps 0 to 0 forever.
inline constexpr std::uint32_t xorshift32_zero_seed_state = 0xA2351342u;

// Odd multiplier applied to the state before it becomes a float; odd, so the
// map is a bijection modulo 2^32 and distinct states give distinct draws.
inline constexpr std::uint32_t xorshift32_value_multiplier = 625341313u;

// 2^-32: maps the 32-bit draw onto [0, 1]. A multiplication by a power of two
// is exact, so all rounding happens in the integer-to-float conversion.
inline constexpr float xorshift32_unit_scale = 0x1p-32f;

// The 32-bit FNV parameters (Fowler, Noll & Vo): offset basis and prime.
inline constexpr std::uint32_t fnv1a_offset_basis = 0x811C9DC5u;  // 2166136261
inline constexpr std::uint32_t fnv1a_prime = 16777619u;           // 2^24 + 2^8 + 0x93

// ---- xorshift32 ---------------------------------------------------------------

// Start state for a seed: the seed itself, except that 0 (a fixed point of
// the step) becomes xorshift32_zero_seed_state. Written as a mask, not a
// branch, so that loops seeding many generators vectorise.
constexpr std::uint32_t xorshift32_seed(std::uint32_t seed) {
  return seed | (xorshift32_zero_seed_state & (0u - static_cast<std::uint32_t>(seed == 0u)));
}

// One generator step; logical shifts on unsigned 32-bit values.
constexpr std::uint32_t xorshift32_step(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Advances `state` by one step and returns the new state, the value drawn.
constexpr std::uint32_t xorshift32(std::uint32_t& state) {
  state = xorshift32_step(state);
  return state;
}

// The 32-bit draw of a state: v = x * 625341313 - 1 (wrapping). Integer
// draws use v directly (for a table of 2^k entries: v & (2^k - 1)).
constexpr std::uint32_t xorshift32_draw(std::uint32_t x) { return x * xorshift32_value_multiplier - 1u; }

// The draw rounded to the nearest float, before any scaling. Callers that
// scale a draw fold their factor into the 2^-32 constant (for example
// 0.8f * xorshift32_unit_scale) and multiply this value by it, so the
// rounding of v always happens first.
constexpr float xorshift32_draw_float(std::uint32_t x) { return static_cast<float>(xorshift32_draw(x)); }

// The unit value of a state, in [0, 1]: 0 when x * 625341313 = 1 (mod 2^32),
// and exactly 1.0 for the top 128 draws (v >= 2^32 - 128), which round up to
// 2^32 when converted to float.
constexpr float xorshift32_unit(std::uint32_t x) { return xorshift32_draw_float(x) * xorshift32_unit_scale; }

// ---- FNV-1a over 32-bit words --------------------------------------------------

// Mixes one word into the hash: h = (h XOR word) * prime.
constexpr std::uint32_t fnv1a_mix(std::uint32_t hash, std::uint32_t word) { return (hash ^ word) * fnv1a_prime; }

// FNV-1a of the tuple (w1, ..., wn), mixed in argument order. Integer
// arguments of any signedness enter as their low 32 bits. Seeds made from a
// hash still go through xorshift32_seed, so a zero hash is replaced too.
template <std::integral... Words>
constexpr std::uint32_t fnv1a(Words... words) {
  std::uint32_t hash = fnv1a_offset_basis;
  ((hash = fnv1a_mix(hash, static_cast<std::uint32_t>(words))), ...);
  return hash;
}
