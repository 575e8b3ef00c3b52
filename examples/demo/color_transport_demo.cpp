// The example host's colour transport: ColorTransportSimulation carries three
// colour planes made from the terrain (red: height, green and blue: stripes
// across and along the grid) down the slopes, and writes the result as an
// RGB image, demo-out/color_transport_rgb.png, beside the red plane's
// grayscale image of the operation table.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo.hpp"

namespace {

constexpr float stripe_period = 64.0f;  // cells per stripe pair of the green and blue planes

// Three 8-bit channels from planes in [0, 1].
void write_rgb_png(const std::string& path, const Grid& red, const Grid& green, const Grid& blue) {
  std::vector<std::uint8_t> pixels(red.cells.size() * 3);
  const auto channel = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
  for (std::size_t k = 0; k < red.cells.size(); ++k) {
    pixels[3 * k] = channel(red.cells[k]);
    pixels[3 * k + 1] = channel(green.cells[k]);
    pixels[3 * k + 2] = channel(blue.cells[k]);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(red.width);
  image.height = static_cast<png_uint_32>(red.height);
  image.format = PNG_FORMAT_RGB;
  if (png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) == 0)
    throw std::runtime_error("cannot write " + path);
}

float stripes(std::int32_t coordinate) {
  return std::sin(static_cast<float>(coordinate) * 6.2831853f / stripe_period) > 0.0f ? 1.0f : 0.0f;
}

std::int32_t run_color_transport(void* library, VornQueue* queue, const HostCallbacks& callbacks, const Grid& terrain,
                                 Grid& result) {
  const auto simulate = export_of<decltype(&ColorTransportSimulation)>(library, "ColorTransportSimulation");
  Grid heights = terrain;
  Grid red = terrain;
  Grid green(terrain.width, terrain.height);
  Grid blue(terrain.width, terrain.height);
  for (std::int32_t y = 0; y < terrain.height; ++y)
    for (std::int32_t x = 0; x < terrain.width; ++x) {
      green.at(x, y) = stripes(x);
      blue.at(x, y) = stripes(y);
    }
  const ColorTransportParameters parameters{terrain.width,        terrain.height,
                                            /*step_factor=*/0.5f, /*deposit_strength=*/0.5f,
                                            /*blend=*/0.8f,       /*height_feedback=*/20.0f,
                                            /*carry_distance=*/0.3f, /*disable_wander=*/0,
                                            {0, 0, 0},            /*seed=*/1};
  const std::int32_t status = simulate(queue, heights.cells.data(), red.cells.data(), green.cells.data(),
                                       blue.cells.data(), nullptr, nullptr, &parameters, &callbacks);
  if (status == 0) write_rgb_png(demo_output_directory + "/color_transport_rgb.png", red, green, blue);
  result = red;
  return status;
}

}  // namespace

std::span<const DemoOperation> color_transport_operations() {
  static const DemoOperation operations[] = {{"color_transport_red", run_color_transport, false}};
  return operations;
}
