// The reference transcription (see thermal_reference.hpp).
#include "reference/thermal_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace thermal_reference {
namespace {

// When either argument is NaN the comparison fails and b is returned, so the order matters:
// max_of(NaN, 0) gives 0 but max_of(0, NaN) gives NaN. min_of behaves the same way.
float max_of(float a, float b) { return a > b ? a : b; }
float min_of(float a, float b) { return a < b ? a : b; }

// Clamps to [0, extent - 1]: clamp_to(-1, 5) is 0 and clamp_to(5, 5) is 4.
int clamp_to(int index, int extent) { return std::max(0, std::min(index, extent - 1)); }

bool on_ring(int i, int j, int rows, int cols) { return i == 0 || j == 0 || i == rows - 1 || j == cols - 1; }

// The eight neighbours, NW, N, NE, W, E, SW, S, SE: column offset, row offset.
constexpr int neighbour_dx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
// The two tables are read together: neighbour n sits at row i + neighbour_dy[n], column j +
// neighbour_dx[n].
constexpr int neighbour_dy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

// Diagonal neighbours count 0.7071 of an edge neighbour's drop.
float weight_of(int dx, int dy) { return dx != 0 && dy != 0 ? 0.7071f : 1.0f; }

}  // namespace

// Example: terrain_size 1000, cols 500 and height_scale 2 give cell_ratio 1. A talus_angle of 45
// gives atan(0.25 * pi), about 0.667. A weathering_focus of 0.25 gives convexity 0 and blend 1. A
// mask or removal map counts only when its setting is on and the grid is not absent.
Values values_for(const Settings& settings, int cols, const Grid& mask, const Grid& removal) {
  Values v;
  v.cell_ratio = settings.terrain_size / (static_cast<float>(cols) * settings.height_scale);
  v.inv_cell_ratio = 1.0f / v.cell_ratio;
  v.talus_slope = static_cast<float>(std::atan(static_cast<double>(settings.talus_angle * 0.0055555557f) * M_PI));
  v.talus_drop = v.talus_slope * v.cell_ratio;
  const float convexity = std::fma(settings.weathering_focus, 1.3333334f, -0.33333334f);
  v.focus_convexity = convexity > 0.0f ? convexity : 0.0f;
  const float blend = 4.0f * settings.weathering_focus;
  v.focus_blend = blend < 1.0f ? blend : 1.0f;
  v.weathering_rate = settings.weathering_rate;
  v.removal_strength = settings.removal_strength;
  v.mask_active = settings.use_weathering_mask && !absent(mask);
  v.removal_active = settings.use_removal_map && !absent(removal);
  return v;
}

// ---- Passes ---------------------------------------------------------------------------

