// DuneSimulation end to end: whole runs against the serial reference, the
// invariants every run keeps (heights = bedrock + sand after the folds, the
// sand conserved), the export's refusals, the timing message, zero
// iterations and cancellation. That every execution mode, thread count and
// the simulated GPU give the serial run's bits is the all-exports table's
// (tests/bad_input/test_same_bits.cpp).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include "dune_support.hpp"
#include "dunes/execution_timer.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using dune_test::Field;
using dune_test::Result;
using vorn_test::CallbackKind;

// Status code the export returns for a finished run; cancelled runs return it too.
constexpr std::int32_t status_done = 0;
// Status code the export returns when it refuses its arguments before touching any buffer.
constexpr std::int32_t status_error = 3;

// Sums in double, because the initial value 0.0 sets the accumulator's type, so rounding in a
// float accumulator cannot hide a change in the total.
double total(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// Compares raw bits rather than values, so +0 against −0 or two different NaNs count as
// mismatches, while identical NaNs match.
void expect_same_bits(const std::vector<float>& actual, const std::vector<float>& expected, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  std::size_t mismatches = 0;
  for (std::size_t c = 0; c < actual.size(); ++c) {
    // The count only grows for differing cells and the post-increment is tested before it grows,
    // so the first five differing cells are reported by index and later ones are only counted.
    if (std::memcmp(&actual[c], &expected[c], sizeof(float)) != 0 && mismatches++ < 5)
      ADD_FAILURE() << what << " differs at cell " << c << ": " << actual[c] << " vs " << expected[c];
  }
  EXPECT_EQ(mismatches, 0u) << what;
}

// heights = bedrock + sand in every cell, bit for bit.
void expect_folded(const Result& r, const Field& field) {
  // Walks the heights' length and indexes sand and terrain with the same cell, so all three grids
  // must be the same size.
  for (std::size_t c = 0; c < r.heights.size(); ++c) {
    const float expected = r.sand[c] + field.terrain[c];
    // ASSERT stops at the first cell that breaks the fold rather than flooding the log.
    ASSERT_EQ(std::memcmp(&r.heights[c], &expected, sizeof(float)), 0) << "cell " << c;
  }
}

// Runs the export on a CPU queue, passing the callbacks of the recorder inherited from
// RuntimeStateTest, which each test then inspects.
class DuneExport : public vorn_test::RuntimeStateTest {
 protected:
  Result run(const arrakis::Parameters& p, const Field& field) {
    return dune_test::run_export(queue, p, field, recorder.callbacks());
  }

  // Each test object builds its own queue, so no queue state carries between tests.
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

// ---- Against the reference ------------------------------------------------------------------

struct ReferenceCase {
  const char* name;
  int width;
  int height;
  int iterations;
  float talus_angle;
};

// Each ReferenceCase runs as its own test, named by its name field.
class DuneReference : public DuneExport, public testing::WithParamInterface<ReferenceCase> {};

TEST_P(DuneReference, SerialRunMatchesTheTranscriptionBitForBit) {
  const ReferenceCase& c = GetParam();
  const arrakis::Parameters p = dune_test::parameters(c.width, c.height, c.iterations, c.talus_angle);
  // The seed follows the width so the cases get different fields: square64 gets 71, wide 103, tall
  // 39, no_talus 55.
  const Field field = dune_test::test_field(c.width, c.height, 7u + static_cast<std::uint32_t>(c.width));
  // Serial mode lasts only for this scope; the reference is matched against the serial run.
  const hostsycl::scoped_exec_mode serial(hostsycl::exec_mode::serial);
  const Result r = run(p, field);
  ASSERT_EQ(r.status, status_done);
  const dune_reference::State expected = dune_reference::run(dune_test::settings_of(p), field.terrain, field.sand);
  expect_same_bits(r.heights, expected.heights, "heights");
  expect_same_bits(r.sand, expected.sand, "sand");
  expect_same_bits(r.streaks, expected.streaks, "streaks");
  // Guards against a vacuous pass: if nothing moved, equal bits would prove nothing about the
  // transport.
  EXPECT_NE(r.sand, field.sand);  // the comparison covers moved sand
  // Streaks must be drawn on a full run; the zero-iteration and cancelled tests expect all zeros
  // instead.
  EXPECT_GT(total(r.streaks), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Grids, DuneReference,
                         testing::Values(ReferenceCase{"square64", 64, 64, 3, 33.0f},
                                         ReferenceCase{"wide", 96, 40, 2, 20.0f},
                                         ReferenceCase{"tall", 32, 80, 2, 45.0f},
                                         ReferenceCase{"no_talus", 48, 48, 2, 0.0f}),
                         [](const testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

// ---- Invariants ------------------------------------------------------------------------------

struct GridCase {
  const char* name;
  int width;
  int height;
};

class DuneGrids : public DuneExport, public testing::WithParamInterface<GridCase> {};

// Rectangular and tiny grids (hops longer than the grid wrap correctly, the
// splats need two columns and rows): the sand is conserved and the folds
// hold; under the sanitizers this also shows no access outside the grids.
TEST_P(DuneGrids, ConservesSandAndKeepsTheFold) {
  const GridCase& c = GetParam();
  const arrakis::Parameters p = dune_test::parameters(c.width, c.height, 4, 10.0f);
  const Field field = dune_test::test_field(c.width, c.height, 3u);
  const Result r = run(p, field);
  ASSERT_EQ(r.status, status_done);
  expect_folded(r, field);
  const double before = total(field.sand);
  // Relative tolerance of 1e-5, but never below 1e-5 absolute: a total of 200 allows a drift of
  // 0.002, a total of 0.3 allows 1e-5.
  EXPECT_NEAR(total(r.sand), before, 1e-5 * std::max(1.0, before));
  // Rounding may leave a cell slightly below zero; anything under −1e-5 counts as sand removed
  // that was not there.
  for (float s : r.sand) EXPECT_GE(s, -1e-5f);
  for (float s : r.streaks) EXPECT_TRUE(std::isfinite(s));
}

INSTANTIATE_TEST_SUITE_P(Shapes, DuneGrids,
                         testing::Values(GridCase{"two_by_two", 2, 2}, GridCase{"three_by_five", 3, 5},
                                         GridCase{"strip", 17, 2}, GridCase{"column", 2, 33},
                                         GridCase{"small", 24, 24}, GridCase{"wide", 130, 20},
                                         GridCase{"streaky", 64, 32}),
                         [](const testing::TestParamInfo<GridCase>& info) { return info.param.name; });

// ---- Callbacks, zero iterations, cancellation -------------------------------------------------

// "Execution time: {} ms" with a number written in digits, '.', 'e', '+', '-'.
bool is_timing_message(const std::string& text) {
  const std::string prefix = "Execution time: ";
  const std::string suffix = " ms";
  // The strict <= demands at least one character between prefix and suffix, so "Execution time:
  // ms" is rejected.
  if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  // Only the characters are checked, not that they parse: "12", "0.1" and "1e-07" all pass.
  return number.find_first_not_of("0123456789.e+-") == std::string::npos;
}

TEST_F(DuneExport, ZeroIterationsAddTheSandAndDrawNoStreaks) {
  // The same 32 × 32 run with amount 0, −1 and NaN; each must leave the sand as it was, streaks at
  // zero, and one progress report.
  for (const float amount : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    // Cleared per amount so each run's callbacks are counted alone.
    recorder.clear();
    arrakis::Parameters p = dune_test::parameters(32, 32, 1);
    p.amount = amount;
    const Field field = dune_test::test_field(32, 32, 1u);
    const Result r = run(p, field);
    ASSERT_EQ(r.status, status_done);
    expect_folded(r, field);
    EXPECT_EQ(r.sand, field.sand);
    EXPECT_EQ(r.streaks, std::vector<float>(field.sand.size(), 0.0f));
    // Only the 0 sent at construction; no iteration reports progress.
    EXPECT_EQ(recorder.progress_values(), std::vector<double>{0.0});
    const std::vector<std::string> infos = recorder.messages(CallbackKind::info);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(is_timing_message(infos[0])) << infos[0];
  }
}

TEST_F(DuneExport, CancelledRunReturnsDoneWithoutStreaks) {
  // The recorder answers the run's cancel query so that the run stops; the run must ask exactly
  // once.
  recorder.cancel_from_query(1);
  const arrakis::Parameters p = dune_test::parameters(32, 32, 40);
  const Field field = dune_test::test_field(32, 32, 2u);
  const Result r = run(p, field);
  // Cancellation is not an error: the folded result of the iterations done so far is returned with
  // status done.
  EXPECT_EQ(r.status, status_done);
  expect_folded(r, field);
  EXPECT_EQ(r.streaks, std::vector<float>(field.sand.size(), 0.0f));
  EXPECT_NE(r.sand, field.sand);  // two iterations ran before the first report (5 % of 40)
  EXPECT_EQ(recorder.cancel_queries(), 1u);
  const std::vector<CallbackKind> kinds = recorder.kinds();
  // At least reserve, one progress report, the cancel query's neighbours, info and release; the
  // exact middle is not pinned.
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(kinds.front(), CallbackKind::reserve_memory);
  // The timing message is still sent, just before memory is released, even on a cancelled run.
  EXPECT_EQ(kinds[kinds.size() - 2], CallbackKind::info);
  EXPECT_EQ(kinds.back(), CallbackKind::release_memory);
}

TEST_F(DuneExport, ReportsProgressAndTheTimeOnce) {
  const arrakis::Parameters p = dune_test::parameters(32, 32, 20);
  const Result r = run(p, dune_test::test_field(32, 32, 4u));
  ASSERT_EQ(r.status, status_done);
  const std::vector<double> progress = recorder.progress_values();
  // With 20 iterations 5 % is one iteration, so 20 reports follow the initial 0.
  ASSERT_EQ(progress.size(), 21u);  // 0 at construction, then every 5 %
  EXPECT_EQ(progress.back(), 100.0);
  const std::vector<std::string> infos = recorder.messages(CallbackKind::info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(is_timing_message(infos[0])) << infos[0];
}

TEST(DuneTimer, MessageHoldsTheShortestRoundTripForm) {
  // Integral values print without a decimal point, 0.1 prints as 0.1, and tiny values use a
  // two-digit exponent, as in 1e-07.
  EXPECT_EQ(arrakis::execution_time_message(12.0), "Execution time: 12 ms");
  EXPECT_EQ(arrakis::execution_time_message(0.1), "Execution time: 0.1 ms");
  EXPECT_EQ(arrakis::execution_time_message(1234.5678), "Execution time: 1234.5678 ms");
  EXPECT_EQ(arrakis::execution_time_message(1e-7), "Execution time: 1e-07 ms");
  arrakis::ExecutionTimer timer;
  // The inner catch checks the exact message and rethrows, so EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          timer.fastest_ms();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "No measurements is done");
          throw;
        }
      },
      std::runtime_error);
  timer.start();
  timer.stop();
  // One start and stop pair is enough for fastest_ms to stop throwing.
  EXPECT_GE(timer.fastest_ms(), 0.0);
}

// ---- Refusals --------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  // Turns the valid 16 × 16 record into one the export must refuse.
  void (*change)(arrakis::Parameters&);
};

class DuneRefusal : public DuneExport, public testing::WithParamInterface<RefusalCase> {};

TEST_P(DuneRefusal, GivesErrorBeforeAnyCallback) {
  arrakis::Parameters p = dune_test::parameters(16, 16, 1);
  GetParam().change(p);
  Field field = dune_test::test_field(16, 16, 1u);
  // Kept to show a refused run leaves the caller's terrain and sand untouched.
  const Field before = field;
  const Result r = run(p, field);
  EXPECT_EQ(r.status, status_error);
  // Refusal comes before any callback, not even the reservation of memory.
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(r.heights, before.terrain);
  EXPECT_EQ(r.sand, before.sand);
}

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Records, DuneRefusal,
    testing::Values(RefusalCase{"width_one", [](arrakis::Parameters& p) { p.width = 1; }},
                    RefusalCase{"height_one", [](arrakis::Parameters& p) { p.height = 1; }},
                    RefusalCase{"width_zero", [](arrakis::Parameters& p) { p.width = 0; }},
                    RefusalCase{"height_negative", [](arrakis::Parameters& p) { p.height = -16; }},
                    RefusalCase{"cells_beyond_int32", [](arrakis::Parameters& p) { p.width = p.height = 65536; }},
                    RefusalCase{"terrain_size_zero", [](arrakis::Parameters& p) { p.terrain_size = 0.0f; }},
                    RefusalCase{"terrain_size_negative", [](arrakis::Parameters& p) { p.terrain_size = -1.0f; }},
                    RefusalCase{"terrain_size_nan", [](arrakis::Parameters& p) { p.terrain_size = nan; }},
                    RefusalCase{"terrain_size_inf", [](arrakis::Parameters& p) { p.terrain_size = inf; }},
                    RefusalCase{"height_scale_zero", [](arrakis::Parameters& p) { p.height_scale = 0.0f; }},
                    RefusalCase{"height_scale_nan", [](arrakis::Parameters& p) { p.height_scale = nan; }},
                    RefusalCase{"height_scale_inf", [](arrakis::Parameters& p) { p.height_scale = inf; }},
                    RefusalCase{"cell_extent_overflows",
                                [](arrakis::Parameters& p) {
                                  // Each value alone is finite and positive, so only their
                                  // combination can lead to the refusal the case name gives.
                                  p.terrain_size = 3e38f;
                                  p.height_scale = 1e-30f;
                                }},
                    RefusalCase{"cell_extent_underflows",
                                [](arrakis::Parameters& p) {
                                  p.terrain_size = 1e-30f;
                                  p.height_scale = 1e30f;
                                }}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(DuneExport, NullPointersGiveErrorBeforeAnyCallback) {
  const arrakis::Parameters p = dune_test::parameters(16, 16, 1);
  // 256 floats each, one per cell of the 16 × 16 grid.
  std::vector<float> a(256, 0.0f), b(256, 0.0f), c(256, 0.0f);
  const HostCallbacks callbacks = recorder.callbacks();
  // Each call nulls exactly one of the six pointers, so every argument's check is exercised on its
  // own.
  EXPECT_EQ(DuneSimulation(nullptr, a.data(), b.data(), c.data(), &p, &callbacks), status_error);
  EXPECT_EQ(DuneSimulation(&queue, nullptr, b.data(), c.data(), &p, &callbacks), status_error);
  EXPECT_EQ(DuneSimulation(&queue, a.data(), nullptr, c.data(), &p, &callbacks), status_error);
  EXPECT_EQ(DuneSimulation(&queue, a.data(), b.data(), nullptr, &p, &callbacks), status_error);
  EXPECT_EQ(DuneSimulation(&queue, a.data(), b.data(), c.data(), nullptr, &callbacks), status_error);
  EXPECT_EQ(DuneSimulation(&queue, a.data(), b.data(), c.data(), &p, nullptr), status_error);
  EXPECT_TRUE(recorder.events().empty());
}

// Values the record may hold that still give finite results: any talus angle
// (NaN or ±∞ switch the talus passes off) and the reserved words.
TEST_F(DuneExport, AcceptsEveryTalusAngleAndIgnoresReservedWords) {
  for (const float angle : {nan, inf, -inf, -30.0f, 1e30f}) {
    recorder.clear();
    arrakis::Parameters p = dune_test::parameters(24, 24, 2, angle);
    // Reserved words filled with all-ones, a NaN bit pattern and an arbitrary value; none may
    // change the run's outcome.
    p.unused_a = 0xFFFFFFFFu;
    p.unused_b = 0x7FC00000u;
    p.unused_c = 12345u;
    const Field field = dune_test::test_field(24, 24, 6u);
    const Result r = run(p, field);
    ASSERT_EQ(r.status, status_done) << angle;
    expect_folded(r, field);
    // ASSERT stops at the first non-finite cell, and the angle in the message names the failing
    // case.
    for (float s : r.sand) ASSERT_TRUE(std::isfinite(s)) << angle;
  }
}

}  // namespace
