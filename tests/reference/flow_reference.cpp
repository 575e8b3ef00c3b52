/*
 * Builds a flow map one particle at a time. It fills pits in the heights through a Laplacian
 * pyramid, seeds jittered particles per cell, shuffles them and splits them into at most 32
 * batches. It traces each particle downhill with a randomly bent heading. Random numbers come from
 * xorshift32 states, and the particle's index fixes its stream. After each batch, visit counts are
 * folded into a saturating flow sum and raise the working heights that the next batch traces over.
 */
#include "reference/flow_reference.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "resampling/pyramid.hpp"
#include "resampling/resampling.hpp"

namespace flow_reference {

// Bilinear sample at cell-centred coordinates: subtracting 0.5 makes p = (c+0.5, r+0.5) land
// exactly on cell (r, c). Neighbours are clamped, so points beyond the grid read the border. For p
// = (2.5, 1.5), fx = fy = 0, h = at(1,2) and gx = at(1,3) − at(1,2).
Sample sample(const Grid& g, Point p) {
  const float u = p.x - 0.5f;
  const float v = p.y - 0.5f;
  const int c0 = static_cast<int>(std::floor(u));
  const int r0 = static_cast<int>(std::floor(v));
  const auto col = [&](int c) { return std::min(std::max(c, 0), g.cols - 1); };
  const auto row = [&](int r) { return std::min(std::max(r, 0), g.rows - 1); };
  const float fx = u - std::floor(u);
  const float fy = v - std::floor(v);
  const float a = g.at(row(r0), col(c0));
  const float b = g.at(row(r0), col(c0 + 1));
  const float c = g.at(row(r0 + 1), col(c0));
  const float d = g.at(row(r0 + 1), col(c0 + 1));
  Sample s;
  s.h = (1.0f - fy) * ((1.0f - fx) * a + fx * b) + fy * ((1.0f - fx) * c + fx * d);
  s.gx = (1.0f - fy) * (b - a) + fy * (d - c);
  s.gy = (1.0f - fx) * (c - a) + fx * (d - b);
  return s;
}

// Keeps p inside [0, cols−1) × [0, rows−1), so truncating p to ints in trace always names an
// existing cell.
bool live(const Grid& g, Point p) {
  return p.x >= 0.0f && p.x < static_cast<float>(g.cols) - 1.0f && p.y >= 0.0f &&
         p.y < static_cast<float>(g.rows) - 1.0f;
}

// Xorshift32 with shifts 13, 17, 5; a zero state stays zero, which is why callers replace zero
// with 0xA2351342 first.
std::uint32_t next_state(std::uint32_t s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

float unit_draw(std::uint32_t s) { return static_cast<float>(s * 625341313u - 1u) * 0x1p-32f; }

// The limit is the largest multiple of bound not above 2^32, and draws at or past it are rejected
// so the modulo is unbiased. For bound 3, limit = 3 × 1431655765 = 4294967295, so only that one
// value is redrawn. A non-null `rejected` counts the discarded draws.
std::uint32_t draw_below(std::mt19937& twister, std::uint32_t bound, int* rejected) {
  if (bound == 1) return 0;  // a single choice takes no draw
  const std::uint64_t limit = static_cast<std::uint64_t>(bound) * ((std::uint64_t{1} << 32) / bound);
  for (;;) {
    const std::uint64_t v = twister();
    if (v < limit) return static_cast<std::uint32_t>(v % bound);
    if (rejected != nullptr) ++*rejected;
  }
}

// With no density, or a one-cell density grid, every cell gets a particle. Otherwise one draw per
// cell keeps it when the draw is below the density. Kept particles take two more draws, y first,
// then x, each placed at cell + 0.1 + 0.8 × fraction. Reordering the draws shifts every later
// particle.
std::vector<Point> seed(const Grid* density, int width, int height, std::uint32_t seed_value) {
  std::vector<Point> out;
  std::uint32_t s = seed_value == 0 ? 0xA2351342u : seed_value;
  const bool every_cell = density == nullptr || density->cells.size() == 1;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      if (!every_cell) {
        s = next_state(s);
        if (unit_draw(s) >= density->at(r, c)) continue;
      }
      s = next_state(s);
      const float first = static_cast<float>(s * 625341313u - 1u);
      s = next_state(s);
      const float second = static_cast<float>(s * 625341313u - 1u);
      const float scale = 0.8f * 0x1p-32f;
      out.push_back(Point{std::fma(second, scale, static_cast<float>(c) + 0.1f),
                          std::fma(first, scale, static_cast<float>(r) + 0.1f)});
    }
  return out;
}

// Builds 32 unit vectors at multiples of π/16 around the full circle, with angles evaluated in
// double. They are shuffled with seed + 14, so the order differs from the particle shuffle made
// with the plain seed.
std::vector<Point> directions(std::uint32_t seed_value) {
  std::vector<Point> table;
  const float step = static_cast<float>(3.14159265358979323846 / 16.0);
  for (int k = 0; k < 32; ++k) {
    const float a = static_cast<float>(k) * step;
    table.push_back(Point{static_cast<float>(std::cos(static_cast<double>(a))),
                          static_cast<float>(std::sin(static_cast<double>(a)))});
  }
  shuffle(table, seed_value + 14u);
  return table;
}

// The chunk is ceil(n/32), so there are at most 32 batches. Within each batch, its last `full`
// particles run at full length and the rest take 16 steps. For n = 1000: chunk 32, full 31, so
// batches are {short 1, full 31}, with a final batch of 8 being {0, 8}. For n = 10, full is 0 and
// every particle is short.
std::vector<BatchRow> batches(int n, int* full_per_batch) {
  const int chunk = (n + 31) / 32;
  const int full = std::min(n, 262144) / 32;
  if (full_per_batch != nullptr) *full_per_batch = full;
  std::vector<BatchRow> rows;
  for (int start = 0; start < n; start += chunk) {
    const int b = std::min(chunk, n - start);
    rows.push_back(BatchRow{start, std::max(b - full, 0), std::min(full, b)});
  }
  return rows;
}

// w is the batch's step budget: short × min(length, 16) + full × length. The result is a + c·(a −
// n/w), where c runs from −0.25 toward −0.95 as the particle count approaches the cell count.
float weight(int n, int short_count, int full_per_batch, float length, double cells) {
  const float m = std::min(length, 16.0f);
  const float w = std::fma(static_cast<float>(short_count), m, length * static_cast<float>(full_per_batch));
  const float a = (1.0f / w) * ((m + length) * static_cast<float>(short_count + full_per_batch));
  const float c = -0.25f - (0.7f * static_cast<float>(n)) / static_cast<float>(cells);
  return std::fma(c, std::fma(-(1.0f / w), static_cast<float>(n), a), a);
}

// The state starts at index + seed and advances once before the loop and once per move. The first
// heading is straight downhill, and a flat or NaN gradient at the start records no visit. The cell
// is marked before each move, so the start cell counts. With step_limit 16, at most 15 moves and
// 15 visits occur.
void trace(const Grid& heights, Grid& visits, Point p, std::uint32_t k, std::uint32_t seed_value,
           std::uint32_t step_limit, const std::vector<Point>& table) {
  std::uint32_t s = k + seed_value;
  if (s == 0) s = 0xA2351342u;
  if (!live(heights, p)) return;
  const Sample first = sample(heights, p);
  const float len0 = std::sqrt(first.gx * first.gx + first.gy * first.gy);
  if (!(len0 > 0.0f)) return;
  s = next_state(s);
  float dx = -first.gx / len0;
  float dy = -first.gy / len0;
  float prev = first.h;
  std::uint32_t moves = 0;
  std::uint32_t uphill = 0;
  // Allows 8% of the step limit in non-descending steps, at least 4; for a limit of 100 that is 8.
  const float uphill_limit = std::max(0.08f * static_cast<float>(step_limit), 4.0f);
  while (true) {
    visits.at(static_cast<int>(p.y), static_cast<int>(p.x)) += 1.0f;
    p.x += dx;
    p.y += dy;
    if (!live(heights, p)) return;
    s = next_state(s);
    const Sample here = sample(heights, p);
    const float len = std::sqrt(here.gx * here.gx + here.gy * here.gy);
    if (len > 0.0f) {
      // The low five bits of the scaled state pick one of the 32 table entries. Where the gradient
      // is zero, the heading is kept unchanged.
      const Point r = table[(s * 625341313u + 0x7FFFFFFFu) & 31u];
      const float tx = 1.2f * dx - here.gx / len + 0.7f * r.x;
      const float ty = 1.2f * dy - here.gy / len + 0.7f * r.y;
      const float tl = std::sqrt(tx * tx + ty * ty);
      dx = tx / tl;
      dy = ty / tl;
    }
    if (!(here.h < prev)) ++uphill;
    prev = here.h;
    ++moves;
    if (static_cast<float>(uphill) > uphill_limit || moves == step_limit - 1u) return;
  }
}

// Reads from a copy, so the result does not depend on visiting order. A cell at or below the
// second-lowest of its 3–8 neighbours is raised to it and masked; equality also masks it. A lone
// neighbour is used as is, and no neighbours yields the float maximum.
void fill_pass(Grid& heights, Grid* mask) {
  const Grid before = heights;
  for (int i = 0; i < heights.rows; ++i)
    for (int j = 0; j < heights.cols; ++j) {
      std::vector<float> around;
      for (int r = i - 1; r <= i + 1; ++r)
        for (int c = j - 1; c <= j + 1; ++c)
          if ((r != i || c != j) && r >= 0 && c >= 0 && r < heights.rows && c < heights.cols)
            around.push_back(before.at(r, c));
      std::sort(around.begin(), around.end());
      const float p = around.empty() ? 3.4028235e38f : around.size() == 1 ? around[0] : around[1];
      if (before.at(i, j) <= p) {
        heights.at(i, j) = p;
        if (mask != nullptr) mask->at(i, j) = 1.0f;
      }
    }
}

// There are n = trunc(log2(cols/128)) levels. Under 512 columns no halving happens, and the
// heights return without any fill pass. The finest level itself is never filled directly.
Grid fill_pits_pyramid(const Grid& heights) {
  const int n = static_cast<int>(std::trunc(std::log2(static_cast<float>(heights.cols) * 0.0078125f)));
  struct Level {
    Grid data, detail, mask;
  };
  std::deque<Level> levels;
  levels.push_back(Level{heights, Grid(heights.rows, heights.cols), Grid()});
  for (int k = 1; k < n; ++k) {
    Level& fine = levels.back();
    Grid coarse(std::max(fine.data.rows / 2, 1), std::max(fine.data.cols / 2, 1));
    for (int i = 0; i < coarse.rows; ++i)
      for (int j = 0; j < coarse.cols; ++j) coarse.at(i, j) = resampling::downsample_magic_cell(View{&fine.data}, i, j);
    for (int i = 0; i < fine.data.rows; ++i)
      for (int j = 0; j < fine.data.cols; ++j)
        fine.detail.at(i, j) = pyramid::laplacian_detail(fine.data.at(i, j), pyramid::gather_quad(View{&coarse}, i, j));
    levels.push_back(Level{coarse, Grid(coarse.rows, coarse.cols), Grid(coarse.rows, coarse.cols, 0.0f)});
  }
  while (levels.size() > 1) {
    Level& coarse = levels.back();
    for (int pass = 0; pass < 20; ++pass) fill_pass(coarse.data, &coarse.mask);
    Level& fine = levels[levels.size() - 2];
    for (int i = 0; i < fine.data.rows; ++i)
      for (int j = 0; j < fine.data.cols; ++j) {
        const float m = pyramid::laplacian_upsample(pyramid::gather_quad(View{&coarse.mask}, i, j));
        // Where the upsampled mask shows filling, detail is dropped and the coarse values take
        // over.
        const float k = m < 0.001f ? fine.detail.at(i, j) : -0.0f;
        fine.data.at(i, j) = pyramid::laplacian_fold(pyramid::gather_quad(View{&coarse.data}, i, j), k, 1.0f);
      }
    levels.pop_back();
  }
  return levels.front().data;
}

// The steps run in this order: fill, seed, shuffle, table, batches. With no particles, the result
// has zero flow and zero batches. A negative max_batches runs every batch.
Result run(const Settings& s, const Grid& heights, const Grid* density, int max_batches) {
  Result result;
  result.flow = Grid(s.height, s.width, 0.0f);
  result.work_heights = fill_pits_pyramid(heights);
  std::vector<Point> particles = seed(density, s.width, s.height, s.seed);
  if (particles.empty()) return result;
  shuffle(particles, s.seed);
  const std::vector<Point> table = directions(s.seed);
  const int n = static_cast<int>(particles.size());
  int full = 0;
  const std::vector<BatchRow> rows = batches(n, &full);
  const float length = std::fma(static_cast<float>(s.width), s.step_factor, 2.0f);
  const std::uint32_t full_limit = static_cast<std::uint32_t>(static_cast<std::int64_t>(length));
  const float h = 0.00001f * s.height_feedback;
  Grid visits(s.height, s.width, 0.0f);
  for (const BatchRow& b : rows) {
    if (max_batches >= 0 && result.batches_run == max_batches) break;
    for (int i = 0; i < b.short_count; ++i)
      trace(result.work_heights, visits, particles[b.start + i], b.start + i, s.seed, 16, table);
    for (int i = 0; i < b.full_count; ++i) {
      const int k = b.start + b.short_count + i;
      trace(result.work_heights, visits, particles[k], k, s.seed, full_limit, table);
    }
    const float f = weight(n, b.short_count, full, length, static_cast<double>(s.width) * s.height);
    for (std::size_t c = 0; c < visits.cells.size(); ++c) {
      const float g = visits.cells[c];
      const float t = f * g;
      // t/32/(t+8) saturates toward 1/32 per batch; for t = 8 it adds 0.015625. Heights rise by h
      // × visits, so later batches trace over earlier paths.
      result.flow.cells[c] += (t * 0.03125f) / (t + 8.0f);
      result.work_heights.cells[c] = std::fma(h, g, result.work_heights.cells[c]);
      visits.cells[c] = 0.0f;
    }
    ++result.batches_run;
  }
  return result;
}

}  // namespace flow_reference
