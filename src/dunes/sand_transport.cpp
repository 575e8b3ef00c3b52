// Sand transport of a dune iteration: saltation, the fold of the moved sand
// into the sand layer, and the avalanche passes.
//
// Saltation. Every cell lifts min(max(e/2 × shelter, 0), sand) (e the cell
// extent) and carries it downwind in up to 16 random hops: each hop moves by
// m × wind + t (m in [0.4, 1], t a jitter of length 0.25), stretched by a
// factor f in [0, 20] when it leaves a cell of shelter 0, and the sand goes
// on hopping only while it leaves fully exposed cells. Hops wrap around the
// grid; the landing is splatted bilinearly about the cell centres, clamped at
// the border. Lifting and landing go through sand_delta: each cell's lift is
// splat c (ordered_splats.hpp), and every cell of sand_delta takes its terms
// in the order the cells make them one after another (cell c subtracts its
// lift, then adds its four landing terms), whatever order the work-items
// run in. The four bilinear weights sum to 1, so the sand is conserved to
// float precision.
//
// Avalanching (a Jacobi relaxation: every cell decides from the same
// surface). A cell c of height h and sand a weighs each lower neighbour n by
//   m_n = 0.6 max(d', 0) + 0.4 max(d' − T, 0),  d' = d if d > T else 0,
// with d = h − h_n (× 0.7071 toward a diagonal) and T the talus drop; with
// S = Σ m_n and M = max m_n it gives q = min(M S / (M + S), a) (halved in the
// last two passes), and n receives q m_n / S.
//
//   neighbour visiting order (column, row):   0 (x−1,y−1)  3 (x,y−1)  5 (x+1,y−1)
//                                             1 (x−1,y)       c       6 (x+1,y)
//                                             2 (x−1,y+1)  4 (x,y+1)  7 (x+1,y+1)
//
// Instead of scattering these shares with atomics into sand_delta and folding
// afterwards, a pass computes every cell's outflow (q and S) and then lets
// each cell sum what it receives and what it gives, in increasing order of
// the giving cell's index (row-major: (x−1,y−1), (x,y−1), (x+1,y−1),
// (x−1,y), itself, (x+1,y), …), which is the order the scattered additions
// take when the cells run one after another, so the gather gives those bits
// in every execution order. It then folds: sand' = delta + sand,
// heights' = sand' + bedrock, into the other pair of grids. Only sand moves,
// never more than a cell holds, and nothing leaves the grid (outside
// neighbours are skipped).
//
// One work-item takes a band of rows and runs down it: the outflow of row
// r + 1, then the gather of row r, which needs the outflows of rows r − 1,
// r and r + 1. These three rows live in a ring of row buffers of its own
// (avalanche_rows), still in cache when the gather reads them, so a pass
// reads heights, sand and bedrock and writes the new heights and sand once;
// the rows just above and below the band are computed again by each band
// that needs them (the same bits).
#include "dunes/cell_math.hpp"
#include "dunes/passes.hpp"

namespace arrakis {
namespace {

// ---- Functors -------------------------------------------------------------------

// One work-item per row (the rows spread over a larger launch, passes.hpp).
// The hops of one cell depend on each other (each reads the wind and
// shelter where the last one landed), so the row moves `lanes` cells' sand
// in lockstep: independent chains of loads that the processor overlaps. Each
// stage of a hop is a loop over the grains without branches or calls, which
// the compiler turns into vector gathers and selects; a grain that has
// stopped keeps its position and cell. A hop whose sum falls outside
// wrap_coordinate's two usual cases (a long hop past the grid's edge, a NaN)
// redoes its positions with wrap_coordinate itself, so every grain ends
// where hopping alone would put it, bit for bit. Each cell then records its
// landing as its splat, or no splat when it lifts nothing. Lanes past the
// row's end repeat its last cell and do not land.
struct saltation_kernel {
  const float* sand;
  const float* shelter;
  const float* wind_x;
  const float* wind_y;
  SplatScratch splats;
  int width;
  int height;
  float wf;
  float hf;
  float cell_extent;
  std::uint32_t iteration;
  spread_layout rows;

  static constexpr int lanes = 32;

  // The grains of a group of cells, one array element per cell.
  struct grains {
    float lift[lanes];
    float length[lanes];
    float jitter_x[lanes];
    float jitter_y[lanes];
    float stretch[lanes];
    float px[lanes];
    float py[lanes];
    float vx[lanes];  // the last hop's sums before the wrap
    float vy[lanes];
    int current[lanes];
    int hopping[lanes];  // 1 while the grain hops, else 0
  };

