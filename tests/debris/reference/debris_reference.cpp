/*
 * Rebuilds the debris export's grids on the host, one particle and one step at a time. run takes
 * particles in batches of 1024. For each particle, drop hashes its index with the batch seed into
 * a start point, radius and shape seed. step moves it under gravity, friction and bounces for up
 * to 1000 steps, writing its speed into trace. prepare measures the ground where it stopped, and
 * draw_sharp raises the cells of a square around it to a rock profile built from rock_shape and
 * two warp_table tables. Heights only grow, each cell keeps the id of its tallest rock, and mask
 * marks the cells with a positive id.
 */
#include "debris_reference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace debris_reference {
namespace {

// One xor-shift step with shifts 13, 17 and 5; it maps 0 to 0, which is why every seed passes
// through nonzero first.
std::uint32_t xs(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

std::uint32_t m_of(std::uint32_t x) { return x * 625341313u - 1u; }
// Scaled by 2^-32 the draw lies in [0, 1]; float rounding of values near 2^32 can give exactly 1.
float u_of(std::uint32_t x) { return static_cast<float>(m_of(x)) * 0x1p-32f; }
std::uint32_t nonzero(std::uint32_t x) { return x == 0 ? 0xA2351342u : x; }

// Truncates toward zero, saturating at the int32 limits and sending NaN to 0, so out-of-range
// floats never reach the cast: 3.7 gives 3, −3.7 gives −3, 1e10 gives 2147483647.
std::int32_t trunc_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return 2147483647;
  if (v <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

std::int32_t clampi(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
float fract(float t) { return t - std::floor(t); }

struct Constants {
  float cells_per_unit, cell_size, slope_scale;
};

// For resolution 256 over extent 512 this gives 0.5 cells per unit, cell size 2, and a slope scale
// of 0.25 times the height scale.
Constants constants_of(const Record& r) {
  const float n = static_cast<float>(r.resolution);
  return {n / r.terrain_size, r.terrain_size / n, n * 0.5f * r.height_scale / r.terrain_size};
}

// The height of one cell's width in height units; with resolution 256, extent 512 and height scale
// 1 it is 2.
float cell_to_height(const Record& r) {
  return r.terrain_size / (static_cast<float>(r.resolution) * r.height_scale);
}

// ---- Motion ----

struct State {
  // (vx, vy) is the horizontal velocity; w is the surface velocity of the last step, which both
  // the bounce test and the move read; x and y are in terrain units.
  float vx = 0, vy = 0;
  float wx = 0, wy = 0, wz = 0;
  bool active = true;
  float x = 0, y = 0, radius = 0;
};

// One motion step with dt 0.03: it reads the heights around the particle, updates velocity and
// position, and deactivates the particle once it leaves [0, extent] on either axis or becomes NaN.
void step(const Record& r, const std::vector<float>& h, std::vector<float>& trace, State& s) {
  const Constants c = constants_of(r);
  const std::int32_t n = static_cast<std::int32_t>(r.resolution);
  const float g = 9.81f;
  const float dt = 0.03f;
  const float cx = s.x * c.cells_per_unit;
  const float cy = s.y * c.cells_per_unit;
  const std::int32_t ix = std::min(std::max(trunc_i32(cx), 0), n - 1);
  const std::int32_t iy = std::min(std::max(trunc_i32(cy), 0), n - 1);
  // The trace cell under the particle gets its speed from before this step, times 0.001; later
  // steps and later particles overwrite it, so a cell keeps the last value written.
  trace[static_cast<std::size_t>(iy) * n + ix] = std::sqrt(s.vx * s.vx + s.vy * s.vy) * 0.001f;

  // The stencil half-width is 1.5 r + 1.5 cells, with r at least 0.501 (NaN included), so at least
  // 2.25 cells: radius 2 at cx 10.3 spans columns trunc(5.8) = 5 to trunc(14.8) = 14.
  const float rr = std::isnan(s.radius) ? 0.501f : std::max(s.radius, 0.501f);
  const float half = std::fma(1.5f, rr, 1.5f);
  const std::int32_t x0 = clampi(trunc_i32(cx - half), 0, n - 1);
  const std::int32_t x1 = clampi(trunc_i32(cx + half), 0, n - 1);
  const std::int32_t y0 = clampi(trunc_i32(cy - half), 0, n - 1);
  const std::int32_t y1 = clampi(trunc_i32(cy + half), 0, n - 1);
  auto at = [&](std::int32_t row, std::int32_t col) { return h[static_cast<std::size_t>(row) * n + col]; };
  const float h00 = at(y0, x0), h01 = at(y0, x1), h10 = at(y1, x0), h11 = at(y1, x1);
  // xdiff is the right corners minus the left ones, and ydiff the lower row minus the upper, each
  // taken over both sides of the stencil.
  const float xdiff = (h01 - (h00 + h10)) + h11;
  const float ydiff = (h10 - (h00 + h01)) + h11;
  // At a grid edge both bounds can clamp to the same column; the max with 1 keeps the division
  // finite.
  const float dx = static_cast<float>(std::max<std::uint32_t>(static_cast<std::uint32_t>(x1 - x0), 1u));
  const float dy = static_cast<float>(std::max<std::uint32_t>(static_cast<std::uint32_t>(y1 - y0), 1u));
  const float gx = (xdiff * c.slope_scale) / dx;
  const float gy = (ydiff * c.slope_scale) / dy;
  const float root = std::sqrt(1.0f + gx * gx + gy * gy);
  // This is the unit normal of the plane z = gx·x + gy·y; theta is its tilt, and (ux, uy) is the
  // uphill direction, which is zero on flat ground.
  const float nx = -gx / root, ny = -gy / root, nz = 1.0f / root;
  const float l = std::sqrt(gx * gx + gy * gy);
  const float theta = std::atan(l);
  const float ux = l > 0 ? gx / l : 0.0f;
  const float uy = l > 0 ? gy / l : 0.0f;
  // Gravity along the slope pulls the velocity downhill by g sin θ dt.
  const float a = (g * std::sin(theta)) * dt;
  s.vx = std::fma(-ux, a, s.vx);
  s.vy = std::fma(-uy, a, s.vy);
  const float speed = std::sqrt(s.vx * s.vx + s.vy * s.vy);
  if (speed > 0) {
    // Friction of g·friction·cos θ·dt lowers the speed without reversing it: the speed floors at 0
    // and the direction is kept.
    const float sp = std::max(0.0f, speed - ((g * r.friction) * std::cos(theta)) * dt);
    s.vx = s.vx * (sp / speed);
    s.vy = s.vy * (sp / speed);
  }
  const float q = std::sqrt(s.wx * s.wx + s.wy * s.wy + s.wz * s.wz);
  // This is the cosine between the last step's surface velocity and the new normal; q becomes 1
  // when it is zero, so a particle at rest gets cosine 0 and no bounce.
  const float cosine = (s.wx * nx + s.wy * ny + s.wz * nz) / (q > 0 ? q : 1.0f);
  // Written as !(cosine >= 0) so that a NaN cosine also bounces. The new velocity blends, by
  // restitution e, a damped copy (factor 1 + 0.75 cos) and a copy pushed along the uphill
  // direction by 2 cos.
  if (!(cosine >= 0)) {
    const float e = r.restitution;
    const float damp = std::fma(cosine, 0.75f, 1.0f);
    const float two_c = 2.0f * cosine;
    const float vx = (1.0f - e) * (s.vx * damp) + e * (s.vx + two_c * ux);
    const float vy = (1.0f - e) * (s.vy * damp) + e * (s.vy + two_c * uy);
    s.vx = vx;
    s.vy = vy;
  }
  // New surface velocity.
  const float k = s.vx * nx + s.vy * ny;
  // Projects (vx, vy, 0) onto the surface plane; the result is rescaled to the horizontal speed,
  // so the move keeps that speed while following the surface.
  const float ax = s.vx - k * nx, ay = s.vy - k * ny, az = k * (-nz);
  const float d = std::sqrt(az * az + ax * ax + ay * ay);
  // A zero or NaN projection length stops the particle's surface motion for this step.
  if (d != 0 && !std::isnan(d)) {
    const float v = std::sqrt(s.vx * s.vx + s.vy * s.vy);
    s.wx = (ax * v) * (1.0f / d);
    s.wy = (ay * v) * (1.0f / d);
    s.wz = (v * az) * (1.0f / d);
  } else {
    s.wx = s.wy = s.wz = 0;
  }
  const float cs = r.terrain_size / static_cast<float>(r.resolution);
  // Advances the position by dt·w divided by the cell size cs.
  s.x = std::fma(dt * s.wx, 1.0f / cs, s.x);
  s.y = std::fma(dt * s.wy, 1.0f / cs, s.y);
  // Positions exactly on 0 or on the extent stay active; the index clamps above keep the next
  // step's reads inside the grid.
  if (s.x < 0 || s.y < 0 || s.x > r.terrain_size || s.y > r.terrain_size || std::isnan(s.x) || std::isnan(s.y))
    s.active = false;
}

// ---- Rock drawing ----

struct UnitCell {
  // px and py are the unit's grid position, dx and dy the offset of its cell's centre from the
  // particle's centre, and j the particle's index.
  float px, py, dx, dy;
  std::uint32_t j;
};

// Calls f(unit cell) for every unit of every particle, in unit order.
template <typename F>
void for_each_unit(const std::vector<Particle>& particles, F f) {
  std::vector<std::uint32_t> sums(particles.size());
  std::uint32_t s = 0;
  // Running totals of work_count: counts {4, 0, 9} give {4, 4, 13}, so 13 units in all.
  for (std::size_t i = 0; i < particles.size(); ++i) sums[i] = s += particles[i].work_count;
  // An empty list returns here, before sums.back() is read.
  if (particles.empty()) return;
  const std::uint32_t total = sums.back();
  for (std::uint32_t w = 0; w < total; ++w) {
    // Finds the first particle whose running total exceeds w; with sums {4, 4, 13}, w = 4 lands on
    // particle 2 with local 0, so a particle with no work is never chosen.
    std::uint32_t lo = 0, hi = static_cast<std::uint32_t>(particles.size()) - 1;
    while (lo < hi) {
      const std::uint32_t mid = lo + ((hi - lo) >> 1);
      if (w < sums[mid])
        hi = mid;
      else
        lo = mid + 1;
    }
    const std::uint32_t j = lo;
    const std::uint32_t local = w - (j == 0 ? 0 : sums[j - 1]);
    const Particle& p = particles[j];
    const std::int32_t k = trunc_i32(p.radius_cells);
    // The units cover a side × side square, side = 3k + 1, row by row and centred on the
    // particle's cell: k = 1 gives side 4 and columns cell_x − 2 through cell_x + 1.
    const std::uint32_t side = static_cast<std::uint32_t>(3 * k + 1);
    const float half = static_cast<float>(side >> 1);
    const std::uint32_t col = local % side, row = local / side;
    UnitCell cell;
    cell.px = (p.cell_x - half) + static_cast<float>(col);
    cell.py = (p.cell_y - half) + static_cast<float>(row);
    // The offset from the particle's centre to the centre of the grid cell that holds the unit.
    cell.dx = std::floor(cell.px) + (0.5f - p.cell_x);
    cell.dy = std::floor(cell.py) + (0.5f - p.cell_y);
    cell.j = j;
    f(cell);
  }
}

// Keeps the highest value each cell has been raised to, together with the id that set it; a tie
// keeps the earlier id. The negated range test also rejects NaN positions.
void raise(const Record& r, float px, float py, float height, float id, std::vector<float>& heights,
           std::vector<float>& ids) {
  const float n = static_cast<float>(r.resolution);
  if (!(px >= 0 && px < n && py >= 0 && py < n)) return;
  const std::size_t cell = static_cast<std::size_t>(static_cast<std::int32_t>(py)) * r.resolution +
                           static_cast<std::size_t>(static_cast<std::int32_t>(px));
  if (height > heights[cell]) {
    heights[cell] = height;
    ids[cell] = id;
  }
}

float plane_min(const Shape& s, float x, float y) {
  float h = INFINITY;
  // The lowest of the shape's five planes a·x + b·y + c at (x, y).
  for (int p = 0; p < 5; ++p) h = std::min(h, s.plane[3 * p] * x + s.plane[3 * p + 1] * y + s.plane[3 * p + 2]);
  return h;
}

}  // namespace

// Mixes k and batch_seed by xor-and-multiply into one state, then draws seven more by xor-shift.
// x[1] and x[2] place the drop in [0, extent], x[3] sets the radius and x[7] the shape seed; x[4]
// to x[6] count only under size_bias.
Drop drop(std::uint32_t k, std::uint32_t batch_seed, const Record& record) {
  std::uint32_t h = 0x811C9DC5u;
  h ^= k;
  h *= 16777619u;
  h ^= batch_seed;
  h *= 16777619u;
  std::uint32_t x[8];
  x[0] = nonzero(h);
  for (int i = 0; i < 7; ++i) x[i + 1] = xs(x[i]);
  Drop d;
  d.x = static_cast<float>(m_of(x[1])) * 0x1p-32f * record.terrain_size;
  d.y = static_cast<float>(m_of(x[2])) * 0x1p-32f * record.terrain_size;
  float t = u_of(x[3]);
  if (record.size_bias != 0) {
    // With size_bias, the mean of four uniforms is raised to the eighth power by three squarings,
    // crowding radii toward min_radius: a mean of 0.5 gives t ≈ 0.0039.
    float a = 0.25f * (((u_of(x[4]) + u_of(x[5])) + u_of(x[6])) + u_of(x[3]));
    a = a * a;
    a = a * a;
    a = a * a;
    t = a;
  }
  d.radius = std::fma(t, record.max_radius - record.min_radius, record.min_radius);
  d.size_ratio = d.radius / record.max_radius;
  d.shape_seed = m_of(x[7]) & 0x7FFFFFFFu;
  return d;
}

// One seed per started batch of 1024 particles, each taken from the next xor-shift state after
// nonzero(seed): 2500 particles give three seeds, and 0 particles give none.
std::vector<std::uint32_t> batch_seeds(const Record& record) {
  std::vector<std::uint32_t> seeds;
  std::uint32_t w = nonzero(record.seed);
  for (std::uint64_t start = 0; start < record.particle_count; start += 1024) {
    w = xs(w);
    seeds.push_back(m_of(w) & 0x7FFFFFFFu);
  }
  return seeds;
}

// Gradient noise at (x, y). Each of the four lattice corners hashes its coordinates, reduced by
// mod289, into a gradient and dots it with the offset to (x, y). The four values blend with the
// fade 6t⁵ − 15t⁴ + 10t³, and the result is scaled by 2.3.
float classic_noise(float x, float y) {
  // Subtracts the multiple of 289 given by the floor, which keeps lattice coordinates and hash
  // values bounded.
  auto mod289 = [](float v) { return v - std::floor(v * 0.0034602077f) * 289.0f; };
  auto permute = [&](float v) { return mod289((34.0f * v + 10.0f) * v); };
  const float ix0 = std::floor(x), iy0 = std::floor(y);
  const float fx[2] = {x - ix0, x - ix0 - 1.0f};
  const float fy[2] = {y - iy0, y - iy0 - 1.0f};
  const float ix[2] = {mod289(ix0), mod289(ix0 + 1.0f)};
  const float iy[2] = {mod289(iy0), mod289(iy0 + 1.0f)};
  float n[2][2];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      const float h = permute(permute(ix[i]) + iy[j]);
      // gx starts in [−1, 1) from the hash and gy = |gx| − 0.5; gx then loses its rounded value,
      // so both components lie within [−0.5, 0.5].
      float gx = fract(h * 0.024390243f) * 2.0f - 1.0f;
      const float gy = std::fabs(gx) - 0.5f;
      gx = gx - std::floor(gx + 0.5f);
      // norm scales the gradient by a factor that falls linearly with its squared length.
      const float norm = 1.7928429f - 0.85373473f * (gx * gx + gy * gy);
      n[i][j] = (gx * norm) * fx[i] + (gy * norm) * fy[j];
    }
  const float f = fx[0], g = fy[0];
  const float u = f * f * f * (f * (6.0f * f - 15.0f) + 10.0f);
  const float v = g * g * g * (g * (6.0f * g - 15.0f) + 10.0f);
  const float a = n[0][0] + u * (n[1][0] - n[0][0]);
  const float b = n[0][1] + u * (n[1][1] - n[0][1]);
  return 2.3f * (a + v * (b - a));
}

// Fills a rows × columns table with six octaves of classic_noise. Octave k runs at frequency 6·2^k
// / columns and is offset by k(s + 7) columns and k(s + 3) rows, so different seeds give different
// tables.
std::vector<float> warp_table(std::uint32_t s, std::uint32_t rows, std::uint32_t columns) {
  std::vector<float> table(static_cast<std::size_t>(rows) * columns);
  const float f0 = 6.0f / static_cast<float>(columns);
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < columns; ++c) {
      float n[6];
      for (std::uint32_t k = 0; k < 6; ++k) {
        const float f = f0 * static_cast<float>(1u << k);
        n[k] = classic_noise(static_cast<float>(c + k * (s + 7)) * f, static_cast<float>(r + k * (s + 3)) * f);
      }
      // Octaves 0 and 1 both weigh 0.8, then the rest weigh 0.4, 0.2, 0.1 and 0.05.
      float t = (n[1] + n[0]) * 0.8f;
      t = std::fma(n[2], 0.4f, t);
      t = std::fma(n[3], 0.2f, t);
      t = std::fma(n[4], 0.1f, t);
      t = std::fma(n[5], 0.05f, t);
      table[static_cast<std::size_t>(r) * columns + c] = t;
    }
  return table;
}

// These seeds lie in [0, 431) and [0, 479); run uses the first for warp_a and the second for
// warp_b.
std::uint32_t table_seed_a(std::uint32_t seed) { return ((seed ^ 0x050C5D1Fu) * 16777619u) % 431u; }
std::uint32_t table_seed_b(std::uint32_t seed) { return ((seed ^ 0x040C5B8Cu) * 16777619u) % 479u; }

// Builds five planes whose lower envelope (plane_min) forms a rock: four sides of a pyramid over a
// quadrilateral in the unit square, and a tilted cap through three fixed points.
Shape rock_shape(std::uint32_t seed, float jitter) {
  std::uint32_t x = nonzero(seed + 47u);
  float m[12];
  for (int i = 1; i <= 11; ++i) {
    x = xs(x);
    m[i] = static_cast<float>(m_of(x));
  }
  const float p = jitter + m[1] * 2.3283064e-11f;
  // A parabolic wave with range [−0.5, 0.5], so each corner lies in [0, 1]². x uses a phase a
  // quarter turn earlier than y, which places the four corners around the centre at phases about a
  // quarter apart.
  auto q = [](float t) {
    const float a = 2.0f * fract(t) - 1.0f;
    return 2.0f * a * (1.0f - std::fabs(a));
  };
  float px[4], py[4];
  for (int k = 0; k < 4; ++k) {
    const float a = p + static_cast<float>(k) / 4.0f + m[k + 2] * 4.656613e-11f;
    px[k] = 0.5f + q(a - 0.25f);
    py[k] = 0.5f - q(a);
  }
  const float wx = 0.1f + m[6] * 1.8626451e-10f, vx = 0.9f - m[6] * 1.8626451e-10f;
  const float wy = 0.1f + m[7] * 1.8626451e-10f, vy = 0.9f - m[7] * 1.8626451e-10f;
  // The apex blends the four corners bilinearly with weights wx + vx = 1 and wy + vy = 1, each
  // about 0.1 to 0.9, so it lies inside their hull.
  const float qx = wy * (wx * px[0] + vx * px[1]) + vy * (wx * px[2] + vx * px[3]);
  const float qy = wy * (wx * py[0] + vx * py[1]) + vy * (wx * py[2] + vx * py[3]);
  Shape s;
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) % 4;
    // Side plane k is 0 at corners k and k + 1 and equals 2 at the apex, because its coefficients
    // are divided by d, the unscaled value at the apex.
    const float d = (px[n] - px[k]) * qy + (px[k] * py[n] - px[n] * py[k]) + qx * (py[k] - py[n]);
    s.plane[3 * k] = 2.0f * (py[k] - py[n]) / d;
    s.plane[3 * k + 1] = 2.0f * (px[n] - px[k]) / d;
    s.plane[3 * k + 2] = 2.0f * (px[k] * py[n] - px[n] * py[k]) / d;
  }
  const float e[3] = {0.3f + m[8] * 3.958121e-10f, 0.3f + m[9] * 3.958121e-10f, 0.3f + m[10] * 3.958121e-10f};
  // up picks one of two mirrored triangles for the cap; each cap height e is at least 0.3.
  const bool up = m[11] * 0x1p-32f < 0.5f;
  const float tx[3] = {0.5f, up ? 0.0669873f : 0.9330127f, up ? 0.9330127f : 0.0669873f};
  const float ty[3] = {up ? 1.0f : 0.0f, up ? 0.25f : 0.75f, up ? 0.25f : 0.75f};
  // Cramer's rule on [tx ty 1] (a b c)ᵀ = e.
  auto det3 = [](const float a[3], const float b[3], const float c[3]) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - b[0] * (a[1] * c[2] - a[2] * c[1]) + c[0] * (a[1] * b[2] - a[2] * b[1]);
  };
  const float one[3] = {1, 1, 1};
  const float det = det3(tx, ty, one);
  s.plane[12] = det3(e, ty, one) / det;
  s.plane[13] = det3(tx, e, one) / det;
  s.plane[14] = det3(tx, ty, e) / det;
  return s;
}