void slope_stencil(bool rest_plane, const Grid& heights, Grid& sediment, Grid& weathering, const Grid& mask,
                   const Values& v, Grid& slope, Grid& rest_x, Grid& rest_y) {
  // Only the cell's own sediment and weathering are changed in place, and heights are only read,
  // so the visiting order does not change the result. In rest-plane mode rest_x and rest_y are
  // written and slope is left as it was; otherwise it is the other way round.
  const int rows = heights.rows;
  const int cols = heights.cols;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      // Clamped indices make a border cell its own missing neighbour: on row 0, N equals h, so h -
      // N is 0.
      const int up = clamp_to(i - 1, rows), down = clamp_to(i + 1, rows);
      const int left = clamp_to(j - 1, cols), right = clamp_to(j + 1, cols);
      const float h = heights.at(i, j);
      const float N = heights.at(up, j), S = heights.at(down, j), W = heights.at(i, left), E = heights.at(i, right);
      const float NW = heights.at(up, left), NE = heights.at(up, right);
      const float SW = heights.at(down, left), SE = heights.at(down, right);

      // The gradient weights add up to one. A rise of 1 per column gives E - W = 2 and a corner
      // term of 4, so gx = 0.625 + 0.375 = 1.
      const float gx = 0.3125f * (E - W) + 0.09375f * ((NE + SE) - (NW + SW));
      const float gy = 0.3125f * (S - N) + 0.09375f * ((SW + SE) - (NW + NE));
      const float edge_drop = max_of(max_of(h - N, h - S), max_of(h - W, h - E));
      const float diag_drop = max_of(max_of(h - NW, h - NE), max_of(h - SW, h - SE));
      // The slope is the larger of the gradient length and 0.7 times the steepest downhill drop,
      // with diagonal drops scaled. It is never negative. A lone peak of 1 over zeros has a
      // gradient of 0 and gets sl = 0.7.
      const float sl = max_of(std::sqrt(gx * gx + gy * gy), 0.7f * max_of(0.7071f * diag_drop, max_of(edge_drop, 0.0f)));
      const float s = sl * v.inv_cell_ratio;

      if (rest_plane) {
        float rx = 0.0f, ry = 0.0f;
        // A rest plane is kept only above half the talus slope. With talus 0.5 and s = 1, q is 0.5
        // and a = q cubed = 0.125. With s = 0.4, q is 1.25 and a = 1.25.
        if (s > 0.5f * v.talus_slope) {
          const float q = v.talus_slope / s;
          const float a = v.talus_slope < s ? q * q * q : q;
          rx = gx * a;
          ry = gy * a;
        }
        rest_x.at(i, j) = rx;
        rest_y.at(i, j) = ry;
      } else {
        slope.at(i, j) = sl;
      }

      // Weathering happens only above the talus slope. kappa is the centre minus a neighbour mean
      // whose weights add up to 1, so it is 0 on any plane. With c1 = 0 and c2 = 1, m is 1 and r
      // comes out as s.
      float r = 0.0f;
      if (s > v.talus_slope) {
        const float c1 = v.focus_convexity, c2 = v.focus_blend;
        const float kappa =
            (h + (N + S + W + E) * (-1.0f / 6.0f) + (NW + NE + SW + SE) * (-1.0f / 12.0f)) * v.inv_cell_ratio;
        const float Y = 1.6f * c1 + (1.0f - c1);
        const float F = c1 * (13.0f * c1 + 7.0f);
        const float m = kappa > 0.0f ? Y * (1.0f + kappa * F) : 1.0f - c1;
        r = (1.0f - c1) - c2 * ((1.0f - c1) - s * m);
      }
      // The sediment factor falls linearly and reaches 0 once sediment reaches cell_ratio / 0.15,
      // so thick sediment weathers less. The amount is also capped at s * cell_ratio.
      const float k = rest_plane ? 0.0026399998f : 0.0044f;
      float amount = min_of(r * v.weathering_rate * (v.cell_ratio * k) *
                                max_of(1.0f - sediment.at(i, j) * (v.inv_cell_ratio * 0.15f), 0.0f),
                            s * v.cell_ratio);
      // The mask only scales the amount. The same amount is added to both sediment and weathering.
      if (v.mask_active) amount *= mask.at(i, j);
      sediment.at(i, j) += amount;
      weathering.at(i, j) += amount;
    }
}

// Each cell's t is the sum of its positive, weighted drops to its neighbours. sediment_back gets
// the negated outflow that the cell's sediment can cover. transport reads that value and then
// overwrites it.
void neighbour_pass(bool rest_plane, const Grid& heights, const Grid& slope, const Grid& rest_x, const Grid& rest_y,
                    const Grid& sediment, const Values& v, Grid& transfer, Grid& sediment_back) {
  const int rows = heights.rows;
  const int cols = heights.cols;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const float h = heights.at(i, j);
      float t = 0.0f;
      if (!rest_plane) {
        // The negated test also lets a NaN slope through.
        if (!(v.talus_drop >= slope.at(i, j))) {
          for (int n = 0; n < 8; ++n) {
            const int y = i + neighbour_dy[n], x = j + neighbour_dx[n];
            if (y < 0 || y >= rows || x < 0 || x >= cols) continue;
            t += max_of(weight_of(neighbour_dx[n], neighbour_dy[n]) * (h - heights.at(y, x)), 0.0f);
          }
        }
      } else if (!on_ring(i, j, rows, cols)) {
        // Ring cells keep t = 0 in rest mode. The drop is measured against the tilted rest plane:
        // with rx = 0.1, the east neighbour's drop gains 0.1.
        const float rx = rest_x.at(i, j), ry = rest_y.at(i, j);
        for (int n = 0; n < 8; ++n) {
          const int dx = neighbour_dx[n], dy = neighbour_dy[n];
          const float drop = h - heights.at(i + dy, j + dx) + static_cast<float>(dx) * rx + static_cast<float>(dy) * ry;
          t += max_of(weight_of(dx, dy) * drop, 0.0f);
        }
      }
      transfer.at(i, j) = t;
      sediment_back.at(i, j) = -min_of(t, sediment.at(i, j));
    }
}

