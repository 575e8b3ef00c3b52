// The visit log's pool and the band sums (ordered_visits.hpp).
#include "color_transport/ordered_visits.hpp"

#include "kernel/grid_index.hpp"
#include "runtime/async_errors.hpp"
#include "kernel/spread_launch.hpp"

namespace color_transport {
namespace {

using read_accessor = sycl::accessor<float, 2, sycl::access_mode::read, sycl::target::device>;
using sums_accessor = sycl::accessor<ColorSums, 2, sycl::access_mode::read_write, sycl::target::device>;

sycl::range<1> count_range(std::size_t count) { return sycl::range<1>(count); }

// Page indices are 32-bit, with no_page kept apart.
std::size_t checked_pages(std::size_t pages) {
  if (pages >= no_page) throw_device_allocation_failure();
  return pages;
}

struct band_sum_kernel {
  VisitLogView log;
  read_accessor plane_1;
  read_accessor plane_2;
  read_accessor plane_3;
  sums_accessor sums;
  std::uint32_t blocks;

  // A band per item (band, 0); the other items of its row return at once.
  void operator()(sycl::item<2> item) const {
    if (item[1] != 0) return;
    const FlatPlanes planes{data_of(plane_1), data_of(plane_2), data_of(plane_3)};
    sum_band(log, static_cast<std::uint32_t>(item[0]), blocks, planes, data_of(sums));
  }
};

}  // namespace

VisitBands visit_bands(std::int32_t height) {
  const auto rows = static_cast<std::uint64_t>(height);
  const auto bands_at = [rows](std::uint32_t shift) { return (rows + (std::uint64_t{1} << shift) - 1) >> shift; };
  std::uint32_t shift = 0;
  while ((std::uint32_t{1} << shift) < min_band_rows) ++shift;
  while (bands_at(shift) > max_bands) ++shift;
  return VisitBands{shift, static_cast<std::uint32_t>(bands_at(shift))};
}

VisitLog::VisitLog(sycl::queue& queue, std::int32_t width, std::int32_t height, std::size_t pages)
    : width_(width),
      cells_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)),
      bands_(visit_bands(height)),
      chains_(count_range(static_cast<std::size_t>(bands_.count) * max_batch_blocks), queue),
      claimed_(count_range(1), queue),
      entries_(count_range(0), queue),
      next_(count_range(0), queue) {
  make_pool(queue, pages);
}

void VisitLog::make_pool(sycl::queue& queue, std::size_t pages) {
  checked_pages(pages);
  // The old pool goes first, so that the two are never held at once.
  entries_ = usm_ptr<std::uint32_t, 1>(count_range(0), queue);
  next_ = usm_ptr<std::uint32_t, 1>(count_range(0), queue);
  entries_ = usm_ptr<std::uint32_t, 1>(count_range(byte_count(pages, page_entries * sizeof(std::uint32_t)) / sizeof(std::uint32_t)), queue);
  next_ = usm_ptr<std::uint32_t, 1>(count_range(pages), queue);
}

VisitLogView VisitLog::view() const {
  return VisitLogView{entries_.data(),
                      next_.data(),
                      chains_.data(),
                      claimed_.data(),
                      static_cast<std::uint32_t>(next_.count()),
                      static_cast<std::uint32_t>(width_),
                      static_cast<std::uint32_t>(cells_),
                      bands_.shift,
                      bands_.count};
}

void VisitLog::start_batch(sycl::queue& queue) {
  std::uint64_t* claimed = claimed_.data();
  queue.single_task([=] { *claimed = 0; });
}

bool VisitLog::grew_after_overflow(sycl::queue& queue) {
  std::uint64_t claimed = 0;
  queue.memcpy(&claimed, claimed_.data(), sizeof claimed);
  // After a device error the counter may be what no kernel wrote (its
  // zeroing failed): the run ends instead of growing the pool to it.
  end_run_after_device_error(queue);
  if (claimed <= next_.count()) return false;
  // A quarter more, so that a later batch with a few more visits fits too;
  // a count past the page indices fails in make_pool.
  const std::uint64_t margin = claimed / 4;
  make_pool(queue, static_cast<std::size_t>(claimed < no_page - margin ? claimed + margin : claimed));
  return true;
}

void sum_visits(sycl::queue& queue, const VisitLogView& log, std::uint32_t blocks, const SumGrids& grids) {
  queue.submit([&](sycl::handler& cgh) {
    const band_sum_kernel kernel{log,
                                 read_accessor(grids.plane_1, cgh, sycl::read_only),
                                 read_accessor(grids.plane_2, cgh, sycl::read_only),
                                 read_accessor(grids.plane_3, cgh, sycl::read_only),
                                 sums_accessor(grids.sums, cgh, sycl::read_write),
                                 blocks};
    cgh.parallel_for(sycl::range<2>(log.bands, spread_row_items(log.bands)), kernel);
  });
}

}  // namespace color_transport
