// Sun sampling, its validity test and the SunLightIntegral body (the rules
// are in sun_light.hpp). The sampling runs on the host before any kernel.
#include "lighting/sun_light.hpp"

#include <cmath>

#include "kernel/grid_index.hpp"
#include "kernel/random.hpp"
#include "lighting/normals.hpp"
#include "lighting/sample_directions.hpp"
#include "lighting/sweeps.hpp"
#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"
#include "runtime/host_buffer.hpp"

namespace lighting {
namespace {

// ---- Constants ------------------------------------------------------------------

constexpr float degrees_to_radians = 0.017453292f;
constexpr float radians_to_degrees = 57.29578f;
constexpr double degrees_to_radians_double = 0.0174532925199433;
// Cooper's declination: 23.45° in radians, 360° / 365 per day in radians and
// the phase 284 days × that.
constexpr float declination_amplitude = 0.40927973f;
constexpr float declination_per_day = 0.017214207f;
constexpr float declination_phase = 4.8888345f;
constexpr float degrees_per_day = 360.0f;
constexpr float noon_offset = -180.0f;
constexpr float noon_azimuth = 180.0f;
constexpr float full_circle = 360.0f;
// Turbidity: the attenuation exponent per unit, and the air-mass shape
// σ + 0.025 e^(−11σ).
constexpr float turbidity_exponent = -5.6020436f;
constexpr float air_mass_floor = 0.025f;
constexpr float air_mass_falloff = -11.0f;
// The elevation jitter: u × 2^−33 − 0.25, in [−0.25°, 0.25°).
constexpr float elevation_jitter_scale = 0x1p-33f;
constexpr float elevation_jitter_offset = -0.25f;
constexpr float sample_count_factor = 2000.0f;
constexpr float sample_count_offset = 2.0f;
constexpr float newton_three_halves = 1.5f;

// ---- Functors ---------------------------------------------------------------------

// light = max(0, U(light_half)) over the full grid, 0 where U is not a
// number; U's indices are clamped, so the last row and column of an odd grid
// take the last half-grid cells.
template <typename Values, typename Half, typename Light>
struct upsample_light_kernel {
  Values values;
  Half half;
  Light light;