// Each interior cell gathers what its neighbours send it. Ring cells receive nothing but still
// lose their outflow.
void transport(bool rest_plane, const Grid& heights, const Grid& sediment, const Grid& transfer, const Grid& slope,
               const Grid& rest_x, const Grid& rest_y, const Grid& removal, const Values& v, Grid& sediment_back,
               Grid& heights_back) {
  const int rows = heights.rows;
  const int cols = heights.cols;
  const float rate = rest_plane ? 0.14f : 0.2f;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const float hc = heights.at(i, j);
      float incoming = 0.0f;
      if (!on_ring(i, j, rows, cols)) {
        for (int n = 0; n < 8; ++n) {
          const int dx = neighbour_dx[n], dy = neighbour_dy[n];
          const int y = i + dy, x = j + dx;
          const float t = transfer.at(y, x);
          // A neighbour sends only when its t > 0, which keeps the division below away from zero.
          // Outside rest mode its slope must also exceed talus_drop.
          const bool sends = rest_plane ? t > 0.0f : slope.at(y, x) > v.talus_drop && t > 0.0f;
          if (!sends) continue;
          float drop = heights.at(y, x) - hc;
          // The sign is flipped because the direction from the sender to this cell is (-dx, -dy).
          if (rest_plane) drop = drop - static_cast<float>(dx) * rest_x.at(y, x) - static_cast<float>(dy) * rest_y.at(y, x);
          // A sender with less sediment than its outflow sends a smaller share. For example, t =
          // 2, sediment 1 and a weighted drop of 0.5 pass on 0.25.
          incoming += max_of(weight_of(dx, dy) * drop, 0.0f) * min_of(t, sediment.at(y, x)) / t;
        }
      }
      // Without a removal map the strength applies uniformly. Incoming sediment is scaled by 1 -
      // e.
      const float e = v.removal_active ? v.removal_strength * removal.at(i, j) : v.removal_strength;
      // The same F moves both height and sediment. With rate 0.2, outflow 1, incoming 0.5 and e =
      // 0, F = -0.1.
      const float F = rate * (sediment_back.at(i, j) + (1.0f - e) * incoming);
      heights_back.at(i, j) = hc + F;
      sediment_back.at(i, j) = sediment.at(i, j) + F;
    }
}

// ---- Pyramid ------------------------------------------------------------------------------

Grid downsample(const Grid& fine) {
  // A 1x1 grid is returned as is. Otherwise both sides halve, rounding down. If either side
  // reaches 0, the result is 1x1, as for 5x1. The 4x4 weights are 9, 3 and 1, adding up to 64, so
  // a constant grid stays constant.
  if (fine.rows * fine.cols == 1) return fine;
  int rows = fine.rows / 2, cols = fine.cols / 2;
  if (rows == 0 || cols == 0) rows = cols = 1;
  Grid out(rows, cols);
  const int H = fine.rows, W = fine.cols;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      // With i = 0, rows a and b are both 0, so the top row is counted twice.
      const int a = std::max(2 * i - 1, 0), b = 2 * i, c = std::min(2 * i + 1, H - 1), d = std::min(2 * i + 2, H - 1);
      const int p = std::max(2 * j - 1, 0), q = 2 * j, r = std::min(2 * j + 1, W - 1), s = std::min(2 * j + 2, W - 1);
      const float centre = fine.at(b, q) + fine.at(b, r) + fine.at(c, q) + fine.at(c, r);
      const float corners = fine.at(a, p) + fine.at(a, s) + fine.at(d, p) + fine.at(d, s);
      const float edges = fine.at(a, q) + fine.at(a, r) + fine.at(b, p) + fine.at(b, s) + fine.at(c, p) +
                          fine.at(c, s) + fine.at(d, q) + fine.at(d, r);
      out.at(i, j) = (9.0f * centre + corners + 3.0f * edges) * 0.015625f;
    }
  return out;
}

