// The registry of the bad-input table and the refused extents every grid
// export shares.
#include "bad_input.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace bad_input {

std::vector<RecordEdit> width_height_extents(std::size_t width_offset, std::size_t height_offset) {
  const auto edit = [&](std::string name, std::int64_t width, std::int64_t height) {
    return RecordEdit{std::move(name),
                      {{width_offset, FieldType::int32, width}, {height_offset, FieldType::int32, height}}};
  };
  constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
  return {
      edit("width_0", 0, 32),
      edit("height_0", 32, 0),
      edit("width_minus_1", -1, 32),
      edit("height_minus_1", 32, -1),
      edit("both_minus_1", -1, -1),  // a positive cell count from two negative extents
      edit("width_int32_min", int32_min, 32),
      edit("cells_2_pow_32", 65536, 65536),
      edit("cells_just_above_int32", 46341, 46341),  // 2 147 488 281 cells
      edit("width_int32_max_height_2", int32_max, 2),
  };
}

std::vector<RecordEdit> square_extents(std::size_t size_offset) {
  const auto edit = [&](std::string name, std::int64_t size) {
    return RecordEdit{std::move(name), {{size_offset, FieldType::uint32, size}}};
  };
  return {
      edit("size_0", 0),
      edit("size_46368", 46368),  // a multiple of 32 whose square is 2 150 291 424 cells
      edit("size_65536", 65536),
      edit("size_2_pow_31", std::int64_t{1} << 31),
      edit("size_uint32_max", std::numeric_limits<std::uint32_t>::max()),
  };
}

namespace {

std::vector<ExportDescription>& registry() {
  static std::vector<ExportDescription> exports;
  return exports;
}

}  // namespace

bool register_export(ExportDescription description) {
  registry().push_back(std::move(description));
  return true;
}

const std::vector<ExportDescription>& registered_exports() { return registry(); }

// A finite, terrain-like field: two crossing waves of 30 units with cell-scale
// hash noise, so that there are slopes, ridges, pits and flat-ish parts.
std::vector<float> filled(const ArrayArgument& array) {
  std::vector<float> values(array.elements, 0.0f);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto x = static_cast<float>(k % 32);
    const auto y = static_cast<float>(k / 32);
    const std::uint32_t hash = static_cast<std::uint32_t>(k) * 2654435761u;
    const float noise = static_cast<float>(hash >> 8) * 0x1p-24f;  // [0, 1)
    switch (array.fill) {
      case Fill::heights:
        values[k] = 50.0f + 30.0f * std::sin(0.3f * x) * std::cos(0.2f * y) + 4.0f * noise;
        break;
      case Fill::unit: values[k] = noise; break;
      case Fill::zeros: break;
    }
  }
  return values;
}

}  // namespace bad_input
