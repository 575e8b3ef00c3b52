// The ordered splat sums (dunes/ordered_splats.hpp) against the plain
// one-after-another sums: each splat's four corner terms added to the grid in
// index order, a cell's own lift subtracted when its splat comes. Cells that
// gather one to dozens of splats, splats whose corner rows fall in two bands,
// splats at the last corner row and column, and every execution mode; the
// streaks drawn in rounds that fit a small scratch.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <hostsycl/sim.hpp>

#include "dunes/ordered_splats.hpp"
#include "dunes/passes.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace arrakis;

// Corner terms of the landing rule: amount (1 − fx) (1 − fy), amount fx (1 − fy),
// amount (1 − fx) fy, amount fx fy.
struct bilinear_rule {
  static float term(float amount, float fx, float fy, unsigned corner) {
    const float wx = (corner & 1u) != 0 ? fx : 1.0f - fx;
    const float wy = (corner & 2u) != 0 ? fy : 1.0f - fy;
    return amount * wx * wy;
  }
};

struct RecordedSplat {
  bool present;
  int x0, y0;
  float fx, fy, amount;
};

struct splat_record_kernel {
  SplatScratch scratch;
  const RecordedSplat* splats;
  int width;

  void operator()(sycl::item<1> item) const {
    const RecordedSplat& r = splats[item[0]];
    const std::uint32_t id = static_cast<std::uint32_t>(item[0]);
    if (!r.present) {
      record_no_splat(scratch, id);
      return;
    }
    record_splat(scratch, id, splat_corner{r.x0, r.y0, r.fx, r.fy}, width, r.amount);
  }
};

// Splats of amounts over several orders of magnitude (so that the order of
// the additions shows in the bits): every tenth splat lands at corner
// (3, 2), which gathers a long list; the others land by a hash, some at the
// last corner column and row; one splat in seven is absent.
std::vector<RecordedSplat> splats_of(int width, int height, std::size_t count) {
  std::vector<RecordedSplat> splats(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t h = static_cast<std::uint32_t>(i + 1) * 2654435761u;
    RecordedSplat& s = splats[i];
    s.present = i % 7 != 3;
    s.x0 = i % 10 == 0 ? 3 : static_cast<int>(h % static_cast<std::uint32_t>(width - 1));
    s.y0 = i % 10 == 0 ? 2 : static_cast<int>((h >> 12) % static_cast<std::uint32_t>(height - 1));
    s.fx = static_cast<float>((h >> 4) & 1023u) / 1024.0f;
    s.fy = static_cast<float>((h >> 14) & 1023u) / 1024.0f;
    s.amount = static_cast<float>((h >> 20) + 1u) * (i % 3 == 0 ? 1e-3f : 7.0f);
  }
  return splats;
}

// The sums made one splat after another, from `start`.
std::vector<float> one_after_another(const std::vector<RecordedSplat>& splats, int width, std::vector<float> grid,
                                     bool own) {
  for (std::size_t i = 0; i < splats.size(); ++i) {
    const RecordedSplat& s = splats[i];
    if (!s.present) continue;
    if (own) grid[i] -= s.amount;
    const std::size_t k = static_cast<std::size_t>(s.y0) * width + s.x0;
    const std::size_t corners[4] = {k, k + 1, k + width, k + width + 1};
    for (unsigned c = 0; c < 4; ++c) grid[corners[c]] += bilinear_rule::term(s.amount, s.fx, s.fy, c);
  }
  return grid;
}

std::vector<float> ordered(sycl::queue& queue, const std::vector<RecordedSplat>& splats, int width, int height,
                           std::vector<float> grid, bool own, bool from_zero) {
  const SplatBuffers buffers(queue, width, height, splats.size());
  const SplatScratch scratch = buffers.scratch();
  queue.parallel_for(sycl::range<1>(splats.size()), splat_record_kernel{scratch, splats.data(), width});
  submit_ordered_sums<bilinear_rule>(queue, scratch, splats.size(), grid.data(), width, height, own, from_zero);
  queue.wait_and_throw();
  return grid;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> bits(v.size());
  std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
  return bits;
}

