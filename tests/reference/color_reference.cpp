/*
 * Replays the colour transport on the host. run copies the three colour planes, fills pits in the
 * heights, and seeds and shuffles particles through flow_reference. It then traces the particles
 * batch by batch: short-limited ones first, then full-length ones. Each trace follows the downhill
 * gradient, optionally with wander from a 32-entry direction table, and adds the colour it carries
 * to per-cell sums and visit counts. At random spacings it picks up the local colour again. After
 * each batch, every visited cell blends toward the visit-weighted mean of the carried colour, the
 * heights rise by visits times the feedback, and the sums and visits are cleared.
 */
#include "reference/color_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace color_reference {

namespace fr = flow_reference;

// The interval grows exponentially with carry distance and linearly with the row count, and a
// quadratic term is added above 0.95. Example with 100 rows and a = 1: the first term is 0.678 ×
// (e⁵ − 1) ≈ 100. The second factor is 0.05² × 400 = 1, times 100 gives 100, so the total is about
// 200.
float pickup_interval(int rows, float carry_distance) {
  const float h = static_cast<float>(rows);
  const float a = carry_distance;
  const float first = (0.0067836549f * h) * (std::exp(5.0f * a) - 1.0f);
  const float second_factor = a < 0.95f ? 0.0f : (a - 0.95f) * (a - 0.95f) * 400.0f;
  return std::fma(second_factor, h, first);
}

void trace(const Grid& heights, const Grid* const planes[3], Grid* const sums[3], Grid& visits, const Grid* scale,
           Point p, std::uint32_t k, std::uint32_t seed, float step_limit, float pickup, bool wander,
           const std::vector<Point>& table) {
  std::uint32_t s = k + seed;
  // A zero state is replaced by a fixed non-zero value, so the generator never starts from zero.
  if (s == 0) s = 0xA2351342u;
  if (!fr::live(heights, p)) return;
  const fr::Sample first = fr::sample(heights, p);
  const float g2 = first.gx * first.gx + first.gy * first.gy;
  // A NaN gradient, or one whose squared length is below the smallest normal float, counts as flat
  // ground: the particle leaves nothing.
  if (std::isnan(g2) || g2 < 1.17549435e-38f) return;
  int r = static_cast<int>(p.y);
  int c = static_cast<int>(p.x);
  const float f = scale != nullptr ? scale->at(r, c) : 1.0f;
  // The step budget scales with the scale grid's value at the start cell, less one move.
  const float limit = std::fma(f, step_limit, -1.0f);
  const float raw = 0.2f * step_limit;
  // The uphill allowance is a fifth of the step limit, truncated, saturated at the int maximum, 0
  // for NaN, and never below 4. For example, a limit of 16 gives 3.2, which is raised to 4; a
  // limit of 100 gives 20.
  const int uphill_limit = std::max(std::isnan(raw) ? 0 : raw >= 2147483648.0f ? 2147483647 : static_cast<int>(raw), 4);
  s = fr::next_state(fr::next_state(s));
  // The particle carries its start cell's colour until the first pick-up mark, which is one draw
  // scaled by the interval.
  float mark = fr::unit_draw(s) * pickup;
  const float len0 = std::sqrt(g2);
  float dx = -first.gx / len0;
  float dy = -first.gy / len0;
  float colour[3] = {planes[0]->at(r, c), planes[1]->at(r, c), planes[2]->at(r, c)};
  float moves = 0.0f;
  long uphill = 0;
  float prev = first.h;
  while (true) {
    r = static_cast<int>(p.y);
    c = static_cast<int>(p.x);
    // The sums and visits are added before moving, so the start cell and every cell stood on count
    // once per arrival.
    for (int n = 0; n < 3; ++n) sums[n]->at(r, c) += colour[n];
    visits.at(r, c) += 1.0f;
    // On reaching the mark, the particle takes the current cell's colour and the mark advances by
    // another scaled draw, so pick-ups come at random spacings.
    if (moves >= mark) {
      for (int n = 0; n < 3; ++n) colour[n] = planes[n]->at(r, c);
      s = fr::next_state(s);
      mark = std::fma(fr::unit_draw(s), pickup, mark);
    }
    p.x += dx;
    p.y += dy;
    if (!fr::live(heights, p)) return;
    s = fr::next_state(s);
    const fr::Sample here = fr::sample(heights, p);
    const float len = std::sqrt(here.gx * here.gx + here.gy * here.gy);
    // On zero gradient the previous direction is kept.
    if (len > 0.0f) {
      Point q{0.0f, 0.0f};
      // The hashed state's low five bits pick one of the 32 table directions.
      if (wander) q = table[(s * 625341313u + 0x7FFFFFFFu) & 31u];
      // The new direction is 0.9 of the old one plus the unit downhill vector plus 0.7 of the
      // wander vector, renormalised.
      const float tx = 0.9f * dx - here.gx / len + 0.7f * q.x;
      const float ty = 0.9f * dy - here.gy / len + 0.7f * q.y;
      const float tl = std::sqrt(tx * tx + ty * ty);
      dx = tx / tl;
      dy = ty / tl;
    }
    moves += 1.0f;
    if (here.h >= prev) ++uphill;
    prev = here.h;
    // A move counts as uphill when the height does not drop. The trace ends after more than
    // uphill_limit such moves, or when the move count reaches the scaled limit.
    if (uphill > uphill_limit || moves >= limit) return;
  }
}

