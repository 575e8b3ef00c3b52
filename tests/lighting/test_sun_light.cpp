// SunLightIntegral: the sample counts of a period, the sun's position
// against the textbook formula, the weights, the flat-field closed form, the
// whole grid covered on odd extents, the refusals and callbacks of the
// export, and the same bits in every execution mode.
#include "lighting/sun_light.hpp"

#include <gtest/gtest.h>
#include <hostsycl/sim.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lighting/sample_directions.hpp"
#include "lighting_support.hpp"
#include "resampling/resampling_support.hpp"
#include "support/runtime_fixture.hpp"

extern "C" std::int32_t SunLightIntegral(sycl::queue* queue, float* heights, float* light,
                                         const lighting::Parameters* parameters, const HostCallbacks* callbacks);

namespace {

using namespace lighting;
using namespace lighting_test;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

Parameters sun_record(int rows, int columns, std::int32_t start_day, std::int32_t end_day) {
  Parameters p = record_for(rows, columns);
  p.start_day = start_day;
  p.end_day = end_day;
  p.latitude = 45.0f;
  p.turbidity = 1.0f;
  return p;
}

// ---- Samples ------------------------------------------------------------------------------

TEST(SunSamples, CountsOfAPeriod) {
  const std::tuple<std::int32_t, std::int32_t, std::int64_t, std::int32_t> cases[] = {
      {100, 100, 1, 666},   {200, 100, 266, 1985}, {1, 365, 365, 1989}, {365, 1, 2, 1000},
      {-5, 2000000000, 2000000006, 2000},           {500, 100, -34, 0},  {466, 100, 0, 0}};
  for (const auto& [start, end, days, count] : cases) {
    const Parameters p = sun_record(4, 4, start, end);
    EXPECT_EQ(period_days(p), days) << start << " to " << end;
    EXPECT_EQ(sun_parameters_valid(p), days >= 1);
    if (days >= 1) {
      EXPECT_EQ(sun_sample_count(days), count);
      EXPECT_EQ(sample_sun(p).count, count);
    }
  }
}

// The textbook sun: Cooper's declination for the day, then the horizon
// coordinates of the hour angle in double precision, as a grid-frame vector
// (east = +x, north = −y, up = +z).
sycl::float3 textbook_sun(double t, double latitude) {
  const double rad = M_PI / 180.0;
  const double day = std::trunc(t);
  const double declination = 23.45 * rad * std::sin(2.0 * M_PI * (284.0 + day) / 365.0);
  const double h = ((t - day) * 360.0 - 180.0) * rad;
  const double phi = latitude * rad;
  const double east = -std::cos(declination) * std::sin(h);
  const double north = std::sin(declination) * std::cos(phi) - std::cos(declination) * std::cos(h) * std::sin(phi);
  const double up = std::sin(phi) * std::sin(declination) + std::cos(phi) * std::cos(declination) * std::cos(h);
  return sycl::float3(static_cast<float>(east), static_cast<float>(-north), static_cast<float>(up));
}

double angle_degrees(sycl::float3 a, sycl::float3 b) {
  const double ax = a.x(), ay = a.y(), az = a.z(), bx = b.x(), by = b.y(), bz = b.z();
  const double cx = ay * bz - az * by, cy = az * bx - ax * bz, cz = ax * by - ay * bx;
  return std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), ax * bx + ay * by + az * bz) * 180.0 / M_PI;
}

// Over a year of times and five latitudes the sampled direction lies within
// 1.5° of the textbook sun; noon has the azimuth 180°, the sun due south of a
// northern site and pointing towards increasing rows.
TEST(SunSamples, PositionsFollowTheTextbookSun) {
  for (const float latitude : {-60.0f, -20.0f, 0.0f, 35.0f, 70.0f}) {
    for (float t = 1.03f; t < 366.0f; t += 7.37f) {
      const SunPosition sun = sun_position(t, latitude);
      const sycl::float3 d = sun_direction(sun.azimuth, 0.0f, sun.elevation);
      ASSERT_NEAR(d.x() * d.x() + d.y() * d.y() + d.z() * d.z(), 1.0f, 1e-6f);
      ASSERT_LT(angle_degrees(d, textbook_sun(t, latitude)), 1.5) << "t " << t << ", latitude " << latitude;
    }
  }
  const SunPosition noon = sun_position(172.5f, 45.0f);
  EXPECT_EQ(noon.azimuth, 180.0f);
  const sycl::float3 d = sun_direction(noon.azimuth, 0.0f, noon.elevation);
  EXPECT_NEAR(d.x(), 0.0f, 1e-6f);
  EXPECT_GT(d.y(), 0.0f);
  EXPECT_NEAR(noon.elevation, 90.0f - 45.0f + 23.45f, 0.1f);
  const sycl::float3 turned = sun_direction(noon.azimuth, 90.0f, noon.elevation);
  EXPECT_LT(turned.x(), -0.3f) << "an azimuth offset of 90° turns the noon sun to the west";
}

