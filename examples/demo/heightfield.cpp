/*
 * Builds, reads and writes height grids: terrain from seeded fractal value noise, grids from
 * grayscale PNG images or raw float32 files, and 16-bit grayscale PNG output stretched to each
 * grid's own value range. generate_terrain sums octaves of value_noise, and each value_noise call
 * blends four hashed lattice values with a smoothstep weight. The PNG code keeps libpng calls
 * inside small setjmp-guarded helpers that answer false on error. The public functions own the
 * FILE and the libpng structs through RAII and turn each failure into std::runtime_error.
 * read_header must run before the row size is taken and read_rows is called.
 */
#include "heightfield.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

// ---- Terrain ---------------------------------------------------------------------

// Octaves of the generated terrain; the coarsest spans `base_cells` lattice
// cells across the grid's width.
constexpr int octaves = 7;
// For a 512-wide grid, the coarsest octave has 4 cells across, or 128 pixels per cell, and the
// seventh has 4·2⁶ = 256 cells, or 2 pixels per cell; the amplitudes 1, 0.5 … 1/64 sum to 127/64.
constexpr float base_cells = 4.0f;
constexpr float lacunarity = 2.0f;   // frequency factor per octave
constexpr float persistence = 0.5f;  // amplitude factor per octave

// A lattice value in [0, 1): a 32-bit integer hash of the lattice point, the
// octave and the seed (multiply-xorshift rounds with odd constants).
float lattice_value(std::int32_t x, std::int32_t y, std::uint32_t octave, std::uint32_t seed) {
  // Unsigned arithmetic wraps modulo 2³², so negative coordinates and overflowing products are
  // well defined and give the same hash on every run.
  std::uint32_t h = seed ^ (octave * 0x9E3779B9u);
  h ^= static_cast<std::uint32_t>(x) * 0x85EBCA6Bu;
  h ^= static_cast<std::uint32_t>(y) * 0xC2B2AE35u;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  // The largest result is (2²⁴−1)/2²⁴, so 1 is never reached.
  return static_cast<float>(h >> 8) * 0x1p-24f;  // the top 24 bits, exact in a float
}

// Smoothstep weight: 3t² − 2t³, zero slope at the lattice points.
float fade(float t) { return t * t * (3.0f - 2.0f * t); }

// Floor rather than truncation puts negative coordinates in the cell below: x = −0.25 gives ix =
// −1 and a fraction of 0.75. The result is a weighted average of four values in [0, 1), so it
// stays in [0, 1).
float value_noise(float x, float y, std::uint32_t octave, std::uint32_t seed) {
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const auto ix = static_cast<std::int32_t>(fx);
  const auto iy = static_cast<std::int32_t>(fy);
  const float tx = fade(x - fx);
  const float ty = fade(y - fy);
  const float v00 = lattice_value(ix, iy, octave, seed);
  const float v10 = lattice_value(ix + 1, iy, octave, seed);
  const float v01 = lattice_value(ix, iy + 1, octave, seed);
  const float v11 = lattice_value(ix + 1, iy + 1, octave, seed);
  const float top = v00 + (v10 - v00) * tx;
  const float bottom = v01 + (v11 - v01) * tx;
  return top + (bottom - top) * ty;
}

// ---- PNG files ---------------------------------------------------------------------

constexpr float max_16bit = 65535.0f;
constexpr float max_8bit = 255.0f;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The unique_ptr calls fclose on every exit path, including exceptions thrown after the open.
File open_file(const std::string& path, const char* mode) {
  File file(std::fopen(path.c_str(), mode), std::fclose);
  if (!file) throw std::runtime_error("cannot open " + path);
  return file;
}

// libpng reports an error by jumping back to the setjmp of its current call.
// The functions that call libpng keep no C++ objects, so the jump skips no
// destructor; they answer false after an error.

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
};

bool read_header(png_structp png, png_infop info, std::FILE* file, PngHeader& header) {
  // setjmp returns nonzero only when libpng jumps back after an error.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  header.width = png_get_image_width(png, info);
  header.height = png_get_image_height(png, info);
  header.bit_depth = png_get_bit_depth(png, info);
  header.color_type = png_get_color_type(png, info);
  // Gray images of 1, 2 or 4 bits are widened to 8 bits, so the conversion loop in read_png only
  // meets depths of 8 and 16; png_read_update_info then makes the row size match the transform.
  if (header.bit_depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
    header.bit_depth = 8;
  }
  png_read_update_info(png, info);
  return true;
}

bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

bool write_rows(png_structp png, png_infop info, std::FILE* file, png_uint_32 width, png_uint_32 height,
                png_bytepp rows) {
  // The image is always written as 16-bit gray without interlacing, so each row must hold 2·width
  // bytes in big-endian order.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Grid generate_terrain(std::int32_t width, std::int32_t height, std::uint32_t seed) {
  Grid grid(width, height);
  // The same scale serves x and y, so lattice cells stay square. A grid twice as tall as it is
  // wide spans 8 cells vertically.
  const float scale = base_cells / static_cast<float>(width);
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) {
      float frequency = scale;
      float amplitude = 1.0f;
      float sum = 0.0f;
      float total = 0.0f;
      for (int o = 0; o < octaves; ++o) {
        sum += amplitude * value_noise(static_cast<float>(x) * frequency, static_cast<float>(y) * frequency,
                                       static_cast<std::uint32_t>(o), seed);
        total += amplitude;
        frequency *= lacunarity;
        amplitude *= persistence;
      }
      // Dividing by the summed weights keeps the height a weighted average of values in [0, 1).
      grid.at(x, y) = sum / total;
    }
  return grid;
}