// Each lattice corner hashes to [0, 1); the four values blend with the quintic fade, and the
// result is mapped to [−1, 1).
float value_noise(float x, float y) {
  const float ix = std::floor(x), iy = std::floor(y);
  const float fx = x - ix, fy = y - iy;
  const float ux = fx * fx * fx * (fx * (6.0f * fx - 15.0f) + 10.0f);
  const float uy = fy * fy * fy * (fy * (6.0f * fy - 15.0f) + 10.0f);
  auto hash = [](float px, float py) {
    const float a = fract(0.1031f * px), b = fract(0.1031f * py);
    const float d = a * (b + 33.33f) + b * (a + 33.33f) + a * (a + 33.33f);
    return fract((a + d + b + d) * (a + d));
  };
  const float h00 = hash(ix, iy), h10 = hash(ix + 1, iy), h01 = hash(ix, iy + 1), h11 = hash(ix + 1, iy + 1);
  const float m0 = h00 + ux * (h10 - h00);
  const float m1 = h01 + ux * (h11 - h01);
  return 2.0f * (m0 + uy * (m1 - m0)) - 1.0f;
}

// Turns a stopped particle into drawing data, using the heights from before its batch is drawn:
// position and radius in cells, the unit count, a ground slope, a ground height and a rock height.
Particle prepare(const Record& record, const std::vector<float>& h, float x, float y, float radius,
                 const Drop& dropped) {
  const Constants c = constants_of(record);
  const std::int32_t n = static_cast<std::int32_t>(record.resolution);
  Particle p{};
  p.drop_x = dropped.x;
  p.drop_y = dropped.y;
  p.shape_seed = dropped.shape_seed;
  p.size_ratio = dropped.size_ratio;
  p.radius_cells = c.cells_per_unit * radius;
  p.cell_x = x * c.cells_per_unit;
  p.cell_y = y * c.cells_per_unit;
  const std::int32_t k = trunc_i32(p.radius_cells);
  // radius_cells 2.7 gives k = 2, side 7 and 49 units.
  p.work_count = static_cast<std::uint32_t>((3 * k + 1) * (3 * k + 1));
  // A particle that ended exactly at its drop point draws nothing unless render_unmoved is set.
  if (x == dropped.x && y == dropped.y && !record.render_unmoved) p.work_count = 0;

  const std::int32_t reach = k + 1;
  const std::int32_t cx = trunc_i32(p.cell_x), cy = trunc_i32(p.cell_y);
  const std::int32_t x0 = clampi(cx - reach, 0, n - 1), x1 = clampi(cx + reach, 0, n - 1);
  const std::int32_t y0 = clampi(cy - reach, 0, n - 1), y1 = clampi(cy + reach, 0, n - 1);
  auto at = [&](std::int32_t row, std::int32_t col) { return h[static_cast<std::size_t>(row) * n + col]; };
  const float a = at(y0, x0), b = at(y0, x1), cc = at(y1, x0), d = at(y1, x1);
  const float m = at(clampi(cy, 0, n - 1), clampi(cx, 0, n - 1));
  float gx = 0, gy = 0, g = 0;
  // Corner samples are taken k + 1 cells out and clamped to the grid; if clamping collapses the
  // span, or the gradient is zero or NaN, the ground counts as flat.
  bool flat = !(x1 > x0 && y1 > y0);
  if (!flat) {
    gx = (((b - (a + cc)) + d) * 0.45f) / static_cast<float>(x1 - x0);
    gy = (((d + cc) - (a + b)) * 0.45f) / static_cast<float>(y1 - y0);
    g = std::sqrt(gx * gx + gy * gy);
    flat = g == 0 || std::isnan(g);
  }
  // Flat ground gets a tiny slope along x, so that slope_x / slope_length is 1 when drawing rather
  // than 0 / 0.
  p.slope_x = flat ? 1e-24f : gx;
  p.slope_y = flat ? 0.0f : gy;
  p.slope_length = flat ? 1e-24f : g;
  const float mx = std::max({a, b, cc, d, m}), mn = std::min({a, b, cc, d, m});
  const float sum5 = ((d + cc) + (a + b)) + m;
  // The ground sits below the centre sample by a quarter of the gap between the five samples'
  // midrange and their mean (0.2 × sum5).
  p.ground_height = m - 0.25f * std::fabs(0.5f * (mx + mn) - 0.2f * sum5);
  const float twist = (cc + b) - (a + d);
  const float q = 0.16667f * std::fabs(twist);
  // Rock height is (0.3 − 0.1 size_ratio) times the radius in height units, so 0.3 at size_ratio 0
  // down to 0.2 at 1. It is then divided by 1 + 0.16667·|twist|·slope_scale, so twisted ground
  // gives lower rocks.
  p.rock_height =
      (std::fma(-0.1f, p.size_ratio, 0.3f) * (p.radius_cells * cell_to_height(record))) / std::fma(q, c.slope_scale, 1.0f);
  return p;
}