// A clear sky weighs every kept sample 1; turbidity lowers low suns most.
// A sun below the horizon weighs (about) nothing. Kept samples stand above
// the cut-off; the same record gives the same samples.
TEST(SunSamples, WeightsAndCutOff) {
  Parameters clear = sun_record(4, 4, 150, 160);
  clear.turbidity = 0.0f;
  const SunSamples clear_samples = sample_sun(clear);
  ASSERT_FALSE(clear_samples.weights.empty());
  for (float w : clear_samples.weights) EXPECT_EQ(w, 1.0f);
  for (const sycl::float3& d : clear_samples.directions) EXPECT_GT(d.z(), -0.15f);
  EXPECT_LT(clear_samples.directions.size(), static_cast<std::size_t>(clear_samples.count));

  const Parameters hazy = sun_record(4, 4, 150, 160);
  const SunSamples hazy_samples = sample_sun(hazy);
  ASSERT_EQ(hazy_samples.directions.size(), clear_samples.directions.size());
  float high = 0.0f, high_weight = 0.0f, low = 1.0f, low_weight = 1.0f;
  for (std::size_t k = 0; k < hazy_samples.weights.size(); ++k) {
    const float z = hazy_samples.directions[k].z(), w = hazy_samples.weights[k];
    EXPECT_TRUE(w >= 0.0f && w < 1.0f) << w;
    if (z > 0.05f) {
      EXPECT_GT(w, 0.0f);
    }
    if (z > high) high = z, high_weight = w;
    if (z > 0.05f && z < low) low = z, low_weight = w;
  }
  EXPECT_GT(high_weight, low_weight);
  const SunSamples again = sample_sun(hazy);
  for (std::size_t k = 0; k < again.weights.size(); ++k) EXPECT_EQ(bits(again.weights[k]), bits(hazy_samples.weights[k]));
}

// ---- The export ---------------------------------------------------------------------------

class SunLightRun : public vorn_test::RuntimeStateTest {
 protected:
  std::int32_t integrate(std::vector<float>& heights, std::vector<float>& light, const Parameters& p) {
    return SunLightIntegral(&queue, heights.data(), light.data(), &p, &callbacks);
  }

  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
  HostCallbacks callbacks = recorder.callbacks();
};

// A flat field sees every sample above the horizon fully: each adds
// trunc(d.z × 2^18 × weight) to every cell, and the light is 0.67 / (N 2^16)
// times their sum, on the whole grid. No callback is called.
TEST_F(SunLightRun, FlatFieldIsTheClosedForm) {
  Parameters p = sun_record(24, 32, 100, 130);
  p.turbidity = 0.1f;
  std::vector<float> heights(24 * 32, 5.0f), light(24 * 32, nan);
  ASSERT_EQ(integrate(heights, light, p), 0);
  EXPECT_TRUE(recorder.events().empty()) << "no reservation, no progress";
  const SunSamples samples = sample_sun(p);
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < samples.directions.size(); ++k) {
    const float z = samples.directions[k].z();
    if (z > 0.0f) sum += static_cast<std::int64_t>(std::trunc(z * (262144.0f * samples.weights[k])));
  }
  const float expected = static_cast<float>(sum) * (0.67f / static_cast<float>(samples.count << 16));
  for (float v : light) ASSERT_NEAR(v, expected, 1e-6f * expected);
  EXPECT_GT(expected, 0.05f);
}

// Odd extents and a terrain with slopes facing away from the sun: every cell,
// the last row and column included, is finite and not negative.
TEST_F(SunLightRun, EveryCellOfOddGridsIsWrittenAndNotNegative) {
  for (const auto& [rows, columns] : {std::pair{33, 47}, std::pair{2, 9}, std::pair{65, 2}}) {
    SCOPED_TRACE(testing::Message() << rows << "x" << columns);
    Parameters p = sun_record(rows, columns, 340, 20);
    p.latitude = 60.0f;
    std::vector<float> heights = random_terrain(rows, columns, 5), light(heights.size(), nan);
    ASSERT_EQ(integrate(heights, light, p), 0);
    for (float v : light) ASSERT_TRUE(std::isfinite(v) && v >= 0.0f) << v;
  }
}

struct SunRefusal {
  const char* name;
  int rows, columns;
  std::int32_t start_day, end_day;
  bool null_heights, null_light;
};

