// Height fields for the example host: a row-major float grid, a generated
// terrain, and reading and writing grids as 16-bit grayscale PNG images or raw
// float32 files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Grid {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> cells;  // width × height, row by row

  Grid() = default;
  Grid(std::int32_t w, std::int32_t h) : width(w), height(h), cells(static_cast<std::size_t>(w) * h, 0.0f) {}
  float& at(std::int32_t x, std::int32_t y) { return cells[static_cast<std::size_t>(y) * width + x]; }
};

// Fractal value noise: `octaves` layers of smoothly interpolated random lattice
// values, each of twice the frequency and half the amplitude of the one
// before, scaled to [0, 1]. The same seed gives the same terrain.
Grid generate_terrain(std::int32_t width, std::int32_t height, std::uint32_t seed);

// A 16-bit (or 8-bit) grayscale PNG image as heights in [0, 1]. Raises
// std::runtime_error when the file cannot be read or is not grayscale.
Grid read_png(const std::string& path);

// A raw file of width × height native-endian float32 values.
Grid read_raw(const std::string& path, std::int32_t width, std::int32_t height);

// Writes the grid as a 16-bit grayscale PNG image, its lowest value black and
// its highest white (a flat grid is black). Raises std::runtime_error.
void write_png(const std::string& path, const Grid& grid);