  void lift_off(grains& g, int x0, int y) const {
    const std::uint32_t w = static_cast<std::uint32_t>(width);
    const std::uint32_t h = static_cast<std::uint32_t>(height);
    for (int l = 0; l < lanes; ++l) {
      const int x = sycl::min(x0 + l, width - 1);
      const int c = y * width + x;
      g.lift[l] = min_of(max_of(cell_extent * 0.5f * shelter[c], 0.0f), sand[c]);
      const hop_draws d = draw_hop(x, y, w, h, iteration);
      g.length[l] = d.length;
      g.jitter_x[l] = d.jitter_x;
      g.jitter_y[l] = d.jitter_y;
      g.stretch[l] = d.shadow_stretch;
      g.px[l] = d.start_x;
      g.py[l] = d.start_y;
      g.current[l] = c;
      // A grain of no sand lands nothing: its sums into sand_delta would add
      // ±0 to a cell that cannot hold −0 (it starts at +0 and −0 arises
      // only from −0 + −0), so it neither hops nor lands.
      g.hopping[l] = static_cast<int>(g.lift[l] != 0.0f);
    }
  }

  // One hop of every grain still hopping: stretched by f out of full
  // shadow; hopping goes on only out of fully exposed cells (a NaN shelter
  // keeps it on). Returns whether any grain hops on.
  bool hop(grains& g) const {
    int outside = 0;
    int goes_on[lanes];
    for (int l = 0; l < lanes; ++l) {
      const int c = g.current[l];
      const float sh = shelter[c];
      const float factor = stencil::choose(sh == 0.0f, g.stretch[l], 1.0f);
      g.vx[l] = g.px[l] + factor * (g.length[l] * wind_x[c] + g.jitter_x[l]) + wf;
      g.vy[l] = g.py[l] + factor * (g.length[l] * wind_y[c] + g.jitter_y[l]) + hf;
      bool out_x = false, out_y = false;
      const float nx = wrap_coordinate_usual(g.vx[l], wf, out_x);
      const float ny = wrap_coordinate_usual(g.vy[l], hf, out_y);
      const bool moves = g.hopping[l] != 0;
      outside |= static_cast<int>(moves & (out_x | out_y));
      g.px[l] = stencil::choose(moves, nx, g.px[l]);
      g.py[l] = stencil::choose(moves, ny, g.py[l]);
      goes_on[l] = static_cast<int>(moves & !(1.0f > sh));
    }
    if (outside != 0) {
      for (int l = 0; l < lanes; ++l) {
        if (g.hopping[l] == 0) continue;
        g.px[l] = wrap_coordinate(g.vx[l], wf);
        g.py[l] = wrap_coordinate(g.vy[l], hf);
      }
    }
    int any = 0;
    for (int l = 0; l < lanes; ++l) {
      const int next = cell_of(g.px[l], g.py[l], width);
      g.current[l] = g.hopping[l] != 0 ? next : g.current[l];
      g.hopping[l] = goes_on[l];
      any |= goes_on[l];
    }
    return any != 0;
  }

  void land(const grains& g, int l, int c) const {
    const std::uint32_t id = static_cast<std::uint32_t>(c);
    if (g.lift[l] == 0.0f) {
      record_no_splat(splats, id);
      return;
    }
    record_splat(splats, id, splat_of(g.px[l], g.py[l], width, height), width, g.lift[l]);
  }

  void operator()(sycl::item<1> item) const {
    std::size_t unit = 0;
    if (!rows.unit_of(item[0], unit)) return;
    const int y = static_cast<int>(unit);
    grains g;
    for (int x0 = 0; x0 < width; x0 += lanes) {
      lift_off(g, x0, y);
      for (int k = 0; k < max_hops; ++k)
        if (!hop(g)) break;
      for (int lane = 0; lane < lanes && x0 + lane < width; ++lane) land(g, lane, y * width + x0 + lane);
    }
  }
};

// The landing terms of a lift at each corner (the lift itself is
// subtracted by ordered_row at the lifting cell).
struct landing_rule {
  // lift (1 − fx) (1 − fy), lift fx (1 − fy), lift (1 − fx) fy, lift fx fy.
  static float term(float lift, float fx, float fy, unsigned corner) {
    const float wx = stencil::choose((corner & 1u) != 0, fx, 1.0f - fx);
    const float wy = stencil::choose((corner & 2u) != 0, fy, 1.0f - fy);
    return lift * wx * wy;
  }
};

struct apply_sand_delta_kernel {
  float* sand_delta;
  float* sand;
  const float* bedrock;
  float* heights;