class OrderedSplats : public vorn_test::RuntimeStateTest {
 protected:
  sycl::queue queue = vorn_test::make_library_queue(sycl::device(sycl::cpu_selector_v));
};

// 13 × 9 is one band of rows; 13 × 40 three, with splats whose corner rows
// fall in two of them.
struct GridShape {
  int width;
  int height;
};

TEST_F(OrderedSplats, SumInSplatOrderInEveryModeWithAndWithoutTheOwnLift) {
  for (const GridShape shape : {GridShape{13, 9}, GridShape{13, 40}}) {
    SCOPED_TRACE(shape.height);
    const int width = shape.width, height = shape.height;
    const std::size_t cells = static_cast<std::size_t>(width) * height;
    // As many splats as cells (a splat a cell, its own lift at its own cell),
    // and three times as many (terms only, summed from +0).
    const std::vector<RecordedSplat> per_cell = splats_of(width, height, cells);
    const std::vector<RecordedSplat> many = splats_of(width, height, 3 * cells);
    std::vector<float> start(cells);
    for (std::size_t c = 0; c < cells; ++c) start[c] = static_cast<float>(c % 5) * 0.37f;
    const std::vector<float> expected_own = one_after_another(per_cell, width, start, true);
    const std::vector<float> expected_many = one_after_another(many, width, std::vector<float>(cells, 0.0f), false);
    ASSERT_NE(bits_of(one_after_another(std::vector<RecordedSplat>(many.rbegin(), many.rend()), width,
                                        std::vector<float>(cells, 0.0f), false)),
              bits_of(expected_many))
        << "the splats must be such that the order of the additions shows";

    for (const hostsycl::exec_mode mode : {hostsycl::exec_mode::serial, hostsycl::exec_mode::reverse,
                                           hostsycl::exec_mode::shuffled, hostsycl::exec_mode::parallel}) {
      SCOPED_TRACE(static_cast<int>(mode));
      const hostsycl::scoped_exec_mode scoped(mode);
      EXPECT_EQ(bits_of(ordered(queue, per_cell, width, height, start, true, false)), bits_of(expected_own));
      // from_zero ignores what the grid held.
      EXPECT_EQ(bits_of(ordered(queue, many, width, height, start, false, true)), bits_of(expected_many));
    }
  }
}

// The streaks drawn in rounds of three streaks (a scratch of 3 n + 1 splats)
// give the bits of one round holding them all, in every mode: the rounds
// keep each cell's terms in streak order.
TEST_F(OrderedSplats, StreaksInRoundsGiveTheBitsOfOneRound) {
  const int width = 80, height = 64;  // 20 streaks of 5 steps
  const std::size_t cells = static_cast<std::size_t>(width) * height;
  std::vector<float> wind_x(cells), wind_y(cells);
  for (std::size_t c = 0; c < cells; ++c) {
    const float a = 0.37f * static_cast<float>(c % 17) + 0.11f * static_cast<float>(c / 23);
    wind_x[c] = std::cos(a);
    wind_y[c] = std::sin(a);
  }
  const auto draw = [&](std::size_t capacity) {
    std::vector<float> streaks(cells, -1.0f);
    const SplatBuffers buffers(queue, width, height, capacity);
    DuneGrids grids{};
    grids.streaks = streaks.data();
    grids.wind_x = wind_x.data();
    grids.wind_y = wind_y.data();
    grids.width = width;
    grids.height = height;
    grids.splats = buffers.scratch();
    submit_streaks(queue, grids);
    queue.wait_and_throw();
    return streaks;
  };
  std::vector<float> whole;
  {
    const hostsycl::scoped_exec_mode serial(hostsycl::exec_mode::serial);
    whole = draw(100);
  }
  for (const hostsycl::exec_mode mode : {hostsycl::exec_mode::serial, hostsycl::exec_mode::shuffled,
                                         hostsycl::exec_mode::parallel}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const hostsycl::scoped_exec_mode scoped(mode);
    EXPECT_EQ(bits_of(draw(16)), bits_of(whole));
  }
}

}  // namespace