// Draws every unit of every particle from two rock_shape envelopes, the second with seed + 1234
// and jitter 0.1. The units are warped along the slope and roughened by the two tables, and cells
// are lifted through raise.
void draw_sharp(const Record& record, const std::vector<Particle>& particles, const std::vector<float>& warp_a,
                const std::vector<float>& warp_b, std::vector<float>& heights, std::vector<float>& ids) {
  std::vector<Shape> a, b;
  for (const Particle& p : particles) {
    a.push_back(rock_shape(p.shape_seed, 0.0f));
    b.push_back(rock_shape(p.shape_seed + 1234u, 0.1f));
  }
  const float cth = cell_to_height(record);
  const std::uint32_t tw = 256;
  for_each_unit(particles, [&](const UnitCell& cell) {
    const Particle& p = particles[cell.j];
    std::uint32_t s = nonzero(p.shape_seed);
    // s1 and s3 are the first and third draws after nonzero(shape_seed), so they are fixed per
    // particle: s1 shifts the table row and s3 gives the id.
    const std::uint32_t s1 = s = xs(s);
    s = xs(s);
    const std::uint32_t s3 = xs(s);
    const float r = p.radius_cells;
    const float ux = p.slope_x / p.slope_length, uy = p.slope_y / p.slope_length;
    const float sigma = p.slope_length / cth;
    // along and across are the unit's offset in the frame of the slope direction (ux, uy).
    const float along = ux * cell.dx + uy * cell.dy;
    const float across = ux * cell.dy - uy * cell.dx;
    // sigma is the slope in height units per cell. Steeper ground stretches the along coordinate
    // and bends it by kappa (0.25 − an²), where kappa runs from 0 on flat ground toward 1.
    const float an = along * (1.0f + 0.255f * sigma) / r;
    const float kappa = 1.0f - 1.0f / (1.0f + 6.0f * sigma);
    const float bn = an + kappa * (0.5f - an) * (0.5f + an);
    const float last = static_cast<float>(tw - 1);
    auto clampf = [&](float v) { return std::min(std::max(v, 0.0f), last); };
    // Column comes from across and row from bn, each scaled to the 256-wide table and clamped to
    // [0, 255]; the row then adds a per-particle offset of up to 256.
    const std::uint32_t column = static_cast<std::uint32_t>(clampf(last * across / r + static_cast<float>(tw >> 1)));
    const std::uint32_t row = static_cast<std::uint32_t>(clampf(last * bn + static_cast<float>(tw >> 1)) +
                                                         u_of(s1) * static_cast<float>(tw));
    const float noise = warp_a[row * tw + column] + warp_b[row * tw + column];
    const float alongb = bn * r;
    const float dxb = ux * alongb - uy * across;
    const float dyb = uy * alongb + ux * across;
    // Maps the bent offset into the shapes' unit square around 0.5; offsets of ±r/2.4 reach its
    // edges 0 and 1.
    const float X = 0.5f - 1.2f * dxb / r;
    const float Y = 0.5f - 1.2f * dyb / r;
    const float ha = plane_min(a[cell.j], X, Y), hb = plane_min(b[cell.j], X, Y);
    const float sv = 0.22f * (ha + hb + std::min(ha, hb));
    // Non-negative envelopes pass unchanged. Values in (−1, 0) become sv / (sv + 1), so −0.5 gives
    // −1, and anything lower becomes −99999.9, which drops the result far below the ground.
    const float gv = sv >= 0 ? sv : (sv > -1.0f ? sv / (sv + 1.0f) : -99999.9f);
    const float z = gv + 0.025f * noise;
    const float scale = p.rock_height * (1.0f + 0.7f * sigma);
    // base follows the ground plane through the particle: the ground height plus the slope times
    // the offset.
    const float base = p.slope_x * dxb + p.slope_y * dyb + p.ground_height;
    raise(record, cell.px, cell.py, z * scale + base, u_of(s3), heights, ids);
  });
}