  void operator()(sycl::item<1> item) const {
    const std::size_t c = item[0];
    const float v = sand_delta[c] + sand[c];
    sand[c] = v;
    heights[c] = v + bedrock[c];
    sand_delta[c] = 0.0f;
  }
};

// The outflow and the gather each run along a row in strips of
// stencil::strip_width cells (kernel/strip.hpp). A strip of interior cells
// runs as loops over its cells free of branches and calls (every neighbour
// inside, selects of bits), which the compiler vectorises; cells on the
// border take the general rule with its bounds tests. Each cell still sums
// its terms one after another in the order above, so the bits do not change.
// Skipping a term and adding +0 are the same here: the sums start at +0 and
// only add non-negative shares or subtract an outflow, so they are never −0.
struct avalanche_band_kernel {
  const float* heights;
  const float* sand;
  const float* bedrock;
  float* heights_out;
  float* sand_out;
  float* ring;  // avalanche_ring_rows rows of `width` per band
  int width;
  int height;
  float talus;
  bool halve;
  spread_layout bands;

  // The row buffers of a band: q and S for three consecutive rows.
  struct outflow_rows {
    float* given[3];
    float* total[3];
  };

  // ---- Outflow: q and S of every cell of row y ----

  void outflow_cell(int x, int y, float* given, float* total) const {
    const int c = y * width + x;
    // Bare ground gives nothing, however steep: q = min(q, 0) = 0.
    if (sand[c] == 0.0f) {
      given[x] = 0.0f;
      total[x] = 0.0f;
      return;
    }
    const float hc = heights[c];
    float sum = 0.0f;
    float largest = 0.0f;
    for (int k = 0; k < 8; ++k) {
      const int nx = x + avalanche_dx[k];
      const int ny = y + avalanche_dy[k];
      if (nx < 0 || nx >= width || ny < 0 || ny >= height) continue;
      const float m = drop_share(hc, heights[ny * width + nx], avalanche_dx[k] != 0 && avalanche_dy[k] != 0, talus);
      sum += m;
      largest = max_of(largest, m);
    }
    const avalanche_outflow out = outflow_of(sum, largest, sand[c], halve);
    given[x] = out.given;
    total[x] = out.total;
  }

  void outflow_strip(int y, int first, float* given, float* total) const {
    using stencil::choose;
    using stencil::strip_width;
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(y) * width + first;
    const float* row = heights + start;
    const float* up = row - width;
    const float* down = row + width;
    const float* s = sand + start;
    const float t = talus;
    const bool halving = halve;
    float q[strip_width], sums[strip_width];
    for (int k = 0; k < strip_width; ++k) {
      const float hc = row[k];
      // Visiting order: (x−1, y−1), (x−1, y), (x−1, y+1), (x, y−1), (x, y+1), (x+1, y−1), (x+1, y), (x+1, y+1).
      const float m0 = drop_share(hc, up[k - 1], true, t);
      const float m1 = drop_share(hc, row[k - 1], false, t);
      const float m2 = drop_share(hc, down[k - 1], true, t);
      const float m3 = drop_share(hc, up[k], false, t);
      const float m4 = drop_share(hc, down[k], false, t);
      const float m5 = drop_share(hc, up[k + 1], true, t);
      const float m6 = drop_share(hc, row[k + 1], false, t);
      const float m7 = drop_share(hc, down[k + 1], true, t);
      float sum = 0.0f + m0;
      sum = sum + m1;
      sum = sum + m2;
      sum = sum + m3;
      sum = sum + m4;
      sum = sum + m5;
      sum = sum + m6;
      sum = sum + m7;
      float largest = max_of(0.0f, m0);
      largest = max_of(largest, m1);
      largest = max_of(largest, m2);
      largest = max_of(largest, m3);
      largest = max_of(largest, m4);
      largest = max_of(largest, m5);
      largest = max_of(largest, m6);
      largest = max_of(largest, m7);
      const avalanche_outflow out = outflow_of(sum, largest, s[k], halving);
      const bool bare = s[k] == 0.0f;
      q[k] = choose(bare, 0.0f, out.given);
      sums[k] = choose(bare, 0.0f, out.total);
    }
    stencil::store_strip(given + first, q);
    stencil::store_strip(total + first, sums);
  }

  // A row is walked in strips from column 1 to column W − 2, the last strip
  // ending at column W − 2 (it may overlap the one before it and computes
  // those cells again, to the same bits); columns 0 and W − 1, the first and
  // last row and rows too short for a strip take the border rule cell by
  // cell.
  bool strips_fit(int y) const { return y > 0 && y < height - 1 && width >= stencil::strip_width + 2; }
  int strip_start(int first) const { return sycl::min(first, width - 1 - stencil::strip_width); }