namespace {

// sides holds the sum of the two side taps.
struct Taps {
  float centre, sides, diagonal;
};

// Fine (i, j) maps to coarse (i/2, j/2), clamped to the coarse grid. The second tap lies towards
// i's side: i = 4 gives rows 2 and 1, and i = 5 gives rows 2 and 3. The weights 9, 3, 3 and 1 add
// up to 16.
Taps taps_at(const Grid& coarse, int i, int j) {
  const int I = std::min(i / 2, coarse.rows - 1), J = std::min(j / 2, coarse.cols - 1);
  const int I2 = clamp_to(i % 2 == 1 ? i / 2 + 1 : i / 2 - 1, coarse.rows);
  const int J2 = clamp_to(j % 2 == 1 ? j / 2 + 1 : j / 2 - 1, coarse.cols);
  return {coarse.at(I, J), coarse.at(I2, J) + coarse.at(I, J2), coarse.at(I2, J2)};
}

}  // namespace

float upsample_sum_at(const Grid& coarse, int i, int j) {
  const Taps t = taps_at(coarse, i, j);
  // The nesting of the fused multiply-adds fixes the rounding, and the tests compare bits.
  return std::fma(3.0f, t.sides, std::fma(9.0f, t.centre, t.diagonal));
}

float upsample_at(const Grid& coarse, int i, int j) { return upsample_sum_at(coarse, i, j) * 0.0625f; }

// This is fine minus (9*centre + 3*sides + diagonal)/16. Because it is evaluated through fused
// multiply-adds, its rounding is not that of fine minus upsample_at.
float detail_at(float fine, const Grid& coarse, int i, int j) {
  const Taps t = taps_at(coarse, i, j);
  return std::fma(0.0625f, std::fma(t.sides, -3.0f, -std::fma(t.centre, 9.0f, t.diagonal)), fine);
}

// This overwrites the fine level's heights, sediment and weathering with the upsampled coarse
// result plus the stored detail. cell_ratio here comes from the coarse width.
void fold(const Settings& settings, const Grid& coarse_heights, const Grid& coarse_sediment,
          const Grid& coarse_weathering, const Grid& coarse_removal, const Grid& fine_detail,
          const Grid& fine_removal, Grid& fine_heights, Grid& fine_sediment, Grid& fine_weathering) {
  const float cell_ratio =
      settings.terrain_size / (static_cast<float>(coarse_heights.cols) * settings.height_scale);
  const bool use_removal = settings.use_removal_map && !absent(fine_removal);
  for (int i = 0; i < fine_heights.rows; ++i)
    for (int j = 0; j < fine_heights.cols; ++j) {
      float u = upsample_at(coarse_heights, i, j);
      float t = upsample_at(coarse_sediment, i, j);
      const float q = upsample_sum_at(coarse_weathering, i, j);
      const float d = fine_detail.at(i, j);
      // If the sediment exceeds the detail, the detail is taken from the sediment. Otherwise the
      // shortfall d - t goes into the height, scaled by f. f falls as weathering grows: with
      // cell_ratio 1 and q = 16, f is 0.5. Where there is no sediment, the detail goes wholly into
      // the height.
      if (t > 0.0f && t - d > 0.0f) {
        t = t - d;
      } else if (t > 0.0f) {
        const float f = std::min(cell_ratio / std::max(q * 0.125f, cell_ratio), 1.0f);
        u = std::fma(d - t, f, u);
        t = 0.0f;
      } else {
        u = d + u;
      }
      // Example: e = 0.3 and strength 0.5 give B = 0.3, so 30% of the sediment is removed from
      // both sediment and height.
      const float e = use_removal ? detail_at(fine_removal.at(i, j), coarse_removal, i, j) : 0.0f;
      const float B = std::min(2.0f * max_of(e, 0.0f), 1.0f) * settings.removal_strength;
      const float x = t > 0.0f && B > 0.0f ? B * t : 0.0f;
      fine_sediment.at(i, j) = t - x;
      fine_heights.at(i, j) = u - x;
      // q is a weighted sum, so dividing by 16 gives the upsampled weathering.
      fine_weathering.at(i, j) = q * 0.0625f;
    }
}

