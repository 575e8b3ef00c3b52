// The buckets of the ordered splats (ordered_splats.hpp): counts → starts
// → filled buckets → sorted buckets → merged pairs.
#include "dunes/ordered_splats.hpp"

#include "dunes/passes.hpp"

namespace arrakis {
namespace {

sycl::range<1> count_range(std::size_t count) { return sycl::range<1>(count); }

std::size_t checked_capacity(std::size_t capacity) {
  if (capacity >= (no_splat >> 1)) throw_device_allocation_failure();
  return capacity;
}

// Row y's starts relative to the row, and the row's total in row_totals[y + 1];
// the counts back to 0.
struct row_starts_kernel {
  SplatScratch s;
  std::uint32_t width;
  spread_layout rows;

  void operator()(sycl::item<1> item) const {
    std::size_t y = 0;
    if (!rows.unit_of(item[0], y)) return;
    const std::size_t first = y * width;
    std::uint32_t running = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
      s.starts[first + x] = running;
      running += s.counts[first + x];
      s.counts[first + x] = 0;
    }
    s.row_totals[y + 1] = running;
  }
};

// The row totals into the splats of the rows above; the end of the last
// bucket.
struct row_offsets_kernel {
  SplatScratch s;
  std::uint32_t height;
  std::size_t cells;

  void operator()() const {
    s.row_totals[0] = 0;
    for (std::uint32_t y = 1; y <= height; ++y) s.row_totals[y] += s.row_totals[y - 1];
    s.starts[cells] = s.row_totals[height];
  }
};

// The rows' offsets into the starts.
struct absolute_starts_kernel {
  SplatScratch s;

  void operator()(sycl::item<2> item) const {
    s.starts[item.get_linear_id()] += s.row_totals[item[0]];
  }
};

// Each splat writes its index into its place: a block of fill_block splats a
// work-item.
inline constexpr std::size_t fill_block = 1024;

struct fill_kernel {
  SplatScratch s;
  std::size_t splats;
  spread_layout blocks;

  void operator()(sycl::item<1> item) const {
    std::size_t block = 0;
    if (!blocks.unit_of(item[0], block)) return;
    const std::size_t first = block * fill_block;
    const std::size_t last = sycl::min(first + fill_block, splats);
    for (std::size_t i = first; i < last; ++i) {
      const Splat splat = s.splats[i];
      const std::uint32_t k = splat.corner;
      if (k == no_splat) continue;
      const std::uint32_t place = s.starts[k] + splat.arrival;
      s.order[place] = static_cast<std::uint32_t>(i);
    }
  }
};

// Sorts each bucket by splat index (by insertion while short, the usual case
// of a few splats a cell, else as a heap), then merges the row's bucket
// pairs. A row of buckets a work-item.
struct sort_kernel {
  SplatScratch s;
  std::size_t width;
  spread_layout rows;

  static constexpr std::uint32_t insertion_limit = 16;

  static void sift_down(std::uint32_t* a, std::uint32_t root, std::uint32_t n) {
    for (;;) {
      std::uint32_t child = 2 * root + 1;
      if (child >= n) return;
      if (child + 1 < n && a[child + 1] > a[child]) ++child;
      if (!(a[child] > a[root])) return;
      const std::uint32_t v = a[root];
      a[root] = a[child];
      a[child] = v;
      root = child;
    }
  }

  void operator()(sycl::item<1> item) const {
    std::size_t y = 0;
    if (!rows.unit_of(item[0], y)) return;
    for (std::size_t k = y * width; k < (y + 1) * width; ++k) sort_bucket(k);
    for (std::size_t x = 0; x < width; ++x) pair_buckets(y * width + x, x > 0);
  }

  // The pair of cell k: its bucket (flag 0) and, when it has one, its left
  // neighbour's (flag 1), merged by index.
  void pair_buckets(std::size_t k, bool has_left) const {
    std::uint32_t i = s.starts[k];
    const std::uint32_t i_end = s.starts[k + 1];
    std::uint32_t j = has_left ? s.starts[k - 1] : i;  // no left bucket: empty
    const std::uint32_t j_end = i;
    std::uint32_t out = i + j;
    const std::uint32_t count = (i_end - i) + (j_end - j);
    for (std::uint32_t step = 0; step < count; ++step, ++out) {
      const std::uint32_t ki = i < i_end ? s.order[i] : no_splat;
      const std::uint32_t kj = j < j_end ? s.order[j] : no_splat;
      const bool take_i = ki < kj;
      s.pairs[out] = take_i ? ki << 1 : (kj << 1) | 1u;
      i += take_i ? 1u : 0u;
      j += take_i ? 0u : 1u;
    }
  }

  void sort_bucket(std::size_t k) const {
    const std::uint32_t begin = s.starts[k];
    const std::uint32_t n = s.starts[k + 1] - begin;
    if (n < 2) return;
    std::uint32_t* a = s.order + begin;
    if (n <= insertion_limit) {
      for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint32_t v = a[i];
        std::uint32_t j = i;
        for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
        a[j] = v;
      }
      return;
    }
    for (std::uint32_t i = n / 2; i-- > 0;) sift_down(a, i, n);
    for (std::uint32_t last = n; last-- > 1;) {
      const std::uint32_t v = a[0];
      a[0] = a[last];
      a[last] = v;
      sift_down(a, 0, last);
    }
  }
};

}  // namespace

SplatBuffers::SplatBuffers(sycl::queue& queue, std::int32_t width, std::int32_t height, std::size_t capacity)
    : splats_(count_range(checked_capacity(capacity)), queue),
      order_(count_range(capacity), queue),
      pairs_(count_range(2 * capacity), queue),
      counts_(count_range(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)), queue),
      starts_(count_range(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) + 1), queue),
      row_totals_(count_range(static_cast<std::size_t>(height) + 1), queue) {
  queue.memset(counts_.data(), 0, counts_.byte_size());
}

SplatScratch SplatBuffers::scratch() const {
  return SplatScratch{splats_.data(),  order_.data(),      pairs_.data(),   counts_.data(),
                      starts_.data(),  row_totals_.data(), splats_.count()};
}

void submit_bucket_splats(sycl::queue& queue, const SplatScratch& s, std::int32_t width, std::int32_t height,
                          std::size_t splats) {
  const std::uint32_t w = static_cast<std::uint32_t>(width);
  const std::uint32_t h = static_cast<std::uint32_t>(height);
  const std::size_t cells = static_cast<std::size_t>(w) * h;
  const spread_layout rows = spread_layout_of(static_cast<std::size_t>(height), 1, ordered_spread_factor);
  queue.parallel_for(sycl::range<1>(rows.items()), row_starts_kernel{s, w, rows});
  queue.single_task(row_offsets_kernel{s, h, cells});
  queue.parallel_for(sycl::range<2>(h, w), absolute_starts_kernel{s});
  const spread_layout blocks = spread_layout_of((splats + fill_block - 1) / fill_block, 1, ordered_spread_factor);
  if (splats > 0) queue.parallel_for(sycl::range<1>(blocks.items()), fill_kernel{s, splats, blocks});
  queue.parallel_for(sycl::range<1>(rows.items()), sort_kernel{s, w, rows});
}

}  // namespace arrakis