  void outflow_row(int y, float* given, float* total) const {
    using stencil::strip_width;
    if (!strips_fit(y)) {
      for (int x = 0; x < width; ++x) outflow_cell(x, y, given, total);
      return;
    }
    outflow_cell(0, y, given, total);
    for (int first = 1; first < width - 1; first += strip_width) outflow_strip(y, strip_start(first), given, total);
    outflow_cell(width - 1, y, given, total);
  }

  // ---- Gather and fold of row y, from the outflows of rows y − 1, y, y + 1
  // (r.given[0 … 2], r.total[0 … 2]) ----

  void gather_cell(int x, int y, const outflow_rows& r) const {
    const int c = y * width + x;
    const float hc = heights[c];
    float delta = 0.0f;
    for (int dy = -1; dy <= 1; ++dy) {
      const int sy = y + dy;
      if (sy < 0 || sy >= height) continue;
      const float* given = r.given[dy + 1];
      const float* total = r.total[dy + 1];
      for (int dx = -1; dx <= 1; ++dx) {
        const int sx = x + dx;
        if (sx < 0 || sx >= width) continue;
        if (!(total[sx] > 0.0f)) continue;
        if (dx == 0 && dy == 0) {
          delta = delta - given[sx];
          continue;
        }
        const float m = drop_share(heights[sy * width + sx], hc, dx != 0 && dy != 0, talus);
        if (m > 0.0f) delta = delta + (given[sx] * m) / total[sx];
      }
    }
    const float v = delta + sand[c];
    sand_out[c] = v;
    heights_out[c] = v + bedrock[c];
  }

  // What a cell of height `to` receives from a giver of height `from`,
  // outflow q and total S: (q m) / S, or +0.
  VORN_CELL_INLINE static float received(float from, float to, bool diagonal, float talus, float q, float sum) {
    const float m = drop_share(from, to, diagonal, talus);
    const float share = (q * m) / sum;
    return stencil::choose((sum > 0.0f) & (m > 0.0f), share, 0.0f);
  }

  void gather_strip(int y, int first, const outflow_rows& r) const {
    using stencil::strip_width;
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(y) * width + first;
    const float* hr = heights + start;
    const float* hu = hr - width;
    const float* hd = hr + width;
    const float* qu = r.given[0] + first;
    const float* qr = r.given[1] + first;
    const float* qd = r.given[2] + first;
    const float* su = r.total[0] + first;
    const float* sr = r.total[1] + first;
    const float* sd = r.total[2] + first;
    const float* s = sand + start;
    const float* b = bedrock + start;
    const float t = talus;
    float next_sand[strip_width], next_heights[strip_width];
    // Where no cell of the strip or next to it gives anything (q = ±0 with
    // a finite total S), every share (q m) / S is +0 (m is finite when S
    // is) and so is every sum: the cells keep +0 + sand. Settled slopes skip
    // the shares this way.
    int moving = 0;
    for (int k = 0; k < strip_width; ++k) {
      const float finite = 3.4028235e38f;  // the largest float: S <= finite fails for ∞ and NaN
      moving |= static_cast<int>((qu[k - 1] != 0.0f) | (qu[k + 1] != 0.0f) | (qr[k - 1] != 0.0f) |
                                 (qr[k + 1] != 0.0f) | (qd[k - 1] != 0.0f) | (qd[k + 1] != 0.0f) |
                                 !(su[k - 1] <= finite) | !(su[k + 1] <= finite) | !(sr[k - 1] <= finite) |
                                 !(sr[k + 1] <= finite) | !(sd[k - 1] <= finite) | !(sd[k + 1] <= finite));
    }
    if (moving == 0) {
      for (int k = 0; k < strip_width; ++k) {
        const float v = 0.0f + s[k];
        next_sand[k] = v;
        next_heights[k] = v + b[k];
      }
      stencil::store_strip(sand_out + start, next_sand);
      stencil::store_strip(heights_out + start, next_heights);
      return;
    }
    for (int k = 0; k < strip_width; ++k) {
      const float hc = hr[k];
      // Givers in increasing index order, the cell's own outflow in the middle
      // (0 unless its total is positive).
      float delta = 0.0f + received(hu[k - 1], hc, true, t, qu[k - 1], su[k - 1]);
      delta = delta + received(hu[k], hc, false, t, qu[k], su[k]);
      delta = delta + received(hu[k + 1], hc, true, t, qu[k + 1], su[k + 1]);
      delta = delta + received(hr[k - 1], hc, false, t, qr[k - 1], sr[k - 1]);
      delta = delta - qr[k];
      delta = delta + received(hr[k + 1], hc, false, t, qr[k + 1], sr[k + 1]);
      delta = delta + received(hd[k - 1], hc, true, t, qd[k - 1], sd[k - 1]);
      delta = delta + received(hd[k], hc, false, t, qd[k], sd[k]);
      delta = delta + received(hd[k + 1], hc, true, t, qd[k + 1], sd[k + 1]);
      const float v = delta + s[k];
      next_sand[k] = v;
      next_heights[k] = v + b[k];
    }
    stencil::store_strip(sand_out + start, next_sand);
    stencil::store_strip(heights_out + start, next_heights);
  }