// ---- The whole operation --------------------------------------------------------------------

Schedule schedule_of(const Settings& settings) {
  // Width 1024, feature_size 4 and terrain_size 1024 give b = 2 and g = 1. Below 1, b is mapped
  // through exp so that e stays under 1. A fractional part of 0 counts as 1.
  const float b = std::log2((static_cast<float>(settings.width) * settings.feature_size) / settings.terrain_size);
  const float e = b >= 1.0f ? b : std::exp(b - 1.0f);
  float g = e - std::floor(e);
  if (g == 0.0f) g = 1.0f;
  int levels = 1;
  // The number of levels is ceil(b), held to [1, 64] and capped by one plus the number of halvings
  // of the shorter side: 1024 gives a cap of 11, and 1 gives a cap of 1.
  if (std::ceil(b) >= 1.0f) levels = std::ceil(b) > 64.0f ? 64 : static_cast<int>(std::ceil(b));
  int cap = 1;
  for (int m = std::min(settings.width, settings.height); m >= 2; m /= 2) ++cap;
  levels = std::min(levels, cap);

  Schedule schedule;
  schedule.levels = levels;
  for (int k = 0; k < levels; ++k) {
    // iterations[0] belongs to the coarsest level and is scaled by g. With k = 0, g = 1 and amount
    // 1, h is 0, so x is 0 and n = 2560. Counts of 2^31 or more saturate. Non-finite and negative
    // counts become 0.
    const float s = k == 0 ? g : 1.0f;
    const float h = std::max(0.0f, (static_cast<float>(k) - 2.5f) + g);
    const float x = std::fma(std::exp(-6.0f * h), 0.16666667f, h + -0.16666667f);
    const float n = std::ceil((s * (settings.amount * 2560.0f)) * std::exp(-0.6931472f * x));
    std::int32_t count = 0;
    if (std::isfinite(n)) count = n >= 2147483648.0f ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(n);
    schedule.iterations.push_back(std::max(count, 0));
  }
  return schedule;
}

namespace {

struct Level {
  Grid heights, sediment, weathering, detail, mask, removal;
};

// Reports fall at each 5% of total work, which is cells times iterations. A cancel_at of 0 never
// cancels.
struct Progress {
  double total = 0.0;
  double done = 0.0;
  double next = 0.0;
  int reports = 0;
  int cancel_at = 0;
  bool cancelled = false;

