// The sampling rules of the lighting operations against tables worked out
// from the rules' own text on small fixtures, compared exactly: the shadow
// ring sampler, the hybrid occlusion's crest and hollow shaping with its
// gains, and the sun's sampling over a period (the declination of each day,
// the jittered times and elevations, the weights).
//
// The bit patterns were worked in single precision by a separate
// transcription of each rule, step by step in the order the rule states
// (no fused operation unless the rule names one), with the C library's float
// functions; the decimal value of each entry stands beside it. The shaping
// values were worked by hand and are compared to 1e-6 (see there).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lighting/hybrid_ao.hpp"
#include "lighting/sample_directions.hpp"
#include "lighting/sun_light.hpp"
#include "lighting_support.hpp"

namespace {

using namespace lighting;
using namespace lighting_test;

// ---- Shadow rings ---------------------------------------------------------------------

// Light (0.6, −0.3, 0.5), two rings, a sun of 10°: the disc distance
// t = tan(π/2 − 5°) = 11.430052; ring 1 (radius 1/2) has 6 samples at angles
// (j + u) π/3, ring 2 (radius 1) 12 at (j + u) π/6, u the jitter drawn from
// xorshift32 seeded 0xa2351342 times 1.3969839e-10. Each slot: the
// direction P / |P| and the offset on the turned square's border.
struct RingSlot {
  float dx, dy, dz, ox, oy;
};

const RingSlot ring_slots[] = {
    // slot 1: (0.70889038, -0.40579769, 0.57689059) (0.8263317, 0.9653705)
    {0x1.6af3aep-1, -0x1.9f896ep-2, 0x1.275e34p-1, 0x1.a714f4p-1, 0x1.ee450cp-1},
    // slot 2: (0.74102700, -0.37760022, 0.55524516) (0.3310885, 0.9745613)
    {0x1.7b67e4p-1, -0x1.82a9a2p-2, 0x1.1c4918p-1, 0x1.5308dep-2, 0x1.f2f9b2p-1},
    // slot 3: (0.75250512, -0.34100917, 0.56342590) (-0.0622928, 0.7778706)
    {0x1.81485ap-1, -0x1.5d3182p-2, 0x1.20795cp-1, -0x1.fe4d6p-5, 0x1.8e450ep-1},
    // slot 4: (0.73721653, -0.31041703, 0.60012746) (0.0706206, 0.2407249)
    {0x1.797472p-1, -0x1.3dddf6p-2, 0x1.3343e8p-1, 0x1.214306p-4, 0x1.ed012ep-3},
    // slot 5: (0.69100970, -0.33903506, 0.63840485) (0.6737350, 0.0278505)
    {0x1.61cc06p-1, -0x1.5b2c02p-2, 0x1.46ddp-1, 0x1.58f3ccp-1, 0x1.c84dap-6},
    // slot 6: (0.68124872, -0.38919517, 0.62002194) (1.0962946, 0.4254448)
    {0x1.5ccca2p-1, -0x1.8e892ep-2, 0x1.3d7384p-1, 0x1.18a6c4p+0, 0x1.b3a7cap-2},
    // slot 7: (0.67359924, -0.45226994, 0.58456492) (0.9207273, 0.7765794)
    {0x1.58e2p-1, -0x1.cf1fdap-2, 0x1.2b4c18p-1, 0x1.d76992p-1, 0x1.8d9bdp-1},
    // slot 8: (0.72162879, -0.44077003, 0.53382921) (0.6999320, 1.1589830)
    {0x1.717954p-1, -0x1.c35938p-2, 0x1.11521p-1, 0x1.665d7cp-1, 0x1.28b31cp+0},
    // slot 9: (0.75084746, -0.41296244, 0.51545155) (0.4289384, 1.0234861)
    {0x1.806f14p-1, -0x1.a6dfap-2, 0x1.07e944p-1, 0x1.b73b9ep-2, 0x1.06033p+0},
    // slot 10: (0.77542388, -0.36954439, 0.51201069) (0.2056504, 0.9118422)
    {0x1.8d045cp-1, -0x1.7a69d8p-2, 0x1.062644p-1, 0x1.a52c08p-3, 0x1.d2dcfcp-1},
    // slot 11: (0.78550988, -0.32531902, 0.52644253) (-0.0419832, 0.7880254)
    {0x1.922e5ap-1, -0x1.4d206ep-2, 0x1.0d89ep-1, -0x1.57ed1p-5, 0x1.93781p-1},
    // slot 12: (0.77827615, -0.28280532, 0.56063128) (-0.0461575, 0.4742811)
    {0x1.8e7a36p-1, -0x1.2197b8p-2, 0x1.1f0b1p-1, -0x1.7a1f64p-5, 0x1.e5a9f4p-2},
    // slot 13: (0.75230700, -0.26082122, 0.60498470) (0.0814741, 0.2190179)
    {0x1.812e62p-1, -0x1.0b14b8p-2, 0x1.35c08ep-1, 0x1.4db7c4p-4, 0x1.c08c7p-3},
    // slot 14: (0.70407116, -0.27301943, 0.65554875) (0.3093618, -0.1543361)
    {0x1.687c04p-1, -0x1.179268p-2, 0x1.4fa416p-1, 0x1.3cc95ap-2, -0x1.3c148cp-3},
    // slot 15: (0.68041700, -0.29449779, 0.67104691) (0.5324055, -0.0428143)
    {0x1.5c5f9ep-1, -0x1.2d90d4p-2, 0x1.579376p-1, 0x1.109774p-1, -0x1.5ebcp-5},
    // slot 16: (0.64636207, -0.35767379, 0.67400712) (0.8625218, 0.1222439)
    {0x1.4aeff8p-1, -0x1.6e420ap-2, 0x1.591776p-1, 0x1.b99c74p-1, 0x1.f4b6p-4},
    // slot 17: (0.64100462, -0.38764033, 0.66245604) (1.0398709, 0.2109185)
    {0x1.4831c2p-1, -0x1.8cf196p-2, 0x1.532d7p-1, 0x1.0a34fap+0, 0x1.aff608p-3},
    // slot 18: (0.65046179, -0.43442240, 0.62303823) (1.0290680, 0.5598981)
    {0x1.4d0954p-1, -0x1.bcd93ap-2, 0x1.3efedep-1, 0x1.0771p+0, 0x1.1eaaf6p-1},
};

TEST(SamplingTables, ShadowRingSamples) {
  Parameters p = record_for(4, 4);
  p.light_direction[0] = 0.6f;
  p.light_direction[1] = -0.3f;
  p.light_direction[2] = 0.5f;
  p.shadow_samples = 2;
  p.sun_size = 10.0f;
  std::vector<sycl::float3> d(shadow_slot_count);
  std::vector<sycl::float2> o(shadow_slot_count);
  ASSERT_EQ(make_shadow_samples(p, d.data(), o.data()), 19);
  EXPECT_EQ(bits(d[0].x()), bits(0.6f));
  EXPECT_EQ(bits(d[0].y()), bits(-0.3f));
  EXPECT_EQ(bits(d[0].z()), bits(0.5f));
  EXPECT_EQ(o[0].x(), 0.5f);
  EXPECT_EQ(o[0].y(), 0.5f);
  for (std::size_t k = 0; k < std::size(ring_slots); ++k) {
    SCOPED_TRACE(testing::Message() << "slot " << k + 1);
    const RingSlot& e = ring_slots[k];
    EXPECT_EQ(bits(d[k + 1].x()), bits(e.dx));
    EXPECT_EQ(bits(d[k + 1].y()), bits(e.dy));
    EXPECT_EQ(bits(d[k + 1].z()), bits(e.dz));
    EXPECT_EQ(bits(o[k + 1].x()), bits(e.ox));
    EXPECT_EQ(bits(o[k + 1].y()), bits(e.oy));
  }
}

// ---- Hybrid occlusion shaping ------------------------------------------------------------

// The gains follow the columns of level 1 (W >> 1): curvature_gain =
// W1 × height_scale / terrain_size, detail_gain = 0.04 of that, and the shape
// strength 0.3 a level beyond the first.
TEST(SamplingTables, HybridShapingGains) {
  struct Case {
    std::int32_t columns;
    float height_scale, terrain_size;
    std::int32_t levels;
    float curvature, detail, strength;
  };
  const Case cases[] = {
      // W1 = 32: 32 × 0.5 / 4 = 4, and 0.04 × 4.
      {64, 0.5f, 4.0f, 2, 4.0f, 4.0f * 0.04f, 0.3f},
      // Twice the columns, twice the gains.
      {128, 0.5f, 4.0f, 2, 8.0f, 8.0f * 0.04f, 0.3f},
      // An odd width halves down: W1 = 32.
      {65, 0.5f, 4.0f, 3, 4.0f, 4.0f * 0.04f, 2.0f * 0.3f},
      // Height scale up, terrain size up: 16 × 2 / 0.5 = 64.
      {32, 2.0f, 0.5f, 4, 64.0f, 64.0f * 0.04f, 3.0f * 0.3f},
      // One level: no shaping strength.
      {64, 0.5f, 4.0f, 1, 4.0f, 4.0f * 0.04f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << " columns, " << c.levels << " levels");
    Parameters p = record_for(c.columns, c.columns);
    p.height_scale = c.height_scale;
    p.terrain_size = c.terrain_size;
    const shaping_factors k = shaping_factors_of(p, c.columns, c.levels);
    EXPECT_EQ(k.curvature_gain, c.curvature);
    EXPECT_EQ(k.detail_gain, c.detail);
    EXPECT_EQ(k.shape_strength, c.strength);
  }
}

// A 3 × 3 height patch around the shaped cell.
struct Patch {
  float h[3][3];
  int rows() const { return 3; }
  int columns() const { return 3; }
  float operator()(int r, int c) const { return h[r][c]; }
};

// The shaped occlusion of the middle cell with the gains of a 64-column grid
// (curvature_gain 4, detail_gain 0.16) and two levels (strength s = 0.3),
// worked by hand in decimal:
//   q = (h − edges/6 − corners/12) × 4, κ = 0.7 clamp(q, ±0.5),
//   δ = (h − coarse) × 0.16, e = κ s (0.5 crest | 1.5 hollow) + (1.7 | 0.85) δ,
//   f = exp(s (0.7 nz − 0.7) + min(e, 0)), ao' = min(1, (1 + max(e, 0)) ao f).
// Single-precision rounding moves these by less than 1e-6; every constant of
// the rule moves them by far more.
TEST(SamplingTables, HybridShapingOfCrestsAndHollows) {
  struct Case {
    const char* name;
    Patch patch;
    float coarse, normal_z, occlusion, expected;
  };
  const Case cases[] = {
      // q = 0.4, κ = 0.28, δ = 0.016: e = 0.28 × 0.3 × 0.5 + 1.7 × 0.016 = 0.0692.
      {"crest", {{{0, 0, 0}, {0, 0.1f, 0}, {0, 0, 0}}}, 0.0f, 1.0f, 0.5f, 0.5346f},
      // q = −0.4, κ = −0.28, δ = −0.016: e = −0.126 − 0.0136 = −0.1396, ao' = 0.5 e^e.
      {"hollow", {{{0, 0, 0}, {0, -0.1f, 0}, {0, 0, 0}}}, 0.0f, 1.0f, 0.5f, 0.434853024f},
      // Flat, tilted normal: f = e^(0.3 × (0.56 − 0.7)) = e^−0.042.
      {"slope", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 0.0f, 0.8f, 0.5f, 0.479434890f},
      // Flat, 0.5 above the traced terrain: δ = 0.08, e = 0.136.
      {"raised", {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}}, 0.5f, 1.0f, 0.5f, 0.568f},
      // Flat, 0.5 below it: δ = −0.08, e = −0.068, ao' = 0.5 e^e.
      {"sunken", {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 0.5f, 1.0f, 0.5f, 0.467130237f},
      // q = 4 is clamped to 0.5: κ = 0.35, e = 0.0525.
      {"sharp_crest", {{{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}}, 1.0f, 1.0f, 0.5f, 0.52625f},
      // 1.136 × 0.99 is capped at 1.
      {"capped", {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}}, 0.5f, 1.0f, 0.99f, 1.0f},
      // Corners weigh a twelfth: q = −0.12 × 4 / 12 × 4 = −0.16, e = −0.0504.
      {"raised_corners", {{{0.12f, 0, 0.12f}, {0, 0, 0}, {0.12f, 0, 0.12f}}}, 0.0f, 1.0f, 0.5f, 0.475424504f},
      // Edges weigh a sixth: q = −0.32, e = −0.1008.
      {"raised_edges", {{{0, 0.12f, 0}, {0.12f, 0, 0.12f}, {0, 0.12f, 0}}}, 0.0f, 1.0f, 0.5f, 0.452056919f},
  };
  Parameters p = record_for(64, 64);
  p.height_scale = 0.5f;
  p.terrain_size = 4.0f;
  const shaping_factors k = shaping_factors_of(p, 64, 2);
  for (const Case& c : cases) {
    EXPECT_NEAR(shaped_occlusion(c.patch, 1, 1, c.coarse, c.normal_z, c.occlusion, k), c.expected, 1e-6f) << c.name;
  }
}

// ---- Sun sampling -------------------------------------------------------------------------

// Cooper's declination 23.45° sin(360° (284 + day) / 365), for days around
// the equinox (one day apart), the solstices, the year's end and past it.
TEST(SamplingTables, DeclinationOfEachDay) {
  const std::pair<int, float> table[] = {
      {1, -0x1.9b4498p-2},    // -0.401628852
      {79, -0x1.cda34ep-7},   // -0.014088071
      {80, -0x1.cdb43ap-8},   // -0.0070450441
      {81, -0x1.096d4ap-23},  // -1.23599037e-07
      {172, 0x1.a3193cp-2},   // 0.409275949
      {266, -0x1.207ddep-6},  // -0.0176081341
      {355, -0x1.a3193cp-2},  // -0.409275949
      {365, -0x1.9c986cp-2},  // -0.402925193
      {366, -0x1.9b449ap-2},  // -0.401628882, about day 1's
      {367, -0x1.99d19p-2},   // -0.40021348
  };
  for (const auto& [day, declination] : table)
    EXPECT_EQ(bits(solar_declination(static_cast<float>(day))), bits(declination)) << "day " << day;
}

// Kept samples of a record: their position among the kept ones, direction
// and weight.
struct KeptSample {
  std::size_t index;
  float dx, dy, dz, weight;
};

void expect_samples(const SunSamples& s, std::int32_t count, std::size_t kept, const std::vector<KeptSample>& table) {
  EXPECT_EQ(s.count, count);
  ASSERT_EQ(s.directions.size(), kept);
  ASSERT_EQ(s.weights.size(), kept);
  for (const KeptSample& e : table) {
    SCOPED_TRACE(testing::Message() << "kept sample " << e.index);
    EXPECT_EQ(bits(s.directions[e.index].x()), bits(e.dx));
    EXPECT_EQ(bits(s.directions[e.index].y()), bits(e.dy));
    EXPECT_EQ(bits(s.directions[e.index].z()), bits(e.dz));
    EXPECT_EQ(bits(s.weights[e.index]), bits(e.weight));
  }
}

// One day, the equinox day 79 at latitude 47°, azimuth offset 15°,
// turbidity 0.2: N = 666 samples over the 24 hours, 376 above the cut-off.
// The first kept one (sample 145, just above −0.15 at dawn), mid-morning,
// noon (the sun due south, turned by the offset), afternoon and the last one.
TEST(SamplingTables, SunSamplesOfOneDay) {
  Parameters p = record_for(4, 4);
  p.start_day = p.end_day = 79;
  p.latitude = 47.0f;
  p.azimuth_offset = 15.0f;
  p.turbidity = 0.2f;
  expect_samples(sample_sun(p), 666, 376,
                 {
                     // sample 145, t = 79.2186, e = −8.267°
                     {0, 0x1.f6a264p-1, 0x1.ff2ba4p-4, -0x1.267b58p-3, 0x1.44dc3ap-65},
                     // sample 245, t = 79.3686, e = 26.887°, A = 124.535°: weight 0.0822872
                     {100, 0x1.285c92p-1, 0x1.5b6b8p-1, 0x1.cf1724p-2, 0x1.510c62p-4},
                     // sample 333, t = 79.5009, e = 42.192°, A = 180.437°: weight 0.187690
                     {188, -0x1.93e0aap-3, 0x1.6da7dep-1, 0x1.57de28p-1, 0x1.8063c4p-3},
                     // sample 445, t = 79.6694, e = 18.696°, A = 247.375°: weight 0.0294477
                     {300, -0x1.e0b2p-1, 0x1.0167dap-3, 0x1.483cc2p-2, 0x1.e27888p-6},
                     // sample 520, t = 79.7816, e = −8.384°
                     {375, -0x1.d2a928p-1, -0x1.89f244p-2, -0x1.2a9dd8p-3, 0x1.44dc3ap-65},
                 });
}

// A period across the year's end, days 364 to 1 (D = 3, N = 1200) at
// latitude −33° in its summer, turbidity 0.5: the days are numbered 364,
// 365 and 366. The first and last kept samples and the one nearest noon on
// each day (the sun just north of the zenith, higher on day 364).
TEST(SamplingTables, SunSamplesAcrossTheYearsEnd) {
  Parameters p = record_for(4, 4);
  p.start_day = 364;
  p.end_day = 1;
  p.latitude = -33.0f;
  p.turbidity = 0.5f;
  expect_samples(sample_sun(p), 1200, 786,
                 {
                     // sample 69, day 364, e = −8.196°
                     {0, 0x1.a15dd2p-1, 0x1.1f70aap-1, -0x1.23f4a6p-3, 0x0p+0},
                     // sample 200, day 364, e = 80.149°, A = 358.108°
                     {131, -0x1.724c0ep-8, -0x1.5e368p-3, 0x1.f87346p-1, 0x1.dcd156p-5},
                     // sample 599, day 365, e = 80.081°, A = 1.817°
                     {392, 0x1.65f514p-8, -0x1.6096b2p-3, 0x1.f858ecp-1, 0x1.dc56a4p-5},
                     // sample 999, day 366, e = 80.010°, A = 1.163°
                     {654, 0x1.cdb556p-9, -0x1.6336d4p-3, 0x1.f83c9ap-1, 0x1.dba732p-5},
                     // sample 1130, day 366, e = −8.350°
                     {785, -0x1.a178c6p-1, 0x1.1eefe6p-1, -0x1.2969c2p-3, 0x0p+0},
                 });
}

// Near noon the azimuth's cosine (sin δ cos φ − cos δ cos a sin φ) / cos e
// can round past ±1, where acos has no value. At latitude 45° over days 355
// to 20, sample 1726 (t = 383.500031, a hair after noon of day 383) has the
// cosine −1.00000012: taken literally the sample would have no azimuth and
// be dropped (830 kept). The cosine is clamped, so the sun stands due south
// (A = 180°) and the sample is kept, the 762nd of 831.
TEST(SamplingTables, ANoonSampleWhoseAzimuthCosineRoundsPastOneIsKept) {
  const float t = 0x1.7f8002p+8f;
  const float day = std::trunc(t);
  const float a = std::fma(t - day, 360.0f, -180.0f);
  const float declination = std::sin(std::fma(day, 0.017214207f, 4.8888345f)) * 0.40927973f;
  const float phi = 0.017453292f * 45.0f, a_r = a * 0.017453292f;
  const float e_r = std::asin(std::fma(std::cos(phi), std::cos(declination) * std::cos(a_r),
                                       std::sin(phi) * std::sin(declination)));
  const float cosine = std::fma(std::sin(declination), std::cos(phi),
                                -(std::cos(declination) * std::cos(a_r) * std::sin(phi))) /
                       std::cos(e_r);
  ASSERT_NE(a, 0.0f) << "not exactly noon, so the azimuth comes from the cosine";
  ASSERT_LT(cosine, -1.0f);
  ASSERT_TRUE(std::isnan(std::acos(cosine)));

  Parameters p = record_for(4, 4);
  p.start_day = 355;
  p.end_day = 20;
  p.latitude = 45.0f;
  p.turbidity = 1.0f;
  // e = 24.269°, due south: (0, cos e, sin e) up to rounding.
  expect_samples(sample_sun(p), 1878, 831, {{761, -0x1.92657cp-51, 0x1.d2c0fap-1, 0x1.a4e122p-2, 0x1.200f7p-20}});
}

}  // namespace
