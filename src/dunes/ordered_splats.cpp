// The bands' lists of the ordered splats (ordered_splats.hpp): counts per
// band and block → places → filled lists.
#include "dunes/ordered_splats.hpp"

#include "dunes/passes.hpp"

namespace arrakis {
namespace {

sycl::range<1> count_range(std::size_t count) { return sycl::range<1>(count); }

std::size_t checked_capacity(std::size_t capacity) {
  if (capacity >= (no_splat >> 1)) throw_device_allocation_failure();
  return capacity;
}

// The bands a splat with corner cell k adds to: its corner row's and, when
// the row below starts the next band, that one too.
struct splat_bands {
  std::uint32_t first;
  std::uint32_t second;  // == first when one band takes it
};

inline splat_bands bands_of_corner(std::uint32_t k, std::uint32_t width) {
  const std::uint32_t y0 = k / width;
  return splat_bands{y0 / band_rows, (y0 + 1) / band_rows};
}

// Block b's splats counted per band, in counts[band × blocks + b]. Here and
// in the fill, a corner beyond the last band (what a failed splat kernel
// leaves) is counted and placed nowhere.
struct count_kernel {
  SplatScratch s;
  std::uint32_t width;
  std::uint32_t bands;
  unit_blocks<std::size_t> blocks;
  std::size_t splats;
  spread_layout units;

  void operator()(sycl::item<1> item) const {
    std::size_t block = 0;
    if (!units.unit_of(item[0], block)) return;
    for (std::uint32_t band = 0; band < bands; ++band) s.counts[band * blocks.count + block] = 0;
    const std::size_t first = block * blocks.length;
    const std::size_t last = sycl::min(first + blocks.length, splats);
    for (std::size_t i = first; i < last; ++i) {
      const std::uint32_t k = s.splats[i].corner;
      if (k == no_splat) continue;
      const splat_bands b = bands_of_corner(k, width);
      if (b.first >= bands) continue;
      s.counts[b.first * blocks.count + block] += 1;
      if (b.second != b.first && b.second < bands) s.counts[b.second * blocks.count + block] += 1;
    }
  }
};

// The counts into places (one running sum, band after band, block after
// block) and the bands' starts.
struct places_kernel {
  SplatScratch s;
  std::uint32_t bands;
  std::size_t blocks;

  void operator()() const {
    std::uint32_t running = 0;
    for (std::uint32_t band = 0; band < bands; ++band) {
      s.band_starts[band] = running;
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::uint32_t n = s.counts[band * blocks + b];
        s.counts[band * blocks + b] = running;
        running += n;
      }
    }
    s.band_starts[bands] = running;
  }
};

// Block b's splats, in index order, each at its bands' next places (a place
// outside the lists, from counts a failed kernel left, takes nothing).
struct fill_kernel {
  SplatScratch s;
  std::uint32_t width;
  std::uint32_t bands;
  unit_blocks<std::size_t> blocks;
  std::size_t splats;
  spread_layout units;

  void operator()(sycl::item<1> item) const {
    std::size_t block = 0;
    if (!units.unit_of(item[0], block)) return;
    const std::size_t first = block * blocks.length;
    const std::size_t last = sycl::min(first + blocks.length, splats);
    for (std::size_t i = first; i < last; ++i) {
      const Splat splat = s.splats[i];
      if (splat.corner == no_splat) continue;
      const splat_bands b = bands_of_corner(splat.corner, width);
      if (b.first >= bands) continue;
      const BandSplat entry{static_cast<std::uint32_t>(i), splat};
      place(b.first * blocks.count + block, entry);
      if (b.second != b.first && b.second < bands) place(b.second * blocks.count + block, entry);
    }
  }
  void place(std::size_t count, const BandSplat& entry) const {
    const std::uint32_t at = s.counts[count]++;
    if (at < lists_capacity(s)) s.lists[at] = entry;
  }
};

}  // namespace

SplatBuffers::SplatBuffers(sycl::queue& queue, std::int32_t width, std::int32_t height, std::size_t capacity)
    : splats_(count_range(checked_capacity(capacity)), queue),
      lists_(count_range(2 * capacity), queue),
      counts_(count_range(max_splat_blocks * bands_of(height)), queue),
      band_starts_(count_range(static_cast<std::size_t>(bands_of(height)) + 1), queue) {
  static_cast<void>(width);  // the arrays depend on the rows only
}

SplatScratch SplatBuffers::scratch() const {
  return SplatScratch{splats_.data(), lists_.data(), counts_.data(), band_starts_.data(), splats_.count()};
}

void submit_band_lists(sycl::queue& queue, const SplatScratch& s, std::int32_t width, std::int32_t height,
                       std::size_t splats) {
  const std::uint32_t w = static_cast<std::uint32_t>(width);
  const std::uint32_t bands = bands_of(height);
  const unit_blocks<std::size_t> blocks = splat_blocks_of(splats);
  const spread_layout units = spread_layout_of(blocks.count, 1, ordered_spread_factor);
  if (blocks.count > 0) queue.parallel_for(sycl::range<1>(units.items()), count_kernel{s, w, bands, blocks, splats, units});
  queue.single_task(places_kernel{s, bands, blocks.count});
  if (blocks.count > 0)
    queue.parallel_for(sycl::range<1>(units.items()), fill_kernel{s, w, bands, blocks, splats, units});
}

}  // namespace arrakis