  void advance(double w) {
    done += w;
    // This also rejects a zero or NaN total. A single advance makes at most one report: with total
    // 1000, advance(120) moves next from 50 to 100 only.
    if (!(total > 0.0) || !(done >= next)) return;
    next += total * 0.05;
    ++reports;
    if (cancel_at > 0 && reports >= cancel_at) cancelled = true;
  }
};

// Example: n = 100 and k = 3 give rest-plane iterations 80 to 91 on the finest level and zero
// talus from 92 on. When k is 0, talus is zero from the first iteration. The zeroing stays in v
// for later iterations.
void simulate(const Settings& settings, Level& level, std::int32_t n, int k, bool finest, Progress& progress) {
  Values v = values_for(settings, level.heights.cols, level.mask, level.removal);
  const int rows = level.heights.rows, cols = level.heights.cols;
  Grid slope(rows, cols), rest_x(rows, cols), rest_y(rows, cols), transfer(rows, cols);
  Grid heights_back(rows, cols), sediment_back(rows, cols);
  const float nf = static_cast<float>(n);
  const float rest_start = nf - std::min(0.5f * nf, 20.0f);
  const float zero_talus = k != 0 ? nf - 8.0f : 0.0f;
  for (std::int32_t i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    const bool rest_plane = fi < zero_talus && fi >= rest_start && finest;
    if (fi >= zero_talus) v.talus_slope = v.talus_drop = 0.0f;
    slope_stencil(rest_plane, level.heights, level.sediment, level.weathering, level.mask, v, slope, rest_x, rest_y);
    neighbour_pass(rest_plane, level.heights, slope, rest_x, rest_y, level.sediment, v, transfer, sediment_back);
    transport(rest_plane, level.heights, level.sediment, transfer, slope, rest_x, rest_y, level.removal, v,
              sediment_back, heights_back);
    // The back buffers become the state. The old arrays are fully rewritten on the next iteration:
    // sediment_back in neighbour_pass and heights_back in transport.
    std::swap(level.heights, heights_back);
    std::swap(level.sediment, sediment_back);
    // Cancellation is checked after a whole iteration, and that iteration's result is kept.
    progress.advance(static_cast<double>(rows) * cols);
    if (progress.cancelled) break;
  }
}

}  // namespace

// The pyramid is built from finest to coarsest, storing each fine level's detail. The levels are
// then simulated from the coarsest, and each result is folded into the next finer level.
Result run(const Settings& settings, const Grid& heights, const Grid& mask, const Grid& removal,
           int cancel_at_report) {
  const Schedule schedule = schedule_of(settings);
  const int L = schedule.levels;
  std::vector<Level> levels(static_cast<std::size_t>(L));  // 0: the finest
  // The finest level starts with zero sediment, weathering and detail.
  levels[0] = {heights, Grid(heights.rows, heights.cols), Grid(heights.rows, heights.cols),
               Grid(heights.rows, heights.cols), mask, removal};
  Progress progress;
  progress.cancel_at = cancel_at_report;
  for (int o = 1; o < L; ++o) {
    Level& fine = levels[static_cast<std::size_t>(o - 1)];
    Level& coarse = levels[static_cast<std::size_t>(o)];
    coarse.heights = downsample(fine.heights);
    for (int i = 0; i < fine.heights.rows; ++i)
      for (int j = 0; j < fine.heights.cols; ++j)
        fine.detail.at(i, j) = detail_at(fine.heights.at(i, j), coarse.heights, i, j);
    // A map that is switched off is passed down unchanged at the fine extent. Readers check the
    // setting before they index it.
    coarse.mask = settings.use_weathering_mask ? downsample(fine.mask) : fine.mask;
    coarse.removal = settings.use_removal_map ? downsample(fine.removal) : fine.removal;
    coarse.sediment = coarse.weathering = coarse.detail = Grid(coarse.heights.rows, coarse.heights.cols);
  }
  for (int o = 0; o < L; ++o) {
    const Level& level = levels[static_cast<std::size_t>(o)];
    // This uses the same index k = L - 1 - o that simulate receives.
    progress.total += static_cast<double>(static_cast<std::int64_t>(level.heights.rows) * level.heights.cols *
                                          schedule.iterations[static_cast<std::size_t>(L - 1 - o)]);
  }
  progress.next = progress.total * 0.05;

  for (int o = L - 1; o >= 0; --o) {
    Level& level = levels[static_cast<std::size_t>(o)];
    const int k = L - 1 - o;
    // After a cancellation the remaining levels skip simulation but are still folded, so level 0
    // holds the folded result.
    if (!progress.cancelled)
      simulate(settings, level, schedule.iterations[static_cast<std::size_t>(k)], k, o == 0, progress);
    if (o > 0) {
      Level& fine = levels[static_cast<std::size_t>(o - 1)];
      fold(settings, level.heights, level.sediment, level.weathering, level.removal, fine.detail, fine.removal,
           fine.heights, fine.sediment, fine.weathering);
    }
  }
  return {levels[0].heights, levels[0].sediment, levels[0].weathering, progress.cancelled};
}

}  // namespace thermal_reference
