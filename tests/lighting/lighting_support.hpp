// Shared pieces of the lighting tests: terrains, a record with the usual
// settings, and running the sweeps on a host queue.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <sycl/sycl.hpp>

#include "lighting/parameters.hpp"

namespace lighting_test {

// A terrain of rows × columns: a few smooth ridges plus noise, heights of
// about 0 to 20 cells (with terrain_size = columns and height_scale = 1 a
// height unit is a cell width), from a fixed seed.
inline std::vector<float> random_terrain(int rows, int columns, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float fx = 0.05f + 0.3f * unit(engine), fy = 0.05f + 0.3f * unit(engine);
  const float phase = 6.0f * unit(engine);
  std::vector<float> h(static_cast<std::size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      h[static_cast<std::size_t>(r) * columns + c] =
          10.0f + 6.0f * std::sin(fx * c + phase) * std::cos(fy * r) + 4.0f * unit(engine);
  return h;
}

// A record for a rows × columns grid with one cell per height unit, every
// flag off.
inline lighting::Parameters record_for(int rows, int columns) {
  lighting::Parameters p;
  std::memset(&p, 0, sizeof p);
  p.width = columns;
  p.height = rows;
  p.terrain_size = static_cast<float>(columns);
  p.height_scale = 1.0f;
  p.light_direction[0] = 0.6f;
  p.light_direction[1] = -0.3f;
  p.light_direction[2] = 0.5f;
  p.intensity = p.sun_intensity = p.sky_intensity = p.exposure = 1.0f;
  for (int c = 0; c < 3; ++c) p.sun_color[c] = p.sky_color[c] = 1.0f;
  p.hybrid_ao_levels = 1;
  return p;
}

inline sycl::queue host_queue() {
  return sycl::queue(sycl::device(sycl::cpu_selector_v), sycl::property_list{sycl::property::queue::in_order{}});
}

template <typename T>
std::vector<T> read_back(sycl::buffer<T, 2>& buffer) {
  sycl::host_accessor access(buffer, sycl::read_only);
  const sycl::range<2> r = buffer.get_range();
  std::vector<T> out(r.size());
  for (std::size_t i = 0; i < r[0]; ++i)
    for (std::size_t j = 0; j < r[1]; ++j) out[i * r[1] + j] = access[sycl::id<2>(i, j)];
  return out;
}

template <typename T>
sycl::buffer<T, 1> buffer_from(const std::vector<T>& values) {
  sycl::buffer<T, 1> buffer(sycl::range<1>(values.size()));
  sycl::host_accessor access(buffer, sycl::write_only, sycl::no_init);
  for (std::size_t k = 0; k < values.size(); ++k) access[k] = values[k];
  return buffer;
}

template <typename T>
sycl::buffer<T, 2> grid_buffer(const std::vector<T>& values, int rows, int columns) {
  sycl::buffer<T, 2> buffer(sycl::range<2>(static_cast<std::size_t>(rows), static_cast<std::size_t>(columns)));
  sycl::host_accessor access(buffer, sycl::write_only, sycl::no_init);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < columns; ++j)
      access[sycl::id<2>(static_cast<std::size_t>(i), static_cast<std::size_t>(j))] =
          values[static_cast<std::size_t>(i) * columns + j];
  return buffer;
}

inline std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(bits(f));
  return out;
}

}  // namespace lighting_test
