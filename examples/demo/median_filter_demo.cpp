// The example host's median filter entry.
#include <cstdint>

#include "demo.hpp"

namespace {

// MedianFilter over a copy of the terrain: radius 3, two passes. The filter
// takes a square grid whose side is a multiple of 32; other inputs are
// refused with status 3, which the summary line shows.
std::int32_t median_filter(void* library, VornQueue* queue, const HostCallbacks&, const Grid& terrain, Grid& result) {
  const auto filter = export_of<decltype(&MedianFilter)>(library, "MedianFilter");
  result = terrain;
  const std::uint32_t side = terrain.width == terrain.height ? static_cast<std::uint32_t>(terrain.width) : 0;
  const MedianFilterParameters parameters{side, /*radius=*/3, /*iterations=*/2};
  return filter(queue, result.cells.data(), &parameters);
}

}  // namespace

std::span<const DemoOperation> median_filter_operations() {
  static const DemoOperation operations[] = {{"median_filter", median_filter}};
  return operations;
}