  void operator()(int i, int j) const {
    const float u = pyramid::laplacian_upsample(pyramid::gather_quad(half, i, j));
    light(i, j) = u > 0.0f ? u : 0.0f;
  }
};

template <typename T>
sycl::buffer<T, 1> buffer_of(const std::vector<T>& values) {
  sycl::buffer<T, 1> buffer(sycl::range<1>(values.empty() ? 1 : values.size()));
  sycl::host_accessor access(buffer, sycl::write_only, sycl::no_init);
  for (std::size_t k = 0; k < values.size(); ++k) access[k] = values[k];
  return buffer;
}

bool finite(const sycl::float3& d) { return std::isfinite(d.x()) && std::isfinite(d.y()) && std::isfinite(d.z()); }

}  // namespace

// ---- The period and the samples ---------------------------------------------------------

std::int64_t period_days(const Parameters& p) {
  const std::int64_t days = std::int64_t{p.end_day} - std::int64_t{p.start_day} + 1;
  return p.start_day > p.end_day ? days + days_per_year : days;
}

std::int32_t sun_sample_count(std::int64_t days) {
  const float d = static_cast<float>(days);
  return saturating_cast<std::int32_t>(d * sample_count_factor / (d + sample_count_offset));
}

float solar_declination(float day) {
  return std::sin(std::fma(day, declination_per_day, declination_phase)) * declination_amplitude;
}

SunPosition sun_position(float t, float latitude) {
  const float day = std::trunc(t);
  const float hour_angle = std::fma(t - day, degrees_per_day, noon_offset);
  const float declination = solar_declination(day);
  const float phi = degrees_to_radians * latitude;
  const float a = hour_angle * degrees_to_radians;
  const float elevation_radians = std::asin(
      std::fma(std::cos(phi), std::cos(declination) * std::cos(a), std::sin(phi) * std::sin(declination)));
  const float elevation = elevation_radians * radians_to_degrees;
  if (hour_angle == 0.0f || std::isnan(hour_angle)) return SunPosition{elevation, noon_azimuth};
  // The cosine can round a little past ±1 near noon and midnight: clamped, so
  // that such a sun keeps its azimuth instead of losing it to acos.
  const float cosine = std::fma(std::sin(declination), std::cos(phi),
                                -(std::cos(declination) * std::cos(a) * std::sin(phi))) /
                       std::cos(elevation_radians);
  const float azimuth = std::acos(std::fmax(-1.0f, std::fmin(1.0f, cosine))) * radians_to_degrees;
  return SunPosition{elevation, hour_angle > 0.0f ? full_circle - azimuth : azimuth};
}

sycl::float3 sun_direction(float azimuth, float azimuth_offset, float elevation) {
  const double beta = degrees_to_radians_double * static_cast<double>(azimuth + azimuth_offset);
  const float z0 = static_cast<float>(std::tan(degrees_to_radians_double * static_cast<double>(elevation)));
  const float sx = static_cast<float>(std::sin(beta));
  const float cy = static_cast<float>(std::cos(beta));
  // 1/√ℓ refined by one Newton step r (1.5 − ℓ r² / 2).
  const float length2 = std::fma(cy, cy, std::fma(sx, sx, z0 * z0));
  const float r0 = 1.0f / std::sqrt(length2);
  const float r = r0 * (newton_three_halves - 0.5f * length2 * r0 * r0);
  return sycl::float3(sx * r, -cy * r, z0 * r);
}

SunSamples sample_sun(const Parameters& p) {
  const std::int64_t days = period_days(p);
  SunSamples samples{{}, {}, sun_sample_count(days)};
  const std::int32_t n = samples.count;
  std::uint32_t x = xorshift32_zero_seed_state;
  float s = 0.5f;
  const float tau = p.turbidity * turbidity_exponent;
  const float g = 1.0f / static_cast<float>(n);
  for (std::int32_t k = 0; k < n; ++k) {
    s = std::fma(xorshift32_draw_float(xorshift32(x)), xorshift32_unit_scale, s) * 0.5f;
    const float t = std::fma((s + static_cast<float>(k)) * static_cast<float>(days), g, static_cast<float>(p.start_day));
    const SunPosition sun = sun_position(t, p.latitude);
    const sycl::float3 d = sun_direction(sun.azimuth, p.azimuth_offset, sun.elevation);
    const float jitter = std::fma(xorshift32_draw_float(xorshift32(x)), elevation_jitter_scale, elevation_jitter_offset);
    if (!(d.z() > occlusion_lowest_z) || (d.x() == 0.0f && d.y() == 0.0f) || !finite(d)) continue;
    const float sigma = std::fmax(0.0f, std::sin(degrees_to_radians * (sun.elevation + jitter)));
    samples.directions.push_back(d);
    samples.weights.push_back(std::exp(tau / std::fma(std::exp(sigma * air_mass_falloff), air_mass_floor, sigma)));
  }
  return samples;
}

bool sun_parameters_valid(const Parameters& p) {
  return p.width >= 2 && p.height >= 2 && period_days(p) >= 1 && p.turbidity >= 0.0f;
}

// ---- The body ----------------------------------------------------------------------------

void integrate_sun_light(sycl::queue& queue, float* heights_array, float* light_array, const Parameters& p) {
  const sycl::range<2> range(static_cast<std::size_t>(p.height), static_cast<std::size_t>(p.width));
  sycl::buffer<float, 2> heights = make_host_buffer(heights_array, range, queue, true);
  sycl::buffer<float, 2> light = make_host_buffer(light_array, range, queue, true);

  const SunSamples samples = sample_sun(p);
  sycl::buffer<sycl::float3, 1> directions = buffer_of(samples.directions);
  sycl::buffer<sycl::float2, 1> offsets =
      buffer_of(std::vector<sycl::float2>(samples.directions.size(), sycl::float2(0.5f, 0.5f)));
  sycl::buffer<float, 1> weights = buffer_of(samples.weights);

  // The half-resolution terrain, its normals and the trace.
  sycl::buffer<float, 2> half = resampling::downsampled_magic(heights, queue);
  const sycl::range<2> half_range = half.get_range();
  Parameters half_record = p;
  half_record.width = p.width / 2;
  half_record.height = p.height / 2;
  sycl::buffer<sycl::float3, 2> normals(half_range);
  sycl::buffer<Accumulator, 2> photonmap(half_range);
  compute_normals_and_init_photonmap(half_record, half, photonmap, normals, queue);
  sycl::buffer<float, 2> light_half(half_range);
  const float scale = sun_light_scale / static_cast<float>(samples.count << 16);
  raytrace_ao_sl(half_record, half, normals, light_half, photonmap, directions, offsets, weights, queue,
                 static_cast<std::int32_t>(samples.directions.size()), scale);

  // Back to the full grid, every cell of it.
  pyramid::submit_cells<upsample_light_kernel>(queue, range, pyramid::no_values{}, light_half, light);
}

}  // namespace lighting