namespace {

// The least and greatest number of a plane, −0 counting below +0; +inf and
// −inf (holding nothing) for a plane of NaN alone.
std::pair<float, float> input_range(const Grid& plane) {
  float least = std::numeric_limits<float>::infinity();
  float greatest = -least;
  bool any = false;
  for (const float v : plane.cells) {
    if (std::isnan(v)) continue;
    if (!any || v < least || (v == least && std::signbit(v))) least = v;
    if (!any || v > greatest || (v == greatest && !std::signbit(v))) greatest = v;
    any = true;
  }
  if (!any) return {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  return {least, greatest};
}

}  // namespace

Result run(const Settings& s, const Grid& heights, const Grid planes[3], const Grid* density, const Grid* scale,
           int max_batches) {
  Result result;
  for (int n = 0; n < 3; ++n) result.planes[n] = planes[n];
  result.work_heights = fr::fill_pits_pyramid(heights);
  std::vector<Point> particles = fr::seed(density, s.width, s.height, s.seed);
  // With no particles, the result keeps the input planes and the pit-filled heights, with zero
  // batches run.
  if (particles.empty()) return result;
  fr::shuffle(particles, s.seed);
  const std::vector<Point> table = fr::directions(s.seed);
  const int n = static_cast<int>(particles.size());
  int full = 0;
  const std::vector<fr::BatchRow> rows = fr::batches(n, &full);
  // The full path length is width × step_factor + 2 moves; short particles are capped at 16 of
  // them.
  const float length = std::fma(static_cast<float>(s.width), s.step_factor, 2.0f);
  const float short_limit = std::min(length, 16.0f);
  // This is the weight of a cell's own colour in the blend, and it shrinks as deposit strength
  // grows. Strength 0.5 gives 16/0.6 − 14 ≈ 12.67. Above about 1.043 it turns negative, and
  // clamping is then off.
  const float own = 16.0f / (s.deposit_strength + 0.1f) - 14.0f;
  // With blend in [0, 1] and own >= 0, every blend is held to its plane's
  // range at the start of the run.
  const bool held = s.blend >= 0.0f && s.blend <= 1.0f && own >= 0.0f;
  std::pair<float, float> ranges[3];
  for (int p = 0; p < 3; ++p) ranges[p] = input_range(planes[p]);
  const float pickup = pickup_interval(s.height, s.carry_distance);
  const float h = 0.00001f * s.height_feedback;
  // A one-cell scale grid is treated as no scale.
  const Grid* scale_grid = scale != nullptr && scale->cells.size() != 1 ? scale : nullptr;
  Grid sum_grids[3] = {Grid(s.height, s.width), Grid(s.height, s.width), Grid(s.height, s.width)};
  Grid* const sums[3] = {&sum_grids[0], &sum_grids[1], &sum_grids[2]};
  const Grid* const plane_ptrs[3] = {&result.planes[0], &result.planes[1], &result.planes[2]};
  Grid visits(s.height, s.width);
  for (const fr::BatchRow& b : rows) {
    // The limit is checked before a batch starts, so exactly max_batches batches run.
    if (max_batches >= 0 && result.batches_run == max_batches) break;
    for (int i = 0; i < b.short_count; ++i)
      trace(result.work_heights, plane_ptrs, sums, visits, scale_grid, particles[b.start + i], b.start + i, s.seed,
            short_limit, pickup, !s.disable_wander, table);
    for (int i = 0; i < b.full_count; ++i) {
      const int k = b.start + b.short_count + i;
      trace(result.work_heights, plane_ptrs, sums, visits, scale_grid, particles[k], k, s.seed, length, pickup,
            !s.disable_wander, table);
    }
    const float f = fr::weight(n, b.short_count, full, length, static_cast<double>(s.width) * s.height);
    for (std::size_t cell = 0; cell < visits.cells.size(); ++cell) {
      const float v = visits.cells[cell];
      if (v > 0.0f) {
        for (int p = 0; p < 3; ++p) {
          const float colour = result.planes[p].cells[cell];
          const float d = f * v + own;
          // target = (f·sum + own·colour)/(f·visits + own), and mixed moves the colour toward it
          // by blend. Example: colour 0, own 12.67, f 1, two visits carrying 1 each give target
          // 2/14.67 ≈ 0.136, so blend 0.5 yields ≈ 0.068.
          const float target = (f * sums[p]->cells[cell] + own * colour) / d;
          const float mixed = colour - s.blend * (colour - target);
          // A non-positive denominator or a non-finite blend leaves the colour unchanged.
          if (d > 0.0f && std::isfinite(mixed))
            result.planes[p].cells[cell] = held ? std::clamp(mixed, ranges[p].first, ranges[p].second) : mixed;
        }
      }
      // The height feedback reaches every cell; unvisited cells add zero. The grids are cleared
      // here so the next batch starts from zero.
      result.work_heights.cells[cell] = std::fma(h, v, result.work_heights.cells[cell]);
      visits.cells[cell] = 0.0f;
      for (int p = 0; p < 3; ++p) sums[p]->cells[cell] = 0.0f;
    }
    ++result.batches_run;
  }
  return result;
}

}  // namespace color_reference
