// Sun light integrated over a period of days: SunLightIntegral.
//
// The sun's positions are sampled on the host over the period [start_day,
// start_day + D), D = end_day − start_day + 1 (+ 365 when the period wraps past
// the year's end), in N = trunc(2000 D / (D + 2)) equal slices, one sample in
// each, at a jittered time t (days; the jitter averages each new random
// number with the previous jitter). For day = trunc(t), the hour angle
// a = 360 (t − day) − 180 degrees (0 at noon) and Cooper's declination
//
//   δ = 23.45° × sin(360° × (284 + day) / 365)
//
// the sun stands at latitude φ at
//
//   elevation e = asin(cos φ cos δ cos a + sin φ sin δ)
//   azimuth   A = acos((sin δ cos φ − cos δ cos a sin φ) / cos e)   from north,
//               360 − A in the afternoon (a > 0), 180 at noon
//
// and its direction in the grid frame, with azimuth 0 towards decreasing row
// index and 90° towards increasing column index (β = A + azimuth_offset):
//
//   d = (cos e sin β, −cos e cos β, sin e)
//
// Samples above the cut-off d.z > −0.15 are kept, each with the transmission
// weight exp(−5.6020436 × turbidity / (σ + 0.025 e^(−11σ))), σ = max(0,
// sin(e + jitter of ±0.25°)): 1 for a clear sky, less for a low sun.
//
// The kept samples are traced on the height field halved once (the weighted
// occlusion sweep, sweeps.hpp), every unblocked sample adding
// trunc(d · n × 2^18 × weight) at a cell of normal n; the half grid gets
// sum × 0.67 / (N × 2^16) (N counts every sample, kept or not) and the full
// grid its upsampling by the shared pyramid rule, never below 0.
#pragma once

#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include "lighting/parameters.hpp"

namespace lighting {

// ---- Constants --------------------------------------------------------------------

inline constexpr std::int32_t max_sun_samples = 2000;
inline constexpr std::int32_t days_per_year = 365;
// Light of the half grid per unit of the photon-map sum × 2^16 / N.
inline constexpr float sun_light_scale = 0.67f;

// ---- The period and the samples ---------------------------------------------------------

// D: the days of the period, at least 1 for a usable record (computed
// without overflow for any two days).
std::int64_t period_days(const Parameters& p);

// N = trunc(2000 D / (D + 2)) for D ≥ 1: 666 for one day, 1989 for a year.
std::int32_t sun_sample_count(std::int64_t days);

// Cooper's declination of the sun on day `day` (1 January is day 1), in
// radians.
float solar_declination(float day);

// The sun at time t (days) and latitude (degrees): elevation and azimuth in
// degrees, single precision as the sampling computes them.
struct SunPosition {
  float elevation;
  float azimuth;
};
SunPosition sun_position(float t, float latitude);

// The unit direction of a sun at azimuth (plus offset) and elevation, degrees.
sycl::float3 sun_direction(float azimuth, float azimuth_offset, float elevation);

// The kept samples of a record and the count N of all samples.
struct SunSamples {
  std::vector<sycl::float3> directions;
  std::vector<float> weights;
  std::int32_t count;  // N
};
SunSamples sample_sun(const Parameters& p);

// Whether SunLightIntegral can run the record: at least 2 × 2 cells, a
// period of at least one day and a turbidity of at least 0 (a negative one
// would amplify the light instead of attenuating it; +inf leaves no light).
bool sun_parameters_valid(const Parameters& p);

// The body of SunLightIntegral: light = the integrated sun light of `heights`
// (both W × H, row-major host arrays). Submits to the queue and returns once
// the result is in `light`.
void integrate_sun_light(sycl::queue& queue, float* heights, float* light, const Parameters& p);

}  // namespace lighting