Grid read_png(const std::string& path) {
  File file = open_file(path, "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // An info struct is made only when the read struct exists, so a null info covers both allocation
  // failures.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Declared after `file`, so its destructor frees the libpng structs before the file is closed,
  // on every exit including throws.
  const struct Cleanup {
    png_structp* png;
    png_infop* info;
    ~Cleanup() { png_destroy_read_struct(png, info, nullptr); }
  } cleanup{&png, &info};
  if (info == nullptr) throw std::runtime_error("libpng: out of memory");

  PngHeader header;
  if (!read_header(png, info, file.get(), header)) throw std::runtime_error(path + " is not a readable PNG image");
  // Only plain gray is accepted; gray with alpha, palette and RGB images are refused.
  if (header.color_type != PNG_COLOR_TYPE_GRAY) throw std::runtime_error(path + " is not a grayscale image");
  // Taken after png_read_update_info, so a 16-bit row is 2·width bytes.
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<png_byte> pixels(row_bytes * header.height);
  std::vector<png_bytep> rows(header.height);
  // Each row pointer addresses one slice of a single contiguous buffer.
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = pixels.data() + row_bytes * y;
  if (!read_rows(png, rows.data())) throw std::runtime_error(path + " is damaged");

  Grid grid(static_cast<std::int32_t>(header.width), static_cast<std::int32_t>(header.height));
  for (std::int32_t y = 0; y < grid.height; ++y)
    for (std::int32_t x = 0; x < grid.width; ++x) {
      const png_const_bytep row = rows[static_cast<std::size_t>(y)];
      // 16-bit samples are big-endian: bytes 0x12, 0x34 give 0x1234 = 4660 and 4660/65535 ≈ 0.071;
      // an 8-bit sample of 255 gives 1.0.
      grid.at(x, y) = header.bit_depth == 16 ? static_cast<float>((row[2 * x] << 8) | row[2 * x + 1]) / max_16bit
                                             : static_cast<float>(row[x]) / max_8bit;
    }
  return grid;
}

Grid read_raw(const std::string& path, std::int32_t width, std::int32_t height) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  Grid grid(width, height);
  // The bytes go straight into the cells as native-endian floats. A short file fails the gcount
  // check, and any bytes beyond width × height values are ignored.
  in.read(reinterpret_cast<char*>(grid.cells.data()), static_cast<std::streamsize>(grid.cells.size() * sizeof(float)));
  if (in.gcount() != static_cast<std::streamsize>(grid.cells.size() * sizeof(float)))
    throw std::runtime_error(path + " holds fewer than " + std::to_string(width) + "x" + std::to_string(height) +
                             " float32 values");
  return grid;
}

void write_png(const std::string& path, const Grid& grid) {
  const auto [lowest, highest] = std::minmax_element(grid.cells.begin(), grid.cells.end());
  // minmax_element returns end() on an empty grid, so both values fall back to 0 before anything
  // is dereferenced.
  const float low = grid.cells.empty() ? 0.0f : *lowest;
  const float range = grid.cells.empty() ? 0.0f : *highest - low;

  std::vector<std::uint16_t> pixels(grid.cells.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // A zero, infinite or NaN range maps every cell to black. Example: with cells from 2 to 6, a
    // value of 4 gives t = 0.5 and lround(32767.5) = 32768.
    const float t = range > 0.0f && std::isfinite(range) ? (grid.cells[i] - low) / range : 0.0f;
    pixels[i] = static_cast<std::uint16_t>(std::lround(std::clamp(t, 0.0f, 1.0f) * max_16bit));
  }

  // Big-endian samples, as PNG stores them.
  std::vector<png_byte> bytes(2 * pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    bytes[2 * i] = static_cast<png_byte>(pixels[i] >> 8);
    bytes[2 * i + 1] = static_cast<png_byte>(pixels[i] & 0xFF);
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(grid.height));
  // The row stride is 2·width bytes, two per 16-bit sample.
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = bytes.data() + 2 * static_cast<std::size_t>(grid.width) * y;

  File file = open_file(path, "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const struct Cleanup {
    png_structp* png;
    png_infop* info;
    ~Cleanup() { png_destroy_write_struct(png, info); }
  } cleanup{&png, &info};
  if (info == nullptr) throw std::runtime_error("libpng: out of memory");
  if (!write_rows(png, info, file.get(), static_cast<png_uint_32>(grid.width), static_cast<png_uint_32>(grid.height),
                  rows.data()))
    throw std::runtime_error("cannot write " + path);
}