// Like draw_sharp, but each unit is a warped ellipsoid cap. The offset is stretched along the
// slope by 0.55 sigma and displaced by value noise and the two tables; cells whose squared
// distance exceeds 0.1 r² get profile −10.
void draw_rounded(const Record& record, const std::vector<Particle>& particles, const std::vector<float>& warp_a,
                  const std::vector<float>& warp_b, std::uint32_t table_rows, std::vector<float>& heights,
                  std::vector<float>& ids) {
  const float cth = cell_to_height(record);
  const std::uint32_t w = 256;
  for_each_unit(particles, [&](const UnitCell& cell) {
    const Particle& p = particles[cell.j];
    std::uint32_t s[7];
    s[0] = nonzero(p.shape_seed);
    for (int i = 1; i <= 6; ++i) s[i] = xs(s[i - 1]);
    const float r = p.radius_cells;
    const float ux = p.slope_x / p.slope_length, uy = p.slope_y / p.slope_length;
    const float sigma = p.slope_length / cth;
    const float along = ux * cell.dx + uy * cell.dy;
    const float across = ux * cell.dy - uy * cell.dx;
    const float alongs = along * (0.55f * sigma) + along;
    const float a = across / r, b = alongs / r;
    const float na = value_noise(1.5f * a + 100.0f * u_of(s[2]), 1.5f * b + 100.0f * u_of(s[1]));
    const float nb = value_noise(1.5f * a + 100.0f * u_of(s[4]), 1.5f * b + 100.0f * u_of(s[3]));
    const float last = static_cast<float>(w - 1);
    auto clampf = [&](float v) { return std::max(std::min(v, last), 0.0f); };
    const std::uint32_t column = static_cast<std::uint32_t>(clampf(static_cast<float>(w) * a + static_cast<float>(w >> 1)));
    std::uint32_t row = static_cast<std::uint32_t>(
        clampf(static_cast<float>(w) * b + static_cast<float>(w >> 1)) +
        static_cast<float>(m_of(s[5])) * (static_cast<float>(w) * 1.6298145e-9f));
    // Here the row, after its per-particle offset, is clamped to table_rows − 1.
    row = std::min(row, table_rows - 1);
    const float ta = warp_a[row * w + column], tb = warp_b[row * w + column];
    const float px = p.cell_x - across * uy + alongs * ux + 0.1f * r * (na + 0.7f * ta);
    const float py = p.cell_y + across * ux + alongs * uy + 0.1f * r * (nb + 0.7f * tb);
    const float ddx = px - p.cell_x, ddy = py - p.cell_y;
    const float q = (ddx * ddx + ddy * ddy) / (0.1f * (r * r));
    const float z = q > 1.0f ? -10.0f : std::sqrt(1.0f - q);
    const float prof = (z + 0.13f * (ta + tb)) * (1.0f + 0.5f * sigma) - 0.5f * sigma;
    const float scale = r * cth * (p.size_ratio * -0.1f + 0.3f) * (1.0f + 0.7f * sigma);
    const float base = p.ground_height + ddx * p.slope_x + ddy * p.slope_y;
    raise(record, cell.px, cell.py, base + scale * prof, u_of(s[6]), heights, ids);
  });
}