  void gather_row(int y, const outflow_rows& r) const {
    using stencil::strip_width;
    if (!strips_fit(y)) {
      for (int x = 0; x < width; ++x) gather_cell(x, y, r);
      return;
    }
    gather_cell(0, y, r);
    for (int first = 1; first < width - 1; first += strip_width) gather_strip(y, strip_start(first), r);
    gather_cell(width - 1, y, r);
  }

  // The buffer of row y (q for `which` 0, S for 1) of the band that starts
  // at first_row: row y lives in slot (y − first_row + 1) mod 3.
  float* slot(float* own, int y, int first_row, int which) const {
    return own + (3 * which + (y - first_row + 1) % 3) * width;
  }

  void operator()(sycl::item<1> item) const {
    std::size_t unit = 0;
    if (!bands.unit_of(item[0], unit)) return;
    const int first_row = static_cast<int>(unit) * avalanche_band_rows;
    const int end_row = sycl::min(first_row + avalanche_band_rows, height);
    float* own = ring + unit * static_cast<std::size_t>(avalanche_ring_rows) * static_cast<std::size_t>(width);
    if (first_row > 0) outflow_row(first_row - 1, slot(own, first_row - 1, first_row, 0), slot(own, first_row - 1, first_row, 1));
    outflow_row(first_row, slot(own, first_row, first_row, 0), slot(own, first_row, first_row, 1));
    for (int y = first_row; y < end_row; ++y) {
      if (y + 1 < height) outflow_row(y + 1, slot(own, y + 1, first_row, 0), slot(own, y + 1, first_row, 1));
      // Rows outside the grid are never read (the gather skips them); their
      // slots stand in for the pointers.
      outflow_rows r{};
      for (int dy = -1; dy <= 1; ++dy) {
        r.given[dy + 1] = slot(own, y + dy, first_row, 0);
        r.total[dy + 1] = slot(own, y + dy, first_row, 1);
      }
      gather_row(y, r);
    }
  }
};

}  // namespace

// ---- Host drivers ---------------------------------------------------------------------

void submit_saltation(sycl::queue& queue, const DuneGrids& g, float cell_extent, std::int32_t iteration) {
  const std::size_t splats = saltation_splats(g.width, g.height);
  if (g.splats.capacity < splats) {
    DuneGrids own = g;
    const SplatBuffers buffers(queue, g.width, g.height, splats);
    own.splats = buffers.scratch();
    submit_saltation(queue, own, cell_extent, iteration);
    queue.wait();
    return;
  }
  const spread_layout rows = row_spread(g);
  queue.parallel_for(sycl::range<1>(rows.items()),
                     saltation_kernel{g.sand, g.shelter, g.wind_x, g.wind_y, g.splats, g.width, g.height,
                                      static_cast<float>(g.width), static_cast<float>(g.height), cell_extent,
                                      static_cast<std::uint32_t>(iteration), rows});
  submit_ordered_sums<landing_rule>(queue, g.splats, splats, g.sand_delta, g.width, g.height, true, false);
}

void submit_apply_sand_delta(sycl::queue& queue, const DuneGrids& g) {
  queue.parallel_for(sycl::range<1>(grid_range_of(g).size()),
                     apply_sand_delta_kernel{g.sand_delta, g.sand, g.bedrock, g.heights});
}

void submit_avalanche_pass(sycl::queue& queue, const DuneGrids& g, float talus, bool halve) {
  const spread_layout bands = avalanche_band_spread(g);
  queue.parallel_for(sycl::range<1>(bands.items()),
                     avalanche_band_kernel{g.heights, g.sand, g.bedrock, g.heights_back, g.sand_back,
                                           g.avalanche_rows, g.width, g.height, talus, halve, bands});
}

}  // namespace arrakis