TEST_F(SunLightRun, RefusalsReturnThreeBeforeAnyCallback) {
  const SunRefusal cases[] = {{"one_column", 8, 1, 1, 10, false, false},   {"one_row", 1, 8, 1, 10, false, false},
                              {"no_cells", 0, 8, 1, 10, false, false},      {"no_day", 8, 8, 466, 100, false, false},
                              {"negative_days", 8, 8, 500, 100, false, false},
                              {"null_heights", 8, 8, 1, 10, true, false}, {"null_light", 8, 8, 1, 10, false, true}};
  for (const SunRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    const Parameters p = sun_record(c.rows, c.columns, c.start_day, c.end_day);
    std::vector<float> heights(64, 1.0f), light(64, nan);
    EXPECT_EQ(SunLightIntegral(&queue, c.null_heights ? nullptr : heights.data(), c.null_light ? nullptr : light.data(),
                               &p, &callbacks),
              3);
    EXPECT_TRUE(std::isnan(light[0]));
  }
  // A turbidity below 0 would amplify the light (e^(+5.6 |turbidity| / σ)).
  for (const float turbidity : {-1.0f, -1e-30f, -INFINITY, nan}) {
    SCOPED_TRACE(testing::Message() << "turbidity " << turbidity);
    Parameters p = sun_record(8, 8, 1, 10);
    p.turbidity = turbidity;
    std::vector<float> heights(64, 1.0f), light(64, nan);
    EXPECT_EQ(SunLightIntegral(&queue, heights.data(), light.data(), &p, &callbacks), 3);
    EXPECT_TRUE(std::isnan(light[0]));
  }
  const Parameters p = sun_record(8, 8, 1, 10);
  std::vector<float> heights(64, 1.0f), light(64, nan);
  EXPECT_EQ(SunLightIntegral(nullptr, heights.data(), light.data(), &p, &callbacks), 3);
  EXPECT_EQ(SunLightIntegral(&queue, heights.data(), light.data(), nullptr, &callbacks), 3);
  EXPECT_EQ(SunLightIntegral(&queue, heights.data(), light.data(), &p, nullptr), 3);
  EXPECT_TRUE(recorder.events().empty());
}

// The accepted turbidities attenuate: 0 keeps the light of a clear sky, any
// value above lowers it, and +inf leaves none; every weight lies in [0, 1].
TEST_F(SunLightRun, TurbidityFromZeroUpAttenuates) {
  std::vector<float> heights(8 * 8, 2.0f);
  float previous = INFINITY;
  for (const float turbidity : {0.0f, 0.5f, 2.0f, INFINITY}) {
    SCOPED_TRACE(testing::Message() << "turbidity " << turbidity);
    Parameters p = sun_record(8, 8, 170, 175);
    p.turbidity = turbidity;
    for (float w : sample_sun(p).weights) ASSERT_TRUE(w >= 0.0f && w <= 1.0f) << w;
    std::vector<float> light(64, nan);
    ASSERT_EQ(integrate(heights, light, p), 0);
    EXPECT_LT(light[0], previous);
    if (turbidity == INFINITY) {
      EXPECT_EQ(light[0], 0.0f);
    }
    previous = light[0];
  }
}

// On a simulated GPU: an estimate beyond the device is refused with 2 and no
// callback; a device error gives 3.
TEST_F(SunLightRun, SimulatedGpuFailures) {
  hostsycl::sim::scoped_registry registry(
      std::vector<hostsycl::sim::device_desc>{hostsycl::sim::hip_gpu("Radeon Test", "gfx1030", 257ull << 20)});
  sycl::queue gpu = vorn_test::make_library_queue(sycl::device(sycl::gpu_selector_v));
  const Parameters large = sun_record(128, 128, 1, 2);
  std::vector<float> heights(128 * 128, 1.0f), light(128 * 128, nan);
  EXPECT_EQ(SunLightIntegral(&gpu, heights.data(), light.data(), &large, &callbacks), 2);
  EXPECT_TRUE(recorder.events().empty());
  const Parameters small = sun_record(32, 32, 1, 2);
  EXPECT_EQ(SunLightIntegral(&gpu, heights.data(), light.data(), &small, &callbacks), 0);
  hostsycl::sim::faults_of(gpu.get_device()).kernel_failures = 1;
  EXPECT_EQ(SunLightIntegral(&gpu, heights.data(), light.data(), &small, &callbacks), 3);
}

TEST(SunLightModes, SameBitsInEveryModeAndOnASimulatedGpu) {
  vorn_test::CallbackRecorder recorder;
  const HostCallbacks callbacks = recorder.callbacks();
  const auto run = [&](sycl::queue& q) {
    std::vector<std::vector<float>> results;
    for (const auto& [rows, columns] : {std::pair{40, 40}, std::pair{31, 50}}) {
      const Parameters p = sun_record(rows, columns, 150, 151);
      std::vector<float> heights = random_terrain(rows, columns, 12), light(heights.size(), nan);
      EXPECT_EQ(SunLightIntegral(&q, heights.data(), light.data(), &p, &callbacks), 0);
      results.push_back(light);
    }
    return results;
  };
  const auto& configs = resampling_test::run_configs();
  const auto reference = resampling_test::run_in(configs.front(), run);
  for (std::size_t k = 1; k < configs.size(); ++k) {
    SCOPED_TRACE(configs[k].name);
    const auto result = resampling_test::run_in(configs[k], run);
    for (std::size_t g = 0; g < result.size(); ++g) EXPECT_EQ(bits(result[g]), bits(reference[g]));
  }
}

}  // namespace