// Zeros ids and mask, then runs each batch in turn on the shared heights. All of a batch's
// particles move over the heights that earlier batches left and are prepared against them before
// any is drawn, so a batch's rocks affect only later batches.
void run(const Record& record, Grids& g) {
  const std::size_t cells = static_cast<std::size_t>(record.resolution) * record.resolution;
  const std::vector<float> warp_a = warp_table(table_seed_a(record.seed));
  const std::vector<float> warp_b = warp_table(table_seed_b(record.seed));
  std::fill(g.ids.begin(), g.ids.end(), 0.0f);
  std::fill(g.mask.begin(), g.mask.end(), 0.0f);
  const std::vector<std::uint32_t> seeds = batch_seeds(record);
  for (std::size_t batch = 0; batch < seeds.size(); ++batch) {
    const std::uint32_t count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(record.particle_count - batch * 1024, 1024));
    std::vector<Drop> drops;
    std::vector<State> states(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      drops.push_back(drop(k, seeds[batch], record));
      states[k].x = drops[k].x;
      states[k].y = drops[k].y;
      states[k].radius = drops[k].radius;
    }
    for (State& s : states)
      for (int i = 0; i < 1000 && s.active; ++i) step(record, g.heights, g.trace, s);
    std::vector<Particle> particles;
    for (std::uint32_t k = 0; k < count; ++k)
      particles.push_back(prepare(record, g.heights, states[k].x, states[k].y, states[k].radius, drops[k]));
    draw_sharp(record, particles, warp_a, warp_b, g.heights, g.ids);
  }
  // mask is 1 exactly where some rock set a positive id.
  for (std::size_t i = 0; i < cells; ++i) g.mask[i] = g.ids[i] > 0.0f ? 1.0f : 0.0f;
}

}  // namespace debris_reference
