// xorshift32 and the word-wise FNV-1a hash against hand-worked values.
// Expected values are literals worked out independently of this code (by
// hand for the first steps, and with arbitrary-precision integers for the
// rest); nothing here is checked against the functions it tests.
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include "kernel/random.hpp"
#include "support/case_name.hpp"

namespace {

// Both primitives must be usable in constant expressions and kernels.
static_assert(xorshift32_step(1u) == 0x00042021u);
static_assert(fnv1a(0u) == 0x050C5D1Fu);
static_assert(xorshift32_unit(0u) == 1.0f);

// ---- Sequences ----------------------------------------------------------------

struct SequenceCase {
  const char* name;
  std::uint32_t seed;
  std::array<std::uint32_t, 4> draws;  // the first four states after seeding
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class Xorshift32Sequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(Xorshift32Sequence, FirstDrawsMatchHandValues) {
  const SequenceCase& c = GetParam();
  std::uint32_t state = xorshift32_seed(c.seed);
  for (std::size_t i = 0; i < c.draws.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(xorshift32(state), c.draws[i]);
    EXPECT_EQ(state, c.draws[i]) << "the state is the value drawn";
  }
}

// Seed 0 is replaced by 0xA2351342 and must give that seed's sequence.
INSTANTIATE_TEST_SUITE_P(
    Random, Xorshift32Sequence,
    testing::Values(SequenceCase{"seed_one", 1u, {0x00042021u, 0x04080601u, 0x9DCCA8C5u, 0x1255994Fu}},
                    SequenceCase{"seed_zero", 0u, {0x0BF73EECu, 0x6973D7D9u, 0x62973DBDu, 0x213B3A8Du}},
                    SequenceCase{"seed_of_zero", 0xA2351342u, {0x0BF73EECu, 0x6973D7D9u, 0x62973DBDu, 0x213B3A8Du}},
                    SequenceCase{"seed_12345", 12345u, {0xC6E5747Au, 0x652A09AFu, 0xA7E08FA0u, 0x748E41EAu}},
                    SequenceCase{"seed_all_ones", 0xFFFFFFFFu, {0x0003E01Fu, 0xFC07FDFFu, 0x74BB9843u, 0xF1CC88DAu}}),
    vorn_test::case_name);

// ---- Unit values ----------------------------------------------------------------

struct UnitCase {
  const char* name;
  std::uint32_t state;
  std::uint32_t draw;  // state * 625341313 - 1 (mod 2^32)
  float unit;
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class Xorshift32Unit : public testing::TestWithParam<UnitCase> {};

TEST_P(Xorshift32Unit, DrawRoundsToFloatBeforeScaling) {
  const UnitCase& c = GetParam();
  EXPECT_EQ(xorshift32_draw(c.state), c.draw);
  EXPECT_EQ(xorshift32_unit(c.state), c.unit);
}

// The states are chosen through the inverse of 625341313 modulo 2^32
// (913722497) so that the draw lands on each boundary. Floats near 2^32 are
// 256 apart: 2^32 - 129 rounds down to 2^32 - 256, and 2^32 - 128 is a tie
// that rounds to the even 2^32, giving exactly 1.0.
INSTANTIATE_TEST_SUITE_P(Random, Xorshift32Unit,
                         testing::Values(UnitCase{"draw_zero_gives_zero", 913722497u, 0u, 0.0f},
                                         UnitCase{"draw_half", 3061206145u, 0x80000000u, 0.5f},
                                         UnitCase{"largest_below_one", 3302604672u, 4294967167u, 1.0f - 0x1p-24f},
                                         UnitCase{"top_128_round_to_one", 4216327169u, 4294967168u, 1.0f},
                                         UnitCase{"largest_draw_is_one", 0u, 0xFFFFFFFFu, 1.0f}),
                         vorn_test::case_name);

TEST(Random, UnitValuesStayInClosedUnitInterval) {
  std::uint32_t state = xorshift32_seed(20240611u);
  for (int i = 0; i < 100000; ++i) {
    const float u = xorshift32_unit(xorshift32(state));
    ASSERT_GE(u, 0.0f) << "draw " << i;
    ASSERT_LE(u, 1.0f) << "draw " << i;
  }
}

// ---- FNV-1a ----------------------------------------------------------------------

TEST(Random, Fnv1aMixesWholeWordsInOrder) {
  EXPECT_EQ(fnv1a(), 0x811C9DC5u) << "no words: the offset basis";
  EXPECT_EQ(fnv1a(0u), 0x050C5D1Fu);
  EXPECT_EQ(fnv1a(1u), 0x040C5B8Cu);
  EXPECT_EQ(fnv1a(0u, 7u), 0x0A768CC8u);
  EXPECT_EQ(fnv1a(1u, 7u), 0xEA741BD1u);
  EXPECT_EQ(fnv1a(3u, 5u), 0x3C791A15u);
  // Signed coordinates enter as their two's-complement bits.
  EXPECT_EQ(fnv1a(-2, -2, -2), 0xB54F0849u);
  EXPECT_EQ(fnv1a(-2, -2, -2), fnv1a(0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFEu));
  // Construction draws of the debris operation: hashes of (0, seed) and
  // (1, seed) taken modulo 431 and 479.
  EXPECT_EQ(fnv1a(0u, 7u) % 431u, 320u);
  EXPECT_EQ(fnv1a(1u, 7u) % 479u, 254u);
}

// ---- In a kernel -------------------------------------------------------------------

TEST(Random, KernelsComputeTheSameValues) {
  sycl::queue queue(sycl::cpu_selector_v, sycl::property::queue::in_order{});
  constexpr std::size_t value_count = 5;
  std::uint32_t* out = sycl::malloc_shared<std::uint32_t>(value_count, queue);
  ASSERT_NE(out, nullptr);
  queue.single_task([=]() {
    std::uint32_t state = xorshift32_seed(0u);
    out[0] = xorshift32(state);
    out[1] = xorshift32(state);
    out[2] = fnv1a(0u, 7u);
    out[3] = xorshift32_draw(3302604672u);
    out[4] = xorshift32_unit(4216327169u) == 1.0f ? 1u : 0u;
  });
  queue.wait_and_throw();
  const std::vector<std::uint32_t> got(out, out + value_count);
  sycl::free(out, queue);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0x0BF73EECu, 0x6973D7D9u, 0x0A768CC8u, 4294967167u, 1u}));
}

}  // namespace
